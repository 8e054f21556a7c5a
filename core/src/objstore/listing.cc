/*
 * Turns paged list requests into lazy iterators of file and folder handles. A pager fetches one
 * page at a time and remembers the continuation token, and a cursor hands out its entries singly.
 * Two iterators build handles from them: one lists a folder's direct children with the delimiter
 * "/", the other lists the keys below it without a delimiter and derives the folders from the
 * keys. An error is passed on as an item, and the pager requests nothing after it.
 */
#include "kestrum/objstore/listing.h"

#include <algorithm>

#include "kestrum/objstore/handles.h"
#include "kestrum/objstore/objects.h"

namespace kestrum::objstore {

uint32_t listing_page_size(const S3Client& client) noexcept {
  const uint32_t largest = client.store_kind == StoreKind::GoogleCloudStorage ? 1000 : 5000;
  return std::clamp<uint32_t>(client.settings.options.list_page_size, 1, largest);
}

std::size_t delete_batch_size(StoreKind kind) noexcept {
  switch (kind) {
    case StoreKind::AmazonS3: return 1000;
    case StoreKind::GoogleCloudStorage: return 100;
    case StoreKind::AzureBlobStorage: return 256;
  }
  // Keeps a defined result for a kind value that matches no case.
  return 1000;
}

ListingPager::ListingPager(std::shared_ptr<S3Client> client, std::string bucket, std::string prefix,
                           std::optional<std::string> delimiter, uint32_t page_size)
    : client_(std::move(client)), bucket_(std::move(bucket)), prefix_(std::move(prefix)),
      delimiter_(std::move(delimiter)), page_size_(page_size) {}

std::optional<Result<std::vector<ListEntry>>> ListingPager::next_page() {
  if (finished_) return std::nullopt;
  Result<ListPage> page = list_objects(*client_, bucket_, prefix_,
                                       delimiter_ ? std::optional<std::string_view>(*delimiter_) : std::nullopt,
                                       token_ ? std::optional<std::string_view>(*token_) : std::nullopt, page_size_);
  if (!page) {
    // A failed page ends the listing: the error is handed out once and the next call returns
    // nothing.
    finished_ = true;
    return Result<std::vector<ListEntry>>(std::move(page).error());
  }
  token_ = std::move(page->continuation);
  // A page marked truncated but carrying no token also ends the listing, because a request without
  // a token would start again at the first page and loop for ever.
  finished_ = !page->truncated || !token_;
  std::vector<ListEntry> entries;
  entries.reserve(page->objects.size() + page->prefixes.size());
  for (ListedObject& o : page->objects) entries.push_back(ListEntry{std::move(o.key), o.size, false});
  for (std::string& p : page->prefixes) entries.push_back(ListEntry{std::move(p), 0, true});
  return Result<std::vector<ListEntry>>(std::move(entries));
}

std::optional<Result<ListEntry>> ListingCursor::next() {
  // A page may hold no entries and still not be the last, so pages are asked for until one brings
  // an entry, fails or ends the listing.
  while (entries_.empty()) {
    auto page = pager_.next_page();
    if (!page) return std::nullopt;
    if (!*page) return Result<ListEntry>(std::move(*page).error());
    for (ListEntry& e : **page) entries_.push_back(std::move(e));
  }
  ListEntry entry = std::move(entries_.front());
  entries_.pop_front();
  return Result<ListEntry>(std::move(entry));
}

namespace {

iobase::IOBaseVariant child_folder(const std::shared_ptr<S3Client>& client, const std::string& bucket, std::string key) {
  return iobase::IOBaseVariant(iobase::HandleKind::S3Folder, std::make_unique<S3Folder>(client, bucket, std::move(key)));
}

iobase::IOBaseVariant child_file(const std::shared_ptr<S3Client>& client, const std::string& bucket, std::string key,
                                 uint64_t size) {
  return iobase::IOBaseVariant(iobase::HandleKind::S3File,
                               std::make_unique<S3File>(client, bucket, std::move(key), size));
}

class PrefixListing final : public iobase::HandleIter {
 public:
  // cursor_ is declared first and so initialised first, from copies of the arguments; the moves
  // into the other members come after it. Declaring it below them would build the pager from
  // emptied values.
  PrefixListing(std::shared_ptr<S3Client> client, std::string bucket, std::string prefix, bool include_private)
      : cursor_(ListingPager(client, bucket, prefix, std::string("/"), listing_page_size(*client))),
        client_(std::move(client)), bucket_(std::move(bucket)), prefix_(std::move(prefix)),
        include_private_(include_private) {}

