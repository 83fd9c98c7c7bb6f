// The job record, its JSON form, the table's pruning and the start of a job.

#include "handlers/diagnostics_handlers.hpp"
#include "app/app_context.hpp"
#include "diagnostics/tunnel_diagnostics.hpp"
#include "diagnostics_fixture.hpp"
#include "storage/schema.hpp"
#include "util/clock.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <thread>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

// The service's job table, shared the way the panel shares it with a job thread.
std::shared_ptr<DiagnosticsJobTable> jobs_of(const std::shared_ptr<AppContext>& context) {
    // The aliasing constructor of shared_ptr: the result points at the table but shares ownership
    // of the whole context. A job thread that holds it keeps the context alive, and with it the
    // table, even after the test has dropped its own pointer.
    return std::shared_ptr<DiagnosticsJobTable>(context, &context->diagnostics_jobs);
}

using nlohmann::json;
using testing::JobTable;

// The names as they appear in the written text of one object.
std::vector<std::string> written_names(const std::string& text, std::size_t indent) {
    std::vector<std::string> names;
    // The quote must follow exactly `indent` spaces after a line break, so the indent picks the
    // nesting depth. With indent 2, a line that starts with four spaces has a space where the
    // quote should be and does not match. This relies on the body being written with two spaces
    // per level.
    const std::regex member("\n" + std::string(indent, ' ') + "\"([a-z_]+)\":");
    for (std::sregex_iterator it(text.begin(), text.end(), member), end; it != end; ++it) names.push_back((*it)[1]);
    return names;
}

// Member order is checked on the written text, because a parsed nlohmann::json object keeps its
// keys sorted and could not show how they were written. The values are checked on the parsed form
// afterwards.
TEST(DiagnosticsJobJson, FreshJobAndItsMemberOrder) {
    const TunnelDiagnosticsJob job = new_diagnostics_job("diag-tun-a1-0123abcd", "Tunnel A/1", 1700000000);
    const std::string text = json_response(200, diagnostics_job_to_json(job)).body;
    EXPECT_EQ(written_names(text, 2),
              (std::vector<std::string>{"bind_ip", "check_id", "download", "elapsed_seconds", "finished_at_unix",
                                        "inner_probe", "interface", "iperf_port", "job_id", "label", "ping",
                                        "started_at_unix", "status", "total_seconds", "upload"}));
    const std::vector<std::string> transfer = {"avg_mbps",  "bytes",       "cause",      "completed_seconds",
                                               "current_mbps", "error",    "peak_mbps",  "phase",
                                               "raw_output",   "retransmits", "total_seconds"};
    const std::vector<std::string> ping = {"avg_latency_ms", "cause",          "completed_samples",   "error",
                                           "max_latency_ms", "min_latency_ms", "packet_loss_percent", "phase",
                                           "raw_output",     "sample_count"};
    // written_names cannot tell one nested object from the next, so the names of all three come
    // back as one flat list: 11 for download, 10 for ping and 11 for upload, 32 in all.
    std::vector<std::string> nested;
    for (const auto& block : {transfer, ping, transfer}) nested.insert(nested.end(), block.begin(), block.end());
    EXPECT_EQ(written_names(text, 4), nested);  // download, ping, upload in that order

    const json value = json::parse(text);
    EXPECT_EQ(value["job_id"], "diag-tun-a1-0123abcd");
    EXPECT_EQ(value["check_id"], "Tunnel A/1");
    // The start knows only the check id, so a fresh job carries it as its label too.
    EXPECT_EQ(value["label"], "Tunnel A/1");
    EXPECT_EQ(value["status"], "running");
    EXPECT_EQ(value["iperf_port"], 5201);
    EXPECT_EQ(value["total_seconds"], 10);
    EXPECT_EQ(value["elapsed_seconds"], 0);
    EXPECT_EQ(value["started_at_unix"], 1700000000);
    // Members without a value are written as null rather than left out, which is why these names
    // also stand in the list of names above.
    for (const char* name : {"finished_at_unix", "interface", "inner_probe", "bind_ip"}) EXPECT_TRUE(value[name].is_null()) << name;
    EXPECT_EQ(value["ping"]["phase"], "pending");
    EXPECT_EQ(value["ping"]["sample_count"], 4);
    EXPECT_EQ(value["ping"]["completed_samples"], 0);
    // Output that has not arrived yet is an empty string, not null, unlike the figures and the
    // error.
    EXPECT_EQ(value["ping"]["raw_output"], "");
    for (const char* name : {"avg_latency_ms", "min_latency_ms", "max_latency_ms", "packet_loss_percent", "error", "cause"})
        EXPECT_TRUE(value["ping"][name].is_null()) << name;
    for (const char* direction : {"upload", "download"}) {
        const json& t = value[direction];
        EXPECT_EQ(t["phase"], "pending");
        EXPECT_EQ(t["completed_seconds"], 0);
        EXPECT_EQ(t["total_seconds"], 10);
        EXPECT_EQ(t["raw_output"], "");
        for (const char* name : {"current_mbps", "avg_mbps", "peak_mbps", "bytes", "retransmits", "error", "cause"})
            EXPECT_TRUE(t[name].is_null()) << direction << " " << name;
    }
}

