#pragma once
// Claims of metadata versions name their writer in a hidden record beside
// them, "." + the claim name + ".writer": host, boot, process namespace,
// process id and the time of the claim. A claim whose writer is gone (same
// host and boot, no such process) or that is older than any publication
// takes is stale, and a later writer takes it over.
#include <cstdint>
#include <string>
#include <string_view>

#include "kestrum/iobase/iobase.h"

namespace kestrum::iceberg {

inline constexpr std::string_view kWriterRecordSuffix = ".writer";

// ".{claim}.writer".
std::string writer_record_name(std::string_view claim_name);
// This process's record of a claim made at `now_ms`.
std::string writer_record_text(int64_t now_ms);

// A rival claim as a conflict names it, and whether it is stale.
struct RivalClaim {
  std::string description;
  bool stale = false;
};
// Weighs the claim `name` of the metadata folder by its writer's record
// (empty when none could be read), else by its age on storage.
RivalClaim weigh_rival_claim(const iobase::IOBaseVariant& folder, std::string_view name, std::string_view record,
                             int64_t now_ms);

}  // namespace kestrum::iceberg
