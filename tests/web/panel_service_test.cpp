#include "support/node_instance.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace castellavor {
namespace {

using testing::NetworkNamespace;
using testing::NodeInstance;

using Answer = testing::HttpAnswer;

class PanelService : public ::testing::Test {
protected:
    NetworkNamespace ns;
    NodeInstance node{&ns};
    std::string password;

    void SetUp() override {
        password = node.init()["password"];
        node.start();
    }

    // One request with curl inside the namespace; the headers and body come back apart.
    Answer request(const std::string& path, std::vector<std::string> args = {}) { return node.fetch(path, std::move(args)); }

    std::string header(const Answer& answer, const std::string& name) { return answer.header(name); }

    Answer login(const std::string& user, const std::string& secret) {
        return request("/admin/login", {"--data-urlencode", "username=" + user, "--data-urlencode", "password=" + secret});
    }
};

TEST_F(PanelService, AdminPagesNeedASession) {
    const Answer persian = request("/admin");
    EXPECT_EQ(persian.status, 302);
    EXPECT_EQ(header(persian, "Location"), "/admin/login?lang=fa");
    EXPECT_EQ(header(request("/admin?lang=en"), "Location"), "/admin/login?lang=en");
    for (const std::string path : {"/Admin", "/nowhere", "/admin/logout/x"}) {
        const Answer missing = request(path);
        EXPECT_EQ(missing.status, 404) << path;
        EXPECT_EQ(missing.body, "not found");
    }
    EXPECT_EQ(request("/", {"-I"}).status, 404);  // HEAD is not routed
}

TEST_F(PanelService, LoginSessionAndLogout) {
    const Answer wrong = login("admin", password + "x");
    EXPECT_EQ(wrong.status, 401);
    // The login page is Persian unless asked otherwise.
    EXPECT_NE(wrong.body.find("نام کاربری یا رمز عبور نادرست است."), std::string::npos);

    const Answer ok = login("admin", password);
    EXPECT_EQ(ok.status, 302);
    EXPECT_EQ(header(ok, "Location"), "/admin?flash=login_ok&lang=fa");
    std::smatch cookie;
    const std::string set_cookie = header(ok, "Set-Cookie");
    ASSERT_TRUE(std::regex_match(set_cookie, cookie,
                                 std::regex("vt_admin_session=([0-9a-f]{48}); Path=/; HttpOnly; SameSite=Strict; "
                                            "Max-Age=\\d+")))
        << set_cookie;
    const std::string token = cookie[1];

    const std::string cookie_arg = "vt_admin_session=" + token;
    EXPECT_EQ(request("/admin", {"-b", cookie_arg}).status, 200);
    const auto stored = node.rows("SELECT token FROM admin_sessions;");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_NE(stored[0]["token"], token);  // only a digest of it

    EXPECT_EQ(request("/admin/logout", {"-b", cookie_arg}).status, 302);
    EXPECT_EQ(request("/admin", {"-b", cookie_arg}).status, 302);
    EXPECT_TRUE(node.rows("SELECT token FROM admin_sessions;").empty());
}

// The real service: a post that does not come from the panel's own pages changes nothing, and
// every admin answer refuses to be framed.
TEST_F(PanelService, PostsFromAnotherOriginAreRefusedAndAdminPagesRefuseFrames) {
    const std::string cookie = node.admin_session_cookie(password);
    const std::string other_port = "http://127.0.0.1:" + std::to_string(node.port() + 1);
    const std::vector<std::vector<std::string>> foreign = {
        {"-H", "Origin: " + other_port},
        {"-H", "Referer: " + other_port + "/admin/folders"},
        {"-H", "Origin: null"},
        {"-H", "Origin:", "-H", "Referer:"},  // neither header
    };
    for (const auto& headers : foreign) {
        std::vector<std::string> args{"-b", cookie, "--data-urlencode", "folder_name=foreign"};
        args.insert(args.end(), headers.begin(), headers.end());
        const Answer refused = request("/admin/folders/save", args);
        EXPECT_EQ(refused.status, 403) << headers[1];
    }
    EXPECT_TRUE(node.rows("SELECT name FROM monitor_folders;").empty());

    const Answer own = request("/admin/folders/save", {"-b", cookie, "--data-urlencode", "folder_name=own"});
    EXPECT_EQ(own.status, 302);
    EXPECT_EQ(node.rows("SELECT name FROM monitor_folders;").size(), 1u);

    const Answer page = request("/admin/folders", {"-b", cookie});
    EXPECT_EQ(header(page, "X-Frame-Options"), "DENY");
    EXPECT_EQ(header(page, "Content-Security-Policy"), "frame-ancestors 'none'");
}

// Wrong passwords from one address soon wait their turn (429 with Retry-After), while the right
// password from another address signs in at once. Every loopback address is one client, since any
// local account may connect from each of them.
TEST_F(PanelService, RepeatedWrongLoginsFromOneAddressWaitWhileAnotherAddressSignsIn) {
    for (const std::string address : {"198.18.0.2", "198.18.0.3"})
        ASSERT_TRUE(ns.run("ip", {"addr", "add", address + "/32", "dev", "lo"}).succeeded());
    const auto login_from = [&](const std::string& address, const std::string& secret) {
        return request("/admin/login", {"--interface", address, "--data-urlencode", "username=admin",
                                        "--data-urlencode", "password=" + secret});
    };
    for (const auto& [failing, other] : std::vector<std::pair<std::string, std::string>>{
             {"198.18.0.2", "198.18.0.3"}, {"127.0.0.2", "198.18.0.3"}}) {
        for (int attempt = 1; attempt <= 5; ++attempt) EXPECT_EQ(login_from(failing, "wrong").status, 401) << attempt;
        const Answer throttled = login_from(failing, "wrong");
        EXPECT_EQ(throttled.status, 429);
        EXPECT_FALSE(header(throttled, "Retry-After").empty()) << throttled.headers;
        EXPECT_EQ(login_from(failing, password).status, 429);

        const auto started = std::chrono::steady_clock::now();
        const Answer signed_in = login_from(other, password);
        EXPECT_EQ(signed_in.status, 302);
        // One Argon2 check and two database programs; the throttled address adds nothing to it.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    }
    for (const std::string local : {"127.0.0.1", "127.0.0.3", "127.1.2.3"})
        EXPECT_EQ(login_from(local, password).status, 429) << local;
}

// Another program holds the panel's address (a node never does: a second node in the namespace
// is refused before it binds).
TEST(PanelServiceStart, AnAddressInUseEndsServeWithStatusOne) {
    NetworkNamespace ns;
    NodeInstance node(&ns);
    node.init();
    const testing::BackgroundProcess holder(
        "ip", ns.wrap(testing::kSystemPython, {"-c", "import socket, time\ns = socket.create_server(('127.0.0.1', " +
                                                         std::to_string(node.port()) + "))\ntime.sleep(600)\n"}));
    ASSERT_TRUE(testing::wait_for_tcp_port("127.0.0.1", node.port(), std::chrono::seconds(60), &ns));
    const auto outcome = ns.run(testing::node_binary(), {"serve", "--data-dir", node.data_dir(), "--db", node.db_path()});
    EXPECT_EQ(outcome.exit_code, 1);
    // The rebuild of the network controls runs beside the start and may print lines of its own.
    const std::string bind_error = "error: failed to bind 127.0.0.1:" + std::to_string(node.port()) + ": ";
    EXPECT_TRUE(outcome.stderr_bytes.starts_with(bind_error) ||
                outcome.stderr_bytes.find("\n" + bind_error) != std::string::npos)
        << outcome.stderr_bytes;
}

}  // namespace
}  // namespace castellavor