// A failed stage names what its program said about the path, when it said it.
TEST(DiagnosticsFailureCause, TheFirstLineThatNamesOne) {
    // The complaint stands twice, after ping's banner and again after a blank line. The expected
    // cause is the complaint alone, once, so neither the banner nor the repetition may get into
    // it.
    const std::string no_device = "PING 10.66.0.1 (10.66.0.1) 56(84) bytes of data.\n"
                                  "ping: SO_BINDTODEVICE wg7: No such device\n\nping: SO_BINDTODEVICE wg7: No such device";
    // The error decides whether a cause is given at all, and the output is where it is looked for.
    // An empty cause means the JSON member stays null.
    struct Case {
        std::optional<std::string> error;
        std::string output;
        std::optional<std::string> cause;
    };
    // The second case has the same output as the first but no error, so it yields no cause. In the
    // third, two lines could each name a cause and the earlier one wins. The iperf3 line loses its
    // surrounding spaces. A bare loss summary names nothing. In the last case the error already
    // contains the output's line, so no cause is given.
    const Case cases[] = {
        {"all ping samples failed", no_device, "ping: SO_BINDTODEVICE wg7: No such device"},
        {std::nullopt, no_device, std::nullopt},
        {"all ping samples failed", "Cannot find device \"wg7\"\nping: connect: Network is unreachable",
         "Cannot find device \"wg7\""},
        {"iperf3 upload test failed: x", "  iperf3: error - unable to connect to server: Operation not permitted  ",
         "iperf3: error - unable to connect to server: Operation not permitted"},
        {"all ping samples failed", "1 packets transmitted, 0 received, 100% packet loss", std::nullopt},
        // A router on the way answers for the peer: a firewall's refusal, a missing route.
        {"all ping samples failed",
         "PING 10.66.0.1 (10.66.0.1) 56(84) bytes of data.\nFrom 10.66.0.254 icmp_seq=1 Packet filtered\n\n"
         "1 packets transmitted, 0 received, +1 errors, 100% packet loss",
         "From 10.66.0.254 icmp_seq=1 Packet filtered"},
        {"all ping samples failed", "From 10.66.0.254 icmp_seq=1 Destination Host Prohibited",
         "From 10.66.0.254 icmp_seq=1 Destination Host Prohibited"},
        {"all ping samples failed", "From 10.66.0.254 icmp_seq=1 Destination Net Unreachable",
         "From 10.66.0.254 icmp_seq=1 Destination Net Unreachable"},
        {"all ping samples failed", "From 10.66.0.254 icmp_seq=1 Time to live exceeded",
         "From 10.66.0.254 icmp_seq=1 Time to live exceeded"},
        {"iperf3 upload test failed: unable to connect to server: Network is unreachable",
         "unable to connect to server: Network is unreachable", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(diagnostics_failure_cause(c.error, c.output), c.cause) << c.output;

    // The same derivation seen through the JSON: the test sets only the error and the raw output,
    // and the cause appears in the ping object.
    TunnelDiagnosticsJob job = new_diagnostics_job("diag-a", "a", 1);
    job.ping.error = "all ping samples failed";
    job.ping.raw_output = no_device;
    EXPECT_EQ(diagnostics_job_to_json(job)["ping"]["cause"], "ping: SO_BINDTODEVICE wg7: No such device");
}

// JSON has no notation for infinity or NaN, so such figures must reach the page as null while the
// finite ones beside them keep their values.
TEST(DiagnosticsJobJson, FiguresAndNonFiniteValues) {
    TunnelDiagnosticsJob job = new_diagnostics_job("diag--00000000", "x", 1);
    job.upload.current_mbps = std::numeric_limits<double>::infinity();
    job.upload.avg_mbps = std::numeric_limits<double>::quiet_NaN();
    job.upload.peak_mbps = 94.5;
    // The largest 64-bit unsigned value, 2^64 - 1. A detour through double would round it to 2^64,
    // so equality below shows that the count stays an integer all the way.
    job.upload.bytes = 18446744073709551615ull;
    job.ping.packet_loss_percent = 50.0;
    job.finished_at_unix = 99;
    job.interface = "gre1";
    // The job passes through the clone, the JSON form, the written text and the parser, so a field
    // that any of these steps loses fails here.
    const json value = json::parse(json_response(200, diagnostics_job_to_json(clone_diagnostics_job(job))).body);
    EXPECT_TRUE(value["upload"]["current_mbps"].is_null());
    EXPECT_TRUE(value["upload"]["avg_mbps"].is_null());
    EXPECT_EQ(value["upload"]["peak_mbps"], 94.5);
    EXPECT_EQ(value["upload"]["bytes"], 18446744073709551615ull);
    EXPECT_EQ(value["ping"]["packet_loss_percent"], 50.0);
    EXPECT_EQ(value["finished_at_unix"], 99);
    EXPECT_EQ(value["interface"], "gre1");
}

DiagnosticsJobMap jobs_started_at(const std::vector<std::pair<std::string, uint64_t>>& starts) {
    DiagnosticsJobMap jobs;
    for (const auto& [id, started] : starts) jobs[id] = new_diagnostics_job(id, "c", started);
    return jobs;
}

// The ids come in the map's own iteration order, and the expectations below list them ascending.
std::vector<std::string> ids(const DiagnosticsJobMap& jobs) {
    std::vector<std::string> names;
    for (const auto& [id, job] : jobs) names.push_back(id);
    return names;
}

TEST(DiagnosticsJobPruning, AgeLimitWhateverTheStatus) {
    // At 2000 the ages are 1000, 900 and 1 second. The last job starts after now: an unsigned 2000
    // - 5000 would wrap to a huge age and drop it, so its survival pins down how a clock that went
    // backwards is handled.
    DiagnosticsJobMap jobs = jobs_started_at({{"a-old", 1000}, {"b-edge", 1100}, {"c-new", 1999}, {"d-future", 5000}});
    // A fresh job is running already; setting it again spells out that a running job gets no
    // protection from the age limit.
    jobs["a-old"].status = "running";
    prune_diagnostics_jobs(jobs, 2000);
    EXPECT_EQ(ids(jobs), (std::vector<std::string>{"b-edge", "c-new", "d-future"}));  // 900 s stays, 901 goes
    prune_diagnostics_jobs(jobs, 2001);
    EXPECT_EQ(ids(jobs), (std::vector<std::string>{"c-new", "d-future"}));
}

TEST(DiagnosticsJobPruning, CountLimitDropsTheEarliestThenTheSmallestId) {
    std::vector<std::pair<std::string, uint64_t>> starts;
    // These 31 jobs start at 500 to 530 and the two below at 400. At 600 the oldest is 200 seconds
    // old, so the age limit plays no part and only the count, 33 against 32, forces one out.
    for (int i = 0; i < 31; ++i) starts.emplace_back("job-" + std::to_string(100 + i), 500 + i);
    starts.emplace_back("job-z", 400);
    starts.emplace_back("job-y", 400);
    DiagnosticsJobMap jobs = jobs_started_at(starts);
    ASSERT_EQ(jobs.size(), 33u);
    prune_diagnostics_jobs(jobs, 600);
    EXPECT_EQ(jobs.size(), 32u);
    EXPECT_FALSE(jobs.contains("job-y"));  // of the two earliest, the smaller id
    EXPECT_TRUE(jobs.contains("job-z"));
    // A table of exactly 32 is within the limit, so pruning again removes nothing.
    prune_diagnostics_jobs(jobs, 600);
    EXPECT_EQ(jobs.size(), 32u);
}

class DiagnosticsStart : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(init_schema(context->db_path)); }

    // Each poll copies the job under the lock and lets the lock go at the end of that statement,
    // so the job thread can write between polls. The copy returned is the last one seen: if the
    // time runs out it still says running, and the caller's status check fails. A job id that is
    // no longer in the table makes at() throw.
    TunnelDiagnosticsJob wait_until_finished(const std::string& job_id) {
        TunnelDiagnosticsJob job;
        testing::wait_until(
            [&] {
                job = (*context->diagnostics_jobs.lock())->at(job_id);
                return job.status != "running";
            },
            std::chrono::seconds(60));
        return job;
    }

    // Must stay declared before the context: members are initialised in declaration order, and the
    // context's initialiser asks this directory for the database path.
    testing::TempDir dir;
    std::shared_ptr<AppContext> context = [this] {
        auto made = std::make_shared<AppContext>();
        made->db_path = dir.file("node.db");
        return made;
    }();
};

