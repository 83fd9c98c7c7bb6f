// Monitor save and delete against a real database: stored secrets kept, renames, tunnel
// teardown decisions, and failures that must write nothing.
#include "panel_fixture.hpp"

#include "model/check_definition.hpp"
#include "model/check_secrets.hpp"
#include "handlers/flash_notices.hpp"
#include "handlers/monitor_handlers.hpp"
#include "http/drawn_values.hpp"
#include "storage/checks_table.hpp"
#include "util/removal_board.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::PanelTest;
using testing::header_of;
using testing::make_request;

struct RecordingTunnels {
    std::vector<std::string> calls;
    std::string teardown_error;
    TunnelMonitorServices services{
        [](const std::optional<std::string>& interface, TunnelProtocol, const std::string& id) {
            return interface.value_or("if-" + id);
        },
        [this](TunnelCheck& check) {
            calls.push_back("fill");
            if (!check.wireguard_private_key) check.wireguard_private_key = "fresh-private-key";
            if (!check.wireguard_preshared_key) check.wireguard_preshared_key = "fresh-preshared-key";
            return ok();
        },
        [](const TunnelCheck& check) {
            return nlohmann::json{{"protocol", enum_json_text(check.protocol)}, {"interface", check.interface.value_or("")}};
        },
        [this](AppContext&, const TunnelCheck& check) -> Status {
            calls.push_back("teardown " + check.interface.value_or(""));
            if (!teardown_error.empty()) return fail(teardown_error);
            return ok();
        },
    };
};

class MonitorHandlers : public PanelTest {
protected:
    // The flash text of a redirect (decoded), after checking it is a redirect to `page`.
    std::string flash_of(const HttpResponse& response, std::string_view page = "/admin/monitors") {
        EXPECT_EQ(response.status, 302);
        const std::string location = header_of(response, "Location");
        EXPECT_TRUE(location.starts_with(std::string(page) + "?flash=")) << location;
        return percent_decode(location.substr(location.find("flash=") + 6));
    }

    std::string save(TextMap form) {
        MonitorFormEnvironment environment;
        environment.tunnels = &tunnels.services;
        return flash_of(handle_save_monitor(context, make_request("POST", "/admin/checks/save", std::move(form)),
                                            environment));
    }

    std::string remove(const std::string& id) {
        return flash_of(handle_delete_monitor(
            context, make_request("POST", "/admin/checks/delete", {{"check_id", id}}), tunnels.services));
    }

    std::optional<StoredCheck> row(const std::string& id) {
        auto found = get_check(context.db_path, id);
        EXPECT_TRUE(found) << found.error();
        return found ? *found : std::nullopt;
    }

    template <class Payload>
    Payload stored(const std::string& id) {
        const auto found = row(id);
        EXPECT_TRUE(found) << id;
        if (!found) return Payload{};
        auto definition = parse_check_definition(found->check_json);
        EXPECT_TRUE(definition) << definition.error();
        const auto* payload = definition ? std::get_if<Payload>(&definition->payload) : nullptr;
        EXPECT_NE(payload, nullptr) << found->check_json;
        return payload ? *payload : Payload{};
    }

    // The post of the edit form for a stored monitor: its masked edit data sent back as check_json.
    TextMap edit_post(const std::string& id) {
        const auto found = row(id);
        auto definition = parse_check_definition(found->check_json).value();
        return {{"label", found->label}, {"original_check_id", id},
                {"check_json", masked_check_json(definition).dump()}};
    }

    // The removals the handlers started, once their background teardowns are over.
    std::vector<RemovalBoard::Entry> removals_when_done() {
        context.tunnel_removals.wait_until_idle();
        return context.tunnel_removals.entries();
    }

    void TearDown() override {
        context.tunnel_removals.wait_until_idle();
        PanelTest::TearDown();
    }

    RecordingTunnels tunnels;
};

TEST_F(MonitorHandlers, SavesANewMonitorRowWithDefaults) {
    EXPECT_EQ(save({{"label", " Web "}, {"kind", "tcp"}, {"target", "10.0.0.1"}, {"port", "443"}}), "check_saved");
    const auto saved = row("web");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->label, "Web");
    EXPECT_EQ(saved->kind, "tcp");
    EXPECT_TRUE(saved->enabled);
    EXPECT_TRUE(saved->public_visible);
    EXPECT_EQ(saved->display_group, "");
    EXPECT_EQ(saved->group_logo_shape, "rounded");
    EXPECT_EQ(saved->check_json, serialize_check_definition(CheckDefinition{
                                     SocketCheck{"web", 60, "10.0.0.1", 443, IpVersion::any, 3000}}));
    EXPECT_GT(saved->created_at_unix, 0u);
    EXPECT_EQ(saved->created_at_unix, saved->updated_at_unix);

    EXPECT_EQ(save({{"label", "Off"}, {"kind", "icmp"}, {"target", "h"}, {"enabled", "on"}, {"public_visible", "0"}}),
              "check_saved");
    EXPECT_FALSE(row("off")->enabled);
    EXPECT_FALSE(row("off")->public_visible);
    // check_json posted whole is stored in its normalised form; the proxy kind is stored as "v2ray".
    EXPECT_EQ(save({{"label", "P"},
                    {"check_json", R"({"kind":"v2ray_simulation","id":"p","proxy_type":"socks5","unknown":1})"}}),
              "check_saved");
    EXPECT_EQ(row("p")->kind, "v2ray");
    EXPECT_EQ(row("p")->check_json.find("unknown"), std::string::npos);
}

TEST_F(MonitorHandlers, FailuresEndTheRequestWithTheirTextAndWriteNothing) {
    EXPECT_EQ(save({{"label", ""}, {"kind", "tcp"}}), "missing_check_fields");
    EXPECT_EQ(save({{"label", "x"}, {"kind", "tcp"}}), "monitor_field_required:target");
    ASSERT_TRUE(execute_sql(context.db_path,
                            "INSERT INTO checks (check_id, label, kind, enabled, public_visible, check_json, "
                            "created_at_unix, updated_at_unix) VALUES ('bad', 'Bad', 'tcp', 1, 1, '{\"kind\":', 5, 5);"));
    const std::string broken = save({{"label", "Bad"}, {"kind", "tcp"}, {"target", "h"}});
    EXPECT_TRUE(broken.starts_with("monitor_stored_unreadable:bad: ")) << broken;
    EXPECT_EQ(row("bad")->check_json, "{\"kind\":");
    EXPECT_EQ(scalar("SELECT count(*) FROM checks;"), "1");
    // The broken row can still be deleted.
    EXPECT_EQ(remove("bad"), "check_deleted");
    EXPECT_FALSE(row("bad"));
}

TEST_F(MonitorHandlers, AFailedLookupOfTheStoredRowWritesNothing) {
    EXPECT_EQ(save({{"label", "Files"}, {"kind", "ftp"}, {"target", "h"}, {"password", "stored-secret"}}),
              "check_saved");
    // A time beyond the reader's range makes sqlite3's JSON output unreadable ("1e999"): the
    // lookup fails while a write would still succeed.
    ASSERT_TRUE(execute_sql(context.db_path, "UPDATE checks SET updated_at_unix = 9e999 WHERE check_id = 'files';"));
    const std::string flash = save({{"label", "Files"}, {"kind", "ftp"}, {"target", "other"}});
    EXPECT_TRUE(flash.starts_with("failed to parse sqlite json output")) << flash;
    EXPECT_NE(scalar("SELECT check_json FROM checks WHERE check_id = 'files';").find("stored-secret"), std::string::npos);
}

