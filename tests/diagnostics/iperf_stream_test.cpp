// One direction of a diagnostics job: the event reader on its own, then whole runs against a
// stand-in iperf3 that plays back recorded --json-stream lines, exit statuses and standard error.

#include "diagnostics/iperf_stream.hpp"
#include "diagnostics_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::IperfStandIn;
using testing::JobTable;
using testing::recorded_stream;
using testing::tunnel_to;

// The byte count is taken as json rather than as a number type, so a test can also pass what the
// reader must refuse, such as 5.0 or -1. The rate is given in Mbps and written in bits per second:
// 94.34 becomes 94340000.
std::string interval(double mbps, json bytes, double seconds = 1.0, std::optional<uint64_t> retransmits = {}) {
    json sum = {{"start", 0}, {"end", seconds}, {"seconds", seconds}, {"bytes", bytes}, {"bits_per_second", mbps * 1e6}};
    // Left out altogether when not given, because a missing count and a count of 0 are different
    // inputs: a present 0 still shows up in the text line of an interval.
    if (retransmits) sum["retransmits"] = *retransmits;
    return json{{"event", "interval"}, {"data", {{"streams", json::array()}, {"sum", sum}}}}.dump();
}

// Whatever data is passed becomes the event's whole payload, so a caller chooses which of sum_sent
// and sum_received exist.
std::string end_event(json data) { return json{{"event", "end"}, {"data", std::move(data)}}.dump(); }

// The duration is fixed at 10 seconds, which is why tests that end with such a summary expect 10
// completed seconds however few intervals they fed in before it.
json summary(double mbps, uint64_t bytes, std::optional<uint64_t> retransmits = {}) {
    json sum = {{"seconds", 10.0}, {"bytes", bytes}, {"bits_per_second", mbps * 1e6}};
    if (retransmits) sum["retransmits"] = *retransmits;
    return sum;
}

class StreamReader : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so every test starts from its own job.
    // Tests that loop over several cases need a separate table per case, as figures written by one
    // case would still be there for the next.
    JobTable table;

    DiagnosticsTransfer read(const std::vector<std::string>& lines, bool download = false) {
        IperfStreamReader reader(table.jobs, JobTable::kJobId, download);
        for (const std::string& line : lines) reader.handle_line(line);
        return table.transfer(download);
    }
};

// Follows one upload through both kinds of event. Intervals of 100 and 50 Mbps give an average of
// (100 + 50) / 2 = 75, a peak of 100 and 12500000 + 6250000 = 18750000 bytes, while the current
// rate is that of the latest interval.
TEST_F(StreamReader, IntervalsThenEndGiveCurrentAverageAndPeak) {
    IperfStreamReader reader(table.jobs, JobTable::kJobId, false);
    reader.handle_line(interval(100, 12500000));
    reader.handle_line(interval(50, 6250000));
    DiagnosticsTransfer live = table.transfer(false);
    EXPECT_EQ(live.phase, "running");
    EXPECT_DOUBLE_EQ(*live.current_mbps, 50);
    EXPECT_DOUBLE_EQ(*live.avg_mbps, 75);
    EXPECT_DOUBLE_EQ(*live.peak_mbps, 100);
    EXPECT_EQ(live.bytes, 18750000u);
    EXPECT_EQ(live.completed_seconds, 2u);
    EXPECT_EQ(table.job().elapsed_seconds, 2u);

    // The end summary replaces the current rate, the bytes and the seconds, but not the average:
    // that stays the mean of the intervals, 75, although the summary says 80. The peak stays 100
    // because 80 is lower.
    reader.handle_line(end_event({{"sum_sent", summary(80, 20000000, 3)}}));
    const DiagnosticsTransfer done = table.transfer(false);
    EXPECT_EQ(done.phase, "completed");
    EXPECT_DOUBLE_EQ(*done.current_mbps, 80);
    EXPECT_DOUBLE_EQ(*done.avg_mbps, 75);
    EXPECT_DOUBLE_EQ(*done.peak_mbps, 100);
    EXPECT_EQ(done.bytes, 20000000u);
    EXPECT_EQ(done.retransmits, 3u);
    EXPECT_EQ(done.completed_seconds, 10u);
    EXPECT_EQ(table.job().elapsed_seconds, 10u);
    // The end event adds no line of its own; the text holds one line per interval, joined by
    // newlines with none at the end.
    EXPECT_EQ(done.raw_output, "second 1/10: Upload 100.0 Mbps over 1.0s\nsecond 2/10: Upload 50.0 Mbps over 1.0s");
    EXPECT_TRUE(reader.end_seen());
}