TEST_F(DiagnosticsStart, JobIdsFromTheCheckId) {
    // The id is trimmed and lowercased, its space becomes a hyphen and the slash is dropped, so "
    // Tunnel A/1 " gives "tunnel-a1". When no character is usable, as with only slashes or letters
    // outside ASCII, the middle part is empty and two hyphens meet before the eight hex digits.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  Tunnel A/1 ", "^diag-tunnel-a1-[0-9a-f]{8}$"},
        {"///", "^diag--[0-9a-f]{8}$"},
        {"\xD8\xAA\xD9\x88\xD9\x86\xD9\x84", "^diag--[0-9a-f]{8}$"},
    };
    for (const auto& [check_id, pattern] : cases) {
        auto job = start_diagnostics_job(jobs_of(context), context->db_path, check_id, 1000);
        ASSERT_TRUE(job) << job.error();
        EXPECT_TRUE(std::regex_match(job->job_id, std::regex(pattern))) << job->job_id;
        // Only the job id is reduced to plain characters; the check id keeps its case and its
        // slash and loses just the outer blanks.
        EXPECT_EQ(job->check_id, std::string(trim(check_id)));
        EXPECT_EQ(job->status, "running");
        EXPECT_EQ(job->ping.phase, "pending");
        EXPECT_EQ(job->started_at_unix, 1000u);
        EXPECT_EQ(wait_until_finished(job->job_id).status, "failed");  // no such monitor
    }
}

