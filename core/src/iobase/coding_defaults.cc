#include "kestrum/iobase/coding_defaults.h"

#include "kestrum/iobase/errors.h"

namespace kestrum::iobase::defaults {

Result<uint64_t> compress(const IOBase& self, IOBase&, ContentCoding) {
  return error_operation_unavailable("compress", handle_location_text(self));
}

Result<uint64_t> compress_into(const IOBase& self, IOBase&, ContentCoding, uint8_t) {
  return error_operation_unavailable("compress_into", handle_location_text(self));
}

Result<uint64_t> decompress(const IOBase& self, IOBase&) {
  return error_operation_unavailable("decompress", handle_location_text(self));
}

Result<uint64_t> decompress_into(const IOBase& self, IOBase&, ContentCoding) {
  return error_operation_unavailable("decompress_into", handle_location_text(self));
}

}  // namespace kestrum::iobase::defaults