  std::optional<Result<iobase::IOBaseVariant>> next() override {
    while (auto entry = cursor_.next()) {
      if (!*entry) return Result<iobase::IOBaseVariant>(std::move(*entry).error());
      ListEntry& e = **entry;
      // Drops the folder's own marker, whose key equals the prefix: for "a/" the key "a/" goes and
      // "a/b" stays.
      if (!e.key.starts_with(prefix_) || e.key.size() <= prefix_.size()) continue;
      // The name is a view into e.key, so it has to be judged before the key is moved into a
      // handle. With prefix "a/", the common prefix "a/b/" gives "b".
      std::string_view name = std::string_view(e.key).substr(prefix_.size());
      while (name.ends_with('/')) name.remove_suffix(1);
      if (!include_private_ && name.starts_with('.')) continue;
      if (e.is_prefix) return Result<iobase::IOBaseVariant>(child_folder(client_, bucket_, std::move(e.key)));
      return Result<iobase::IOBaseVariant>(child_file(client_, bucket_, std::move(e.key), e.size));
    }
    return std::nullopt;
  }

 private:
  ListingCursor cursor_;
  std::shared_ptr<S3Client> client_;
  std::string bucket_, prefix_;
  bool include_private_;
};

class FolderWalk final : public iobase::HandleIter {
 public:
  FolderWalk(std::shared_ptr<S3Client> client, std::string bucket, std::string prefix, bool include_private)
      : cursor_(ListingPager(client, bucket, prefix, std::nullopt, listing_page_size(*client))),
        client_(std::move(client)), bucket_(std::move(bucket)), prefix_(std::move(prefix)),
        include_private_(include_private) {}

  std::optional<Result<iobase::IOBaseVariant>> next() override {
    // One key can yield several items, or none when it is skipped, so entries are taken until the
    // queue holds something.
    while (queue_.empty()) {
      auto entry = cursor_.next();
      if (!entry) return std::nullopt;
      if (!*entry) return Result<iobase::IOBaseVariant>(std::move(*entry).error());
      take(std::move(**entry));
    }
    iobase::IOBaseVariant item = std::move(queue_.front());
    queue_.pop_front();
    return Result<iobase::IOBaseVariant>(std::move(item));
  }

 private:
  // Queues the handles one key stands for. With prefix "p/" and the keys "p/a/b/1" and then
  // "p/a/c/2", the first queues the folders "p/a/" and "p/a/b/" and its file; the second finds
  // "a/" still in emitted_ and queues only "p/a/c/" and its file.
  void take(ListEntry entry) {
    if (!entry.key.starts_with(prefix_) || entry.key.size() <= prefix_.size()) return;
    const std::string_view rest = std::string_view(entry.key).substr(prefix_.size());
    std::vector<std::string_view> segments;
    for (std::size_t at = 0;;) {
      const std::size_t slash = rest.find('/', at);
      segments.push_back(rest.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
      if (slash == std::string_view::npos) break;
      at = slash + 1;
    }
    if (!include_private_ && std::ranges::any_of(segments, [](std::string_view s) { return s.starts_with('.'); }))
      return;
    std::string path;
    for (std::size_t depth = 0; depth + 1 < segments.size(); ++depth) {
      path.append(segments[depth]).push_back('/');
      if (depth < emitted_.size() && emitted_[depth] == path) continue;
      // Drops the paths of this depth and deeper, which belong to the branch just left; push_back
      // then lands at index depth.
      emitted_.resize(depth);
      emitted_.push_back(path);
      queue_.push_back(child_folder(client_, bucket_, prefix_ + path));
    }
    // A key ending in "/" leaves an empty last segment: it is a folder marker, whose folder the
    // loop has dealt with, and not a file. The segments are views into the key, so it is moved
    // only here.
    if (!segments.back().empty()) queue_.push_back(child_file(client_, bucket_, std::move(entry.key), entry.size));
  }

  ListingCursor cursor_;
  std::shared_ptr<S3Client> client_;
  std::string bucket_, prefix_;
  bool include_private_;
  std::vector<std::string> emitted_;  // the folder path last emitted at each depth
  std::deque<iobase::IOBaseVariant> queue_;
};

}  // namespace

iobase::HandleIterPtr prefix_listing(std::shared_ptr<S3Client> client, std::string bucket, std::string prefix,
                                     bool include_private) {
  return std::make_unique<PrefixListing>(std::move(client), std::move(bucket), std::move(prefix), include_private);
}

iobase::HandleIterPtr folder_walk(std::shared_ptr<S3Client> client, std::string bucket, std::string prefix,
                                  bool include_private) {
  return std::make_unique<FolderWalk>(std::move(client), std::move(bucket), std::move(prefix), include_private);
}


}  // namespace kestrum::objstore