// Settles which source wins when the end event and the intervals disagree, or when one of them is
// missing. Without intervals the summary's rate has to serve as current, average and peak alike.
TEST_F(StreamReader, EndCases) {
    struct Case {
        std::string name;
        std::vector<std::string> lines;
        bool download;
        double current, avg, peak;
        std::optional<uint64_t> bytes, retransmits;
    };
    // The two summaries differ in rate and bytes, so the expected values show which one was read.
    // Only the sender's carries retransmits, so a download that reports 7 must have combined the
    // two: 60 Mbps and 600 bytes from the receiver, 7 from the sender.
    const json both = {{"sum_sent", summary(90, 900, 7)}, {"sum_received", summary(60, 600)}};
    const std::vector<Case> cases = {
        {"end without intervals", {end_event({{"sum_sent", summary(40, 5000)}})}, false, 40, 40, 40, 5000, {}},
        {"zero end bytes keep the interval total",
         {interval(10, 1000), end_event({{"sum_sent", summary(10, 0)}})}, false, 10, 10, 10, 1000, {}},
        {"zero retransmits everywhere are none",
         {interval(10, 1000, 1.0, 0), interval(10, 1000, 1.0, 0), end_event({{"sum_sent", summary(10, 2000, 0)}})},
         false, 10, 10, 10, 2000, {}},
        {"upload reads sum_sent", {end_event(both)}, false, 90, 90, 90, 900, 7},
        {"download reads sum_received, retransmits from sum_sent", {end_event(both)}, true, 60, 60, 60, 600, 7},
        {"download falls back to sum_sent", {end_event({{"sum_sent", summary(30, 300)}})}, true, 30, 30, 30, 300, {}},
    };
    for (const Case& c : cases) {
        // The table is made anew for each row, since bytes or a peak left by an earlier row could
        // hide a figure that the current row failed to set.
        JobTable fresh;
        IperfStreamReader reader(fresh.jobs, JobTable::kJobId, c.download);
        for (const std::string& line : c.lines) reader.handle_line(line);
        const DiagnosticsTransfer transfer = fresh.transfer(c.download);
        EXPECT_EQ(transfer.phase, "completed") << c.name;
        // A missing figure turns into -1, which no row expects, so it fails the comparison with
        // the row's name instead of dereferencing an empty optional.
        EXPECT_DOUBLE_EQ(transfer.current_mbps.value_or(-1), c.current) << c.name;
        EXPECT_DOUBLE_EQ(transfer.avg_mbps.value_or(-1), c.avg) << c.name;
        EXPECT_DOUBLE_EQ(transfer.peak_mbps.value_or(-1), c.peak) << c.name;
        EXPECT_EQ(transfer.bytes, c.bytes) << c.name;
        EXPECT_EQ(transfer.retransmits, c.retransmits) << c.name;
        EXPECT_EQ(transfer.completed_seconds, 10u) << c.name;
    }
}

// Events that parse as JSON but lack usable content must neither fail the run nor touch the job.
// The rows cover wrong types, a missing rate, an unknown event name and top-level values that are
// not event objects.
TEST_F(StreamReader, UnusableEventsChangeNothing) {
    const std::vector<std::string> ignored = {
        interval(10, 5.0),  // a byte count that is not an integer
        interval(10, -1),
        R"({"event":"interval","data":{"sum":{"seconds":1,"bytes":5}}})",
        R"({"event":"interval","data":"x"})",
        R"({"event":"start","data":{}})",
        R"({"event":7})",
        R"({})",
        R"([1,2])",
        R"({"event":"end"})",  // marks the end, but carries nothing
    };
    IperfStreamReader reader(table.jobs, JobTable::kJobId, false);
    // A true result means that the caller may go on reading. False is kept for input that ends the
    // run, such as an event with an error member.
    for (const std::string& line : ignored) EXPECT_TRUE(reader.handle_line(line)) << line;
    const DiagnosticsTransfer transfer = table.transfer(false);
    EXPECT_EQ(transfer.phase, "pending");
    EXPECT_EQ(transfer.completed_seconds, 0u);
    // Ignored JSON is not kept as output either, unlike plain text lines. The end mark is still
    // set by the last row, although the phase stays pending because that event carried no data.
    EXPECT_TRUE(reader.output_lines().empty());
    EXPECT_TRUE(reader.end_seen());
}

