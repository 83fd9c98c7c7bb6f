#include "probes/ping_probe.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace castellavor {
namespace {

using testing::finished_process;

TEST(PingArguments, ExactFormAndTimeoutCeiling) {
    // ping is given whole seconds, so the milliseconds are rounded up: 2500 becomes 3, 3000 stays
    // 3 and 1 becomes 1. Zero is raised to 1. The target always comes last in these lists.
    EXPECT_EQ(ping_arguments("h", IpVersion::ipv6, 2500, std::string("wg0")).value(),
              (ArgList{"-n", "-c", "1", "-W", "3", "-6", "-I", "wg0", "h"}));
    EXPECT_EQ(ping_arguments("h", IpVersion::ipv4, 3000, std::nullopt).value(),
              (ArgList{"-n", "-c", "1", "-W", "3", "-4", "h"}));
    EXPECT_EQ(ping_arguments("h", IpVersion::any, 1, std::nullopt).value(), (ArgList{"-n", "-c", "1", "-W", "1", "h"}));
    // Index 4 is the value after -W, behind -n, -c, 1 and -W.
    EXPECT_EQ(ping_arguments("h", IpVersion::any, 0, std::nullopt).value()[4], "1");
}

// ping converts an international name only under a UTF-8 locale: it is handed the ASCII form.
TEST(PingArguments, InternationalNamesGoInTheirAsciiForm) {
    EXPECT_EQ(ping_arguments("مثال.ایران", IpVersion::any, 1000, std::nullopt).value().back(),
              "xn--mgbh0fb.xn--mgba3a4f16a");
    // A literal with a zone is no host name and must pass through unchanged.
    EXPECT_EQ(ping_arguments("fe80::1%lo", IpVersion::any, 1000, std::nullopt).value().back(), "fe80::1%lo");
}

TEST(PingArguments, OptionLookingValuesAreRefused) {
    // The arguments carry no marker that ends the options, so ping would take a target starting
    // with a dash as an option.
    EXPECT_FALSE(ping_arguments("-f", IpVersion::any, 1000, std::nullopt).has_value());
    EXPECT_FALSE(ping_arguments("h", IpVersion::any, 1000, std::string("-f")).has_value());
}

// ping reads "0177.1" as 127.0.0.1: a target stored so by an earlier version is not pinged.
TEST(PingArguments, TargetsThatReadAsNumbersAreRefused) {
    EXPECT_EQ(ping_arguments("0177.1", IpVersion::any, 1000, std::nullopt).error(),
              "ping failed: invalid target 0177.1: it reads as a number, which ping takes for another address");
    // A leading zero makes the part octal, so 010 would be read as 8; without it the same address
    // is accepted.
    EXPECT_FALSE(ping_arguments("010.1.1.1", IpVersion::any, 1000, std::nullopt).has_value());
    EXPECT_EQ(ping_arguments("10.1.1.1", IpVersion::any, 1000, std::nullopt).value().back(), "10.1.1.1");
}

TEST(PingOutput, RoundTripReading) {
    struct Case {
        std::string output;
        std::optional<uint64_t> latency;
    };
    // Times are rounded to whole milliseconds with halves going up: 12.5 gives 13 and 0.045 gives
    // 0. A negative time is raised to 0. A missing or unreadable time leaves the latency empty
    // without turning the run into a failure.
    const std::vector<Case> cases = {
        {"64 bytes from 1.1.1.1: icmp_seq=1 ttl=57 time=12.6 ms", 13},
        {"64 bytes: time=0.045 ms", 0},
        {"64 bytes: time=12.5 ms", 13},
        {"64 bytes: time=7 extra words", 7},
        {"time=9", 9},
        {"PING x\n1 packets transmitted, 1 received", std::nullopt},
        {"time=abc ms", std::nullopt},
        {"time=-3 ms", 0},
    };
    for (const auto& c : cases) {
        const auto outcome = read_ping_run(finished_process(0, c.output)).value();
        EXPECT_EQ(outcome.latency_ms, c.latency) << c.output;
        EXPECT_EQ(outcome.output, c.output);
    }
}

TEST(PingOutput, CombinedOutputAndFailures) {
    // Each stream is trimmed by itself before the two are joined by a line feed.
    EXPECT_EQ(read_ping_run(finished_process(0, "  out \n", "\n err ")).value().output, "out\nerr");
    // A failure reports only the first line that isn't blank.
    EXPECT_EQ(read_ping_run(finished_process(1, "\n\nping: unknown host nowhere\nmore")).error(),
              "ping failed: ping: unknown host nowhere");
    ProcessOutcome killed;
    killed.signal = 9;
    // A process ended by a signal with no output leaves nothing after the prefix.
    EXPECT_EQ(read_ping_run(killed).error(), "ping failed: ");
    const std::string long_line(500, 'x');
    // Long text is cut to 220 characters plus three dots, in the output and in the error alike.
    EXPECT_EQ(read_ping_run(finished_process(0, long_line)).value().output, std::string(220, 'x') + "...");
    EXPECT_EQ(read_ping_run(finished_process(2, long_line)).error(), "ping failed: " + std::string(220, 'x') + "...");
}

TEST(PingReal, LoopbackAnswersOnBothFamilies) {
    for (const auto& [target, version] :
         std::vector<std::pair<std::string, IpVersion>>{{"127.0.0.1", IpVersion::ipv4}, {"::1", IpVersion::ipv6}}) {
        const auto outcome = ping_target_once(target, version, 1000, std::nullopt);
        ASSERT_TRUE(outcome.has_value()) << outcome.error();
        EXPECT_TRUE(outcome->latency_ms.has_value()) << outcome->output;
        EXPECT_NE(outcome->output.find("1 received"), std::string::npos) << outcome->output;
    }
    // The name has 17 characters, more than the 15 an ordinary Linux interface name may have, so
    // it can't match one. Only the prefix is compared, as the rest is ping's own wording.
    EXPECT_TRUE(ping_target_once("127.0.0.1", IpVersion::any, 1000, std::string("castellavor-no-if"))
                    .error()
                    .starts_with("ping failed: "));
}

}  // namespace
}  // namespace castellavor