TEST_F(MonitorHandlers, AnEditKeepsEveryMaskedSecret) {
    ASSERT_EQ(save({{"label", "Files"}, {"kind", "ftp"}, {"target", "h"}, {"username", "u"}, {"password", "ftp-pw"}}),
              "check_saved");
    // The builder posts the password field blank: the stored one stays while the server does,
    // and never goes to another one.
    EXPECT_EQ(save({{"label", "Files"}, {"kind", "ftp"}, {"target", "h"}, {"interval_secs", "30"},
                    {"original_check_id", "files"}}),
              "check_saved");
    EXPECT_EQ(stored<FtpCheck>("files").password, "ftp-pw");
    // Another port on the same host is the same server; another host is not, and the operator is told.
    EXPECT_EQ(save({{"label", "Files"}, {"kind", "ftp"}, {"target", "h"}, {"port", "2121"}, {"original_check_id", "files"}}),
              "check_saved");
    EXPECT_EQ(stored<FtpCheck>("files").password, "ftp-pw");
    EXPECT_EQ(save({{"label", "Files"}, {"kind", "ftp"}, {"target", "h2"}, {"original_check_id", "files"}}),
              "monitor_secrets_left_behind:password");
    EXPECT_EQ(stored<FtpCheck>("files").password, std::nullopt);
    EXPECT_EQ(stored<FtpCheck>("files").target, "h2");
    // With nothing left behind, a move says nothing of it.
    EXPECT_EQ(save({{"label", "Files"}, {"kind", "ftp"}, {"target", "h3"}, {"original_check_id", "files"}}),
              "check_saved");
    EXPECT_EQ(save({{"label", "Files"}, {"kind", "ftp"}, {"target", "h"}, {"password", "new-pw"},
                    {"original_check_id", "files"}}),
              "check_saved");
    EXPECT_EQ(stored<FtpCheck>("files").password, "new-pw");

    ASSERT_EQ(save({{"label", "Site"},
                    {"kind", "https"},
                    {"host", "example.org"},
                    {"headers", "Authorization: Bearer header-secret\nX-Plain: 1"}}),
              "check_saved");
    // The edit form shows header values blank: "Name:" keeps the stored value, a missing line drops it.
    EXPECT_EQ(save({{"label", "Site"}, {"kind", "https"}, {"host", "example.org"}, {"original_check_id", "site"},
                    {"headers", "Authorization:\nX-New: 2"}}),
              "check_saved");
    EXPECT_EQ(stored<HttpsPayload>("site").headers,
              (std::map<std::string, std::string>{{"Authorization", "Bearer header-secret"}, {"X-New", "2"}}));
    EXPECT_EQ(save({{"label", "Site"}, {"kind", "https"}, {"host", "example.org"}, {"port", "8443"},
                    {"original_check_id", "site"}, {"headers", "Authorization:\nX-New: 2"}}),
              "check_saved");
    EXPECT_EQ(stored<HttpsPayload>("site").headers.at("Authorization"), "Bearer header-secret");
    // Another host does not get the token.
    EXPECT_EQ(save({{"label", "Site"}, {"kind", "https"}, {"host", "other.example.org"}, {"original_check_id", "site"},
                    {"headers", "Authorization:\nX-New: 2"}}),
              "monitor_secrets_left_behind:headers");
    EXPECT_EQ(stored<HttpsPayload>("site").headers, (std::map<std::string, std::string>{{"X-New", "2"}}));

    const std::string link = "vless://11111111-2222-3333-4444-555555555555@edge.example.com:443?security=tls#e";
    ASSERT_EQ(save({{"label", "Proxy"},
                    {"kind", "v2ray"},
                    {"local_entry_type", "socks5"},
                    {"proxy_host", "127.0.0.1"},
                    {"proxy_port", "1081"},
                    {"password", "proxy-pw"},
                    {"test_url", "https://user:url-secret@probe.example.com/204"},
                    {"profile_import", link}}),
              "check_saved");
    const auto before = stored<V2raySimulationCheck>("proxy");
    const TextMap post = edit_post("proxy");
    EXPECT_EQ(post.at("check_json").find("url-secret"), std::string::npos);
    EXPECT_EQ(post.at("check_json").find("proxy-pw"), std::string::npos);
    EXPECT_EQ(post.at("check_json").find("11111111-2222"), std::string::npos);
    EXPECT_EQ(save(post), "check_saved");
    EXPECT_EQ(stored<V2raySimulationCheck>("proxy"), before);

    ASSERT_EQ(save({{"label", "Tun"},
                    {"kind", "tunnel"},
                    {"tunnel_protocol", "wireguard"},
                    {"outer_remote", "198.51.100.7"},
                    {"tunnel_key", "tunnel-key-secret"},
                    {"ssh_password", "ssh-pw"},
                    {"ssh_private_key", "ssh-key"}}),
              "check_saved");
    const auto tunnel_before = stored<TunnelCheck>("tun");
    EXPECT_EQ(tunnel_before.wireguard_private_key, "fresh-private-key");
    EXPECT_EQ(save(edit_post("tun")), "check_saved");
    EXPECT_EQ(stored<TunnelCheck>("tun"), tunnel_before);
}

TEST_F(MonitorHandlers, StoredTunnelKeysAreKeptBeforeTheDefaultsAreFilled) {
    ASSERT_EQ(save({{"label", "Wg"},
                    {"kind", "tunnel"},
                    {"tunnel_protocol", "wireguard"},
                    {"outer_remote", "198.51.100.7"},
                    {"wireguard_private_key", "operator-private"},
                    {"wireguard_preshared_key", "operator-psk"}}),
              "check_saved");
    // The builder edit leaves both key fields blank and changes only the interval.
    EXPECT_EQ(save({{"label", "Wg"},
                    {"kind", "tunnel"},
                    {"tunnel_protocol", "wireguard"},
                    {"outer_remote", "198.51.100.7"},
                    {"interval_secs", "30"},
                    {"original_check_id", "wg"}}),
              "check_saved");
    const auto tunnel = stored<TunnelCheck>("wg");
    EXPECT_EQ(tunnel.wireguard_private_key, "operator-private");
    EXPECT_EQ(tunnel.wireguard_preshared_key, "operator-psk");
    EXPECT_EQ(tunnel.interval_secs, 30u);
    EXPECT_EQ(tunnels.calls, (std::vector<std::string>{"fill", "fill"}));  // same identity: no teardown
}

// A TUN tunnel's peer is known by its key alone, so a "tun" monitor saved without one gets one,
// whichever way it was posted; where its lanes prove the key (over TCP or ICMP) the operator is
// told that the peer needs the same key. A stored key stays through an edit that leaves the
// masked field blank.
TEST_F(MonitorHandlers, ATunTunnelWithoutAKeyGetsOneAndWhereLanesProveItTheOperatorIsTold) {
    for (const std::string transport : {"icmp", "tcp"}) {
        SCOPED_TRACE(transport);
        const std::string id = "lanes-" + transport;
        const std::string keyless = R"({"kind":"tunnel","id":")" + id + R"(","protocol":"tun","interface":"cvtun-)" +
                                    transport + R"(","tun_transport":")" + transport +
                                    R"(","outer_remote":"198.51.100.7","local_outer":"198.51.100.8",)"
                                    R"("transport_port":7100,"listen_port":7200,"tunnel_key":" "})";
        EXPECT_EQ(save({{"label", "Lanes " + transport}, {"check_json", keyless}}), "check_saved_tunnel_key_generated");
        const auto key = stored<TunnelCheck>(id).tunnel_key;
        ASSERT_TRUE(key.has_value());
        EXPECT_TRUE(key->starts_with("cvk") && key->size() > 16) << *key;
        EXPECT_EQ(save(edit_post(id)), "check_saved");
        EXPECT_EQ(stored<TunnelCheck>(id).tunnel_key, key);
    }

    // Over UDP the key carries nothing yet: it is kept for a later switch, without a word.
    EXPECT_EQ(save({{"label", "Plain"},
                    {"check_json", R"({"kind":"tunnel","id":"plain","protocol":"tun","tun_transport":"udp",)"
                                   R"("outer_remote":"198.51.100.7"})"}}),
              "check_saved");
    EXPECT_TRUE(stored<TunnelCheck>("plain").tunnel_key.has_value());
    const std::string own_key = R"({"kind":"tunnel","id":"own","protocol":"tun","tun_transport":"icmp",)"
                                R"("outer_remote":"198.51.100.7","tunnel_key":"both-ends-know"})";
    EXPECT_EQ(save({{"label", "Own"}, {"check_json", own_key}}), "check_saved");
    EXPECT_EQ(stored<TunnelCheck>("own").tunnel_key, "both-ends-know");
}