// Lines that are not JSON are kept as output in order, next to the lines made from intervals. A
// line of 300 characters is cut to its first 220 with three dots added, so one huge line cannot
// swell the job's text.
TEST_F(StreamReader, TextLinesAreKeptCut) {
    IperfStreamReader reader(table.jobs, JobTable::kJobId, true);
    const std::string long_line(300, 'x');
    reader.handle_line("Connecting to host 10.0.0.2, port 5202");
    reader.handle_line(long_line);
    // Text after the closing brace makes the whole line invalid JSON, so it counts as plain text.
    // It must not mark the end, even though it begins like an end event.
    reader.handle_line(R"({"event":"end"} trailing)");
    reader.handle_line(interval(94.34, 1000, 1.0, 2));
    ASSERT_EQ(reader.output_lines().size(), 4u);
    EXPECT_EQ(reader.output_lines()[1], std::string(220, 'x') + "...");
    EXPECT_EQ(reader.output_lines()[2], R"({"event":"end"} trailing)");
    EXPECT_EQ(reader.output_lines()[3], "second 1/10: Download 94.3 Mbps over 1.0s | retransmits: 2");
    EXPECT_FALSE(reader.end_seen());
}

// An event that names itself an interval but has an error member is treated as a failure. The
// first interval's line stays in the raw output, while the message goes into the error field
// behind a prefix that names the direction.
TEST_F(StreamReader, ErrorMemberWinsOverEvent) {
    IperfStreamReader reader(table.jobs, JobTable::kJobId, false);
    reader.handle_line(interval(10, 1000));
    EXPECT_FALSE(reader.handle_line(R"({"event":"interval","error":"control socket has closed unexpectedly"})"));
    const DiagnosticsTransfer transfer = table.transfer(false);
    EXPECT_EQ(transfer.phase, "error");
    EXPECT_EQ(transfer.error, "iperf3 upload test failed: control socket has closed unexpectedly");
    EXPECT_EQ(transfer.raw_output, "second 1/10: Upload 10.0 Mbps over 1.0s");
    EXPECT_TRUE(reader.error_event_seen());
}

// Output arrives in pieces that need not match line ends. The first 20 characters hold no newline
// and so must wait in the reader until the second piece completes the line; the carriage return
// before the newline must not spoil the JSON.
TEST_F(StreamReader, FeedSplitsPiecesIntoLinesAndRefusesInvalidText) {
    IperfStreamReader reader(table.jobs, JobTable::kJobId, false);
    const std::string line = interval(10, 1000);
    EXPECT_TRUE(reader.feed(line.substr(0, 20)));
    EXPECT_TRUE(reader.feed(line.substr(20) + "\r\n  \nplain"));
    EXPECT_EQ(table.transfer(false).completed_seconds, 1u);
    // The last text, \"plain\", has no newline after it, so it becomes a line only once finish
    // says that nothing more will come.
    EXPECT_TRUE(reader.finish());
    EXPECT_EQ(reader.output_lines().back(), "plain");

    // The byte 0xff cannot occur in UTF-8. The refusal is reported through read_failure, apart
    // from the error events that iperf3 itself sends.
    EXPECT_FALSE(reader.feed("bad \xff byte\n"));
    EXPECT_EQ(reader.read_failure(), "failed to read iperf3 output: stream did not contain valid UTF-8");
}

// A job can vanish from the table while its run still reads. The update is then dropped: the
// reader goes on without failing and, as the last check shows, does not put the job back into the
// table.
TEST_F(StreamReader, UpdatesOfAGoneJobAreDropped) {
    IperfStreamReader reader(table.jobs, JobTable::kJobId, false);
    (*table.jobs.lock())->clear();
    EXPECT_TRUE(reader.handle_line(interval(10, 1000)));
    EXPECT_TRUE((*table.jobs.lock())->empty());
}

// Whole runs against the stand-in.
class StreamRun : public ::testing::Test {
protected:
    // Shared by all runs within one test, so a second run sees what the first one left. Tests that
    // run twice either use the other direction or rely on the earlier state.
    JobTable table;

