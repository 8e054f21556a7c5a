/*
 * Finds the column count of a handle by peeling off page caches, then choosing a source by kind:
 * media and text handles answer for themselves, and others go from a declared field to the field
 * their records read as or the stored root.
 */
#include "kestrum/media/counts.h"

#include "kestrum/error/try.h"
#include "kestrum/holder/buffered.h"
#include "kestrum/iobase/record_frame.h"
#include "kestrum/media/media.h"
#include "kestrum/media/text_handle.h"

namespace kestrum::media {

Result<uint64_t> column_size(const IOBaseVariant& handle) {
  const IOBaseVariant* at = &handle;
  while (const holder::Buffered* cache = holder::buffered_record(*at)) at = &cache->inner();
  if (at->handle_kind() == iobase::HandleKind::Media) {
    // The cast is unchecked and relies on the kind tag matching the held type.
    return static_cast<const MediaHandle&>(at->held()).column_size();
  }
  if (at->handle_kind() == iobase::HandleKind::Text) return static_cast<const TextHandle&>(at->held()).column_size();
  KS_ASSIGN_OR_RETURN(iobase::RecordOptionsPtr own, at->record_options());
  // A declared struct of three fields answers 3 here, before any content is read.
  if (own->common().field) return field_column_count(*own->common().field);
  if (at->is_dir() || own->encoding() == options::RecordEncoding::Text) {
    // Every leaf beneath, or the root every text record has, stored or not,
    // whatever sections and bounds the options carry.
    KS_ASSIGN_OR_RETURN(RecordOptions counting, iobase::unshaped_record_options(*at));
    KS_ASSIGN_OR_RETURN(iobase::Field root, at->read_arrow_field(&counting));
    return field_column_count(root);
  }
  // Text has already returned above, so an empty text leaf never answers 0 here.
  KS_ASSIGN_OR_RETURN(bool empty, iobase::stores_nothing(*at));
  if (empty) return uint64_t{0};
  KS_ASSIGN_OR_RETURN(iobase::Field root, at->read_stored_schema());
  return field_column_count(root);
}

}  // namespace kestrum::media
