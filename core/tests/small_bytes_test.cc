/*
 * Exercises a byte value that holds its content inline up to 30 bytes, as a reference to a shared
 * buffer, or as a payload of its own. The tests check which form each way of building gives, when
 * a conversion shares a buffer and when it copies, and that reading and display do not depend on
 * the form. Equal content cannot tell a copy from a shared buffer, so addresses, block identity
 * and use counts are compared as well.
 */
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "kestrum/bytes/small_bytes.h"
#include "kestrum/error/panic.h"

namespace kestrum::bytes {

// Reaches into the inline form to break its length invariant.
struct SmallBytesTestAccess {
  // The value must be in the inline form already, since `std::get` throws on a variant that holds
  // another alternative.
  static void set_inline_length(SmallBytes& value, uint8_t length) {
    std::get<SmallBytes::Inline>(value.state_).length = length;
  }
};

namespace {

// The alphabet repeats after 26 bytes, so `payload(31)` ends in "zabcde".
std::string payload(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>('a' + i % 26));
  return out;
}

TEST(SmallBytes, FromShared) {
  struct Case {
    std::size_t size;
    SmallBytes::Form form;
  };
  const Case cases[] = {
      {0, SmallBytes::Form::Inline},
      {1, SmallBytes::Form::Inline},
      {30, SmallBytes::Form::Inline},
      {31, SmallBytes::Form::Shared},
      {1000, SmallBytes::Form::Shared},
  };
  for (const Case& c : cases) {
    // This outside reference makes the count tell what the conversion did: 1 after a copy into the
    // inline form, 2 while `small` shares the buffer.
    const SharedByteBuffer kept = SharedByteBuffer::make(payload(c.size));
    SmallBytes small = small_bytes_from_shared(kept);
    EXPECT_EQ(small.form(), c.form) << c.size;
    EXPECT_EQ(small_bytes(small), payload(c.size)) << c.size;
    if (c.form == SmallBytes::Form::Inline) {
      // The reference handed over is released: only `kept` holds the buffer.
      EXPECT_EQ(kept.use_count(), 1u) << c.size;
      EXPECT_EQ(small.shared_buffer(), nullptr);
    } else {
      // Kept, not copied.
      ASSERT_NE(small.shared_buffer(), nullptr);
      EXPECT_TRUE(small.shared_buffer()->same_block(kept)) << c.size;
      EXPECT_EQ(small_bytes(small).data(), kept->data()) << c.size;
      EXPECT_EQ(kept.use_count(), 2u) << c.size;
    }
  }
}

TEST(SmallBytes, IntoShared) {
  // A round trip keeps a long buffer and copies a short one.
  for (std::size_t size : {0u, 5u, 30u, 31u, 200u}) {
    const SharedByteBuffer original = SharedByteBuffer::make(payload(size));
    SharedByteBuffer back = small_bytes_into_shared(small_bytes_from_shared(original));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, payload(size)) << size;
    // At 31 bytes the same block comes back. At 30 the value was inline and holds no buffer to
    // return, so a new one is made, with `back` as its sole owner.
    EXPECT_EQ(back.same_block(original), size > 30) << size;
    if (size <= 30) {
      EXPECT_EQ(back.use_count(), 1u);
    }
  }
  // The empty inline value gives an empty buffer.
  SharedByteBuffer empty = small_bytes_into_shared(SmallBytes());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // An owned payload is copied into a new buffer.
  SmallBytes owned = SmallBytes::copy(payload(64));
  EXPECT_EQ(owned.form(), SmallBytes::Form::Owned);
  // `owned` is passed as an lvalue and not moved, because its bytes are compared with the new
  // buffer's below.
  SharedByteBuffer from_owned = small_bytes_into_shared(owned);
  EXPECT_EQ(*from_owned, payload(64));
  EXPECT_NE(from_owned->data(), small_bytes(owned).data());
}

TEST(SmallBytes, CopiesAreIndependent) {
  const struct {
    std::size_t size;
    SmallBytes::Form form;
  } cases[] = {{0, SmallBytes::Form::Inline}, {30, SmallBytes::Form::Inline}, {31, SmallBytes::Form::Owned}};
  for (const auto& c : cases) {
    SmallBytes a = SmallBytes::copy(payload(c.size));
    EXPECT_EQ(a.form(), c.form);
    SmallBytes b = a;
    EXPECT_EQ(small_bytes(b), payload(c.size));
    if (c.form == SmallBytes::Form::Owned) {
      // Copying the owned form duplicates the payload, so the two values must not point at the
      // same bytes.
      EXPECT_NE(small_bytes(a).data(), small_bytes(b).data());
    }
    // The source is overwritten before `b` is read again, which would expose a copy that still
    // leaned on `a`.
    a = SmallBytes();
    EXPECT_EQ(small_bytes(b), payload(c.size));
  }
}

TEST(SmallBytes, DisplaysAsHexadecimalInEveryForm) {
  EXPECT_EQ(to_string(SmallBytes()), "0x");
  EXPECT_EQ(to_string(SmallBytes::copy(std::string("\x01\xab", 2))), "0x01ab");
  // The length is given because a string built from the bare literal would stop at the leading NUL
  // and come out empty.
  EXPECT_EQ(to_string(SmallBytes::copy(std::string("\x00\xff\x10", 3))), "0x00ff10");
  // The same 31 bytes held owned and shared display alike.
  const std::string long_bytes = payload(31);
  std::string expected = "0x";
  // Two digits for each byte, so 31 bytes and the prefix make 64 characters.
  for (char c : long_bytes) expected += fmt::format("{:02x}", static_cast<uint8_t>(c));
  EXPECT_EQ(to_string(SmallBytes::copy(long_bytes)), expected);
  EXPECT_EQ(to_string(small_bytes_from_shared(SharedByteBuffer::make(long_bytes))), expected);
}

TEST(SmallBytes, InlineLengthBeyondCapacityIsBrokenInvariant) {
  SmallBytes value = SmallBytes::copy("abc");
  // 31 is one past the inline capacity. It has to be forced in, since copying 31 bytes would
  // choose the owned form; reading must then panic and not run past the inline bytes.
  SmallBytesTestAccess::set_inline_length(value, 31);
  EXPECT_THROW((void)small_bytes(value), Panic);
}

}  // namespace
}  // namespace kestrum::bytes
