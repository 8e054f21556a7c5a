#pragma once
// The content coding a media type or a location declares, and the media
// types a coding step leaves behind: what a coded handle presents, what a
// compressed copy records.
//
// Raw DEFLATE is labelled apart from zlib ("application/x-deflate"): the two
// framings are not interchangeable, and a stream labelled zlib that holds
// raw DEFLATE could never be read back by its label.
//
// Thread-safety: pure.
#include <optional>
#include <string_view>

#include "kestrum/coding/content_encoding.h"
#include "kestrum/error/error.h"
#include "kestrum/media_type/media_type.h"

namespace kestrum::coded {

using coding::ContentEncoding;
using media_type::MediaType;

// The label of raw DEFLATE in an encoding list.
inline constexpr std::string_view kRawDeflateMime = "application/x-deflate";

// The coding an encoding MIME type names: gzip, zlib, zstd, raw DEFLATE for
// its own label, identity for every other type.
ContentEncoding coding_of_mime(const media_type::MimeType& mime) noexcept;

// The coding of the last (outermost) encoding; identity without encodings
// or without a media type.
ContentEncoding coding_of_media_type(const MediaType* media) noexcept;

// The coding a location's file name declares by its extensions
// (data.csv.gz: gzip); identity for a folder path ("a/b/") or an empty one.
ContentEncoding coding_of_location(std::string_view path);

// The encoding MIME type a coding records; none for identity.
std::optional<media_type::MimeType> coding_label(ContentEncoding coding);

// `media` without its last encoding when that encoding is the one `coding`
// removes; unchanged otherwise.
MediaType presented_media_type(const MediaType& media, ContentEncoding coding);

// `media` with its whole encoding list replaced by the label of `coding`
// (no encodings for identity).
MediaType media_type_with_coding(const MediaType& media, ContentEncoding coding);

// `media` without its last encoding (unchanged without encodings).
MediaType media_type_without_last_encoding(const MediaType& media);

}  // namespace kestrum::coded
