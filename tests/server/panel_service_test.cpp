/*
 * Runs the real node program in its own network namespace and talks to it over HTTP with curl. The
 * fixture initialises the node, keeps the generated admin password and starts the service, after
 * which the tests follow a session from the login redirect through the cookie to logout. They look
 * into the database too, to see what the service stored. The last test starts a second process on
 * the same address to see how serve fails.
 */
#include "support/node_instance.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace castellavor {
namespace {

using testing::NetworkNamespace;
using testing::NodeInstance;

using Answer = testing::HttpAnswer;

class PanelService : public ::testing::Test {
protected:
    // The namespace is declared before the node that points to it, so it is built first and
    // destroyed last.
    NetworkNamespace ns;
    NodeInstance node{&ns};
    std::string password;

    // init must come before start: it sets up the node and returns the generated password that
    // login needs.
    void SetUp() override {
        password = node.init()["password"];
        node.start();
    }

    // One request with curl inside the namespace; the headers and body come back apart.
    Answer request(const std::string& path, std::vector<std::string> args = {}) { return node.fetch(path, std::move(args)); }

    std::string header(const Answer& answer, const std::string& name) { return answer.header(name); }

    // With --data-urlencode curl sends a POST form, and special characters in the password arrive
    // intact.
    Answer login(const std::string& user, const std::string& secret) {
        return request("/admin/login", {"--data-urlencode", "username=" + user, "--data-urlencode", "password=" + secret});
    }
};

// Without a session the panel redirects to its login page and carries the language along, with
// Persian when none is asked for. Unknown paths answer 404 even without a session, and the match
// is case-sensitive, so /Admin is one of them.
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
    EXPECT_NE(wrong.body.find("invalid username or password"), std::string::npos);

    const Answer ok = login("admin", password);
    EXPECT_EQ(ok.status, 302);
    EXPECT_EQ(header(ok, "Location"), "/admin?flash=login_ok");
    std::smatch cookie;
    const std::string set_cookie = header(ok, "Set-Cookie");
    // The whole header must match, so a lost HttpOnly or SameSite attribute fails the test. The
    // token is 48 hex digits, that is 24 bytes, while the lifetime may be any number.
    ASSERT_TRUE(std::regex_match(set_cookie, cookie,
                                 std::regex("vt_admin_session=([0-9a-f]{48}); Path=/; HttpOnly; SameSite=Lax; "
                                            "Max-Age=\\d+")))
        << set_cookie;
    const std::string token = cookie[1];

    const std::string cookie_arg = "vt_admin_session=" + token;
    EXPECT_EQ(request("/admin", {"-b", cookie_arg}).status, 200);
    const auto stored = node.rows("SELECT token FROM admin_sessions;");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_NE(stored[0]["token"], token);  // only a digest of it

    // Logout deletes the stored session, so sending the same cookie again leads back to the login
    // redirect instead of the page.
    EXPECT_EQ(request("/admin/logout", {"-b", cookie_arg}).status, 302);
    EXPECT_EQ(request("/admin", {"-b", cookie_arg}).status, 302);
    EXPECT_TRUE(node.rows("SELECT token FROM admin_sessions;").empty());
}

// Both processes share the namespace, data directory and database, so the second one tries to bind
// the port the first is holding.
TEST(PanelServiceStart, AnAddressInUseEndsServeWithStatusOne) {
    NetworkNamespace ns;
    NodeInstance first(&ns);
    first.init();
    first.start();
    const auto outcome = ns.run(testing::node_binary(), {"serve", "--data-dir", first.data_dir(), "--db", first.db_path()});
    EXPECT_EQ(outcome.exit_code, 1);
    // Start-up may first print a line for a network control it could not put in place.
    const std::string bind_error = "error: failed to bind 127.0.0.1:" + std::to_string(first.port()) + ": ";
    // The message must stand at the start of a line, either the first one or one after a newline,
    // so it isn't accepted in the middle of other output.
    EXPECT_TRUE(outcome.stderr_bytes.starts_with(bind_error) ||
                outcome.stderr_bytes.find("\n" + bind_error) != std::string::npos)
        << outcome.stderr_bytes;
}

}  // namespace
}  // namespace castellavor
