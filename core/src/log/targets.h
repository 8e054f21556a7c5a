#pragma once
// The log targets of the system. Every record names one of these; the
// Python side finds the logger by replacing "::" with ".".
#include <string_view>

namespace kestrum::log::targets {

inline constexpr std::string_view kRoot = "kestrum";
inline constexpr std::string_view kIcebergTable = "kestrum::iceberg::table";
inline constexpr std::string_view kIcebergStaging = "kestrum::iceberg::staging";
inline constexpr std::string_view kFixRegistry = "kestrum::fix::registry";
inline constexpr std::string_view kFixCfb = "kestrum::fix::cfb";
inline constexpr std::string_view kFixDirection = "kestrum::fix::direction";
inline constexpr std::string_view kFixSchema = "kestrum::fix::schema";
inline constexpr std::string_view kFixCrated = "kestrum::fix::crated";
inline constexpr std::string_view kAuthLease = "kestrum::auth::lease";
inline constexpr std::string_view kAwsSession = "kestrum::aws::session";
inline constexpr std::string_view kParquetRead = "kestrum::parquet::read";
inline constexpr std::string_view kRecordRead = "kestrum::record::read";

}  // namespace kestrum::log::targets
