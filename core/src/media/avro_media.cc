// The Avro side of a media handle: the summary cell (root field and row
// count of the stored container) and the operations that fill and empty it.
// While the handle is closed nothing is kept and every answer reads the
// container afresh.
#include <utility>

#include "kestrum/avro/summary.h"
#include "kestrum/parallel/blocking.h"
#include "kestrum/error/try.h"
#include "kestrum/media/media.h"

namespace kestrum::media {

Result<std::optional<avro::AvroSummary>> MediaHandle::avro_summary() const {
  const std::string_view name = options::record_options_name(options_);
  if (!opened_) return avro::read_avro_summary(inner_, name);
  {
    auto lock = parallel::lock_blocking(cache_lock_);
    if (avro_summary_) return *avro_summary_;
  }
  KS_ASSIGN_OR_RETURN(std::optional<avro::AvroSummary> read, avro::read_avro_summary(inner_, name));
  auto lock = parallel::lock_blocking(cache_lock_);
  // Another reader may have filled the cell meanwhile: its value stays.
  if (!avro_summary_) avro_summary_ = std::move(read);
  return *avro_summary_;
}

Status MediaHandle::refresh_avro_summary() const {
  {
    auto lock = parallel::lock_blocking(cache_lock_);
    avro_summary_.reset();
  }
  if (!opened_) return ok();
  KS_TRY(avro_summary());
  return ok();
}

Result<uint64_t> MediaHandle::avro_column_size() const {
  if (options_.common().field) return field_column_count(*options_.common().field);
  if (opened_) {
    KS_ASSIGN_OR_RETURN(std::optional<avro::AvroSummary> summary, avro_summary());
    return summary ? field_column_count(summary->root) : uint64_t{0};
  }
  if (inner_.size() == 0) return uint64_t{0};
  KS_ASSIGN_OR_RETURN(iobase::Field root, avro::read_avro_root_field(inner_, options::record_options_name(options_)));
  return field_column_count(root);
}

Result<iobase::Field> MediaHandle::avro_read_arrow_field(const RecordOptions& options) const {
  const std::string_view name = options::record_options_name(options);
  if (opened_) {
    KS_ASSIGN_OR_RETURN(std::optional<avro::AvroSummary> summary, avro_summary());
    if (summary) return summary->root.with_name(Text::copy_unchecked(name));
  }
  // Over empty content there is no header: the container reader says so.
  return avro::read_avro_root_field(inner_, name);
}

Status MediaHandle::avro_open() {
  if (opened_) return ok();
  KS_TRY(inner_.open());
  reset_caches();
  KS_ASSIGN_OR_RETURN(std::optional<avro::AvroSummary> read,
                      avro::read_avro_summary(inner_, options::record_options_name(options_)));
  {
    auto lock = parallel::lock_blocking(cache_lock_);
    avro_summary_ = std::move(read);
  }
  opened_ = true;
  return ok();
}

Status MediaHandle::avro_clear() {
  reset_caches();
  Status cleared = inner_.clear();
  if (opened_) {
    if (cleared) {
      auto lock = parallel::lock_blocking(cache_lock_);
      avro_summary_.emplace();
    } else {
      (void)refresh_avro_summary();
    }
  }
  return cleared;
}

}  // namespace kestrum::media