// Another kind's server is another server: a secret the page shows masked is not carried over,
// and the operator is told it was cleared (it went without a word).
TEST_F(MonitorHandlers, AChangeOfKindKeepsNothing) {
    // A password typed for the new kind is the new one's, and nothing is said.
    const struct {
        std::string label, typed, flash;
        std::optional<std::string> saved;
    } cases[] = {{"Files", "", "monitor_secrets_left_behind:password", std::nullopt},
                 {"Mirror", "proxy-pw", "check_saved", "proxy-pw"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string id = to_lower_ascii(c.label);
        ASSERT_EQ(save({{"label", c.label}, {"kind", "ftp"}, {"target", "h"}, {"password", "ftp-pw"}}), "check_saved");
        EXPECT_EQ(save({{"label", c.label},
                        {"kind", "v2ray"},
                        {"proxy_type", "socks5"},
                        {"proxy_host", "127.0.0.1"},
                        {"proxy_port", "1080"},
                        {"password", c.typed},
                        {"original_check_id", id}}),
                  c.flash);
        EXPECT_EQ(stored<V2raySimulationCheck>(id).password, c.saved);
    }
}

TEST_F(MonitorHandlers, TunnelsAreTakenDownOnlyWhenTheirIdentityChanges) {
    const TextMap tunnel{{"label", "Link"}, {"kind", "tunnel"}, {"interface", "gre1"}, {"outer_remote", "192.0.2.9"}};
    ASSERT_EQ(save(tunnel), "check_saved");
    TextMap relabelled = tunnel;
    relabelled["original_check_id"] = "link";
    relabelled["interval_secs"] = "20";
    EXPECT_EQ(save(relabelled), "check_saved");
    EXPECT_EQ(tunnels.calls, (std::vector<std::string>{"fill", "fill"}));

    // The old tunnel goes in the background: the save answers at once, and a teardown that fails
    // stays shown on the monitor's row with its error.
    TextMap moved = relabelled;
    moved["interface"] = "gre2";
    tunnels.teardown_error = "failed to delete gre1";
    EXPECT_EQ(save(moved), "check_saved_tunnel_removing");
    EXPECT_EQ(stored<TunnelCheck>("link").interface, "gre2");
    auto removals = removals_when_done();
    ASSERT_EQ(removals.size(), 1u);
    EXPECT_EQ(removals[0].key, "link");
    EXPECT_EQ(removals[0].shown_on, "link");
    EXPECT_EQ(removals[0].error, "failed to delete gre1");
    EXPECT_EQ(tunnels.calls.back(), "teardown gre1");
    tunnels.teardown_error.clear();

    EXPECT_EQ(save({{"label", "Link"}, {"kind", "icmp"}, {"target", "192.0.2.9"}, {"original_check_id", "link"}}),
              "check_saved_tunnel_removing");
    EXPECT_TRUE(removals_when_done().empty());
    EXPECT_EQ(tunnels.calls.back(), "teardown gre2");
    EXPECT_EQ(row("link")->kind, "icmp");
}

// A rename takes the old ID's tunnel down even when no tunnel setting changed (what runs under
// the old ID would otherwise stay on the host); a refused rename touches nothing.
TEST_F(MonitorHandlers, ARenameTakesTheOldTunnelDownLikeADelete) {
    const TextMap tunnel{{"label", "Link"}, {"kind", "tunnel"}, {"tunnel_protocol", "tun"}, {"interface", "cvtun5"},
                         {"outer_remote", "192.0.2.9"}};
    ASSERT_EQ(save(tunnel), "check_saved");
    ASSERT_EQ(save({{"label", "Other"}, {"kind", "icmp"}, {"target", "192.0.2.1"}}), "check_saved");
    tunnels.calls.clear();

    TextMap onto_other = tunnel;
    onto_other["original_check_id"] = "link";
    onto_other["check_id"] = "other";
    EXPECT_EQ(save(onto_other), "check_id_taken:other");
    EXPECT_TRUE(tunnels.calls.empty()) << tunnels.calls.front();
    EXPECT_TRUE(row("link"));

    TextMap renamed = onto_other;
    renamed["check_id"] = "link-2";
    EXPECT_EQ(save(renamed), "check_saved_tunnel_removing");
    EXPECT_TRUE(removals_when_done().empty());
    EXPECT_EQ(tunnels.calls, (std::vector<std::string>{"fill", "teardown cvtun5"}));
    EXPECT_FALSE(row("link"));
    EXPECT_EQ(stored<TunnelCheck>("link-2").interface, "cvtun5");
}

TEST_F(MonitorHandlers, ARenameMovesTheFolderAndCreationTime) {
    ASSERT_EQ(save({{"label", "Old"}, {"kind", "icmp"}, {"target", "h"}}), "check_saved");
    ASSERT_TRUE(execute_sql(context.db_path,
                            "UPDATE checks SET display_group = 'EU', group_logo_url = '/l.png', group_logo_shape = "
                            "'circle', created_at_unix = 1000 WHERE check_id = 'old';"));
    // A blank ID field takes the label's.
    EXPECT_EQ(save({{"label", "New"}, {"kind", "icmp"}, {"target", "h"}, {"check_id", ""}, {"original_check_id", " old "}}),
              "check_saved");
    EXPECT_FALSE(row("old"));
    const auto renamed = row("new");
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->display_group, "EU");
    EXPECT_EQ(renamed->group_logo_url, "/l.png");
    EXPECT_EQ(renamed->group_logo_shape, "circle");
    EXPECT_EQ(renamed->created_at_unix, 1000u);
    EXPECT_GT(renamed->updated_at_unix, 1000u);
}

TEST_F(MonitorHandlers, DeleteRemovesTheRowAndTakesDownATunnelInTheBackground) {
    ASSERT_EQ(save({{"label", "Link"}, {"kind", "tunnel"}, {"interface", "gre7"}}), "check_saved");
    EXPECT_EQ(remove(" link "), "check_deleted_tunnel_removing");
    EXPECT_FALSE(row("link"));
    EXPECT_TRUE(removals_when_done().empty());
    EXPECT_EQ(tunnels.calls.back(), "teardown gre7");
    EXPECT_EQ(remove("nothing-here"), "check_deleted");
    EXPECT_EQ(remove(""), "check_deleted");

    ASSERT_EQ(save({{"label", "Link"}, {"kind", "tunnel"}, {"interface", "gre8"}}), "check_saved");
    tunnels.teardown_error = "teardown failed";
    EXPECT_EQ(remove("link"), "check_deleted_tunnel_removing");
    EXPECT_FALSE(row("link"));  // the row is gone before the teardown runs
    const auto removals = removals_when_done();
    ASSERT_EQ(removals.size(), 1u);
    EXPECT_EQ(removals[0].label, "Link");
    EXPECT_EQ(removals[0].error, "teardown failed");
}

