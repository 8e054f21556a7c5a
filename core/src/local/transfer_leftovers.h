#pragma once
// What killed writers leave beside a local file: the hidden transfer files a
// write stages the file's new content in (".", the file's name,
// ".kestrum-transfer-" and 32 hex digits). A writer holds its transfer file
// locked from the moment it creates it until it closes it, so a transfer
// file that nobody holds locked and that has not changed for a minute
// belongs to no live writer.
#include <string>

namespace kestrum::local {

// Takes a lock on a transfer file its writer just created, marking it live.
void mark_transfer_live(int descriptor) noexcept;

// Removes the abandoned transfer files of the file at `file_path`. Best
// effort: an entry that cannot be examined or removed is left.
void sweep_abandoned_transfers(const std::string& file_path) noexcept;

}  // namespace kestrum::local
