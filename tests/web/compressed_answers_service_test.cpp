// Large answers of the real service go gzip-compressed to a client that accepts gzip, and unpack
// to exactly the bytes a client that does not ask gets.
#include "public_node.hpp"

#include "http/content_encoding.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <zlib.h>

#include <chrono>
#include <string>
#include <vector>

namespace castellavor {
namespace {

using namespace std::chrono_literals;
using testing::HttpAnswer;
using testing::NetworkNamespace;
using testing::NodeInstance;

// The text a gzip member unpacks to; "" when it is not one whole, valid member.
std::string gunzip(const std::string& packed) {
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return "";
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    stream.avail_in = static_cast<uInt>(packed.size());
    std::string text;
    std::vector<char> chunk(1 << 16);
    int code = Z_OK;
    while (code == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
        stream.avail_out = static_cast<uInt>(chunk.size());
        code = inflate(&stream, Z_NO_FLUSH);
        text.append(chunk.data(), chunk.size() - stream.avail_out);
    }
    const bool whole = code == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    return whole ? text : "";
}

class CompressedAnswersService : public ::testing::Test {
protected:
    // Many public monitors of the node's own port, probed once an hour, with a day's worth of
    // snapshots behind the first one.
    void SetUp() override {
        password = node.init()["password"];
        std::string rows = "DELETE FROM checks;";
        for (int i = 0; i < kChecks; ++i)
            rows += testing::public_tcp_check_row("c" + std::to_string(i), "Monitor " + std::to_string(i),
                                                  "Group " + std::to_string(i % 7), node.port(), i + 1, 3600);
        node.sql(rows);
        node.start({{"CASTELLAVOR_HISTORY_UPKEEP_IDLE_MS", "300"}});
        ASSERT_TRUE(testing::wait_for_live_status(node).is_object());
        std::string copies = "BEGIN IMMEDIATE;";
        for (int back = 1; back <= 200; ++back)
            copies += "INSERT INTO snapshots (created_at_unix, overall_status, system_json, results_json, summary_json) "
                      "SELECT created_at_unix - " + std::to_string(60 * back) +
                      ", overall_status, system_json, results_json, summary_json FROM snapshots ORDER BY id LIMIT 1;";
        node.sql(copies + "COMMIT;");
        cookie = node.admin_session_cookie(password);
    }

    // The copies are read into the monitors' history in the background, a gentle batch at a time;
    // until then the history says it is being prepared.
    void wait_for_the_history() const {
        ASSERT_TRUE(testing::wait_until(
            [&] { return node.fetch(kHistoryPath, {"-b", cookie}).status == 200; }, 8min, 250ms))
            << node.service_output();
    }

    // A plain answer and a gzip one of the same state of the node: fetched plain, gzip, plain
    // again until both plain ones agree (the page's "updated … ago" line moves with the clock).
    std::pair<HttpAnswer, HttpAnswer> plain_and_gzip(const std::string& path) const {
        const std::vector<std::string> session = {"-b", cookie};
        std::vector<std::string> gzip_args = session;
        gzip_args.insert(gzip_args.end(), {"-H", "Accept-Encoding: gzip"});
        HttpAnswer plain = node.fetch(path, session);
        for (int attempt = 0; attempt < 20; ++attempt) {
            HttpAnswer packed = node.fetch(path, gzip_args);
            HttpAnswer again = node.fetch(path, session);
            if (again.body == plain.body) return {plain, packed};
            plain = again;
        }
        ADD_FAILURE() << path << " changed on every fetch";
        return {};
    }

    static constexpr int kChecks = 150;
    static constexpr const char* kHistoryPath = "/admin/monitors/history.json?check_id=c3&from_unix=0";
    NetworkNamespace ns;
    NodeInstance node{&ns};
    std::string password;
    std::string cookie;
};

TEST_F(CompressedAnswersService, GzipAnswersUnpackToThePlainAnswers) {
    wait_for_the_history();
    for (const std::string path : {"/", "/?lang=en", "/status.json",
                                   kHistoryPath}) {
        SCOPED_TRACE(path);
        const auto [plain, packed] = plain_and_gzip(path);
        ASSERT_EQ(plain.status, 200) << plain.headers;
        ASSERT_EQ(packed.status, 200) << packed.headers;
        ASSERT_GT(plain.body.size(), kGzipMinimumBytes) << "too small to be compressed";
        // Today's bytes and headers to a client that does not ask.
        EXPECT_EQ(plain.header("Content-Encoding"), "");
        EXPECT_EQ(plain.header("Vary"), "");
        EXPECT_EQ(packed.header("Vary"), "Accept-Encoding");
        EXPECT_EQ(packed.header("Content-Encoding"), "gzip");
        EXPECT_EQ(packed.header("Content-Length"), std::to_string(packed.body.size()));
        EXPECT_EQ(gunzip(packed.body), plain.body);
        EXPECT_LT(packed.body.size(), plain.body.size());
    }
    // The kept document of many monitors comes down to at most an eighth.
    const auto [plain, packed] = plain_and_gzip("/status.json");
    EXPECT_LE(packed.body.size() * 8, plain.body.size()) << plain.body.size() << " -> " << packed.body.size();
}

TEST_F(CompressedAnswersService, ClientsThatRefuseGzipGetThePlainAnswer) {
    for (const std::string refusal : {"identity", "gzip;q=0, deflate", "*;q=0", "br"}) {
        SCOPED_TRACE(refusal);
        const HttpAnswer answer = node.fetch("/status.json", {"-H", "Accept-Encoding: " + refusal});
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.header("Content-Encoding"), "");
        EXPECT_TRUE(nlohmann::json::parse(answer.body, nullptr, false).is_object());
    }
    for (const std::string consent : {"gzip", "deflate, gzip;q=0.5", "*", "X-GZIP"}) {
        SCOPED_TRACE(consent);
        const HttpAnswer answer = node.fetch("/status.json", {"-H", "Accept-Encoding: " + consent});
        EXPECT_EQ(answer.header("Content-Encoding"), "gzip");
        EXPECT_TRUE(nlohmann::json::parse(gunzip(answer.body), nullptr, false).is_object());
    }
}

}  // namespace
}  // namespace castellavor
