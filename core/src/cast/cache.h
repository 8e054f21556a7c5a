#pragma once
// A cache of cast plans beside one target field, for callers that cast many
// arrays without knowing their layouts in advance. The first layout seen is
// compiled once and kept for the cache's lifetime, read without a lock; one
// further layout is kept behind a lock and replaced whenever another layout
// arrives. The cast itself never runs under the lock.
#include <arrow/type_fwd.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "kestrum/cast/plan.h"

namespace kestrum::cast {

class CastPlanCache {
 public:
  CastPlanCache() = default;
  CastPlanCache(const CastPlanCache&) = delete;
  CastPlanCache& operator=(const CastPlanCache&) = delete;

  // How many plans this cache compiled (successful compiles).
  uint64_t compiled() const noexcept { return compiled_.load(std::memory_order_relaxed); }

  friend ArrowResult<std::shared_ptr<arrow::Array>> cast_with_plan_cache(
      CastPlanCache& cache, const Field& target, const std::shared_ptr<const arrow::KeyValueMetadata>& metadata,
      const std::shared_ptr<arrow::Array>& array, const CastOptions& options);

 private:
  std::atomic<std::shared_ptr<const ArrowCastPlan>> first_;
  std::mutex lock_;
  std::shared_ptr<arrow::Field> recent_layout_;
  std::shared_ptr<const ArrowCastPlan> recent_plan_;
  std::atomic<uint64_t> compiled_{0};
};

// The array cast to `target` through the cache's plan for its layout.
ArrowResult<std::shared_ptr<arrow::Array>> cast_with_plan_cache(
    CastPlanCache& cache, const Field& target, const std::shared_ptr<const arrow::KeyValueMetadata>& metadata,
    const std::shared_ptr<arrow::Array>& array, const CastOptions& options);

}  // namespace kestrum::cast