// An edit saved after the monitor was deleted or renamed elsewhere brings nothing back.
TEST_F(MonitorHandlers, AnEditOfAMonitorThatIsGoneWritesNothing) {
    ASSERT_EQ(save({{"label", "Files"}, {"kind", "ftp"}, {"target", "h"}, {"password", "ftp-pw"}}), "check_saved");
    ASSERT_EQ(save({{"label", "Files"}, {"check_id", "files-2"}, {"original_check_id", "files"}, {"kind", "ftp"},
                    {"target", "h"}}),
              "check_saved");
    for (const char* new_id : {"files", "files-3"}) {
        EXPECT_EQ(save({{"label", "Files"}, {"check_id", new_id}, {"original_check_id", "files"}, {"kind", "ftp"},
                        {"target", "h2"}}),
                  "monitor_edit_gone");
    }
    EXPECT_EQ(remove("files-2"), "check_deleted");
    EXPECT_EQ(save({{"label", "Files"}, {"check_id", "files-2"}, {"original_check_id", "files-2"}, {"kind", "ftp"},
                    {"target", "h2"}}),
              "monitor_edit_gone");
    EXPECT_EQ(scalar("SELECT count(*) FROM checks;"), "0");
}

// A label-only edit of proxies stored from links keeps every stored member byte for byte, also
// what sits in a section the builder hides for the type (an imported link's notes).
TEST_F(MonitorHandlers, ALabelEditOfAnImportedProxyKeepsItsDefinition) {
    const struct {
        std::string id, link;
    } proxies[] = {{"socks", "socks5://alice:alice-pw@127.0.0.1:1091"}, {"web-proxy", "http://carol:c-pw@127.0.0.1:3129"}};
    for (const auto& proxy : proxies) {
        ASSERT_EQ(save({{"label", proxy.id}, {"kind", "v2ray"}, {"profile_import", proxy.link},
                        {"test_url", "http://127.0.0.1:8080/generate_204"}}),
                  "check_saved");
        const std::string before = row(proxy.id)->check_json;
        ASSERT_NE(before.find("\"transport\": \"scheme="), std::string::npos) << before;
        const auto shown = stored<V2raySimulationCheck>(proxy.id);
        // The builder's post of the edit: the proxy section's fields as shown, secrets blank.
        EXPECT_EQ(save({{"label", "Relabelled"},
                        {"kind", "v2ray"},
                        {"check_id", proxy.id},
                        {"original_check_id", proxy.id},
                        {"proxy_type", std::string(enum_json_text(shown.proxy_type))},
                        {"local_entry_type", std::string(enum_json_text(shown.local_entry_type))},
                        {"profile_import", ""},
                        {"proxy_host", shown.proxy_host.value_or("")},
                        {"proxy_port", std::to_string(shown.proxy_port.value_or(0))},
                        {"test_url", shown.test_url.value_or("")},
                        {"username", shown.username.value_or("")},
                        {"password", ""},
                        {"expected_status", ""},
                        {"body_contains", ""}}),
                  "check_saved");
        EXPECT_EQ(row(proxy.id)->check_json, before);
        EXPECT_EQ(row(proxy.id)->label, "Relabelled");
    }
}

// The builder's edit post of a stored monitor as a tab drawn from `drawn` sends it: every field as
// drawn, then `changes`, with the drawn values and the row it was drawn from.
TextMap builder_edit_post(const StoredCheck& drawn_row, const TextMap& drawn, const TextMap& changes) {
    std::vector<std::pair<std::string, std::string>> pairs(drawn.begin(), drawn.end());
    pairs.emplace_back("row_stamp", check_row_stamp(drawn_row));
    TextMap post = drawn;
    for (const auto& [name, value] : changes) post[name] = value;
    post["original_check_id"] = drawn_row.check_id;
    post["original_row_id"] = std::to_string(drawn_row.db_id);
    post["drawn_values"] = encode_drawn_values(pairs);
    return post;
}

// Two tabs drawn from one stored monitor: each save writes what its page changed, a field changed
// in both keeps the first save's value and is named, and a refused retry changes nothing else.
TEST_F(MonitorHandlers, TwoTabsEditingOneMonitorKeepBothChanges) {
    ASSERT_EQ(save({{"label", "Files"}, {"kind", "ftp"}, {"target", "198.51.100.9"}, {"port", "2121"},
                    {"username", "ops"}, {"password", "ftp-pw"}, {"interval_secs", "60"}}),
              "check_saved");
    ASSERT_TRUE(execute_sql(context.db_path, "UPDATE checks SET enabled = 0;"));
    const StoredCheck drawn_row = *row("files");
    // What the edit form shows, as the builder posts it (the password masked, blank).
    const TextMap drawn{{"label", "Files"}, {"kind", "ftp"}, {"check_id", "files"}, {"interval_secs", "60"},
                        {"ip_version", "any"}, {"timeout_ms", "3000"}, {"public_visible", "1"}, {"enabled", "0"},
                        {"target", "198.51.100.9"}, {"simple_target", "198.51.100.9"}, {"port", "2121"},
                        {"simple_port", "2121"}, {"username", "ops"}, {"password", ""}};

    EXPECT_EQ(save(builder_edit_post(drawn_row, drawn, {{"label", "Files upstairs"}})), "check_saved");
    EXPECT_EQ(save(builder_edit_post(drawn_row, drawn, {{"interval_secs", "30"}})), "check_saved");
    auto files = stored<FtpCheck>("files");
    EXPECT_EQ(row("files")->label, "Files upstairs");
    EXPECT_EQ(files.interval_secs, 30u);
    EXPECT_EQ(files.password, "ftp-pw");
    EXPECT_FALSE(row("files")->enabled);

    // The same field in both: the first save stays, the second is told which field.
    EXPECT_EQ(save(builder_edit_post(drawn_row, drawn, {{"username", "ops1"}})), "check_saved");
    EXPECT_EQ(save(builder_edit_post(drawn_row, drawn, {{"username", "ops2"}, {"port", "2122"}})),
              "monitor_kept_newer_values:username");
    files = stored<FtpCheck>("files");
    EXPECT_EQ(files.username, "ops1");
    EXPECT_EQ(files.port, 2122);
    EXPECT_EQ(files.interval_secs, 30u);
    EXPECT_EQ(row("files")->label, "Files upstairs");
    // Another port on the same host: the password stays.
    EXPECT_EQ(files.password, "ftp-pw");

    // A refused retry of a stale tab writes nothing, and its fixed retry only what it changed.
    const std::string before = row("files")->check_json;
    EXPECT_EQ(save(builder_edit_post(drawn_row, drawn, {{"target", "two words"}})), "monitor_host_invalid:target");
    EXPECT_EQ(row("files")->check_json, before);
    EXPECT_EQ(save(builder_edit_post(drawn_row, drawn, {{"target", "198.51.100.10"}})), "monitor_secrets_left_behind:password");
    files = stored<FtpCheck>("files");
    EXPECT_EQ(files.target, "198.51.100.10");
    EXPECT_EQ(files.port, 2122);
    EXPECT_EQ(files.interval_secs, 30u);
    EXPECT_EQ(files.username, "ops1");
    EXPECT_EQ(files.password, std::nullopt);
}

