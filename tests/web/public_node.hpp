#pragma once

// The real node with public monitors of its own: a TCP check of its own listening port (up) and
// one of a closed port (down), so the public page and /status.json have live results to show.

#include <nlohmann/json.hpp>
#include "storage/sql_runner.hpp"
#include "support/node_instance.hpp"

#include <gtest/gtest.h>

#include <string>

namespace castellavor::testing {

inline constexpr std::string_view kHostileLabel = "<script>alert(\"x\")</script> & co";

// An interval of 0 leaves the check's default.
inline std::string public_tcp_check_row(const std::string& id, const std::string& label, const std::string& group,
                                        uint16_t port, int created, uint64_t interval_secs = 0) {
    const std::string interval = interval_secs == 0 ? "" : R"(,"interval_secs":)" + std::to_string(interval_secs);
    const std::string json = R"({"kind":"tcp","id":")" + id + R"(","target":"127.0.0.1","port":)" +
                             std::to_string(port) + R"(,"timeout_ms":2000)" + interval + "}";
    return "INSERT INTO checks (check_id, label, kind, enabled, public_visible, display_group, check_json, "
           "created_at_unix, updated_at_unix) VALUES (" +
           sql_quote(id) + ", " + sql_quote(label) + ", 'tcp', 1, 1, " + sql_quote(group) + ", " + sql_quote(json) +
           ", " + std::to_string(created) + ", 0);";
}

// Replaces the sample checks with the two public monitors; call between init and start.
inline void seed_public_monitors(const NodeInstance& node, uint64_t interval_secs = 0) {
    node.sql("DELETE FROM checks;" +
             public_tcp_check_row("own-port", std::string(kHostileLabel), "Europe West", node.port(), 1, interval_secs) +
             public_tcp_check_row("closed-port", "Closed port", "Europe West", free_tcp_port(), 2, interval_secs));
}

inline void set_setting(const NodeInstance& node, const std::string& key, const std::string& value) {
    node.sql("INSERT OR REPLACE INTO settings (key, value) VALUES (" + sql_quote(key) + ", " + sql_quote(value) +
             ");");
}

// /status.json once every public monitor has a stored result (null when that never happens).
inline nlohmann::json wait_for_live_status(const NodeInstance& node) {
    nlohmann::json document;
    const bool live = NodeInstance::wait_until(
        [&] {
            const ProcessOutcome answer = node.curl({}, "/status.json");
            if (!answer.succeeded()) return false;
            document = nlohmann::json::parse(answer.stdout_bytes, nullptr, false);
            if (!document.is_object() || document["latest_results"].empty()) return false;
            for (const auto& item : document["latest_results"])
                if (item["is_pending"] != false) return false;
            return true;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(live) << document.dump() << node.service_output();
    return live ? document : nlohmann::json();
}

}  // namespace castellavor::testing