    // The limit defaults to 60 seconds so that a slow machine does not turn an ordinary run into a
    // time-limit failure. Tests that are about the limit pass a short one.
    bool run(const TunnelCheck& tunnel, bool download, std::chrono::milliseconds limit = 60s,
             std::optional<std::string> bind = std::nullopt) {
        return run_iperf_stream(table.jobs, JobTable::kJobId, tunnel, bind, download, limit);
    }
};

// The transfer a reader of the recorded lines should end with, worked out here on its own.
struct RecordedFigures {
    // The final rate is kept apart from the average because the two come from different places:
    // the end summary and the mean of the intervals.
    double avg = 0, peak = 0, final_mbps = 0;
    uint64_t bytes = 0, retransmits = 0;
};

// The summary name selects the side to read, sum_sent for an upload and sum_received for a
// download. Retransmits are read from sum_sent in either case. Each line must be valid JSON,
// because json::parse throws otherwise.
RecordedFigures figures_of(const std::vector<std::string>& lines, const char* summary_name) {
    RecordedFigures figures;
    int count = 0;
    for (const std::string& line : lines) {
        const json event = json::parse(line);
        if (event["event"] == "interval") {
            const double mbps = event["data"]["sum"]["bits_per_second"].get<double>() / 1e6;
            figures.avg += mbps;
            figures.peak = std::max(figures.peak, mbps);
            ++count;
        } else if (event["event"] == "end") {
            figures.final_mbps = event["data"][summary_name]["bits_per_second"].get<double>() / 1e6;
            figures.bytes = event["data"][summary_name]["bytes"];
            figures.retransmits = event["data"]["sum_sent"]["retransmits"];
        }
    }
    // The lines must hold at least one interval event; with none this would be 0 divided by 0 and
    // the average would not be a number.
    figures.avg /= count;
    // The end summary's rate competes for the peak too, so a final rate above that of every
    // interval becomes the peak.
    figures.peak = std::max(figures.peak, figures.final_mbps);
    return figures;
}

TEST_F(StreamRun, RecordedUploadCompletesWithItsFigures) {
    const auto lines = recorded_stream("upload.jsonl");
    IperfStandIn stand_in(json{{"stream", {{"lines", lines}}}});
    TunnelCheck tunnel = tunnel_to(" 10.9.0.2 ");
    tunnel.ip_version = IpVersion::ipv6;  // the address literal decides
    EXPECT_TRUE(run(tunnel, false, 20s, " 10.9.0.1"));

    ASSERT_EQ(stand_in.calls().size(), 1u);
    EXPECT_EQ(stand_in.calls()[0], (std::vector<std::string>{"-J", "--json-stream", "--forceflush", "-i", "1", "-c",
                                                             "10.9.0.2", "-p", "5201", "-t", "10", "-P", "4", "-4",
                                                             "-B", " 10.9.0.1"}));
    const RecordedFigures expected = figures_of(lines, "sum_sent");
    const DiagnosticsTransfer transfer = table.transfer(false);
    EXPECT_EQ(transfer.phase, "completed");
    EXPECT_DOUBLE_EQ(*transfer.current_mbps, expected.final_mbps);
    // Compared with a tolerance, because an average depends on the order of the floating-point
    // steps, and the reader need not add and divide in the same order as figures_of.
    EXPECT_NEAR(*transfer.avg_mbps, expected.avg, 1e-9);
    EXPECT_DOUBLE_EQ(*transfer.peak_mbps, expected.peak);
    EXPECT_EQ(transfer.bytes, expected.bytes);
    EXPECT_EQ(transfer.retransmits, expected.retransmits);
    EXPECT_EQ(transfer.completed_seconds, 10u);
    EXPECT_FALSE(transfer.error);
    // Only the beginning is compared. It shows that an interval which reports 0 retransmits prints
    // that 0, rather than dropping the count.
    EXPECT_TRUE(transfer.raw_output.starts_with("second 1/10: Upload 100.7 Mbps over 1.0s | retransmits: 0\n"))
        << transfer.raw_output;
    EXPECT_EQ(table.job().elapsed_seconds, 10u);
    EXPECT_EQ(table.job().download.phase, "pending");  // the other direction is untouched
}