// A secret typed in a tab drawn before another moved the monitor to another host was typed for the
// host that tab shows: it does not go to the other one, which keeps the secret given for it.
TEST_F(MonitorHandlers, TwoTabsNeverCarryASecretToAHostItWasNotTypedFor) {
    ASSERT_EQ(save({{"label", "Files"}, {"kind", "ftp"}, {"target", "10.9.9.9"}, {"port", "21"}, {"password", "first-pw"}}),
              "check_saved");
    const StoredCheck drawn_row = *row("files");
    const TextMap drawn{{"label", "Files"}, {"kind", "ftp"}, {"check_id", "files"}, {"interval_secs", "60"},
                        {"ip_version", "any"}, {"timeout_ms", "3000"}, {"public_visible", "1"}, {"enabled", "1"},
                        {"target", "10.9.9.9"}, {"simple_target", "10.9.9.9"}, {"port", "21"}, {"simple_port", "21"},
                        {"username", ""}, {"password", ""}};
    EXPECT_EQ(save(builder_edit_post(drawn_row, drawn, {{"target", "10.7.7.7"}, {"password", "second-pw"}})), "check_saved");
    EXPECT_EQ(save(builder_edit_post(drawn_row, drawn, {{"password", "typed-for-old-host"}, {"port", "2121"}})),
              "monitor_kept_newer_values:password");
    auto files = stored<FtpCheck>("files");
    EXPECT_EQ(files.target, "10.7.7.7");
    EXPECT_EQ(files.port, 2121);
    EXPECT_EQ(files.password, "second-pw");
    // Left blank in that tab, the password stays with the host it was given for.
    EXPECT_EQ(save(builder_edit_post(drawn_row, drawn, {{"interval_secs", "90"}})), "check_saved");
    EXPECT_EQ(stored<FtpCheck>("files").password, "second-pw");

    // Header values typed for a web host are its secrets too.
    ASSERT_EQ(save({{"label", "Site"}, {"kind", "https"}, {"host", "old.example.org"}, {"headers", "X-Token: first"}}),
              "check_saved");
    const StoredCheck site_row = *row("site");
    const TextMap site_drawn{{"label", "Site"}, {"kind", "https"}, {"check_id", "site"}, {"host", "old.example.org"},
                             {"simple_host", "old.example.org"}, {"headers", "X-Token:"}};
    EXPECT_EQ(save(builder_edit_post(site_row, site_drawn, {{"host", "new.example.org"}, {"simple_host", "new.example.org"},
                                                        {"headers", "X-Token: second"}})),
              "check_saved");
    EXPECT_EQ(save(builder_edit_post(site_row, site_drawn, {{"headers", "X-Token: typed-for-old-host"}, {"path", "/x"}})),
              "monitor_kept_newer_values:headers");
    EXPECT_EQ(stored<HttpsPayload>("site").headers.at("X-Token"), "second");
    EXPECT_EQ(stored<HttpsPayload>("site").path, "/x");

    for (const UiLanguage language : {UiLanguage::English, UiLanguage::Persian}) {
        const auto notice = admin_notice_for_flash("monitor_secrets_left_behind:password", language);
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->kind, NoticeKind::Warning);
        EXPECT_EQ(notice->fields_named, std::vector<std::vector<std::string>>{{"password"}});
    }

    // One save that both keeps a field changed in another tab and moves the monitor to another host
    // says both: the kept field, and the secret left behind.
    ASSERT_EQ(save({{"label", "Mirror"}, {"kind", "ftp"}, {"target", "10.5.5.5"}, {"username", "ops"},
                    {"password", "mirror-pw"}}),
              "check_saved");
    const StoredCheck mirror_row = *row("mirror");
    const TextMap mirror_drawn{{"label", "Mirror"}, {"kind", "ftp"}, {"check_id", "mirror"}, {"interval_secs", "60"},
                               {"ip_version", "any"}, {"timeout_ms", "3000"}, {"public_visible", "1"}, {"enabled", "1"},
                               {"target", "10.5.5.5"}, {"simple_target", "10.5.5.5"}, {"port", "21"},
                               {"simple_port", "21"}, {"username", "ops"}, {"password", ""}};
    EXPECT_EQ(save(builder_edit_post(mirror_row, mirror_drawn, {{"username", "ops1"}})), "check_saved");
    const std::string both = save(builder_edit_post(
        mirror_row, mirror_drawn, {{"username", "ops2"}, {"target", "10.6.6.6"}, {"simple_target", "10.6.6.6"}}));
    EXPECT_EQ(both, "monitor_kept_newer_values_secrets_left_behind:username;password");
    const auto mirror = stored<FtpCheck>("mirror");
    EXPECT_EQ(mirror.target, "10.6.6.6");
    EXPECT_EQ(mirror.username, "ops1");
    EXPECT_EQ(mirror.password, std::nullopt);
    for (const UiLanguage language : {UiLanguage::English, UiLanguage::Persian}) {
        const auto notice = admin_notice_for_flash(both, language);
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->kind, NoticeKind::Warning);
        EXPECT_EQ(notice->fields_named, (std::vector<std::vector<std::string>>{{"username"}, {"password"}}));
    }
}

// What the builder shows of a stored web monitor on `host` with two header values (masked).
TextMap web_drawn(const std::string& label, const std::string& id, const std::string& host) {
    return {{"label", label},   {"kind", "http"},           {"check_id", id},          {"interval_secs", "60"},
            {"ip_version", "any"}, {"timeout_ms", "3000"},  {"public_visible", "1"},   {"enabled", "1"},
            {"host", host},     {"simple_host", host},      {"connect_host", ""},      {"host_header", ""},
            {"tls_server_name", ""}, {"port", ""},          {"method", "GET"},         {"path", "/"},
            {"expected_status", ""}, {"body_contains", ""}, {"headers", "Authorization: \nX-Api-Key: "}};
}

