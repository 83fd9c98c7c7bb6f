// A link pasted while editing a proxy monitor, through the save handler on a real database; the
// stored monitor is then probed in a namespace of its own against real proxies on loopback,
// whose logs show the credentials each one received.
#include "panel_fixture.hpp"

#include "proxy/proxy_lab.hpp"

#include "handlers/monitor_handlers.hpp"
#include "model/check_definition.hpp"
#include "proxy/simulation_check.hpp"
#include "storage/checks_table.hpp"
#include "util/text_split.hpp"
#include "util/url_coding.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

namespace castellavor {
namespace {

using testing::PanelTest;
using testing::ProxyLab;
using testing::header_of;
using testing::make_request;

// The trojan server of the last link: the lab's HTTP proxy, which logs any request it is sent
// (a direct check only connects).
constexpr uint16_t kTrojanPort = ProxyLab::kHttpPort;

struct ReimportCase {
    std::string name;
    std::string created_from;                // the link the monitor was first imported from
    std::string pasted;                      // the link pasted while editing ("" for none)
    std::optional<std::string> username;     // stored after the edit
    std::optional<std::string> password;
    uint16_t listener_port;                  // the server the edited monitor uses
    std::optional<std::string> received;     // "user:password" the listener logged, none for no credentials
};

class MonitorReimport : public PanelTest {
protected:
    static void SetUpTestSuite() { lab_ = std::make_unique<ProxyLab>(); }
    static void TearDownTestSuite() { lab_.reset(); }

    std::string save(TextMap form) {
        const HttpResponse response =
            handle_save_monitor(context, make_request("POST", "/admin/checks/save", std::move(form)));
        const std::string location = header_of(response, "Location");
        return percent_decode(location.substr(location.find("flash=") + 6));
    }

    V2raySimulationCheck stored(const std::string& id) {
        const auto row = get_check(context.db_path, id);
        EXPECT_TRUE(row && *row) << id;
        if (!row || !*row) return {};
        auto definition = parse_check_definition((*row)->check_json);
        EXPECT_TRUE(definition) << definition.error();
        return definition ? std::get<V2raySimulationCheck>(definition->payload) : V2raySimulationCheck{};
    }

    // The log lines a probe of `check` adds at `port`.
    std::vector<nlohmann::json> probe_and_read_log(const V2raySimulationCheck& check, uint16_t port) {
        const std::size_t before = lab_->log(port).size();
        testing::run_inside(lab_->ns(), [&] {
            return run_proxy_simulation_check(check, {"/sys/class/net", {{"/nonexistent/xray"}, "/nonexistent"}});
        });
        const std::string added = lab_->log(port).substr(before);
        std::vector<nlohmann::json> entries;
        for (std::string_view line : split_lines(added))
            if (!line.empty()) entries.push_back(nlohmann::json::parse(line, nullptr, false));
        return entries;
    }

    static std::unique_ptr<ProxyLab> lab_;
};

std::unique_ptr<ProxyLab> MonitorReimport::lab_;

// What the builder posts for the edit: the script has cleared the fields the link fills (none
// was typed by hand); the password field is blank as always.
TextMap edit_post(const std::string& id, const V2raySimulationCheck& shown, const std::string& pasted) {
    TextMap form{{"label", id},
                 {"kind", "v2ray"},
                 {"check_id", id},
                 {"original_check_id", id},
                 {"profile_import", pasted},
                 {"test_url", shown.test_url.value_or("")},
                 {"password", ""}};
    if (pasted.empty()) {
        form["proxy_type"] = std::string(enum_json_text(shown.proxy_type));
        form["local_entry_type"] = std::string(enum_json_text(shown.local_entry_type));
        form["proxy_host"] = shown.proxy_host.value_or("");
        form["proxy_port"] = std::to_string(shown.proxy_port.value_or(0));
        form["username"] = shown.username.value_or("");
    } else {
        form["proxy_type"] = pasted.starts_with("trojan") ? "trojan" : pasted.substr(0, pasted.find(':'));
        form["local_entry_type"] = pasted.starts_with("trojan") ? "direct" : form["proxy_type"];
        for (const char* name : {"proxy_host", "proxy_port", "username", "server_host", "server_port"}) form[name] = "";
    }
    return form;
}

TEST_F(MonitorReimport, ALinkPastedWhileEditingReplacesEveryCredential) {
    const std::string lab_password = form_url_encode(ProxyLab::kPassword);
    const ReimportCase cases[] = {
        {"socks5 with credentials, then another socks5 without a password", "socks5://alice:alice-pw@127.0.0.1:1091",
         "socks5://bob@127.0.0.1:1980", "bob", std::nullopt, ProxyLab::kSocksPort, "bob:"},
        {"socks5 with credentials, then a link without any", "socks5://alice:alice-pw@127.0.0.1:1091",
         "socks5://127.0.0.1:1980", std::nullopt, std::nullopt, ProxyLab::kSocksPort, std::nullopt},
        {"the same server pasted again without its password",
         "socks5://lab-user:" + lab_password + "@127.0.0.1:1981", "socks5://lab-user@127.0.0.1:1981", "lab-user",
         std::nullopt, ProxyLab::kSocksAuthPort, "lab-user:"},
        {"HTTP proxy with credentials, then a trojan link", "http://carol:carol-pw@127.0.0.1:3129",
         "trojan://trojan-pw@127.0.0.1:" + std::to_string(kTrojanPort) + "?security=none", std::nullopt, std::nullopt,
         ProxyLab::kHttpPort, std::nullopt},
        {"the same server saved again with blank secrets", "socks5://lab-user:" + lab_password + "@127.0.0.1:1981", "",
         "lab-user", ProxyLab::kPassword, ProxyLab::kSocksAuthPort,
         std::string("lab-user:") + ProxyLab::kPassword},
    };
    int number = 0;
    for (const ReimportCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "proxy-" + std::to_string(++number);
        ASSERT_EQ(save({{"label", id}, {"kind", "v2ray"}, {"check_id", id}, {"profile_import", c.created_from},
                        {"test_url", ProxyLab::url("/generate_204")}}),
                  "check_saved");
        EXPECT_EQ(save(edit_post(id, stored(id), c.pasted)), "check_saved");
        const V2raySimulationCheck edited = stored(id);
        EXPECT_EQ(edited.username, c.username);
        EXPECT_EQ(edited.password, c.password);
        EXPECT_EQ(edited.profile_import, c.pasted.empty() ? std::optional(c.created_from) : std::optional(c.pasted));

        const auto received = probe_and_read_log(edited, c.listener_port);
        for (const nlohmann::json& entry : received) {
            const std::string line = entry.dump();
            for (const char* old_secret : {"alice-pw", "carol-pw"}) EXPECT_EQ(line.find(old_secret), std::string::npos) << line;
        }
        if (c.listener_port == ProxyLab::kHttpPort) {
            // The trojan monitor only connects to its server: no credentials, least of all the old proxy's.
            EXPECT_TRUE(received.empty()) << received.front().dump();
            continue;
        }
        ASSERT_EQ(received.size(), 1u);
        if (c.received) {
            ASSERT_TRUE(received[0].contains("username")) << received[0].dump();
            EXPECT_EQ(received[0]["username"].get<std::string>() + ":" + received[0]["password"].get<std::string>(),
                      *c.received);
        } else {
            EXPECT_FALSE(received[0].contains("username")) << received[0].dump();
        }
    }
}

}  // namespace
}  // namespace castellavor
