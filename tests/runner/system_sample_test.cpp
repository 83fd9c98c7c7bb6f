/*
 * Pins the exact JSON text written for system samples and snapshot summaries. Whole strings or
 * fragments are compared instead of parsed values, so member order and the spelling of numbers
 * count as part of the format.
 */
#include "runner/snapshot_summary.hpp"
#include "runner/system_sample.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace castellavor {
namespace {

TEST(SystemSampleJson, SixteenMembersInOrderWithProjectNumberForms) {
    // The values probe number formatting: 18446744073709551615 is the largest unsigned 64-bit
    // value and would lose digits as a double, 50.0 must keep its fraction, and 1e20 is written
    // without a plus sign.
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
    // JSON has no NaN or infinity, hence null. load15 is left untouched, so its 0.0 shows that
    // neighbouring finite members are unaffected.
    SystemSample sample;
    sample.cpu_percent = std::nan("");
    sample.load1 = std::numeric_limits<double>::infinity();
    sample.load5 = -std::numeric_limits<double>::infinity();
    const std::string text = serialize_system_sample(sample);
    EXPECT_NE(text.find(R"("cpu_percent":null,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("load1":null,"load5":null,"load15":0.0,)"), std::string::npos) << text;
}

TEST(SnapshotSummaryJson, MembersInAscendingNameOrder) {
    // observed_at_unix is set first here but comes third in the output, after down_checks.
    const SnapshotSummary summary{
        .observed_at_unix = 1700000000, .total_checks = 3, .up_checks = 2, .degraded_checks = 0, .down_checks = 1};
    EXPECT_EQ(serialize_snapshot_summary(summary),
              R"({"degraded_checks":0,"down_checks":1,"observed_at_unix":1700000000,"total_checks":3,"up_checks":2})");
}

}  // namespace
}  // namespace castellavor
