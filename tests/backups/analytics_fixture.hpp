#pragma once

// A real database with monitors and snapshots placed at chosen times, and the outside readers
// (Python's csv module, openpyxl) that the export tests open files with.

#include "app/app_context.hpp"
#include "backups/monitor_analytics.hpp"
#include "model/check_result.hpp"
#include "http/http_message.hpp"
#include "storage/checks_table.hpp"
#include "storage/history_upkeep.hpp"
#include "storage/schema.hpp"
#include "storage/snapshots.hpp"
#include "storage/sql_runner.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace castellavor::testing {

// A stored result of `id` as the monitor cycle writes it.
inline CheckResult stored_result(std::string id, CheckStatus status, uint64_t observed_at,
                                 std::optional<uint64_t> latency_ms, std::string message = "ok",
                                 std::optional<std::string> endpoint = "203.0.113.7:443") {
    return CheckResult{.id = std::move(id), .kind = "tcp", .status = status, .message = std::move(message),
                       .observed_at_unix = observed_at, .duration_ms = 12, .latency_ms = latency_ms,
                       .ip_version = "any", .endpoint = std::move(endpoint), .details = {}};
}

// The SQL that stores one snapshot created at `created_at` holding this results text.
inline std::string snapshot_insert_raw(uint64_t created_at, const std::string& results_json) {
    return "INSERT INTO snapshots (created_at_unix, overall_status, system_json, results_json, summary_json) "
           "VALUES (" +
           std::to_string(created_at) + ", 'up', '{}', " + sql_quote(results_json) + ", '{}');\n";
}

// The SQL that stores one snapshot created at `created_at` holding these results.
inline std::string snapshot_insert(uint64_t created_at, const std::vector<CheckResult>& results) {
    return snapshot_insert_raw(created_at, snapshot_results_json(results));
}

inline std::string check_insert(const std::string& id, const std::string& label, const std::string& kind) {
    return "INSERT INTO checks (check_id, label, kind, enabled, public_visible, display_group, check_json, "
           "created_at_unix, updated_at_unix) VALUES (" +
           sql_quote(id) + ", " + sql_quote(label) + ", " + sql_quote(kind) + ", 1, 0, '', '{}', 1, 1);\n";
}

// A GET request carrying only a query.
inline HttpRequest query_request(TextMap query) {
    HttpRequest request;
    request.method = "GET";
    request.query = std::move(query);
    return request;
}

class AnalyticsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(init_schema(context.db_path)); }

    // Rows stored behind the node's back, then read into the history as its upkeep would.
    void sql(const std::string& statements) {
        sql_unfilled(statements);
        std::ostringstream log;
        auto filled = run_history_upkeep_round(context.db_path, log, HistoryUpkeepTiming{}, false);
        ASSERT_TRUE(filled) << filled.error();
    }

    void sql_unfilled(const std::string& statements) {
        const ProcessOutcome outcome = run_checked("sqlite3", {"-bail", context.db_path}, statements);
        ASSERT_TRUE(outcome.succeeded()) << outcome.stderr_bytes;
    }

    Result<MonitorAnalytics> load(TextMap query) { return load_monitor_analytics(context, query); }

    MonitorAnalytics loaded(TextMap query) {
        auto analytics = load(std::move(query));
        EXPECT_TRUE(analytics) << analytics.error();
        return analytics.value_or(MonitorAnalytics{});
    }

    AnalyticsTest() { context.db_path = dir.file("node.db"); }

    TempDir dir;
    AppContext context;
};

inline std::string analytics_reader_script() { return test_source_dir() + "/backups/analytics_readers.py"; }

// The rows of a CSV text as Python's csv module reads them.
inline nlohmann::json csv_rows_by_python(const std::string& csv) {
    const ProcessOutcome outcome = run_checked(kSystemPython, {analytics_reader_script(), "csv"}, csv);
    EXPECT_TRUE(outcome.succeeded()) << outcome.stderr_bytes;
    return nlohmann::json::parse(outcome.stdout_bytes, nullptr, false);
}

// The workbook as openpyxl reads it: {"sheets": [...], "cells": {"A1": [value, data type], ...}}.
inline nlohmann::json xlsx_by_openpyxl(const std::string& path) {
    const ProcessOutcome outcome = run_checked(kSystemPython, {analytics_reader_script(), "xlsx", path});
    EXPECT_TRUE(outcome.succeeded()) << outcome.stderr_bytes;
    return nlohmann::json::parse(outcome.stdout_bytes, nullptr, false);
}

}  // namespace castellavor::testing