// Monitors as an earlier version stored them, saved from their edit forms. One whose value its
// program misreads (a GRE key with a leading zero, which ip reads as octal) is never answered
// "saved" while it stays refused, whether the form comes back as drawn (the key drawn empty and
// put back) or with another field changed; disabled, nothing uses it and it saves. Values their
// programs read one way only are written in that form, and the answer names them; typed so in a
// new monitor, they are taken the same way.
TEST_F(MonitorHandlers, EarlierVersionsValuesSaveAsTheirProgramsReadThemAndMisreadOnesNeverSave) {
    const auto stored_row = [&](const std::string& id, const std::string& kind, const std::string& json) {
        StoredCheck row;
        row.check_id = id;
        row.label = id;
        row.kind = kind;
        row.enabled = true;
        row.public_visible = true;
        row.check_json = json;
        ASSERT_TRUE(upsert_check(context.db_path, row));
    };
    stored_row("gre-old", "tunnel",
               R"({"kind":"tunnel","id":"gre-old","protocol":"gre","interface":"gre9","outer_remote":"198.51.100.2",)"
               R"("tunnel_key":"0012"})");
    stored_row("web-old", "http", R"({"kind":"http","id":"web-old","host":"web.123","expected_status":[200,0]})");
    stored_row("proxy-old", "v2ray",
               R"({"kind":"v2ray","id":"proxy-old","proxy_type":"socks5","proxy_host":"127.0.0.1","proxy_port":1080,)"
               R"("test_url":"http://op:s3cret@127.0.0.1:021100/x"})");

    const TextMap gre_drawn{{"label", "gre-old"},   {"kind", "tunnel"},          {"check_id", "gre-old"},
                            {"enabled", "1"},       {"public_visible", "1"},     {"tunnel_protocol", "gre"},
                            {"interface", "gre9"},  {"outer_remote", "198.51.100.2"}, {"tunnel_key", ""}};
    const StoredCheck gre_row = *row("gre-old");
    for (const TextMap& changes : std::vector<TextMap>{{}, {{"label", "GRE upstairs"}}}) {
        EXPECT_EQ(save(builder_edit_post(gre_row, gre_drawn, changes)), "monitor_tunnel_key_invalid:tunnel_key");
        EXPECT_EQ(*row("gre-old"), gre_row);
    }
    EXPECT_EQ(save(builder_edit_post(gre_row, gre_drawn, {{"enabled", "0"}})), "check_saved");
    EXPECT_EQ(stored<TunnelCheck>("gre-old").tunnel_key, "0012");
    const StoredCheck disabled_row = *row("gre-old");
    TextMap disabled_drawn = gre_drawn;
    disabled_drawn["enabled"] = "0";
    EXPECT_EQ(save(builder_edit_post(disabled_row, disabled_drawn, {{"enabled", "1"}})),
              "monitor_tunnel_key_invalid:tunnel_key");
    EXPECT_FALSE(row("gre-old")->enabled);
    EXPECT_EQ(save(builder_edit_post(disabled_row, disabled_drawn, {{"enabled", "1"}, {"tunnel_key", "12"}})),
              "check_saved");
    EXPECT_EQ(stored<TunnelCheck>("gre-old").tunnel_key, "12");
    EXPECT_TRUE(row("gre-old")->enabled);

    TextMap web_old = web_drawn("web-old", "web-old", "web.123");
    web_old["headers"] = "";
    web_old["expected_status"] = "200, 0";
    EXPECT_EQ(save(builder_edit_post(*row("web-old"), web_old, {})), "check_saved_as_read:expected_status");
    EXPECT_EQ(stored<HttpPayload>("web-old").expected_status, std::vector<uint16_t>{200});
    EXPECT_EQ(stored<HttpPayload>("web-old").host, "web.123");

    const TextMap proxy_drawn{{"label", "proxy-old"},     {"kind", "v2ray"},          {"check_id", "proxy-old"},
                              {"enabled", "1"},           {"public_visible", "1"},    {"proxy_type", "socks5"},
                              {"local_entry_type", "direct"}, {"proxy_host", "127.0.0.1"}, {"proxy_port", "1080"},
                              {"test_url", "http://127.0.0.1:021100/x"}, {"username", ""}, {"password", ""}};
    EXPECT_EQ(save(builder_edit_post(*row("proxy-old"), proxy_drawn, {})), "check_saved_as_read:test_url");
    EXPECT_EQ(stored<V2raySimulationCheck>("proxy-old").test_url, "http://op:s3cret@127.0.0.1:21100/x");

    const std::string typed = save({{"label", "Proxy new"}, {"kind", "v2ray"}, {"proxy_type", "socks5"},
                                    {"proxy_host", "127.0.0.1"}, {"proxy_port", "1080"},
                                    {"test_url", "127.0.0.1:021100/x"}, {"expected_status", "200 600"}});
    EXPECT_EQ(typed, "check_saved_as_read:expected_status,test_url");
    EXPECT_EQ(stored<V2raySimulationCheck>("proxy-new").test_url, "http://127.0.0.1:21100/x");
    EXPECT_EQ(stored<V2raySimulationCheck>("proxy-new").expected_status, std::vector<uint16_t>{200});
    for (const UiLanguage language : {UiLanguage::English, UiLanguage::Persian}) {
        const auto notice = admin_notice_for_flash(typed, language);
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->kind, NoticeKind::Warning);
        EXPECT_EQ(notice->fields_named, (std::vector<std::vector<std::string>>{{"expected_status", "test_url"}}));
    }
    // An address written as a hex number is the address it stands for; an octal one, and a short
    // form ip reads otherwise than ping, are refused with their notices.
    EXPECT_EQ(save({{"label", "Hex"}, {"kind", "icmp"}, {"target", "0x7f.0.0.1"}}), "check_saved_as_read:target");
    EXPECT_EQ(stored<IcmpCheck>("hex").target, "127.0.0.1");
    EXPECT_EQ(save({{"label", "Octal"}, {"kind", "icmp"}, {"target", "0177.0.0.1"}}), "monitor_host_reads_as_number:target");
    EXPECT_EQ(save({{"label", "Short"}, {"kind", "tunnel"}, {"tunnel_protocol", "gre"}, {"outer_remote", "10.1"}}),
              "monitor_host_short_number:outer_remote");
    EXPECT_EQ(save({{"label", "Proxy octal"}, {"kind", "v2ray"}, {"proxy_type", "socks5"}, {"proxy_host", "127.0.0.1"},
                    {"proxy_port", "1080"}, {"test_url", "http://0177.0.0.1/x"}}),
              "monitor_url_host_reads_as_number:test_url");
    for (const char* code : {"monitor_host_short_number:outer_remote", "monitor_url_host_reads_as_number:test_url"})
        for (const UiLanguage language : {UiLanguage::English, UiLanguage::Persian}) {
            const auto notice = admin_notice_for_flash(code, language);
            ASSERT_TRUE(notice) << code;
            EXPECT_EQ(notice->kind, NoticeKind::Error) << code;
            EXPECT_TRUE(notice->detail.empty()) << code;
        }
    // Codes no server answers with, alone, and a URL curl would read as another scheme stay refused.
    EXPECT_EQ(save({{"label", "Site"}, {"kind", "http"}, {"host", "h"}, {"expected_status", "0"}}),
              "monitor_status_code_invalid:expected_status");
    EXPECT_EQ(save({{"label", "Proxy ftp"}, {"kind", "v2ray"}, {"proxy_type", "socks5"}, {"proxy_host", "127.0.0.1"},
                    {"proxy_port", "1080"}, {"test_url", "ftp.example.test/x"}}),
              "monitor_url_invalid:test_url");
}

// Header values are secrets of the server they were given for, by the one rule a password follows:
// an edit of the host alone, the headers left as the builder draws them, keeps them for the same
// host (another port on it) and clears them, saying so, for any other host text (another spelling
// of one included), from the builder, a stale tab, a script or the JSON view alike. An FTP
// monitor's password goes the same way in every case.
TEST_F(MonitorHandlers, HeaderValuesFollowTheServerRuleOfPasswords) {
    struct Case {
        std::string from;
        std::string to;
        bool same_server;
    };
    const std::vector<Case> cases = {
        {"127.0.0.2", "127.0.0.3", false},
        {"localhost", "127.0.0.1", false},  // a name to its address
        {"localhost", "LocalHost", false},  // letter case
        {"[::1]", "::1", false},            // brackets
        {"127.0.0.2", "127.0.0.2", true},   // another port only
    };
    const std::map<std::string, std::string> typed{{"Authorization", "Bearer X"}, {"X-Api-Key", "K"}};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.from + " to " + c.to);
        const std::string n = std::to_string(i);
        ASSERT_EQ(save({{"label", "Web " + n}, {"kind", "http"}, {"host", c.from},
                        {"headers", "Authorization: Bearer X\nX-Api-Key: K"}}),
                  "check_saved");
        const StoredCheck web_row = *row("web-" + n);
        const std::string web_flash = save(builder_edit_post(web_row, web_drawn("Web " + n, "web-" + n, c.from),
                                                             {{"host", c.to}, {"simple_host", c.to}, {"port", "8080"}}));
        const auto web = stored<HttpPayload>("web-" + n);
        EXPECT_EQ(web.host, c.to);
        EXPECT_EQ(web.port, 8080);
        EXPECT_EQ(web_flash, c.same_server ? "check_saved" : "monitor_secrets_left_behind:headers");
        EXPECT_EQ(web.headers, c.same_server ? typed : decltype(typed){});
        if (c.from.starts_with('[')) continue;  // no FTP target
        ASSERT_EQ(save({{"label", "Ftp " + n}, {"kind", "ftp"}, {"target", c.from}, {"password", "P"}}), "check_saved");
        const TextMap ftp_drawn{{"label", "Ftp " + n}, {"kind", "ftp"},     {"check_id", "ftp-" + n},
                                {"target", c.from},     {"simple_target", c.from}, {"username", ""}, {"password", ""}};
        EXPECT_EQ(save(builder_edit_post(*row("ftp-" + n), ftp_drawn,
                                         {{"target", c.to}, {"simple_target", c.to}, {"port", "2121"}})),
                  c.same_server ? "check_saved" : "monitor_secrets_left_behind:password");
        EXPECT_EQ(stored<FtpCheck>("ftp-" + n).password, c.same_server ? std::optional<std::string>("P") : std::nullopt);
    }

    // A tab drawn before another saved a label: its host change still leaves the values behind.
    ASSERT_EQ(save({{"label", "Tabs"}, {"kind", "http"}, {"host", "127.0.0.2"},
                    {"headers", "Authorization: Bearer X\nX-Api-Key: K"}}),
              "check_saved");
    const StoredCheck tabs_row = *row("tabs");
    const TextMap tabs_drawn = web_drawn("Tabs", "tabs", "127.0.0.2");
    ASSERT_EQ(save(builder_edit_post(tabs_row, tabs_drawn, {{"label", "Tabs two"}})), "check_saved");
    EXPECT_EQ(save(builder_edit_post(tabs_row, tabs_drawn, {{"host", "127.0.0.3"}, {"simple_host", "127.0.0.3"}})),
              "monitor_secrets_left_behind:headers");
    EXPECT_TRUE(stored<HttpPayload>("tabs").headers.empty());
    EXPECT_EQ(row("tabs")->label, "Tabs two");

    // A masked line taken out of the drawn headers takes its header out; the other stays.
    ASSERT_EQ(save({{"label", "Drop"}, {"kind", "http"}, {"host", "127.0.0.2"},
                    {"headers", "Authorization: Bearer X\nX-Api-Key: K"}}),
              "check_saved");
    EXPECT_EQ(save(builder_edit_post(*row("drop"), web_drawn("Drop", "drop", "127.0.0.2"), {{"headers", "Authorization: "}})),
              "check_saved");
    EXPECT_EQ(stored<HttpPayload>("drop").headers, (std::map<std::string, std::string>{{"Authorization", "Bearer X"}}));

    // A script that names the host alone, and the JSON view with its masked values.
    for (const bool json_view : {false, true}) {
        ASSERT_EQ(save({{"label", "Script"}, {"kind", "http"}, {"host", "127.0.0.2"},
                        {"headers", "Authorization: Bearer X\nX-Api-Key: K"}}),
                  "check_saved");
        TextMap post{{"label", "Script"}, {"kind", "http"}, {"host", "127.0.0.3"}, {"original_check_id", "script"}};
        if (json_view) {
            post = edit_post("script");
            nlohmann::json definition = nlohmann::json::parse(post.at("check_json"));
            definition["host"] = "127.0.0.3";
            post["check_json"] = definition.dump();
        }
        EXPECT_EQ(save(post), "monitor_secrets_left_behind:headers") << json_view;
        EXPECT_TRUE(stored<HttpPayload>("script").headers.empty()) << json_view;
        EXPECT_EQ(remove("script"), "check_deleted");
    }
}

