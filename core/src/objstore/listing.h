#pragma once
// Listings of a folder on an object store: the pager that turns successive
// list requests into pages of entries, the one-level listing (delimiter
// "/") and the recursive walk that emits each intermediate folder once,
// just before its contents. All are lazy: nothing is requested before the
// first item is asked for, and one page is held at a time.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/iobase/iobase.h"
#include "kestrum/objstore/client.h"

namespace kestrum::objstore {

// The page size a listing asks for: the client's setting clamped to what
// the store answers at most (5000, Google 1000), and at least 1.
uint32_t listing_page_size(const S3Client& client) noexcept;
// How many keys one batched delete request carries on the store.
std::size_t delete_batch_size(StoreKind kind) noexcept;

// One entry of a listing page: an object with its size, or a common prefix.
struct ListEntry {
  std::string key;
  uint64_t size = 0;
  bool is_prefix = false;
};

class ListingPager {
 public:
  ListingPager(std::shared_ptr<S3Client> client, std::string bucket, std::string prefix,
               std::optional<std::string> delimiter, uint32_t page_size);
  // The next page (objects in the store's order, then common prefixes), a
  // failure (after which the pager is finished), or nothing when finished.
  std::optional<Result<std::vector<ListEntry>>> next_page();

 private:
  std::shared_ptr<S3Client> client_;
  std::string bucket_, prefix_;
  std::optional<std::string> delimiter_;
  uint32_t page_size_;
  std::optional<std::string> token_;
  bool finished_ = false;
};

// The entries of a pager one by one.
class ListingCursor {
 public:
  explicit ListingCursor(ListingPager pager) : pager_(std::move(pager)) {}
  std::optional<Result<ListEntry>> next();

 private:
  ListingPager pager_;
  std::deque<ListEntry> entries_;
};

// The children of the folder `prefix` one level down: files and folders,
// private names (starting with ".") only when asked; the folder's own
// marker object is never a child.
iobase::HandleIterPtr prefix_listing(std::shared_ptr<S3Client> client, std::string bucket, std::string prefix,
                                     bool include_private);
// Everything below the folder `prefix`, depth first, each folder once just
// before the first key below it; a key with a private segment is skipped
// whole unless asked for.
iobase::HandleIterPtr folder_walk(std::shared_ptr<S3Client> client, std::string bucket, std::string prefix,
                                  bool include_private);

}  // namespace kestrum::objstore
