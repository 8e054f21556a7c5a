#include "kestrum/variant/decode.h"

#include <bit>
#include <utility>
#include <vector>

#include "kestrum/error/panic.h"
#include "kestrum/error/try.h"
#include "kestrum/once/tables.h"
#include "kestrum/scalar/containers.h"

namespace kestrum::variant {
namespace {

using scalar::ScalarKind;
using scalar::TimeUnit;

// Builds one Scalar from the walk's calls. Containers are kept on a stack of
// open frames; a finished value goes into the innermost open frame, or
// becomes the result when none is open. When the walk fails the caller
// drops the builder and with it everything half built.
class ScalarBuilder final : public VariantVisitor {
 public:
  void null() override { put(Scalar::null()); }
  void boolean(bool v) override { put(Scalar::boolean(v)); }
  void integer(VariantPrimitive type, int64_t v) override {
    switch (type) {
      case VariantPrimitive::Int8: put(Scalar::i8(static_cast<int8_t>(v))); return;
      case VariantPrimitive::Int16: put(Scalar::i16(static_cast<int16_t>(v))); return;
      case VariantPrimitive::Int32: put(Scalar::i32(static_cast<int32_t>(v))); return;
      default: put(Scalar::i64(v)); return;
    }
  }
  void float64(double v) override {
    // One NaN only, so that equal values have equal bits.
    if (v != v) v = std::bit_cast<double>(uint64_t{0x7FF8000000000000});
    put(Scalar::f64(v));
  }
  void float32(float v) override {
    if (v != v) v = std::bit_cast<float>(uint32_t{0x7FC00000});
    put(Scalar::f32(v));
  }
  void decimal(VariantPrimitive type, __int128 coefficient, uint8_t scale) override {
    // The walk has checked the scale (at most 38) and the digits, so the
    // coefficient fits the chosen width.
    auto s = static_cast<int8_t>(scale);
    switch (type) {
      case VariantPrimitive::Decimal4: put(Scalar::d32(static_cast<int32_t>(coefficient), s)); return;
      case VariantPrimitive::Decimal8: put(Scalar::d64(static_cast<int64_t>(coefficient), s)); return;
      default: put(Scalar::d128(coefficient, s)); return;
    }
  }
  void temporal(VariantPrimitive type, int64_t count) override {
    constexpr uint32_t naive = once::kNaiveZoneId;
    constexpr uint32_t utc = once::kUtcZoneId;
    switch (type) {
      case VariantPrimitive::Date:
        put(Scalar::temporal(ScalarKind::Date32, count, TimeUnit::Day, naive));
        return;
      case VariantPrimitive::Timestamp:
        put(Scalar::temporal(ScalarKind::DateTime64, count, TimeUnit::Microsecond, utc));
        return;
      case VariantPrimitive::TimestampNtz:
        put(Scalar::temporal(ScalarKind::DateTime64, count, TimeUnit::Microsecond, naive));
        return;
      case VariantPrimitive::TimestampNanos:
        put(Scalar::temporal(ScalarKind::DateTime64, count, TimeUnit::Nanosecond, utc));
        return;
      case VariantPrimitive::TimestampNanosNtz:
        put(Scalar::temporal(ScalarKind::DateTime64, count, TimeUnit::Nanosecond, naive));
        return;
      case VariantPrimitive::TimeNtz:
        put(Scalar::temporal(ScalarKind::Time64, count, TimeUnit::Microsecond, naive));
        return;
      default:
        panic("the walk reports only dates, times and timestamps as temporal values");
    }
  }
  void binary(std::string_view bytes) override { put(Scalar::bytes(bytes)); }
  // The walk has checked the UTF-8.
  void string(std::string_view text) override { put(Scalar::string(Text::copy_unchecked(text))); }
  void uuid(std::span<const uint8_t, 16> bytes) override {
    uuid::UuidBytes b;
    std::copy(bytes.begin(), bytes.end(), b.begin());
    put(Scalar::uuid(b));
  }
  void begin_object(uint64_t n) override {
    Frame f;
    f.is_object = true;
    f.members.reserve(n);
    frames_.push_back(std::move(f));
  }
  void field(std::string_view key) override { frames_.back().key = Text::copy_unchecked(key); }
  void end_object() override {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    if (f.members.empty()) {
      put(scalar::empty_record_scalar());
      return;
    }
    // The walk has checked that the keys strictly ascend, as a struct's
    // member names must.
    put(Scalar::record_of(Arc<scalar::RecordEntries>::make(std::move(f.members))));
  }
  void begin_array(uint64_t n) override {
    Frame f;
    f.items.reserve(n);
    frames_.push_back(std::move(f));
  }
  void end_array() override {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    put(scalar::serie_scalar_from_values(std::move(f.items)));
  }

  Scalar take() {
    KS_ASSERT(frames_.empty() && done_, "a finished walk closes every container it opens");
    return std::move(result_);
  }

 private:
  struct Frame {
    bool is_object = false;
    Text key;
    scalar::RecordEntries members;
    std::vector<Scalar> items;
  };

  void put(Scalar value) {
    if (frames_.empty()) {
      result_ = std::move(value);
      done_ = true;
      return;
    }
    Frame& f = frames_.back();
    if (f.is_object) {
      f.members.emplace_back(std::move(f.key), std::move(value));
    } else {
      f.items.push_back(std::move(value));
    }
  }

  std::vector<Frame> frames_;
  Scalar result_;
  bool done_ = false;
};

}  // namespace

Result<Scalar> decode_variant_exact(std::string_view metadata, std::string_view value) {
  ScalarBuilder builder;
  KS_TRY(walk_variant_exact(metadata, value, builder));
  return builder.take();
}

Result<Scalar> decode_variant_exact(const Variant& value) {
  return decode_variant_exact(*value.metadata(), *value.value());
}

}  // namespace kestrum::variant
