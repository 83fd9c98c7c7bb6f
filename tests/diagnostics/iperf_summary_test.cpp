// The quick test's plain iperf3 run: the end summary of a report, and whole runs against the
// stand-in iperf3 in its one-report mode.

#include "diagnostics/iperf_summary.hpp"
#include "diagnostics_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::IperfStandIn;
using testing::tunnel_to;

// Each figure is looked up on its own: first at the receiver, then at the sender. One result can
// therefore mix both sides, as in the row with no rate at the receiver: 90 Mbps from the sender
// beside 800 bytes from the receiver.
TEST(IperfEndSummary, WhereEachFigureComesFrom) {
    struct Case {
        std::string name;
        json end;
        // Empty means that the report gave no usable value, which is different from a rate of 0.
        std::optional<double> mbps;
        std::optional<uint64_t> bytes, retransmits;
        std::optional<double> seconds;
    };
    // Every figure the two sides share differs, 90 against 80 Mbps and 900 against 800 bytes, so
    // an expected value tells which side it was taken from.
    const json sent = {{"bits_per_second", 9e7}, {"bytes", 900}, {"seconds", 10.0}, {"retransmits", 12}};
    const json received = {{"bits_per_second", 8e7}, {"bytes", 800}, {"seconds", 10.5}};
    // A count must be a JSON integer. 1.5e9 is a whole number but is held as floating point, so it
    // is passed over and the sender's 900 is used, or nothing if there is no sender.
    const std::vector<Case> cases = {
        {"receiver first, sender's retransmits", {{"sum_sent", sent}, {"sum_received", received}}, 80, 800, 12, 10.5},
        {"only sum", {{"sum", received}}, 80, 800, {}, 10.5},
        {"rate missing at the receiver", {{"sum_sent", sent}, {"sum_received", {{"bytes", 800}, {"seconds", 10.5}}}}, 90, 800, 12, 10.5},
        {"fractional bytes are no count", {{"sum_sent", sent}, {"sum_received", {{"bits_per_second", 8e7}, {"bytes", 1.5e9}}}}, 80, 900, 12, 10.0},
        {"fractional bytes everywhere", {{"sum_received", {{"bits_per_second", 8e7}, {"bytes", 1.5e9}}}}, 80, {}, {}, {}},
        {"negative retransmits", {{"sum_sent", {{"bits_per_second", 9e7}, {"retransmits", -1}}}}, 90, {}, {}, {}},
        {"no summary", json::object(), {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        const IperfRunSummary summary = read_iperf_end_summary({{"end", c.end}});
        EXPECT_EQ(summary.mbps, c.mbps) << c.name;
        EXPECT_EQ(summary.bytes, c.bytes) << c.name;
        EXPECT_EQ(summary.retransmits, c.retransmits) << c.name;
        EXPECT_EQ(summary.seconds, c.seconds) << c.name;
        EXPECT_FALSE(summary.error) << c.name;
    }
    // A report that is not even an object yields empty figures instead of an exception.
    EXPECT_FALSE(read_iperf_end_summary(json::array()).mbps);
}

// A missing rate prints as a dash and missing retransmits drop their part of the line. A missing
// duration prints as the plain \"10s\", so it can be told from a measured \"10.0s\".
TEST(IperfEndSummary, Line) {
    EXPECT_EQ(iperf_summary_line(true, 94.34, 10.0, 12), "Download 94.3 Mbps over 10.0s | retransmits: 12");
    EXPECT_EQ(iperf_summary_line(false, std::nullopt, std::nullopt, std::nullopt), "Upload - over 10s");
}

std::vector<std::string> report_lines(const std::string& text) {
    std::vector<std::string> lines;
    for (std::string_view line : split_lines(text)) lines.emplace_back(line);
    return lines;
}

// Here an upload is read from sum_received, unlike the streamed test, which takes sum_sent. The
// IPv6 literal outweighs the tunnel's IPv4 setting and yields -6.
TEST(IperfRunOnce, RecordedReport) {
    const std::string report = testing::recording("upload.json");
    IperfStandIn stand_in(json{{"report", {{"lines", report_lines(report)}}}});
    TunnelCheck tunnel = tunnel_to(" fd00::2 ");
    tunnel.ip_version = IpVersion::ipv4;
    const IperfRunSummary upload = run_iperf_once(tunnel, " 10.9.0.1", false);
    const json end = json::parse(report)["end"];
    EXPECT_EQ(upload.mbps, end["sum_received"]["bits_per_second"].get<double>() / 1e6);
    EXPECT_EQ(upload.bytes, end["sum_received"]["bytes"].get<uint64_t>());
    EXPECT_EQ(upload.seconds, end["sum_received"]["seconds"].get<double>());
    EXPECT_EQ(upload.retransmits, 21u);
    EXPECT_EQ(upload.raw_output, "Upload 100.2 Mbps over 10.0s | retransmits: 21");
    EXPECT_FALSE(upload.error);

    const IperfRunSummary download = run_iperf_once(tunnel, "  ", true);
    EXPECT_EQ(download.raw_output.substr(0, 9), "Download ");
    const auto calls = stand_in.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"-J", "-c", "fd00::2", "-p", "5201", "-t", "10", "-P", "4", "-6", "-B",
                                                  " 10.9.0.1"}));
    EXPECT_EQ(calls[1],
              (std::vector<std::string>{"-J", "-c", "fd00::2", "-p", "5202", "-t", "10", "-P", "4", "-6", "-R"}));
}

