// The xxHash module functions: one-shot digests answered as integers or as
// a Digest, and the questions about the algorithms; and the registration of
// every hashing class and function.
#include "kspy/glue/args.h"
#include "kspy/glue/coercions.h"
#include "kspy/glue/errors.h"
#include "kspy/hash/arrow_digests.h"
#include "kspy/hash/content.h"
#include "kspy/hash/hash_objects.h"
#include "kspy/module.h"

namespace kestrum::py {
namespace {

using digest::Digest;
using digest::DigestAlgorithm;

// Seed first, then the secret (type and length), then the content.
PyResult<Ref> one_shot(Call& c, DigestAlgorithm algorithm) {
  uint64_t seed = 0;
  if (c.given(1)) {
    if (algorithm == DigestAlgorithm::Xxh32) {
      KS_PY_ASSIGN(seed, c.get<uint32_t>(1));
    } else {
      KS_PY_ASSIGN(seed, c.get<uint64_t>(1));
    }
  }
  std::optional<std::string_view> secret;
  if (digest::algorithm_accepts_secret(algorithm)) {
    KS_PY_ASSIGN(secret, secret_argument(c, 2));
    if (secret) {
      if (Status checked_secret = xxhash::check_xxh3_secret(algorithm, *secret); !checked_secret)
        return render_error(std::move(checked_secret.error()));
    }
  }
  DigestContent content;
  KS_PY_TRY(content.open(c.arg(0)));
  Result<Digest> digest = xxhash::digest_once(algorithm, seed, secret, content.bytes());
  if (!digest) return render_error(std::move(digest.error()));
  return u128_to_python(digest->value);
}

PyResult<Ref> xxh32_function(Call& c) { return one_shot(c, DigestAlgorithm::Xxh32); }
PyResult<Ref> xxh64_function(Call& c) { return one_shot(c, DigestAlgorithm::Xxh64); }
PyResult<Ref> xxh3_function(Call& c) { return one_shot(c, DigestAlgorithm::Xxh3_64); }
PyResult<Ref> xxh128_function(Call& c) { return one_shot(c, DigestAlgorithm::Xxh3_128); }

PyResult<Ref> xxhash_digest(Call& c) {
  KS_PY_ASSIGN(DigestAlgorithm algorithm, algorithm_argument(c, 1));
  DigestContent content;
  KS_PY_TRY(content.open(c.arg(0)));
  return new_digest_object(xxhash::digest_bytes_with(algorithm, content.bytes()));
}

PyResult<Ref> xxhash_secret_minimum_length(Borrowed) {
  return checked(PyLong_FromSize_t(xxhash::kSecretMinimumLength));
}

PyResult<Ref> xxhash_is_secretable(Call& c) {
  KS_PY_ASSIGN(DigestAlgorithm algorithm, algorithm_argument(c, 0));
  return Ref::incref(digest::algorithm_accepts_secret(algorithm) ? Py_True : Py_False);
}
PyResult<Ref> xxhash_is_seedable(Call& c) {
  KS_PY_TRY(algorithm_argument(c, 0));
  return Ref::incref(Py_True);
}
PyResult<Ref> xxhash_width(Call& c) {
  KS_PY_ASSIGN(DigestAlgorithm algorithm, algorithm_argument(c, 0));
  return checked(PyLong_FromUnsignedLong(digest::algorithm_width(algorithm)));
}
PyResult<Ref> xxhash_bits(Call& c) {
  KS_PY_ASSIGN(DigestAlgorithm algorithm, algorithm_argument(c, 0));
  return checked(PyLong_FromUnsignedLong(digest::algorithm_bits(algorithm)));
}

using F = Members<"">;

const MemberRow kXxh32 = F::method<"xxh32(data, seed=0)", &xxh32_function>("Digest a complete value with XXH32.");
const MemberRow kXxh64 = F::method<"xxh64(data, seed=0)", &xxh64_function>("Digest a complete value with XXH64.");
const MemberRow kXxh3 = F::method<"xxh3(data, seed=0, secret=None)", &xxh3_function>(
    "Digest a complete value with XXH3, answering 64 bits.");
const MemberRow kXxh128 = F::method<"xxh128(data, seed=0, secret=None)", &xxh128_function>(
    "Digest a complete value with XXH3, answering 128 bits.");
const MemberRow kXxhashDigest = F::method<"xxhash_digest(data, algorithm)", &xxhash_digest>(
    "Digest a complete value with seed 0 and the default secret, carrying the algorithm with the answer.");
const MemberRow kSecretMinimumLength = F::method<"xxhash_secret_minimum_length()", &xxhash_secret_minimum_length>(
    "The shortest custom secret XXH3 accepts, in bytes.");
const MemberRow kRowDigests = F::method<"xxhash_row_digests(batch, algorithm='xxh3-64')", &xxhash_row_digests>(
    "One digest per row of one PyArrow RecordBatch.");
const MemberRow kColumnDigests =
    F::method<"xxhash_column_digests(array, field, algorithm='xxh3-64')", &xxhash_column_digests>(
        "One digest per cell of one PyArrow array, under the field that declares it.");
const MemberRow kIsSecretable = F::method<"xxhash_is_secretable(algorithm)", &xxhash_is_secretable>(
    "Whether the algorithm takes a custom secret: only the two XXH3 answers do.");
const MemberRow kIsSeedable =
    F::method<"xxhash_is_seedable(algorithm)", &xxhash_is_seedable>("Whether the algorithm takes a seed: all do.");
const MemberRow kWidth = F::method<"xxhash_width(algorithm)", &xxhash_width>("The digest width in bytes.");
const MemberRow kBits = F::method<"xxhash_bits(algorithm)", &xxhash_bits>("The digest width in bits.");

}  // namespace

PyStatus register_hashing_members(PyObject* module) {
  for (TypeCell* cell : {&digest_cell, &xxh32_cell, &xxh64_cell, &xxh3_cell, &xxh128_cell})
    KS_PY_TRY(add_class(module, *cell));
  for (const MemberRow* row : {&kXxh32, &kXxh64, &kXxh3, &kXxh128, &kXxhashDigest, &kSecretMinimumLength})
    KS_PY_TRY(add_function(module, *row));
  KS_PY_TRY(add_class(module, digester_cell));
  for (const MemberRow* row : {&kRowDigests, &kColumnDigests, &kIsSecretable, &kIsSeedable, &kWidth, &kBits}) KS_PY_TRY(add_function(module, *row));
  return {};
}

}  // namespace kestrum::py
