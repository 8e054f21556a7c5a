#pragma once
// The shared parameter records of the nested and geospatial kinds, and the
// block that a DataType holds them in.
#include <arrow/type_fwd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/field/field.h"
#include "kestrum/string/text.h"

namespace kestrum::datatype {

// A map's entries: the non-null struct field of the key and value children.
struct MapType {
  Field entries;
};

struct DictionaryType {
  DataType key;    // the index type: one of the eight integer kinds
  DataType value;  // the encoded value type
};

struct RunEndEncodedType {
  Field run_ends;
  Field values;
};

inline constexpr std::string_view kDefaultCrs = "OGC:CRS84";

struct GeospatialParameters {
  Text crs;                                 // never empty
  std::optional<EdgeAlgorithm> algorithm;   // absent on Geometry
};

struct UnionMember {
  int8_t type_id;
  Field field;
};

// A block's structural fingerprints, each computed on first use and then
// kept. The hash: blocks that compare equal have equal hashes, so two blocks
// whose hashes differ are unequal without a walk. The key: a byte encoding of
// everything equality compares, written so that no two unequal blocks share
// one, so equal keys answer equal without a walk. Both are fixed by the
// block's contents, so threads that compute them at once store equal values
// (the key keeps the first one stored). A copy starts empty.
class FingerprintCell {
 public:
  FingerprintCell() noexcept = default;
  FingerprintCell(const FingerprintCell&) noexcept {}
  FingerprintCell& operator=(const FingerprintCell&) noexcept {
    value_.store(0, std::memory_order_relaxed);
    delete key_.exchange(nullptr, std::memory_order_acq_rel);
    return *this;
  }
  ~FingerprintCell() { delete key_.load(std::memory_order_acquire); }
  // Zero while not computed.
  uint64_t get() const noexcept { return value_.load(std::memory_order_relaxed); }
  // Stores a computed fingerprint (never zero) and answers it.
  uint64_t set(uint64_t fingerprint) const noexcept {
    fingerprint |= fingerprint == 0;
    value_.store(fingerprint, std::memory_order_relaxed);
    return fingerprint;
  }
  // Null while not computed.
  const std::string* key() const noexcept { return key_.load(std::memory_order_acquire); }
  // Keeps `key` unless another thread stored one first; answers the kept one.
  const std::string& set_key(std::string key) const {
    auto* made = new std::string(std::move(key));
    const std::string* expected = nullptr;
    if (key_.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return *made;
    delete made;
    return *expected;
  }

 private:
  mutable std::atomic<uint64_t> value_{0};
  mutable std::atomic<const std::string*> key_{nullptr};
};

// The Arrow type a struct block projects to, built on first use and then
// kept: fixed by the block's contents, so threads that build it at once
// build equal types (the first one stored stays). A copy starts empty.
class ArrowTypeCell {
 public:
  ArrowTypeCell() noexcept = default;
  ArrowTypeCell(const ArrowTypeCell&) noexcept {}
  ArrowTypeCell& operator=(const ArrowTypeCell&) noexcept {
    delete held_.exchange(nullptr, std::memory_order_acq_rel);
    return *this;
  }
  ~ArrowTypeCell() { delete held_.load(std::memory_order_acquire); }
  // Null while not built.
  const std::shared_ptr<arrow::DataType>* get() const noexcept { return held_.load(std::memory_order_acquire); }
  // Keeps `type` unless another thread stored one first; answers the kept one.
  const std::shared_ptr<arrow::DataType>& set(std::shared_ptr<arrow::DataType> type) const {
    auto* made = new std::shared_ptr<arrow::DataType>(std::move(type));
    const std::shared_ptr<arrow::DataType>* expected = nullptr;
    if (held_.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return *made;
    delete made;
    return *expected;
  }

 private:
  mutable std::atomic<const std::shared_ptr<arrow::DataType>*> held_{nullptr};
};

// One parameter block; the alternative follows the kind's shape.
struct ParamBlock {
  using Value = std::variant<Field,                     // serie item
                             std::vector<Field>,        // struct children
                             std::vector<UnionMember>,  // union members
                             MapType, DictionaryType, RunEndEncodedType, GeospatialParameters>;
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, ParamBlock>)
  explicit ParamBlock(T&& parameters) : value(std::forward<T>(parameters)) {}

  Value value;
  FingerprintCell fingerprint;
  ArrowTypeCell arrow_type;
};

}  // namespace kestrum::datatype