TEST_F(DiagnosticsStart, BlankCheckIdIsRefused) {
    for (const char* blank : {"", "  \t "}) EXPECT_EQ(start_diagnostics_job(jobs_of(context), context->db_path, blank, 1000).error(), "check_id is required");
    // The refusal comes before anything is inserted, so no job is left behind.
    EXPECT_TRUE((*context->diagnostics_jobs.lock())->empty());
}

// The start does not check that the monitor exists. It succeeds, and the job then reports the
// failure, giving the same error to all three stages so that none is left pending.
TEST_F(DiagnosticsStart, UnknownMonitorFailsInsideTheJob) {
    auto job = start_diagnostics_job(jobs_of(context), context->db_path, "nowhere", unix_now());
    ASSERT_TRUE(job) << job.error();
    const TunnelDiagnosticsJob finished = wait_until_finished(job->job_id);
    EXPECT_EQ(finished.status, "failed");
    EXPECT_TRUE(finished.finished_at_unix.has_value());
    EXPECT_EQ(finished.ping.error, "monitor nowhere was not found");
    EXPECT_EQ(finished.upload.error, "monitor nowhere was not found");
    EXPECT_EQ(finished.download.error, "monitor nowhere was not found");
    for (const auto* stage : {&finished.upload.phase, &finished.download.phase, &finished.ping.phase}) EXPECT_EQ(*stage, "error");
    EXPECT_EQ(finished.upload.raw_output, "");
}

