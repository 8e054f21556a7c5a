#pragma once
// Claims of metadata versions name their writer in a hidden record beside
// them, "." + the claim name + ".writer": host, boot, process namespace,
// process id and the time of the claim. A claim whose writer is gone (same
// host and boot, no such process) or that has stood on its store longer than
// any publication takes is stale, and a later writer takes it over.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrum/iobase/iobase.h"

namespace kestrum::iceberg {

inline constexpr std::string_view kWriterRecordSuffix = ".writer";

// ".{claim}.writer".
std::string writer_record_name(std::string_view claim_name);
// This process's record of a claim made at `now_ms`.
std::string writer_record_text(int64_t now_ms);

// The time a file's own store gives its last change, in milliseconds; none
// when the store keeps none or cannot be asked.
std::optional<int64_t> stored_modified_ms(const iobase::IOBaseVariant& file);

// A rival claim as a conflict names it, and whether it is stale.
struct RivalClaim {
  std::string description;
  bool stale = false;
};
// Weighs the claim `name` of the metadata folder by its writer's record
// (empty when none could be read) and by its age on storage: the time the
// store gives it against `store_now_ms`, the time the store gave a claim
// written just now (none when the store keeps no times; the host's `now_ms`
// and the record's time then judge).
RivalClaim weigh_rival_claim(const iobase::IOBaseVariant& folder, std::string_view name, std::string_view record,
                             int64_t now_ms, std::optional<int64_t> store_now_ms);

}  // namespace kestrum::iceberg
