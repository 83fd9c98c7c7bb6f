#pragma once

#include "util/result.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace castellavor {

// One row of free_reports; nothing in the node writes them. payload_json is not parsed.
struct FreeReport {
    std::int64_t id = 0;
    std::uint64_t created_at_unix = 0;
    std::string status;
    std::string payload_json = "{}";
    std::string response_text;

    bool operator==(const FreeReport&) const = default;
};

inline constexpr int kRecentFreeReports = 12;

// The newest reports (created_at_unix, then id, descending), at most kRecentFreeReports.
Result<std::vector<FreeReport>> list_recent_free_reports(const std::string& database_path);

}  // namespace castellavor