// A host name with no fixed address family gets neither -4 nor -6, and a bind address of blanks
// gets no -B. A download differs from an upload by port 5202 and by -R, which makes the server the
// sender.
TEST_F(StreamRun, DownloadUsesItsPortReverseModeAndTheReceiverSummary) {
    const auto lines = recorded_stream("download.jsonl");
    IperfStandIn stand_in(json{{"stream", {{"lines", lines}}}});
    TunnelCheck tunnel = tunnel_to("peer.example");
    tunnel.ip_version = IpVersion::any;
    EXPECT_TRUE(run(tunnel, true, 20s, "   "));
    EXPECT_EQ(stand_in.calls().at(0), (std::vector<std::string>{"-J", "--json-stream", "--forceflush", "-i", "1", "-c",
                                                                "peer.example", "-p", "5202", "-t", "10", "-P", "4",
                                                                "-R"}));
    const DiagnosticsTransfer transfer = table.transfer(true);
    EXPECT_EQ(transfer.phase, "completed");
    EXPECT_DOUBLE_EQ(*transfer.current_mbps, figures_of(lines, "sum_received").final_mbps);
    EXPECT_EQ(transfer.retransmits, 19u);  // the receiver's summary has none: the sender's count
}

TEST_F(StreamRun, IntervalsShowWhileTheTestRuns) {
    const auto lines = recorded_stream("upload.jsonl");
    // The gate holds the playback back after its first lines, so the job stands still at three
    // seconds and can be inspected without racing against the rest of the recording.
    IperfStandIn stand_in(json{{"stream", {{"lines", lines}, {"gate", {{"before_line", 4}}}}}});
    std::thread runner([&] { EXPECT_TRUE(run(tunnel_to("10.9.0.2"), false)); });

    const TunnelDiagnosticsJob live = table.wait_for([](const auto& job) { return job.upload.completed_seconds >= 3; });
    EXPECT_EQ(live.upload.phase, "running");
    EXPECT_EQ(live.upload.completed_seconds, 3u);
    EXPECT_EQ(live.elapsed_seconds, 3u);
    EXPECT_TRUE(live.upload.current_mbps.has_value());
    // Three lines joined by newlines contain two newline characters.
    EXPECT_EQ(std::count(live.upload.raw_output.begin(), live.upload.raw_output.end(), '\n'), 2);
    EXPECT_TRUE(live.upload.raw_output.find("second 3/10: Upload") != std::string::npos) << live.upload.raw_output;

    stand_in.open_gate();
    runner.join();
    EXPECT_EQ(table.transfer(false).phase, "completed");
}

// The failure rows: what the transfer holds, and whether the elapsed time moved.
TEST_F(StreamRun, FailureRows) {
    const std::string two_intervals_then = "second 1/10: Upload 10.0 Mbps over 1.0s\nsecond 2/10: Upload 20.0 Mbps over 1.0s";
    const std::vector<std::string> two = {interval(10, 1000), interval(20, 1000)};
    // The lines come in by value, so each row extends its own copy and the shared pair of
    // intervals stays as it is for the other rows.
    auto with = [](std::vector<std::string> lines, const std::string& last) {
        lines.push_back(last);
        return lines;
    };
    struct Case {
        std::string name;
        json stream;  // the stand-in's playback
        std::string error;
        std::string raw_output;
        // Seconds shown by the job after the failure: 2 where both intervals were read first, 0
        // where none arrived. A failure must not set the elapsed time back.
        uint64_t elapsed;
    };
    const std::vector<Case> cases = {
        // Killed at once: the stand-in would otherwise hang for an hour after the line.
        {"invalid text", {{"lines", with(two, "hex:7b22ff227d")}, {"hang", true}},
         "failed to read iperf3 output: stream did not contain valid UTF-8", two_intervals_then, 2},
        {"error event", {{"lines", with(two, R"({"error":"unable to receive results: Connection reset by peer"})")}, {"hang", true}},
         "iperf3 upload test failed: unable to receive results: Connection reset by peer", two_intervals_then, 2},
        {"exit 1 with standard error",
         {{"lines", two}, {"stderr", "\n iperf3: error - unable to connect to server: Connection refused \n"}, {"exit", 1}},
         "iperf3: error - unable to connect to server: Connection refused", two_intervals_then, 2},
        {"exit 1, last output line", {{"lines", {"Connecting to host 10.9.0.2", "no route"}}, {"exit", 1}}, "no route",
         "Connecting to host 10.9.0.2\nno route", 0},
        {"exit 1, nothing", {{"exit", 1}}, "iperf3 exited before producing interval data", "", 0},
        {"no end before the time limit", {{"lines", two}, {"hang", true}}, "iperf3 upload test did not finish within 2 seconds",
         two_intervals_then, 2},
    };
    for (const Case& c : cases) {
        JobTable fresh;
        IperfStandIn stand_in(json{{"stream", c.stream}});
        // Only the row about the time limit meets it; the others end on their own, however slowly
        // a busy machine runs the stand-in, and long before their limit.
        const bool limited = c.error.ends_with("did not finish within 2 seconds");
        const auto limit = limited ? 2s : 60s;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(run_iperf_stream(fresh.jobs, JobTable::kJobId, tunnel_to("10.9.0.2"), std::nullopt, false, limit))
            << c.name;
        // The rows that hang after bad input have a limit of 60 seconds, so ending within 30
        // proves that the input itself stopped the run and not the limit.
        EXPECT_LT(std::chrono::steady_clock::now() - started, limited ? 20s : 30s) << c.name;
        const DiagnosticsTransfer transfer = fresh.transfer(false);
        EXPECT_EQ(transfer.phase, "error") << c.name;
        EXPECT_EQ(transfer.error, c.error) << c.name;
        EXPECT_EQ(transfer.raw_output, c.raw_output) << c.name;
        EXPECT_EQ(fresh.job().elapsed_seconds, c.elapsed) << c.name;
    }
}

