// Field members over the typed HTTP keys and the location: the location and
// the HTTP location as Url objects, and the content type and encoding as
// MimeType and MediaType objects.
#include "kestrum/field/accessors.h"
#include "kestrum/field/http_metadata.h"
#include "kestrum/metadata/metadata.h"
#include "kspy/field/field_members.h"
#include "kspy/field/field_object.h"
#include "kspy/glue/errors.h"
#include "kspy/mime/media_type_object.h"
#include "kspy/mime/mime_type_object.h"
#include "kspy/uri/uri_object.h"

namespace kestrum::py {
namespace {

// The Python object is built from the Url's underlying uri; no location at all is None.
PyResult<Ref> optional_url(std::optional<uri::Url> url) {
  if (!url) return Ref::none();
  return new_identifier_object(url->uri());
}

// The result points into `t`, so the Text must outlive every use of the view.
std::optional<std::string_view> view_of(const std::optional<Text>& t) {
  return t ? std::optional<std::string_view>(t->view()) : std::nullopt;
}

// Runs `edit` on the Field under the write gate.
template <class F>
PyResult<Ref> write(Borrowed self, F&& edit) {
  KS_PY_ASSIGN(FieldObject* o, extract_field(self));
  // `hold` covers the whole of `edit`, including the conversion of the argument. A refused gate is
  // therefore reported before a bad argument, and `edit` must do its conversions before its first
  // change to the field.
  KS_PY_ASSIGN(ExclusiveBorrow hold, field_write_gate(o));
  return edit(o->value.value);
}

}  // namespace

PyResult<Ref> f_location(Borrowed self) {
  KS_PY_ASSIGN(PyField state, field_state(self));
  // Reading can fail as well as find nothing: from_core raises the error, while an empty optional
  // goes on to become None.
  KS_PY_ASSIGN(std::optional<uri::Url> url, from_core(field::field_location(state.value)));
  return optional_url(std::move(url));
}

PyResult<Ref> f_http_location(Borrowed self) {
  KS_PY_ASSIGN(PyField state, field_state(self));
  auto stored = metadata::metadata_get(state.value.metadata_map(), "HTTP:location");
  if (!stored) return Ref::none();
  // The stored text is parsed anew on each read, so text that is no valid Url raises here instead
  // of being returned raw.
  KS_PY_ASSIGN(uri::Url url, from_core(uri::Url::from_str(stored->view())));
  return new_identifier_object(url.uri());
}

template <bool kHttp>
PyResult<Ref> f_set_location_as(Call& c) {
  return write(c.self(), [&](Field& field) -> PyResult<Ref> {
    KS_PY_ASSIGN(uri::Url url, url_from_python(c.arg(0)));
    // The two setters differ only in this step, chosen at compile time. The plain location can be
    // refused by the core and needs its result checked; the HTTP one has no result to check.
    if constexpr (kHttp) {
      field::set_field_http_location(field, url);
    } else {
      KS_PY_TRY(from_core(field::store_field_location(field, url)));
    }
    return Ref::none();
  });
}

PyResult<Ref> f_set_location(Call& c) { return f_set_location_as<false>(c); }
PyResult<Ref> f_set_http_location(Call& c) { return f_set_location_as<true>(c); }

PyResult<Ref> f_remove_location(Borrowed self) {
  return write(self, [](Field& field) -> PyResult<Ref> {
    // Removal answers the Url that was taken out, or None when there was none.
    KS_PY_ASSIGN(std::optional<uri::Url> url, from_core(field::remove_field_location(field)));
    return optional_url(std::move(url));
  });
}

PyResult<Ref> f_remove_http_location(Borrowed self) {
  return write(self, [](Field& field) -> PyResult<Ref> {
    KS_PY_ASSIGN(std::optional<uri::Url> url, from_core(field::remove_field_http_location(field)));
    return optional_url(std::move(url));
  });
}

PyResult<Ref> f_mime_type(Borrowed self) {
  KS_PY_ASSIGN(PyField state, field_state(self));
  auto stored = metadata::metadata_get(state.value.metadata_map(), "HTTP:content-type");
  // With no content type stored the answer is octet-stream, not None. To learn whether one was
  // stored, use the removal below, which answers None in that case.
  if (!stored) return new_mime_type(mime_type::KnownMime::OctetStream);
  KS_PY_ASSIGN(mime_type::MimeType mime, from_core(mime_type::parse_content_type(stored->view())));
  return new_mime_type(std::move(mime));
}

PyResult<Ref> f_set_mime_type(Call& c) {
  return write(c.self(), [&](Field& field) -> PyResult<Ref> {
    KS_PY_ASSIGN(mime_type::MimeType mime, mime_type_from_python(c.arg(0)));
    // There is no result to check here, so once the argument converts the call succeeds.
    field::set_field_mime_type(field, mime);
    return Ref::none();
  });
}

PyResult<Ref> f_remove_mime_type(Borrowed self) {
  return write(self, [](Field& field) -> PyResult<Ref> {
    KS_PY_ASSIGN(std::optional<mime_type::MimeType> mime, from_core(field::remove_field_mime_type(field)));
    if (!mime) return Ref::none();
    return new_mime_type(std::move(*mime));
  });
}

PyResult<Ref> f_media_type(Borrowed self) {
  KS_PY_ASSIGN(PyField state, field_state(self));
  const auto& map = state.value.metadata_map();
  auto type = metadata::metadata_get(map, "HTTP:content-type");
  auto encoding = metadata::metadata_get(map, "HTTP:content-encoding");
  // `type` and `encoding` are named locals because the views passed here point into them. Either
  // may be absent; the core gets nullopt for it and decides which media type results.
  KS_PY_ASSIGN(media_type::MediaType media,
               from_core(media_type::media_type_from_content_headers(view_of(type), view_of(encoding))));
  return new_media_type(std::move(media));
}

PyResult<Ref> f_set_media_type(Call& c) {
  return write(c.self(), [&](Field& field) -> PyResult<Ref> {
    KS_PY_ASSIGN(media_type::MediaType media, media_type_from_python(c.arg(0)));
    // Unlike the MIME type setter, this one can be refused by the core, so its result is checked
    // before None is returned.
    KS_PY_TRY(from_core(field::set_field_media_type(field, media)));
    return Ref::none();
  });
}

PyResult<Ref> f_remove_media_type(Borrowed self) {
  return write(self, [](Field& field) -> PyResult<Ref> {
    KS_PY_ASSIGN(std::optional<media_type::MediaType> media, from_core(field::remove_field_media_type(field)));
    // None means that nothing was removed; the octet-stream default of f_mime_type plays no part
    // here.
    if (!media) return Ref::none();
    return new_media_type(std::move(*media));
  });
}

}  // namespace kestrum::py