// http and https share one record: a change between them, the headers left as the page draws
// them, keeps the values while the host stays, and clears them, saying so, for another host; from
// the builder and the JSON view alike. (They went without a word, and the JSON view stored them
// blank.)
TEST_F(MonitorHandlers, AChangeBetweenHttpAndHttpsKeepsHeaderValuesForTheSameHost) {
    const nlohmann::json typed{{"Authorization", "Bearer X"}, {"X-Api-Key", "K"}};
    const struct {
        std::string from_kind, to_kind, to_host;
        bool json_view, same_server;
    } cases[] = {
        {"http", "https", "127.0.0.2", false, true}, {"http", "https", "127.0.0.2", true, true},
        {"https", "http", "127.0.0.2", false, true}, {"http", "https", "127.0.0.3", false, false},
        {"https", "http", "127.0.0.3", true, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const std::string n = std::to_string(i);
        SCOPED_TRACE(c.from_kind + " to " + c.to_kind + " on " + c.to_host + (c.json_view ? " (JSON view)" : ""));
        ASSERT_EQ(save({{"label", "Kind " + n}, {"kind", c.from_kind}, {"host", "127.0.0.2"},
                        {"headers", "Authorization: Bearer X\nX-Api-Key: K"}}),
                  "check_saved");
        TextMap post;
        if (c.json_view) {
            post = edit_post("kind-" + n);
            nlohmann::json definition = nlohmann::json::parse(post.at("check_json"));
            definition["kind"] = c.to_kind;
            definition["host"] = c.to_host;
            post["check_json"] = definition.dump();
        } else {
            TextMap drawn = web_drawn("Kind " + n, "kind-" + n, "127.0.0.2");
            drawn["kind"] = c.from_kind;
            post = builder_edit_post(*row("kind-" + n), drawn,
                                     {{"kind", c.to_kind}, {"host", c.to_host}, {"simple_host", c.to_host}});
        }
        EXPECT_EQ(save(post), c.same_server ? "check_saved" : "monitor_secrets_left_behind:headers");
        const auto saved = row("kind-" + n);
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->kind, c.to_kind);
        const nlohmann::json definition = nlohmann::json::parse(saved->check_json);
        EXPECT_EQ(definition.at("host"), c.to_host);
        EXPECT_EQ(definition.value("headers", nlohmann::json::object()), c.same_server ? typed : nlohmann::json::object());
    }
}

// The login of a URL (a proxy monitor's test URL) is a secret of that URL's own server: an edit
// that keeps the server (another path, query, port or scheme) keeps the login the page shows
// masked; another host leaves it behind, saying so; a login typed into the URL is the new one.
// From the builder and the JSON view alike. (An edit of the path alone stored the URL without its
// login, without a word.)
TEST_F(MonitorHandlers, AUrlKeepsItsLoginWhileItsServerStays) {
    const std::string stored_url = "https://user:url-secret@probe.example.com/204";
    const struct {
        std::string posted, saved, flash;
    } cases[] = {
        {"https://probe.example.com/204", stored_url, "check_saved"},
        {"https://probe.example.com/205?x=1", "https://user:url-secret@probe.example.com/205?x=1", "check_saved"},
        {"http://probe.example.com:8080/204", "http://user:url-secret@probe.example.com:8080/204", "check_saved"},
        {"https://other.example.com/204", "https://other.example.com/204", "monitor_secrets_left_behind:test_url"},
        {"https://PROBE.example.com/204", "https://PROBE.example.com/204", "monitor_secrets_left_behind:test_url"},
        {"https://new:login@other.example.com/204", "https://new:login@other.example.com/204", "check_saved"},
    };
    for (const bool json_view : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.posted + (json_view ? " (JSON view)" : ""));
            const TextMap proxy{{"label", "Proxy"},         {"kind", "v2ray"},       {"proxy_type", "socks5"},
                                {"proxy_host", "127.0.0.1"}, {"proxy_port", "1080"}, {"test_url", stored_url}};
            ASSERT_EQ(save(proxy), "check_saved");
            TextMap post;
            if (json_view) {
                post = edit_post("proxy");
                nlohmann::json definition = nlohmann::json::parse(post.at("check_json"));
                EXPECT_EQ(definition.at("test_url"), "https://probe.example.com/204") << "shown masked";
                definition["test_url"] = c.posted;
                post["check_json"] = definition.dump();
            } else {
                TextMap drawn = proxy;
                drawn["check_id"] = "proxy";
                drawn["test_url"] = "https://probe.example.com/204";
                post = builder_edit_post(*row("proxy"), drawn, {{"test_url", c.posted}});
            }
            EXPECT_EQ(save(post), c.flash);
            EXPECT_EQ(stored<V2raySimulationCheck>("proxy").test_url, c.saved);
            EXPECT_EQ(remove("proxy"), "check_deleted");
        }
    }
}

// A script's post changes what it names; what it leaves out stays as stored. A value stored before
// a check refused it blocks no edit that leaves it alone. Line ends come as the store keeps them.
TEST_F(MonitorHandlers, APostChangesOnlyWhatItNames) {
    ASSERT_EQ(save({{"label", "Site"}, {"kind", "https"}, {"host", "example.org"}, {"interval_secs", "45"},
                    {"headers", "X-A: 1\nX-B: 2"}, {"enabled", "0"}}),
              "check_saved");
    EXPECT_EQ(save({{"label", "Site"}, {"kind", "https"}, {"host", "example.org"}, {"original_check_id", "site"},
                    {"path", "/health"}}),
              "check_saved");
    auto site = stored<HttpsPayload>("site");
    EXPECT_EQ(site.path, "/health");
    EXPECT_EQ(site.interval_secs, 45u);
    EXPECT_EQ(site.headers, (std::map<std::string, std::string>{{"X-A", "1"}, {"X-B", "2"}}));
    EXPECT_FALSE(row("site")->enabled);
    EXPECT_EQ(row("site")->check_id, "site");

    // A host the checks refuse now, stored by an earlier version.
    auto legacy = parse_check_definition(row("site")->check_json).value();
    std::get<HttpsPayload>(legacy.payload).host = "old host";
    ASSERT_TRUE(execute_sql(context.db_path, "UPDATE checks SET check_json = " +
                                                 sql_quote(serialize_check_definition(legacy)) + ";"));
    EXPECT_EQ(save({{"label", "Site"}, {"kind", "https"}, {"host", "old host"}, {"original_check_id", "site"},
                    {"interval_secs", "90"}, {"headers", "X-A: 1\r\nX-B: 2\r\n"}}),
              "check_saved");
    site = stored<HttpsPayload>("site");
    EXPECT_EQ(site.interval_secs, 90u);
    EXPECT_EQ(site.host, "old host");
    EXPECT_EQ(save({{"label", "Site"}, {"kind", "https"}, {"host", "new host"}, {"original_check_id", "site"}}),
              "monitor_host_invalid:host");
}