// An absent probe and one made only of blanks are refused alike, before any program is started.
// The text already in the raw output survives, since this failure has no output to put in its
// place.
TEST_F(StreamRun, NoProbeStartsNothing) {
    IperfStandIn stand_in(json{{"stream", json::object()}});
    (void)update_diagnostics_job(table.jobs, JobTable::kJobId, [](TunnelDiagnosticsJob& job) { job.upload.raw_output = "earlier"; });
    for (const std::optional<std::string>& probe : {std::optional<std::string>(), std::optional<std::string>(" \t")}) {
        EXPECT_FALSE(run(tunnel_to(probe), false));
        const DiagnosticsTransfer transfer = table.transfer(false);
        EXPECT_EQ(transfer.phase, "error");
        EXPECT_EQ(transfer.error, "this tunnel monitor does not have an inner probe target");
        EXPECT_EQ(transfer.raw_output, "earlier");
    }
    EXPECT_TRUE(stand_in.calls().empty());
}

TEST_F(StreamRun, MissingProgramIsAStartFailure) {
    testing::StandInDir empty;
    // With an empty directory as the whole search path, no iperf3 installed on the machine can be
    // found by accident.
    testing::ScopedEnvironment path("PATH", empty.dir());
    EXPECT_FALSE(run(tunnel_to("10.9.0.2"), true));
    const DiagnosticsTransfer transfer = table.transfer(true);
    EXPECT_EQ(transfer.phase, "error");
    EXPECT_EQ(transfer.error, "failed to run iperf3: No such file or directory (os error 2)");
    // A failed start puts its message into the raw output as well as the error, unlike the missing
    // probe, which leaves the raw output alone.
    EXPECT_EQ(transfer.raw_output, transfer.error);
    EXPECT_EQ(table.job().elapsed_seconds, 0u);
}

// The result depends on whether an end event was read. With one, exit status 1 and text on
// standard error do not matter; without one, even exit status 0 makes the run return false.
TEST_F(StreamRun, AnEndEventOutweighsTheExitStatus) {
    const std::vector<std::string> ended = {interval(10, 1000), end_event({{"sum_sent", summary(10, 1000)}})};
    {
        IperfStandIn stand_in(json{{"stream", {{"lines", ended}, {"stderr", "late trouble"}, {"exit", 1}}}});
        EXPECT_TRUE(run(tunnel_to("10.9.0.2"), false));
        EXPECT_EQ(table.transfer(false).phase, "completed");
        EXPECT_FALSE(table.transfer(false).error);
    }
    {
        IperfStandIn stand_in(json{{"stream", {{"lines", {interval(10, 1000)}}}}});
        // Runs as a download so that the completed upload from the first block cannot be mistaken
        // for this run's state.
        EXPECT_FALSE(run(tunnel_to("10.9.0.2"), true));
        EXPECT_EQ(table.transfer(true).phase, "running");  // exit 0 without an end event
        EXPECT_FALSE(table.transfer(true).error);
    }
}

