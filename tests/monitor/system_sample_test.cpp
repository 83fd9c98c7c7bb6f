#include "model/system_sample.hpp"
#include "monitor/snapshot_summary.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace castellavor {
namespace {

TEST(SystemSampleJson, SixteenMembersInOrderWithProjectNumberForms) {
    const SystemSample sample{
        .observed_at_unix = 1700000000,
        .cpu_percent = 12.5,
        .ram_percent = 50.0,
        .swap_percent = 0.0,
        .disk_percent = 33.333333333333336,
        .rx_bps = 1024,
        .tx_bps = 18446744073709551615u,
        .load1 = 0.25,
        .load5 = 1e20,
        .load15 = 1.5e-7,
        .total_ram_bytes = 8,
        .used_ram_bytes = 7,
        .total_swap_bytes = 6,
        .used_swap_bytes = 5,
        .total_disk_bytes = 4,
        .used_disk_bytes = 3,
    };
    EXPECT_EQ(serialize_system_sample(sample),
              R"({"observed_at_unix":1700000000,"cpu_percent":12.5,"ram_percent":50.0,"swap_percent":0.0,)"
              R"("disk_percent":33.333333333333336,"rx_bps":1024,"tx_bps":18446744073709551615,"load1":0.25,)"
              R"("load5":1e20,"load15":1.5e-7,"total_ram_bytes":8,"used_ram_bytes":7,"total_swap_bytes":6,)"
              R"("used_swap_bytes":5,"total_disk_bytes":4,"used_disk_bytes":3})");
}

TEST(SystemSampleJson, NonFiniteRealsAreNull) {
    SystemSample sample;
    sample.cpu_percent = std::nan("");
    sample.load1 = std::numeric_limits<double>::infinity();
    sample.load5 = -std::numeric_limits<double>::infinity();
    const std::string text = serialize_system_sample(sample);
    EXPECT_NE(text.find(R"("cpu_percent":null,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("load1":null,"load5":null,"load15":0.0,)"), std::string::npos) << text;
}

TEST(SnapshotSummaryJson, MembersInAscendingNameOrder) {
    const SnapshotSummary summary{
        .observed_at_unix = 1700000000, .total_checks = 3, .up_checks = 2, .degraded_checks = 0, .down_checks = 1};
    EXPECT_EQ(serialize_snapshot_summary(summary),
              R"({"degraded_checks":0,"down_checks":1,"observed_at_unix":1700000000,"total_checks":3,"up_checks":2})");
}

TEST(SystemSampleJson, ReadsBackWhatItWrites) {
    SystemSample sample;
    sample.observed_at_unix = 5;
    sample.cpu_percent = 12.5;
    sample.load5 = 1e20;
    sample.used_disk_bytes = 18446744073709551615u;
    EXPECT_EQ(parse_system_sample_json(serialize_system_sample(sample)).value(), sample);
    std::string with_extra = serialize_system_sample(sample);
    with_extra.insert(1, R"("hostname":{"deep":[1,[2]]},)");
    EXPECT_EQ(parse_system_sample_json(with_extra).value(), sample);
    EXPECT_EQ(parse_system_sample_json("[5,12.5,0,0,0,0,0,0,1e20,0,0,0,0,0,0,18446744073709551615]").value(), sample);
}

TEST(SystemSampleJson, ReaderErrors) {
    const std::string full = serialize_system_sample(SystemSample{});
    const std::string without_load15 = [&] {
        std::string text = full;
        const auto at = text.find(R"("load15":0.0,)");
        return text.erase(at, std::string(R"("load15":0.0,)").size());
    }();
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {without_load15, "missing field `load15` at line 1 column " + std::to_string(without_load15.size())},
        {R"({"cpu_percent":1,"cpu_percent":2})", "duplicate field `cpu_percent` at line 1 column 30"},
        {"[1,2]", "invalid length 2, expected struct SystemSample with 16 elements at line 1 column 5"},
        {R"({"rx_bps":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 12"},
        {R"({"cpu_percent":"5"})", "invalid type: string \"5\", expected f64 at line 1 column 18"},
        {full + " x", "trailing characters at line 1 column " + std::to_string(full.size() + 2)},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_system_sample_json(c.text).error(), c.error) << c.text;
}

TEST(SnapshotSummaryJson, ReaderTakesEitherFormAndNeedsEveryMember) {
    const SnapshotSummary summary{7, 3, 2, 0, 1};
    EXPECT_EQ(parse_snapshot_summary_json(serialize_snapshot_summary(summary)).value(), summary);
    EXPECT_EQ(parse_snapshot_summary_json("[7,3,2,0,1]").value(), summary);
    EXPECT_EQ(parse_snapshot_summary_json(R"({"total_checks":1})").error(),
              "missing field `observed_at_unix` at line 1 column 18");
    EXPECT_EQ(parse_snapshot_summary_json("{}x").error(), "missing field `observed_at_unix` at line 1 column 2");
    EXPECT_EQ(parse_snapshot_summary_json("true").error(),
              "invalid type: boolean `true`, expected struct SnapshotSummary at line 1 column 4");
}

}  // namespace
}  // namespace castellavor
