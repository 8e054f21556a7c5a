#pragma once
// Digest holder plans: the DIGEST declarations of a struct schema resolved,
// from the schema alone, into positions the filling reads and writes. Every
// rule of a declaration is checked again here, since schemas also arrive
// from outside; nested levels fail before their parent, fields in order.
//
// A selection is a non-empty list of child positions: the first names a
// field of the holder's own level, each later one a child of the Struct
// reached so far.
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/cast/plan.h"
#include "kestrum/datatype/datatype.h"
#include "kestrum/digest/digest.h"
#include "kestrum/error/record_error.h"
#include "kestrum/field/field.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::digest {

using Selection = std::vector<uint32_t>;

// The instant a coupled holder stores in front of its digest.
struct HolderTime {
  Selection selection;
  datatype::TimeUnit unit = datatype::TimeUnit::Microsecond;
};

struct HolderPlan {
  uint32_t position = 0;
  std::string path;  // "$.a.h": names the holder in every message about it
  DigestAlgorithm algorithm = DigestAlgorithm::Xxh3_64;
  bool prototype_serves = false;  // the caller's state computes this holder's rows
  std::vector<Selection> selections;
  Scalar default_value;  // a cell equal to it counts as unfilled
  std::optional<HolderTime> time;
  // For an int32 or int64 holder: the cast from the digest column of its
  // algorithm (uint32, uint64) into the holder, under representation "bits",
  // so the unsigned digest's bits are stored unchanged. Null otherwise.
  std::shared_ptr<const cast::ArrowCastPlan> result_cast;
};

struct NestedPlan;

// One struct level: its Struct children's plans, then its holders.
struct DigestPlan {
  std::vector<NestedPlan> nested;
  std::vector<HolderPlan> holders;
};

struct NestedPlan {
  uint32_t position = 0;
  DigestPlan plan;
};

// Plans the holders of `fields` (a level whose display path is
// `level_path`, "$" at the root) for a caller whose own algorithm is
// `algorithm`.
ArrowResult<DigestPlan> plan_digest_holders(std::span<const field::Field> fields, DigestAlgorithm algorithm,
                                            std::string_view level_path);

// The field `text` names in `fields` (a whole name first, then the shortest
// prefix before a full stop that names a Struct, backtracking to longer
// prefixes), with its positions. Refused as InvalidMetadataValue under `key`
// with the reason "holder {holder_path}: {message}".
struct ResolvedPath {
  Selection selection;
  field::Field field;
};
Result<ResolvedPath> resolve_field_path(std::span<const field::Field> fields, std::string_view text,
                                        std::string_view key, std::string_view holder_path);

// The InvalidMetadataValue of a holder's declaration under `key`.
Error holder_metadata_error(std::string_view key, std::string_view holder_path, std::string_view detail);

}  // namespace kestrum::digest
