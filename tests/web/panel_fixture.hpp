#pragma once

// A panel database in a temporary directory with one administrator account, and requests
// built the way the listener builds them.

#include "http/http_message.hpp"
#include "app/app_context.hpp"
#include "storage/admin_accounts.hpp"
#include "storage/schema.hpp"
#include "storage/sql_runner.hpp"
#include "support/test_support.hpp"
#include "util/password_hash.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace castellavor::testing {

inline constexpr std::string_view kAdminPassword = "c0rrect horse ";

// The one place tests build the serving process's shared context.
inline std::shared_ptr<AppContext> make_app_context(const std::string& db_path) {
    auto context = std::make_shared<AppContext>();
    context->db_path = db_path;
    return context;
}

class PanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Admin page views fetch the release marker; in-process tests never reach the real server.
        ::setenv("CASTELLAVOR_RELEASE_BASE_URL", "http://127.0.0.1:1", 1);
        ASSERT_TRUE(init_schema(context.db_path));
        auto hash = hash_admin_password(kAdminPassword);
        ASSERT_TRUE(hash) << hash.error();
        ASSERT_TRUE(create_initial_admin(context.db_path, "admin", *hash));
    }

    void TearDown() override { ::unsetenv("CASTELLAVOR_RELEASE_BASE_URL"); }

    // One column of the first row of a query, as text ("" when there is none).
    std::string scalar(const std::string& sql) {
        auto rows = query_sql_rows(context.db_path, sql);
        EXPECT_TRUE(rows) << rows.error();
        if (!rows || rows->empty() || rows->front().empty()) return "";
        const auto& value = rows->front().begin().value();
        return value.is_string() ? value.get<std::string>() : value.dump();
    }

    TempDir dir;
    std::shared_ptr<AppContext> shared_context = make_app_context(dir.file("panel.db"));
    AppContext& context = *shared_context;
};

// method + target as on the request line; cookies and form as the listener would parse them.
// The host the requests of make_request are sent to, and come from.
inline constexpr std::string_view kPanelHost = "panel.test";

inline HttpRequest make_request(std::string method, std::string target, TextMap form = {}, TextMap cookies = {}) {
    HttpRequest request;
    request.method = std::move(method);
    request.target = target;
    const std::size_t question = target.find('?');
    request.path = target.substr(0, question);
    if (question != std::string::npos) request.query = parse_urlencoded_form(target.substr(question + 1));
    request.form = std::move(form);
    request.cookies = std::move(cookies);
    // As a browser sends them from the panel's own page.
    request.headers = {{"Host", std::string(kPanelHost)}, {"Origin", "http://" + std::string(kPanelHost)}};
    return request;
}

inline std::string header_of(const HttpResponse& response, std::string_view name) {
    for (const auto& [key, value] : response.headers)
        if (key == name) return value;
    return "";
}

}  // namespace castellavor::testing