TEST(IperfRunOnce, Failures) {
    struct Case {
        std::string name;
        json report;  // the stand-in's playback
        bool download;
        std::string error;
        std::string raw_output;
        // The default lets rows leave out the limit; only the last one sets its own.
        std::chrono::seconds limit = 60s;  // only the hanging run is meant to reach it
    };
    const std::string refused = json{{"end", json::object()}, {"error", "unable to connect to server: Connection refused"}}.dump();
    // The second row shows the order of trimming. The text as a whole is trimmed first, giving
    // \"iperf3: error - no route \" and \"more\"; then its first line becomes the message, so the
    // blank at the end of that line remains.
    const std::vector<Case> cases = {
        {"exit 1 without output", {{"exit", 1}}, false, "iperf3 upload test failed: ", ""},
        {"exit 1 with text", {{"lines", {"", "  "}}, {"stderr", "\n iperf3: error - no route \nmore\n"}, {"exit", 1}}, true,
         "iperf3 download test failed: iperf3: error - no route ", "iperf3: error - no route \nmore"},
        {"not one JSON text", {{"lines", {"{}", "{}"}}}, false, "", "{}\n{}"},
        {"error inside a successful report", {{"lines", {refused}}}, true,
         "iperf3 download test failed: unable to connect to server: Connection refused", refused},
        {"no end before the limit", {{"lines", {"{"}}, {"hang", true}}, false,
         "iperf3 upload test did not finish within 5 seconds", "{", 5s},
    };
    for (const Case& c : cases) {
        IperfStandIn stand_in(json{{"report", c.report}});
        const IperfRunSummary summary = run_iperf_once(tunnel_to("10.9.0.2"), std::nullopt, c.download, c.limit);
        // Must stop the test when there is no error, because the next lines dereference it.
        ASSERT_TRUE(summary.error) << c.name;
        // An empty expected error stands for a parse failure. Its ending is the JSON library's own
        // wording, so only the prefix is compared.
        if (c.error.empty()) EXPECT_TRUE(summary.error->starts_with("failed to parse iperf3 output: ")) << *summary.error;
        else EXPECT_EQ(*summary.error, c.error) << c.name;
        EXPECT_EQ(summary.raw_output, c.raw_output) << c.name;
        // A failed run carries no figures at all, so a caller cannot show a rate beside an error.
        EXPECT_FALSE(summary.mbps || summary.bytes || summary.retransmits || summary.seconds) << c.name;
    }
}

// A report without an end section counts as a successful run with unknown figures, whereas a blank
// probe is an error found before the program is started: the call count stays at 1.
TEST(IperfRunOnce, ReportWithoutEndAndMissingProbe) {
    IperfStandIn stand_in(json{{"report", {{"lines", {R"({"start":{}})"}}}}});
    const IperfRunSummary bare = run_iperf_once(tunnel_to("10.9.0.2"), std::nullopt, false);
    EXPECT_FALSE(bare.error);
    EXPECT_FALSE(bare.mbps);
    EXPECT_EQ(bare.raw_output, "Upload - over 10s");

    const IperfRunSummary none = run_iperf_once(tunnel_to(" "), std::nullopt, false);
    EXPECT_EQ(none.error, "this tunnel monitor does not have an inner probe target");
    EXPECT_EQ(none.raw_output, "");
    EXPECT_EQ(stand_in.calls().size(), 1u);

    // Missing figures are written as null and their keys stay, so a reader of the JSON always
    // finds the same members.
    const json written = iperf_run_summary_json(none);
    EXPECT_EQ(written, (json{{"bytes", nullptr}, {"error", "this tunnel monitor does not have an inner probe target"},
                             {"mbps", nullptr}, {"raw_output", ""}, {"retransmits", nullptr}, {"seconds", nullptr}}));
}

TEST(IperfRunOnce, MissingProgram) {
    testing::StandInDir empty;
    testing::ScopedEnvironment path("PATH", empty.dir());
    const IperfRunSummary summary = run_iperf_once(tunnel_to("10.9.0.2"), std::nullopt, true);
    EXPECT_EQ(summary.error, "failed to run iperf3: No such file or directory (os error 2)");
    // The raw output stays empty here, while the streamed run repeats its start failure there.
    EXPECT_EQ(summary.raw_output, "");
}

}  // namespace
}  // namespace castellavor
