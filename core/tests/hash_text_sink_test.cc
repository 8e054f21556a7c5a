// Hash states fed as the sinks of renderings.
#include <string>

#include "kestrum/scalar/render.h"
#include "kestrum/xxhash/state.h"
#include "kestrum/xxhash/text_sink.h"

namespace kestrum::xxhash {
namespace {

// Checks that a hash state fed through a text sink ends with the same digest as one given the
// whole text, for each algorithm.
TEST(HashTextSink, PiecesHashAsTheWholeText) {
  const digest::DigestAlgorithm algorithms[] = {digest::DigestAlgorithm::Xxh32, digest::DigestAlgorithm::Xxh64,
                                                digest::DigestAlgorithm::Xxh3_64, digest::DigestAlgorithm::Xxh3_128};
  const Scalar value = Scalar::d64(-12345, 2);
  // The text is rendered once into a string and serves as the reference for every algorithm in the
  // loop.
  std::string rendered;
  string::StringRenderSink to_text(rendered);
  ASSERT_TRUE(scalar::render_scalar(value, to_text, string::RenderForm::Compact));
  for (digest::DigestAlgorithm algorithm : algorithms) {
    HashState pieces = hash_state_seeded(algorithm, 7);
    StateTextSink sink(pieces);
    // Writes to the sink go into the state it was built on, so the digest is read from that state
    // afterwards.
    EXPECT_TRUE(sink.write("ab"));
    EXPECT_TRUE(sink.write("c"));
    HashState whole = hash_state_seeded(algorithm, 7);
    whole.write("abc");
    EXPECT_EQ(hash_state_digest(pieces), hash_state_digest(whole));

    HashState formatted = hash_state_seeded(algorithm, 7);
    StateTextSink formatted_sink(formatted);
    // Rendering straight into the hash may arrive in any number of pieces. Both sides need the
    // same seed and the same Compact form, or the digests would differ for other reasons.
    EXPECT_TRUE(scalar::render_scalar(value, formatted_sink, string::RenderForm::Compact));
    HashState direct = hash_state_seeded(algorithm, 7);
    direct.write(rendered);
    EXPECT_EQ(hash_state_digest(formatted), hash_state_digest(direct));
  }
}

}  // namespace
}  // namespace kestrum::xxhash
