#include "kestrum/arrow/c_structs.h"

#include <arrow/c/abi.h>
#include <fmt/format.h>

#include "kestrum/datatype/arrow_projection.h"
#include "kestrum/datatype/c_schema_import.h"

namespace kestrum::arrow_bridge {
namespace {

arrow::Status refused(std::string reason) { return arrow::Status::Invalid(std::move(reason)); }

arrow::Status check_array_node(const ArrowArray& a, uint32_t depth) {
  if (depth >= datatype::kArrowImportDepthLimit) {
    return refused(fmt::format("an Arrow C array nests deeper than the limit of {}", datatype::kArrowImportDepthLimit));
  }
  if (a.release == nullptr) return refused("an Arrow C array node was already released");
  if (a.length < 0) return refused(fmt::format("an Arrow C array node has a length of {}", a.length));
  if (a.offset < 0) return refused(fmt::format("an Arrow C array node has an offset of {}", a.offset));
  if (a.null_count < -1) return refused(fmt::format("an Arrow C array node has a null count of {}", a.null_count));
  if (a.n_buffers < 0) return refused(fmt::format("an Arrow C array node has {} buffers", a.n_buffers));
  if (a.n_buffers > 0 && a.buffers == nullptr) return refused("an Arrow C array node has no buffer list");
  if (a.n_children < 0) return refused(fmt::format("an Arrow C array node has {} children", a.n_children));
  if (a.n_children > 0 && a.children == nullptr) return refused("an Arrow C array node has no children array");
  for (int64_t i = 0; i < a.n_children; ++i) {
    if (a.children[i] == nullptr) return refused(fmt::format("an Arrow C array node has no child {}", i));
    ARROW_RETURN_NOT_OK(check_array_node(*a.children[i], depth + 1));
  }
  if (a.dictionary != nullptr) ARROW_RETURN_NOT_OK(check_array_node(*a.dictionary, depth + 1));
  return arrow::Status::OK();
}

}  // namespace

arrow::Status check_c_schema_tree(const ArrowSchema& schema) {
  if (schema.release == nullptr) return refused("the Arrow C schema was already released");
  Status checked = datatype::check_c_schema(schema);
  if (!checked) return refused(checked.error().message());
  return arrow::Status::OK();
}

arrow::Status check_c_array_tree(const ArrowArray& array) { return check_array_node(array, 0); }

}  // namespace kestrum::arrow_bridge
