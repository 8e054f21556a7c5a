#pragma once
// The typing of named capture groups: for each named group of a bounded
// pattern, the kind of value its sub-pattern can only produce, decided from
// the sub-pattern alone by asking which fixed sample texts it matches in
// full. Booleans, timestamps, dates, times, floats and integers are
// recognised; everything else stays text.
//
// The decision is a CaptureType; building the struct data type from it is the
// data type layer's step. The mapping:
//
//   CaptureKind  unit          utc    data type
//   Utf8         -             -      utf8
//   Boolean      -             -      boolean
//   Timestamp    s/ms/us/ns    true   datetime64 at the unit in "UTC"
//   Timestamp    s/ms/us/ns    false  naive datetime64 at the unit
//   Date32       -             -      date32
//   Time32       s/ms          -      time32 at the unit
//   Time64       us/ns         -      time64 at the unit
//   Float64      -             -      float64
//   Int64        -             -      int64
//
// Thread-safety: runs on the caller's thread; the trees are only read.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/regex/pattern.h"

namespace kestrum::regex {

// One named group: its name, index and sub-pattern (a node of the tree the
// capture was taken from, which must outlive it).
struct RegexCapture {
  std::string name;
  uint32_t index = 0;
  const Node* pattern = nullptr;
};

// The named groups of a tree, in group-index order.
std::vector<RegexCapture> named_captures(const Node& tree);

enum class CaptureKind : uint8_t { Utf8, Boolean, Timestamp, Date32, Time32, Time64, Float64, Int64 };
enum class CaptureUnit : uint8_t { Second, Millisecond, Microsecond, Nanosecond };

struct CaptureType {
  CaptureKind kind = CaptureKind::Utf8;
  CaptureUnit unit = CaptureUnit::Second;  // temporal kinds only
  bool utc = false;                        // Timestamp only
  friend bool operator==(const CaptureType&, const CaptureType&) = default;
};

// Reads a sample text as a value of the temporal candidate type and answers
// the type that value inference gives the value read, or nothing when the
// reader refuses the sample. Supplied by the layer that owns temporal text.
using TemporalProbe = std::function<std::optional<CaptureType>(std::string_view sample, const CaptureType& candidate)>;

// The fixed samples, in the order they are tried.
extern const std::string_view kFractionSamples[23];
extern const std::string_view kSeparatorSamples[2];
extern const std::string_view kZoneSamples[4];
extern const std::string_view kFloatSamples[6];
extern const std::string_view kIntegerSamples[10];

// Decides the capture's type. `digit_class` is the tree of "\d". Without
// `autotype` every capture is Utf8. A sub-pattern that does not compile ends
// with the compile refusal (InvalidDataType, kind "regex").
Result<CaptureType> infer_capture_type(const RegexCapture& capture, bool autotype, const Node& digit_class,
                                       const TemporalProbe& probe);

}  // namespace kestrum::regex
