/*
 * Exercises the counter readers at two levels: single files read through read_trimmed_file and
 * parse_counter_file, and a whole interface read through read_interface_counters. Temporary
 * directories stand in for the sysfs network root, so each test can lay out good, malformed and
 * missing files itself. Failures come back as error text, which the tests compare in full, path
 * and system message included. One last check reads the loopback interface from the system's own
 * sysfs root.
 */
#include "tunnels/interface_counters.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace castellavor {
namespace {

using testing::TempDir;

TEST(InterfaceFiles, TrimmedTextAndCounters) {
    TempDir dir;
    testing::write_text_file(dir.file("text"), " \n up \r\n");
    EXPECT_EQ(read_trimmed_file(dir.file("text")).value(), "up");
    EXPECT_EQ(read_trimmed_file(dir.file("missing")).error(), dir.file("missing") + ": No such file or directory (os error 2)");
    testing::write_text_file(dir.file("bad"), "\xff");
    EXPECT_EQ(read_trimmed_file(dir.file("bad")).error(), dir.file("bad") + ": stream did not contain valid UTF-8");

    // Pairs of file text and expected error, where an empty error means the text must parse. The
    // first number is the largest a uint64_t holds; the last is one more and must be refused, not
    // wrapped.
    const std::pair<std::string, std::string> counters[] = {
        {"18446744073709551615\n", ""},
        {"+7", ""},
        {"", "failed to parse counter value: cannot parse integer from empty string"},
        {"-1", "failed to parse counter value: invalid digit found in string"},
        {"1 2", "failed to parse counter value: invalid digit found in string"},
        {"18446744073709551616", "failed to parse counter value: number too large to fit in target type"},
    };
    for (const auto& [text, error] : counters) {
        testing::write_text_file(dir.file("counter"), text);
        auto value = parse_counter_file(dir.file("counter"));
        EXPECT_EQ(value ? "" : value.error(), error) << text;
    }
    EXPECT_EQ(parse_counter_file(dir.file("counter-missing")).error(),
              dir.file("counter-missing") + ": No such file or directory (os error 2)");
}

TEST(InterfaceFiles, CountersInOrderStoppingAtTheFirstError) {
    TempDir net;
    std::filesystem::create_directories(net.file("eth9/statistics"));
    const auto write = [&](const char* name, const char* value) {
        testing::write_text_file(net.file(std::string("eth9/statistics/") + name), value);
    };
    write("rx_packets", "1\n");
    write("tx_packets", "2\n");
    write("rx_bytes", "3\n");
    // Three of the four files exist by now, so the error must name tx_bytes.
    EXPECT_EQ(read_interface_counters(net.path(), "eth9").error(),
              net.file("eth9/statistics/tx_bytes") + ": No such file or directory (os error 2)");
    write("tx_bytes", "4\n");
    EXPECT_EQ(read_interface_counters(net.path(), "eth9").value(), (InterfaceCounters{1, 2, 3, 4}));
    // With the four files present again, one malformed value still fails the whole read and no
    // partial counters come back.
    write("tx_packets", "x");
    EXPECT_EQ(read_interface_counters(net.path(), "eth9").error(), "failed to parse counter value: invalid digit found in string");
    EXPECT_TRUE(read_interface_counters(kSysClassNet, "lo").has_value());
}

}  // namespace
}  // namespace castellavor
