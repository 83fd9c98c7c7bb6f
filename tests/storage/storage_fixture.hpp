#pragma once

#include "support/test_support.hpp"
#include "util/result.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace castellavor::testing {

// A database file in a fresh temporary directory, with raw sqlite3 access for arranging rows
// and checking them independently of the code under test.
class StorageTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string db = dir.file("node.db");

    // Runs SQL with the sqlite3 program directly; the test fails on any error. It waits for a
    // lock as the node does, since some tests write from another thread meanwhile.
    std::string raw_sql(const std::string& sql) const {
        const ProcessOutcome outcome = run_checked("sqlite3", {"-bail", "-cmd", ".timeout 30000", db}, sql);
        EXPECT_TRUE(outcome.succeeded()) << sql << "\n" << outcome.stderr_bytes;
        return outcome.stdout_bytes;
    }

    // The rows of a query as one JSON array (empty when nothing matched).
    nlohmann::json raw_rows(const std::string& sql) const {
        const ProcessOutcome outcome = run_checked("sqlite3", {"-json", "-bail", "-cmd", ".timeout 30000", db}, sql);
        EXPECT_TRUE(outcome.succeeded()) << sql << "\n" << outcome.stderr_bytes;
        if (outcome.stdout_bytes.find_first_not_of(" \n") == std::string::npos) return nlohmann::json::array();
        return nlohmann::json::parse(outcome.stdout_bytes);
    }

    // The records of a list function, or none (the test fails) when it errs.
    template <class Record>
    std::vector<Record> listed(Result<std::vector<Record>> (*list)(const std::string&)) const {
        auto records = list(db);
        EXPECT_TRUE(records) << records.error();
        return records.value_or(std::vector<Record>{});
    }

    std::string raw_scalar(const std::string& sql) const {
        std::string out = raw_sql(sql);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }
};

}  // namespace castellavor::testing