TEST_F(DiagnosticsStart, StartPrunesBeforeItInserts) {
    {
        // The guard lives in its own block because start_diagnostics_job takes the same lock and
        // must find it free.
        auto table = context->diagnostics_jobs.lock();
        // The starts run from 100 to 131. At time 1000 diag-old-10 is exactly 900 seconds old and
        // just stays, while diag-ancient, at 999, is too old.
        for (int i = 0; i < 32; ++i) {
            const std::string id = "diag-old-" + std::to_string(10 + i);
            (**table)[id] = new_diagnostics_job(id, "x", 100 + i);
        }
        (**table)["diag-ancient"] = new_diagnostics_job("diag-ancient", "x", 1);
    }
    // 33 before: the start prunes to 32 (the ancient one is over the age), then inserts.
    auto first = start_diagnostics_job(jobs_of(context), context->db_path, "nowhere", 1000);
    ASSERT_TRUE(first);
    {
        auto table = context->diagnostics_jobs.lock();
        // Pruning comes before the insertion, so the table may hold one job more than the limit
        // until the next start.
        EXPECT_EQ((*table)->size(), 33u);
        EXPECT_FALSE((*table)->contains("diag-ancient"));
    }
    // Nothing is over the age this time. The count limit alone takes the 33 jobs down to 32, and
    // the new job makes 33 again.
    auto second = start_diagnostics_job(jobs_of(context), context->db_path, "nowhere", 1000);
    ASSERT_TRUE(second);
    {
        auto table = context->diagnostics_jobs.lock();
        EXPECT_EQ((*table)->size(), 33u);
        EXPECT_FALSE((*table)->contains("diag-old-10"));  // the earliest started
        EXPECT_TRUE((*table)->contains(first->job_id));
    }
    // Lets both jobs reach a final status before the fixture drops the directory that holds their
    // database.
    wait_until_finished(first->job_id);
    wait_until_finished(second->job_id);
}

TEST_F(DiagnosticsStart, PoisonedLockRefusesTheStart) {
    try {
        // The exception leaves the block while the guard is held, and the guard's destruction
        // during unwinding poisons the lock. Catching it outside lets the test go on with a table
        // that refuses later users.
        auto held = context->diagnostics_jobs.lock();
        throw std::runtime_error("holder died");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(start_diagnostics_job(jobs_of(context), context->db_path, "tun", 1000).error(), "tunnel diagnostics lock poisoned");
    // The route turns the start's error into a 400 answer with the same words in its error member.
    const HttpResponse answer = handle_start_tunnel_diagnostics(*context, testing::make_request({{"check_id", "tun"}}), UiLanguage::English);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(json::parse(answer.body), (json{{"error", "tunnel diagnostics lock poisoned"}}));
}

TEST_F(DiagnosticsStart, RouteAnswersTheNewJob) {
    const HttpResponse answer = handle_start_tunnel_diagnostics(*context, testing::make_request({{"check_id", " tun "}}), UiLanguage::English);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.content_type, "application/json; charset=utf-8");
    const json job = json::parse(answer.body);
    EXPECT_EQ(job["check_id"], "tun");
    EXPECT_EQ(job["status"], "running");
    EXPECT_EQ(job["upload"]["phase"], "pending");
    // The id in the answer is the job's key in the table, which is what a caller needs to find the
    // job again.
    EXPECT_TRUE((*context->diagnostics_jobs.lock())->contains(job["job_id"].get<std::string>()));
    wait_until_finished(job["job_id"]);

    // A form without a check_id is treated like a blank one.
    const HttpResponse blank = handle_start_tunnel_diagnostics(*context, testing::make_request({}), UiLanguage::English);
    EXPECT_EQ(blank.status, 400);
    EXPECT_EQ(json::parse(blank.body), (json{{"error", "check_id is required"}}));
    // A page that names its language gets the node's sentence in it; a caller that does not, the node's words.
    const HttpResponse persian =
        handle_start_tunnel_diagnostics(*context, testing::make_request({}, {{"lang", "fa"}}), UiLanguage::Persian);
    EXPECT_EQ(json::parse(persian.body), (json{{"error", "شناسه\u200cی مانیتور لازم است"}}));
    // The language argument is Persian here as well; only the missing lang in the query differs
    // from the request above, and that alone brings back the untranslated sentence.
    const HttpResponse unnamed =
        handle_start_tunnel_diagnostics(*context, testing::make_request({}), UiLanguage::Persian);
    EXPECT_EQ(json::parse(unnamed.body), (json{{"error", "check_id is required"}}));
}

}  // namespace
}  // namespace castellavor
