/*
 * Decodes through coding::decode_capped with a fresh DecodeBudget per call, so calls share no
 * allowance.
 */
#include "kestrum/arrow/zstd.h"

#include "kestrum/coding/decode.h"

namespace kestrum::arrow_bridge {

Result<std::string> zstd_decode_all(std::string_view bytes) {
  coding::DecodeBudget budget;
  return coding::decode_capped(coding::Codec::Zstd, bytes, budget);
}

}  // namespace kestrum::arrow_bridge
