#pragma once
// The node compiler of cast plans.
#include <memory>
#include <string>

#include "kestrum/cast/plan.h"

namespace kestrum::cast {

// The node compiler: how the values of one source position (its Arrow type
// and, for a real field, its metadata) become values of `target`, at `path`.
ArrowResult<PlanNode> compile_plan_node(const Field& target, const std::shared_ptr<arrow::DataType>& source_type,
                                        const arrow::KeyValueMetadata* source_metadata, const CastOptions& options,
                                        std::string path);

}  // namespace kestrum::cast
