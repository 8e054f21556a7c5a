#pragma once
// The staging folder of one write call. With staging on, every data file the
// call writes is written into a fresh local folder first and then sent to the
// table in one piece; the folder is the call's own and goes when the call
// ends, whatever its outcome.
//
// Staging is on when "write.staging" names a folder (the call's folder is
// made inside it) or, with the option unset, when the table's root is
// remote (the call's folder is made in the system's temporary folder). The
// call's folder is created new with mode 0700, and its removal never follows
// a symbolic link; the configured folder itself is never removed.
//
// A call holds the lock of its folder for as long as the folder stands. A
// writer that was killed leaves its folder behind unlocked: every new call
// first removes such folders of this user from the folder it stages in.
//
// Thread-safety: the writers of one call stage their files concurrently;
// each stages under its own path, and the record changes nothing after it
// is opened.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/iceberg/table.h"

namespace kestrum::iceberg {

// Whether the table's root has a location whose scheme is not "file"; a
// root without a location is not remote.
bool table_root_is_remote(const Table& table);

class StagingRecord {
 public:
  // The staging of a write call: off, or a new folder
  // "kestrum-iceberg-{id}-{uuid}" (the snapshot id the call commits and a
  // random version 4 UUID) under the configured folder or the temporary
  // folder.
  static Result<StagingRecord> open(const std::optional<WriteStaging>& setting, bool root_is_remote,
                                    int64_t snapshot_id);

  StagingRecord() = default;
  StagingRecord(StagingRecord&& other) noexcept;
  StagingRecord& operator=(StagingRecord&& other) noexcept;
  StagingRecord(const StagingRecord&) = delete;
  StagingRecord& operator=(const StagingRecord&) = delete;
  // Removes the call's folder with everything below it.
  ~StagingRecord();

  bool on() const noexcept { return !folder_.empty(); }
  // The call's folder; empty when staging is off.
  const std::string& folder() const noexcept { return folder_; }

  // A local handle on the staged copy of `relative` (a path inside the
  // table), its folders created with mode 0700.
  Result<IOBaseVariant> staged_handle(std::string_view relative) const;
  // Sends the staged copy of `relative` as the whole content of `target`,
  // then removes the staged copy whatever the outcome.
  Status upload(std::string_view relative, IOBaseVariant& target) const;

 private:
  void release() noexcept;
  std::string folder_;
  int lock_ = -1;  // the open folder, locked while the call runs
};

// Removes `path` and everything below it without following symbolic links
// (a link at `path` is removed itself). A path that does not exist is no
// failure.
Status remove_tree_nofollow(const std::string& path);

}  // namespace kestrum::iceberg
