// The history and export routes through the real binary, in a network namespace, with and
// without an administrator session.

#include "analytics_fixture.hpp"
#include "support/node_instance.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>


namespace castellavor {
namespace {

using testing::NetworkNamespace;
using testing::NodeInstance;
using testing::TempDir;
using testing::check_insert;
using testing::snapshot_insert;
using testing::stored_result;

using Answer = testing::HttpAnswer;

// Gives each test its own network namespace and node with one monitor, "seeded web", and two
// results 60 seconds apart: up with 15 ms, then down with no latency. The id holds a blank, the
// label angle brackets and the second message quotes and a comma, so that query decoding, file
// names and CSV quoting all have something to get wrong.
class AnalyticsRoutes : public ::testing::Test {
protected:
    // Declared before the node, which is given its address: members are built in this order and
    // destroyed in reverse, so the namespace outlives the node.
    NetworkNamespace ns;
    NodeInstance node{&ns};
    std::string cookie;

    void SetUp() override {
        // The password comes out of init and is needed again once the node runs, to log in.
        const std::string password = node.init()["password"];
        node.sql(check_insert("seeded web", "Seeded <web>", "https") +
                 snapshot_insert(1000, {stored_result("seeded web", CheckStatus::up, 1000, 15)}) +
                 snapshot_insert(1060, {stored_result("seeded web", CheckStatus::down, 1060, std::nullopt,
                                                      "connection \"refused\", twice")}));
        // The rows are stored between init and start, so the node comes up with them already in
        // its database.
        node.start();
        cookie = node.admin_session_cookie(password);
        // A failure here keeps the test body from running; with an empty cookie, with_session
        // would send no session at all.
        ASSERT_FALSE(cookie.empty());
    }

    Answer request(const std::string& path, std::vector<std::string> args = {}) { return node.fetch(path, std::move(args)); }

    Answer with_session(const std::string& path) { return request(path, {"-b", cookie}); }
};

TEST_F(AnalyticsRoutes, WithoutASessionEveryRouteAnswers401) {
    for (const std::string path : {"/admin/monitors/history.json", "/admin/monitors/export.csv",
                                   "/admin/monitors/export.pdf", "/admin/monitors/export.xlsx"}) {
        const Answer answer = request(path + "?check_id=seeded+web&lang=en");
        EXPECT_EQ(answer.status, 401) << path;
        EXPECT_NE(answer.body.find("authentication required"), std::string::npos) << path;
        // A cookie of the right name whose value belongs to no login is refused just as a request
        // without one.
        EXPECT_EQ(request(path, {"-b", "vt_admin_session=" + std::string(48, 'a')}).status, 401) << path;
        // Only GET is routed, with or without a session.
        EXPECT_EQ(request(path, {"-b", cookie, "--data", "check_id=seeded+web"}).status, 404) << path;
    }
    // With a valid session an unknown export format is a plain 404, so the 401 answers above come
    // from the routes themselves.
    EXPECT_EQ(with_session("/admin/monitors/export.json?check_id=seeded+web").status, 404);
}

TEST_F(AnalyticsRoutes, HistoryAndExportsWithASession) {
    // The id is written with "%20" here and with "+" below; both must decode to the same blank.
    // The asked range is wider than the data, and the answer names the times of the first and last
    // result instead, 1000 and 1060.
    const Answer history = with_session("/admin/monitors/history.json?check_id=seeded%20web&from_unix=990&to_unix=2000");
    EXPECT_EQ(history.status, 200);
    EXPECT_EQ(history.header("Content-Type"), "application/json; charset=utf-8");
    const auto document = nlohmann::json::parse(history.body);
    EXPECT_EQ(document["label"], "Seeded <web>");
    EXPECT_EQ(document["from_unix"], 1000);
    EXPECT_EQ(document["to_unix"], 1060);
    EXPECT_EQ(document["summary"]["availability_percent"], 50.0);
    // A result without latency stays null rather than becoming 0.
    EXPECT_EQ(document["points"][1]["latency_ms"], nullptr);
    EXPECT_EQ(document["points"][1]["observed_at_unix"], 1060);

    const Answer missing = with_session("/admin/monitors/history.json");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(nlohmann::json::parse(missing.body), nlohmann::json({{"error", "check_id is required"}}));

    const Answer csv = with_session("/admin/monitors/export.csv?check_id=seeded+web");
    EXPECT_EQ(csv.status, 200);
    EXPECT_EQ(csv.header("Content-Type"), "text/csv; charset=utf-8");
    // The blank of the id becomes "-" in the file name.
    EXPECT_EQ(csv.header("Content-Disposition"), "attachment; filename=\"seeded-web-analytics.csv\"");
    EXPECT_EQ(testing::csv_rows_by_python(csv.body), nlohmann::json::parse(R"([
        ["timestamp_unix", "status", "latency_ms", "duration_ms", "message", "endpoint"],
        ["1000", "up", "15", "12", "ok", "203.0.113.7:443"],
        ["1060", "down", "", "12", "connection \"refused\", twice", "203.0.113.7:443"]])"));

    TempDir files;
    const Answer pdf = with_session("/admin/monitors/export.pdf?check_id=seeded+web");
    EXPECT_EQ(pdf.status, 200);
    EXPECT_EQ(pdf.header("Content-Type"), "application/pdf");
    EXPECT_EQ(pdf.header("Content-Disposition"), "attachment; filename=\"seeded-web-analytics.pdf\"");
    testing::write_text_file(files.file("a.pdf"), pdf.body);
    EXPECT_EQ(testing::run_checked("qpdf", {"--check", files.file("a.pdf")}).exit_code, 0);
    const std::string text = testing::run_checked("pdftotext", {"-layout", files.file("a.pdf"), "-"}).stdout_bytes;
    // The average counts only results that have a latency: 15 / 1 is 15.0, where taking the down
    // result as 0 would give 7.5.
    EXPECT_NE(text.find("Castellavor analytics: seeded web\nLabel: Seeded <web>\nKind: https\n"
                        "Availability: 50.00% | Up: 1 | Degraded: 0 | Down: 1\n"
                        "Average latency: 15.0 ms | Max latency: 15 ms\n"),
              std::string::npos)
        << text;

    const Answer xlsx = with_session("/admin/monitors/export.xlsx?check_id=seeded+web");
    EXPECT_EQ(xlsx.status, 200);
    EXPECT_EQ(xlsx.header("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    EXPECT_EQ(xlsx.header("Content-Disposition"), "attachment; filename=\"seeded-web-analytics.xlsx\"");
    testing::write_text_file(files.file("a.xlsx"), xlsx.body);
    const nlohmann::json workbook = testing::xlsx_by_openpyxl(files.file("a.xlsx"));
    EXPECT_EQ(workbook["cells"]["D1"][0], "Seeded <web>");
    // Index 0 is the value of a [value, data type] pair. The availability has to be stored as
    // text, since a number would not equal "50.00".
    EXPECT_EQ(workbook["cells"]["D2"][0], "50.00");
    EXPECT_EQ(workbook["cells"]["F7"][0], "connection \"refused\", twice");
}

}  // namespace
}  // namespace castellavor