// An edit names the row it was drawn from: when a new monitor holds its ID now, nothing is
// written over that monitor, whether the edit keeps the ID or renames it, and a delete from the
// same stale page leaves it too.
TEST_F(MonitorHandlers, AnEditOfAnIdANewMonitorTookIsRefused) {
    ASSERT_EQ(save({{"label", "Files"}, {"kind", "ftp"}, {"target", "h"}}), "check_saved");
    const StoredCheck drawn_row = *row("files");
    ASSERT_EQ(save({{"label", "Files"}, {"check_id", "files-old"}, {"original_check_id", "files"}, {"kind", "ftp"},
                    {"target", "h"}}),
              "check_saved");
    EXPECT_EQ(row("files-old")->db_id, drawn_row.db_id);
    ASSERT_EQ(save({{"label", "New files"}, {"kind", "ftp"}, {"check_id", "files"}, {"target", "n"}, {"port", "2200"},
                    {"password", "new-secret"}}),
              "check_saved");
    const std::string taken = row("files")->check_json;
    const TextMap drawn{{"label", "Files"}, {"kind", "ftp"}, {"check_id", "files"}, {"target", "h"}};
    for (const char* new_id : {"files", "files-3"}) {
        SCOPED_TRACE(new_id);
        EXPECT_EQ(save(builder_edit_post(drawn_row, drawn, {{"check_id", new_id}, {"port", "2121"}})), "monitor_edit_gone");
        EXPECT_EQ(row("files")->check_json, taken);
        EXPECT_EQ(row("files")->label, "New files");
        EXPECT_FALSE(row("files-3"));
    }
    // Nor does a delete from the page drawn before: the list's delete names its row too.
    const auto stale_delete = [&](const std::string& row_id) {
        return flash_of(handle_delete_monitor(
            context, make_request("POST", "/admin/checks/delete", {{"check_id", "files"}, {"row_id", row_id}}),
            tunnels.services));
    };
    EXPECT_EQ(stale_delete(std::to_string(drawn_row.db_id)), "monitor_delete_gone");
    EXPECT_EQ(row("files")->check_json, taken);
    const std::string deleted_row = std::to_string(row("files")->db_id);
    EXPECT_EQ(stale_delete(deleted_row), "check_deleted");
    EXPECT_FALSE(row("files"));
    EXPECT_EQ(stale_delete(deleted_row), "delete_gone");
    EXPECT_TRUE(row("files-old"));
}

// Every refusal of the save reaches the page as a notice of the table, in both languages: no
// engine text is shown as it stands.
TEST_F(MonitorHandlers, EveryRefusalIsANoticeInBothLanguages) {
    ASSERT_TRUE(execute_sql(context.db_path,
                            "INSERT INTO checks (check_id, label, kind, enabled, public_visible, check_json, "
                            "created_at_unix, updated_at_unix) VALUES ('bad', 'Bad', 'tcp', 1, 1, '{\"kind\":', 5, 5);"));
    const std::vector<TextMap> refused{
        {{"label", ""}, {"kind", "tcp"}},
        {{"label", "x"}, {"kind", " "}},
        {{"label", "x"}, {"kind", "Ping"}},
        {{"label", "x"}, {"kind", "tcp"}, {"target", " "}},
        {{"label", "x"}, {"kind", "https"}},
        {{"label", "x"}, {"kind", "dns"}},
        {{"label", "x"}, {"kind", "tunnel"}, {"local_outer", "192.0.2.1"}},
        {{"label", "x"}, {"kind", "v2ray"}, {"proxy_type", "socks5"}, {"proxy_host", "127.0.0.1"}},
        {{"label", "x"}, {"kind", "v2ray"}, {"proxy_type", "wireguard"}},
        {{"label", "x"}, {"kind", "v2ray"}, {"local_entry_type", "socks5"}, {"server_host", "h"}, {"server_port", "443"}},
        {{"label", "x"}, {"kind", "v2ray_simulation"}},
        {{"label", "x"}, {"kind", "v2ray"}, {"profile_import", "not a profile"}},
        {{"label", "x"}, {"check_json", R"({"kind":"tcp",)"}},
        {{"label", "Bad"}, {"kind", "tcp"}, {"target", "h"}},
        {{"label", "x"}, {"kind", "tcp"}, {"target", "h"}, {"port", "0"}},
    };
    for (const TextMap& form : refused) {
        const std::string flash = save(form);
        for (const UiLanguage language : {UiLanguage::English, UiLanguage::Persian}) {
            const auto notice = admin_notice_for_flash(flash, language);
            ASSERT_TRUE(notice) << flash;
            EXPECT_EQ(notice->kind, NoticeKind::Error) << flash;
            EXPECT_TRUE(notice->detail.empty()) << "shown as it stands: " << flash;
        }
    }
}

TEST_F(MonitorHandlers, AnswersGoBackToTheFormsPage) {
    const HttpResponse response = handle_save_monitor(
        context, make_request("POST", "/admin/checks/save",
                              {{"label", "x"}, {"kind", "icmp"}, {"target", "h"}, {"return_to", "/admin/monitors?lang=en"}}));
    EXPECT_EQ(header_of(response, "Location"), "/admin/monitors?lang=en&flash=check_saved");
    const HttpResponse outside = handle_delete_monitor(
        context, make_request("POST", "/admin/checks/delete", {{"check_id", "x"}, {"return_to", "https://evil/"}}));
    EXPECT_EQ(header_of(outside, "Location"), "/admin/monitors?flash=check_deleted");
}

TEST(CheckSecrets, MaskingAndKeepingAgree) {
    EXPECT_EQ(url_without_userinfo("https://u:p@h.example/x@y"), "https://h.example/x@y");
    EXPECT_EQ(url_without_userinfo("https://h.example/x@y"), std::nullopt);
    EXPECT_EQ(url_without_userinfo("mailto:a@b"), std::nullopt);
    EXPECT_EQ(url_without_userinfo("1ttp://u@h"), std::nullopt);
    EXPECT_EQ(url_without_userinfo("http://u:p@[fd00::1]:8080/x?y=@"), "http://[fd00::1]:8080/x?y=@");

    TunnelCheck tunnel;
    tunnel.id = "t";
    tunnel.ssh_password = "s1";
    tunnel.ssh_private_key = "s2";
    tunnel.wireguard_private_key = "s3";
    tunnel.wireguard_preshared_key = "s4";
    tunnel.tunnel_key = "s5";
    tunnel.wireguard_peer_public_key = "public";
    const auto masked = masked_check_json(CheckDefinition{tunnel});
    for (const char* member : {"ssh_password", "ssh_private_key", "wireguard_private_key", "wireguard_preshared_key",
                               "tunnel_key"})
        EXPECT_TRUE(masked.at(member).is_null()) << member;
    EXPECT_EQ(masked.at("wireguard_peer_public_key"), "public");
}

}  // namespace
}  // namespace castellavor