TEST_F(StreamRun, FloodedStandardErrorNeitherStallsNorGrowsTheRun) {
    // 32 MiB on standard error before the first line: a reader of standard output alone would
    // leave the stand-in blocked on a full pipe until the time limit.
    IperfStandIn flooding(json{{"stream", {{"lines", recorded_stream("upload.jsonl")}, {"flood_stderr", 32 << 20}}}});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(run(tunnel_to("10.9.0.2"), false, 60s));
    // The bound lies below the 60 second limit, so a run that stalled until the limit would fail
    // here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 45s);
    EXPECT_EQ(table.transfer(false).phase, "completed");
}

// Standard error that never stops must not keep pushing the deadline back: the limit counts for
// the whole run, however much still arrives.
TEST_F(StreamRun, EndlessStandardErrorEndsAtTheTimeLimit) {
    IperfStandIn flooding(json{{"stream", {{"lines", {interval(10, 1000)}}, {"flood_stderr", "forever"}}}});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(run(tunnel_to("10.9.0.2"), true, 2s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_EQ(table.transfer(true).error, "iperf3 download test did not finish within 2 seconds");
}

// iperf3 3.12 knows no --json-stream: the run falls back to one report at the end.
TEST_F(StreamRun, WithoutJsonStreamTheEndSummaryIsShown) {
    std::vector<std::string> report_lines;
    const std::string report = testing::recording("upload.json");
    for (std::string_view line : split_lines(report)) report_lines.emplace_back(line);
    IperfStandIn stand_in(
        json{{"refuse_json_stream", true}, {"report", {{"lines", report_lines}, {"gate", {{"before_line", 0}}}}}});
    std::thread runner([&] { EXPECT_TRUE(run(tunnel_to("10.9.0.2"), false, 60s, "10.9.0.1")); });

    const std::string notice = "this iperf3 cannot stream its results (no --json-stream): only the end summary is shown";
    const TunnelDiagnosticsJob waiting = table.wait_for([&](const auto& job) { return job.upload.raw_output == notice; });
    EXPECT_EQ(waiting.upload.raw_output, notice);
    EXPECT_EQ(waiting.upload.phase, "running");
    stand_in.open_gate();
    runner.join();

    const auto calls = stand_in.calls();
    // The first call is the refused attempt with --json-stream; the second repeats the test
    // without the streaming options.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1], (std::vector<std::string>{"-J", "-c", "10.9.0.2", "-p", "5201", "-t", "10", "-P", "4", "-4",
                                                  "-B", "10.9.0.1"}));
    const json recorded = json::parse(report);
    const DiagnosticsTransfer transfer = table.transfer(false);
    EXPECT_EQ(transfer.phase, "completed");
    EXPECT_DOUBLE_EQ(*transfer.current_mbps, recorded["end"]["sum_sent"]["bits_per_second"].get<double>() / 1e6);
    // With no intervals to average, the end summary's rate serves as the average too.
    EXPECT_DOUBLE_EQ(*transfer.avg_mbps, *transfer.current_mbps);
    EXPECT_EQ(transfer.bytes, recorded["end"]["sum_sent"]["bytes"].get<uint64_t>());
    EXPECT_EQ(transfer.retransmits, 21u);
    EXPECT_EQ(transfer.completed_seconds, 10u);
    // The summary line is added below the notice and does not replace it.
    EXPECT_EQ(transfer.raw_output, notice + "\nUpload 100.2 Mbps over 10.0s | retransmits: 21");
    EXPECT_EQ(table.job().elapsed_seconds, 10u);
}

// A clean exit is not enough in the one-report mode: the error member inside the report decides.
TEST_F(StreamRun, WithoutJsonStreamAReportedErrorFailsTheRun) {
    // As iperf3 3.12 ends a refused connection: status 0, the error inside the report.
    const json report = {{"start", {{"connected", json::array()}}}, {"intervals", json::array()}, {"end", json::object()},
                         {"error", "unable to connect to server: Connection refused"}};
    IperfStandIn stand_in(json{{"refuse_json_stream", true}, {"report", {{"lines", {report.dump(1, '\t')}}}}});
    EXPECT_FALSE(run(tunnel_to("10.9.0.2"), true));
    const DiagnosticsTransfer transfer = table.transfer(true);
    EXPECT_EQ(transfer.phase, "error");
    EXPECT_EQ(transfer.error, "iperf3 download test failed: unable to connect to server: Connection refused");
}

}  // namespace
}  // namespace castellavor
