// The form handlers of the network-control pages against a real database: what each form field
// becomes in its row, the flash each outcome sends, and the commands a save or delete runs.

#include "platform/control_rows.hpp"
#include "platform/network_control_forms.hpp"
#include "platform/network_control_handlers.hpp"
#include "platform/recording_runner.hpp"
#include "platform/routing_rule_handlers.hpp"
#include "platform/source_ip_engine.hpp"
#include "platform/stand_in_engine.hpp"
#include "server/url_coding.hpp"
#include "support/scoped_environment.hpp"

#include <gtest/gtest.h>

namespace castellavor {
namespace {

using testing::ControlRows;
using testing::RecordingRunner;

// Where the redirect goes and the flash it carries.
struct Redirect {
    std::string path;
    std::string flash;
};

// EXPECT is used here, not ASSERT, since gtest's ASSERT macros need a function that returns void.
// A wrong status is recorded and the headers are still read.
Redirect redirect_of(const HttpResponse& response) {
    EXPECT_EQ(response.status, 302);
    for (const auto& [name, value] : response.headers)
        if (name == "Location") {
            // Without a query, `query` is npos. The test for it matters because npos + 1 wraps to
            // 0 and the whole path would be parsed as form fields, while substr(0, npos) below
            // correctly keeps the full path. The parser also decodes the flash, so tests compare
            // plain text.
            const std::size_t query = value.find('?');
            const TextMap fields = parse_urlencoded_form(query == std::string::npos ? "" : value.substr(query + 1));
            return {value.substr(0, query), lookup_form_value(fields, "flash")};
        }
    ADD_FAILURE() << "no Location header";
    return {};
}

HttpRequest post(TextMap form) {
    HttpRequest request;
    request.method = "POST";
    request.form = std::move(form);
    return request;
}

// gtest builds a new fixture object for each test, so rows and recorded commands do not carry over
// from one test to the next. Within one test they pile up, which several tests below rely on.
class ControlHandlers : public ::testing::Test {
protected:
    ControlHandlers() {
        context_.db_path = rows_.db();
        context_.data_dir = data_.path();
    }

    nlohmann::json one(const std::string& query) const {
        const nlohmann::json found = rows_.rows(query);
        EXPECT_EQ(found.size(), 1u) << query;
        // With no match the size check has already failed the test. The empty object avoids
        // indexing past the end of an empty array, so the failure is reported with its query
        // instead of ending in undefined behaviour.
        return found.empty() ? nlohmann::json::object() : found[0];
    }

    ControlRows rows_;
    testing::TempDir data_;
    AppContext context_;
    RecordingRunner tools_;
};

TEST(NetworkControlForms, ReadersFollowTheirFieldRules) {
    const TextMap form = {{"plus", "+8080"}, {"blank", " 8080"}, {"big", "70000"}, {"minus", "-7"},
                          {"word", "abc"},   {"id", "+12"},       {"yes", "YES"},   {"on", "on"},
                          {"text", "  x y "}};
    EXPECT_EQ(read_form_port(form, "plus"), 8080);
    // Numbers are read without trimming, so the one leading blank turns 8080 into 0, while a
    // leading plus is accepted.
    EXPECT_EQ(read_form_port(form, "blank"), 0);
    // 70000 is above 65535, the largest port. It reads as 0, the same as an absent field, so a
    // caller cannot tell the two apart by the result.
    EXPECT_EQ(read_form_port(form, "big"), 0);
    EXPECT_EQ(read_form_port(form, "absent"), 0);
    EXPECT_EQ(read_form_id(form, "minus"), -7);
    EXPECT_EQ(read_form_id(form, "id"), 12);
    EXPECT_EQ(read_form_id(form, "word"), 0);
    EXPECT_EQ(read_form_id(form, "blank"), 0);
    // Both ends of the 64-bit range: the lowest value is read exactly, and the number one above
    // the highest gives 0 instead of wrapping to a negative id.
    EXPECT_EQ(read_form_id({{"x", "-9223372036854775808"}}, "x"), INT64_MIN);
    EXPECT_EQ(read_form_id({{"x", "9223372036854775808"}}, "x"), 0);
    EXPECT_TRUE(read_form_bool(form, "yes", false));
    // The fallback is for an absent field, not for an unknown word: "on" is present and reads as
    // false although the fallback is true. A form whose checkbox sends "on" would therefore switch
    // the setting off.
    EXPECT_FALSE(read_form_bool(form, "on", true));
    EXPECT_TRUE(read_form_bool(form, "absent", true));
    EXPECT_EQ(read_form_text(form, "text"), "x y");
}

TEST_F(ControlHandlers, WatcherSaveStoresTheTrimmedFormAndRebuildsTheChains) {
    const Redirect saved = redirect_of(handle_save_traffic_watcher(
        context_,
        post({{"label", " it's web "}, {"family", " ipv4"}, {"direction", "input "}, {"protocol", "tcp"},
              {"source_ip", " * "}, {"target_port", "+443"}, {"return_to", "/admin/enterprise?lang=en"}}),
        tools_.runner()));
    EXPECT_EQ(saved.path, "/admin/enterprise");
    EXPECT_EQ(saved.flash, "watcher_saved");
    // The form sent no `enabled` field, so the 1 expected below is what the handler stores when it
    // is absent.
    const auto row = one("SELECT id, label, family, direction, source_ip, target_port, enabled FROM traffic_watchers;");
    EXPECT_EQ(row["label"], "it's web");
    EXPECT_EQ(row["family"], "ipv4");
    EXPECT_EQ(row["direction"], "input");
    EXPECT_EQ(row["source_ip"], "*");
    EXPECT_EQ(row["target_port"], 443);
    EXPECT_EQ(row["enabled"], 1);
    // The rule's tag is built from the row id, which ties the recorded command to this very row.
    // One match is expected because the watcher covers a single family, direction and protocol.
    // The count comes before the second save, which records into the same runner.
    const std::string tag = "vtwatch-" + std::to_string(row["id"].get<std::int64_t>());
    EXPECT_EQ(testing::count_containing(tools_.lines(), "iptables -A CASTELLAVOR_STATS_IN -p tcp --dport 443"), 1u);
    EXPECT_EQ(testing::count_containing(tools_.lines(), tag), 1u);

    // A port read without trimming: a blank makes it 0.
    handle_save_traffic_watcher(context_, post({{"label", "b"}, {"target_port", " 80"}}), tools_.runner());
    EXPECT_EQ(one("SELECT target_port FROM traffic_watchers WHERE label = 'b';")["target_port"], 0);
}

TEST_F(ControlHandlers, AFailedWatcherRebuildIsTheFlashAndTheRowStays) {
    // The message given here starts with the program's name and the reported error puts the name
    // in front again, hence the doubled "ip6tables: ip6tables:" in the flash.
    tools_.fail("ip6tables", "ip6tables: chain busy");
    const Redirect saved = redirect_of(
        handle_save_traffic_watcher(context_, post({{"label", "w"}, {"target_port", "22"}}), tools_.runner()));
    EXPECT_EQ(saved.flash, "ip6tables: ip6tables: chain busy");
    // The row is written before the chains are rebuilt and is not rolled back when the rebuild
    // fails.
    EXPECT_EQ(rows_.rows("SELECT id FROM traffic_watchers;").size(), 1u);
}

TEST_F(ControlHandlers, WatcherDeleteRemovesTheRowAndItsRule) {
    const std::int64_t kept = rows_.watcher("ipv4", "input", "tcp", 22);
    const std::int64_t gone = rows_.watcher("ipv4", "input", "tcp", 80);
    const Redirect deleted = redirect_of(handle_delete_traffic_watcher(
        context_, post({{"watcher_id", std::to_string(gone)}}), tools_.runner()));
    EXPECT_EQ(deleted.flash, "watcher_deleted");
    EXPECT_EQ(rows_.rows("SELECT id FROM traffic_watchers;"), nlohmann::json::parse("[{\"id\":" + std::to_string(kept) + "}]"));
    // No command mentions the deleted id, not even one to remove its rule: the chain is flushed
    // and filled again from the rows that remain. That is why the row has to be gone before the
    // rebuild starts.
    EXPECT_EQ(testing::count_containing(tools_.lines(), "vtwatch-" + std::to_string(gone)), 0u);
    EXPECT_EQ(testing::count_containing(tools_.lines(), "iptables -F CASTELLAVOR_STATS_IN"), 1u);
}

TEST_F(ControlHandlers, SpeedLimitSaveStoresPendingAndRunsNothing) {
    // This handler takes no runner. Saving only records the wish, and the row stays at applied 0
    // and "pending" until the apply handler is called.
    const Redirect saved = redirect_of(handle_save_speed_limit(
        context_, post({{"interface_name", " eth0 "}, {"protocol", "tcp"}, {"port", "+8443"}, {"rate_value", "100"},
                        {"rate_unit", " mbps "}})));
    EXPECT_EQ(saved.flash, "speed_limit_saved");
    const auto row = one("SELECT interface_name, port, rate_value, rate_unit, enabled, applied, last_status FROM speed_limits;");
    EXPECT_EQ(row, nlohmann::json::parse(R"({"interface_name":"eth0","port":8443,"rate_value":100,"rate_unit":"mbps",
                                             "enabled":1,"applied":0,"last_status":"pending"})"));
}

TEST_F(ControlHandlers, SpeedLimitApplyFlashesTheLastFailureAndDeleteRemovesTheClass) {
    // This rule has no interface name and cannot be applied. It has the lower id, so the check on
    // the newer rule shows that one failure does not stop the rest.
    const std::int64_t older = rows_.speed_limit("", "tcp", 80, 5, "mbps");
    const std::int64_t newer = rows_.speed_limit("eth0", "tcp", 81, 5, "mbps");
    EXPECT_EQ(redirect_of(handle_apply_speed_limits(context_, post({}), tools_.runner())).flash,
              "speed limit rule needs an interface name");
    EXPECT_EQ(one("SELECT applied FROM speed_limits WHERE id = " + std::to_string(newer) + ";")["applied"], 1);

    // Canned output for the class listing, so that the delete finds a class on the device and goes
    // on to issue its `tc class del`.
    tools_.print("tc class show", "class htb 1:something");
    EXPECT_EQ(redirect_of(handle_delete_speed_limit(context_, post({{"rule_id", std::to_string(newer)}}),
                                                    tools_.runner()))
                  .flash,
              "speed_limit_deleted");
    EXPECT_EQ(testing::count_containing(tools_.lines(), "tc class del dev eth0"), 1u);
    EXPECT_EQ(rows_.rows("SELECT id FROM speed_limits;"),
              nlohmann::json::parse("[{\"id\":" + std::to_string(older) + "}]"));

    // The older rule would fail each apply with its missing interface. With the table empty
    // nothing can fail, and the success flash appears.
    rows_.sql("DELETE FROM speed_limits;");
    EXPECT_EQ(redirect_of(handle_apply_speed_limits(context_, post({}), tools_.runner())).flash, "speed_limits_applied");
}

TEST_F(ControlHandlers, TcpLimitFormKeepsStoredValuesForUnusableFields) {
    struct Case {
        TextMap form;
        bool enabled;
        int port;
        int limit;
    };
    // Starts from no row: port 443, limit 150, disabled.
    const std::vector<Case> cases = {
        {{{"enabled", "1"}, {"target_port", "70000"}, {"limit_per_ip", "0"}}, true, 443, 150},
        {{{"target_port", "+9443"}, {"limit_per_ip", "+200"}}, true, 9443, 200},
        {{{"limit_per_ip", "abc"}, {"target_port", "0"}}, true, 9443, 200},
        {{{"enabled", "0"}, {"limit_per_ip", "5"}}, false, 9443, 5},
    };
    // The order of the cases matters, as each save starts from the row the one before left. Port
    // 70000 and limit 0 keep 443 and 150; the second case stores 9443 and 200; "abc" and port 0 in
    // the third leave those untouched; the last one changes the limit to 5 and keeps 9443.
    for (const Case& c : cases) {
        const Redirect done = redirect_of(handle_save_tcp_conn_limit(context_, post(c.form), tools_.runner()));
        // The query has no WHERE, so `one` also checks that repeated saves update a single row and
        // never add a second.
        const auto row = one("SELECT enabled, target_port, limit_per_ip, last_status FROM tcp_conn_limit;");
        EXPECT_EQ(row["enabled"], c.enabled ? 1 : 0);
        EXPECT_EQ(row["target_port"], c.port);
        EXPECT_EQ(row["limit_per_ip"], c.limit);
        const std::string expected = c.enabled ? "applied tcp conn limit of " + std::to_string(c.limit) +
                                                     " per source ip on port " + std::to_string(c.port)
                                               : "tcp conn limit chain cleared";
        EXPECT_EQ(row["last_status"], expected);
        // The text stored as last_status is also the flash, for a success, a cleared chain and a
        // failure alike.
        EXPECT_EQ(done.flash, expected);
    }
    tools_.missing("ip6tables");
    // An empty form is enough to run the tools again. Only the start of the message is compared,
    // and the row must hold the same full text as the flash.
    const Redirect failed = redirect_of(handle_save_tcp_conn_limit(context_, post({}), tools_.runner()));
    EXPECT_TRUE(failed.flash.starts_with("failed to execute ip6tables: ")) << failed.flash;
    EXPECT_EQ(one("SELECT last_status FROM tcp_conn_limit;")["last_status"], failed.flash);
}

TEST_F(ControlHandlers, ForwardSaveNormalisesTheFormAndFlashesTheApplyOutcome) {
    struct Case {
        TextMap form;
        std::string flash;
        std::string row;  // the stored row as JSON
    };
    // Protocol and family are trimmed or lowered as needed: "TCP" becomes tcp and " IPv4 " becomes
    // ipv4. An icmp rule has its target port 80 stored as 0 but keeps listen port 7, and "on"
    // stores enabled as 0. The blank before 8080 gives listen port 0, which the apply rejects.
    // That case must come last, because its stored row makes later applies fail.
    const std::vector<Case> cases = {
        {{{"label", "web"}, {"protocol", "TCP"}, {"family", " IPv4 "}, {"listen_port", "+8080"},
          {"target_host", "10.0.0.5"}, {"target_port", "80"}},
         "forward_rule_saved",
         R"({"label":"web","protocol":"tcp","family":"ipv4","listen_port":8080,"target_port":80,"enabled":1})"},
        {{{"label", "ping's"}, {"protocol", "icmp"}, {"family", "ipv4"}, {"listen_port", "7"},
          {"target_host", "10.0.0.6"}, {"target_port", "80"}, {"enabled", "on"}},
         "forward_rule_saved",
         R"({"label":"ping's","protocol":"icmp","family":"ipv4","listen_port":7,"target_port":0,"enabled":0})"},
        {{{"label", "blank"}, {"protocol", "tcp"}, {"family", "ipv4"}, {"listen_port", " 8080"},
          {"target_host", "10.0.0.5"}, {"target_port", "80"}},
         "forward rule 'blank' needs a listen port for tcp forwarding",
         R"({"label":"blank","protocol":"tcp","family":"ipv4","listen_port":0,"target_port":80,"enabled":1})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(redirect_of(handle_save_forward_rule(context_, post(c.form), tools_.runner())).flash, c.flash);
        // The label goes through sql_quote because "ping's" holds an apostrophe that would
        // otherwise end the SQL string.
        EXPECT_EQ(one("SELECT label, protocol, family, listen_port, target_port, enabled FROM port_forward_rules "
                      "WHERE label = " + sql_quote(c.form.at("label")) + ";"),
                  nlohmann::json::parse(c.row));
    }
    EXPECT_EQ(one("SELECT last_status FROM port_forward_rules WHERE label = 'blank';")["last_status"], "pending");
    // The stored invalid rule stops every later apply until it is deleted.
    EXPECT_EQ(redirect_of(handle_apply_forward_rules(context_, post({}), tools_.runner())).flash,
              "forward rule 'blank' needs a listen port for tcp forwarding");
    const std::int64_t blank = one("SELECT id FROM port_forward_rules WHERE label = 'blank';")["id"];
    EXPECT_EQ(redirect_of(handle_delete_forward_rule(context_, post({{"rule_id", std::to_string(blank)}}),
                                                     tools_.runner()))
                  .flash,
              "forward_rule_deleted");
    EXPECT_EQ(redirect_of(handle_apply_forward_rules(context_, post({}), tools_.runner())).flash,
              "forward_rules_applied");
    // Without a rule_id the delete still reports success but matches nothing, as the two rows
    // counted below show. The source ip delete handler refuses such a form instead.
    EXPECT_EQ(redirect_of(handle_delete_forward_rule(context_, post({}), tools_.runner())).flash,
              "forward_rule_deleted");
    EXPECT_EQ(rows_.rows("SELECT id FROM port_forward_rules;").size(), 2u);
}

class SourceIpHandlers : public ControlHandlers {
protected:
    // `engine_` has to be declared before `engine_env_`, since members are built in declaration
    // order and the variable's value is a path inside that directory.
    SourceIpHandlers() : engine_env_("VANTOREL_BPF_HELPER", engine_.file("vantorel-bpf")) {
        testing::install_stand_in_engine(engine_.file("vantorel-bpf"));
        testing::write_text_file(engine_.file("reply"), "[]");
        // The key is created in the directory that the base fixture set as the context's data_dir,
        // so it is there before a handler runs the engine.
        EXPECT_TRUE(ensure_source_ip_engine_key(data_.path()));
        // No `ip` here: the addresses come from the hostname stand-in.
        testing::write_executable_file(engine_.file("hostname"), "#!/bin/sh\necho 192.0.2.7 10.1.2.3 2001:db8::1\n");
        tools_.ip_command = {"/nonexistent/ip"};
        tools_.hostname_command = {engine_.file("hostname")};
    }

    Redirect save(TextMap form) {
        // emplace leaves an existing field alone, so a form that brings its own return_to keeps
        // it.
        form.emplace("return_to", "/admin/source-ip?lang=fa");
        return redirect_of(handle_save_source_ip_rule(context_, post(std::move(form)), tools_));
    }

    std::size_t stored() const { return rows_.rows("SELECT id FROM source_ip_rules;").size(); }

    testing::TempDir engine_;
    testing::ScopedEnvironment engine_env_;
    // Hides the base fixture's recording runner of the same name: in these tests `tools_` means
    // the commands that list the host's addresses.
    HostAddressTools tools_;
};

TEST_F(SourceIpHandlers, RefusalsStoreNothing) {
    struct Case {
        TextMap form;
        std::string flash;
    };
    const std::vector<Case> cases = {
        {{{"source_ip_label", "  "}, {"source_ip_family", "ipv4"}, {"source_ip_destination_ip", "198.51.100.1"}},
         "missing_source_ip_label"},
        {{{"source_ip_label", "x"}, {"source_ip_family", "IPv4"}, {"source_ip_destination_ip", " 10.1.2.3 "}},
         "source_ip_destination_is_local"},
        {{{"source_ip_label", "x"}, {"source_ip_family", "ipv4"}, {"source_ip_destination_ip", "198.51.100.1"},
          {"source_ip_translate_ip", "192.0.2.7"}},
         "source_ip_translate_is_local"},
    };
    for (const Case& c : cases) {
        const Redirect refused = save(c.form);
        EXPECT_EQ(refused.path, "/admin/source-ip");
        EXPECT_EQ(refused.flash, c.flash);
    }
    EXPECT_EQ(stored(), 0u);
    EXPECT_FALSE(std::filesystem::exists(engine_.file("request")));
}

TEST_F(SourceIpHandlers, SavesStoreTheFormAndRunTheEngine) {
    // Another family is never compared with the host's addresses; the comparison is exact text.
    EXPECT_EQ(save({{"source_ip_label", "v6"}, {"source_ip_family", "ipv6"}, {"source_ip_destination_ip", "10.1.2.3"}})
                  .flash,
              "source_ip_saved");
    // Listed as 2001:db8::1: the capitals make it another text, so it is stored.
    EXPECT_EQ(save({{"source_ip_label", "case"}, {"source_ip_family", "ipv4"}, {"source_ip_protocol", "tcp"},
                    {"source_ip_destination_ip", " 2001:DB8::1 "}, {"source_ip_source_ip", "192.0.2.9"},
                    {"source_ip_match_port", " 443 "}, {"source_ip_enabled", "1"}})
                  .flash,
              "source_ip_saved");
    // " 443 " is stored as 443: this port field is trimmed, unlike the watcher's target_port,
    // where a blank gives 0.
    EXPECT_EQ(one("SELECT destination_ip, match_port, enabled, last_status FROM source_ip_rules WHERE label = 'case';"),
              nlohmann::json::parse(
                  R"({"destination_ip":"2001:DB8::1","match_port":443,"enabled":1,"last_status":"active"})"));
    // The engine's checks decide the rest; the refused rule stays stored and pending.
    EXPECT_EQ(save({{"source_ip_label", "name"}, {"source_ip_family", "ipv4"}, {"source_ip_destination_ip", "peer.example"},
                    {"source_ip_source_ip", "192.0.2.9"}, {"source_ip_match_port", "70000"}, {"source_ip_enabled", "1"}})
                  .flash,
              "source ip rule 'name' has an invalid destination ip");
    // Port 70000 does not refuse the save. It is stored as 0, and the flash is about the
    // destination alone.
    EXPECT_EQ(one("SELECT match_port, last_status FROM source_ip_rules WHERE label = 'name';"),
              nlohmann::json::parse(R"({"match_port":0,"last_status":"pending"})"));
    // With source_ip_enabled absent the rule is stored disabled, the opposite of a watcher saved
    // without `enabled`.
    EXPECT_EQ(one("SELECT enabled FROM source_ip_rules WHERE label = 'v6';")["enabled"], 0);
}

TEST_F(SourceIpHandlers, DeleteNeedsAnIdAndRunsTheEngineAfterwards) {
    // The row is inserted directly, not through the save handler, so no engine run has left a
    // `request` file that would spoil the check below.
    const std::int64_t rule = rows_.source_rule("peer", "ipv4", "198.51.100.20", "203.0.113.7");
    for (const TextMap& form : {TextMap{{"source_ip_id", "0"}}, TextMap{{"source_ip_id", "x"}}, TextMap{}})
        EXPECT_EQ(redirect_of(handle_delete_source_ip_rule(context_, post(form))).flash, "missing_source_ip_id");
    EXPECT_FALSE(std::filesystem::exists(engine_.file("request")));
    // Only an id of 0 counts as missing, which is also what "x" and an absent field give. -4
    // passes that check, matches no row, and the engine still runs.
    EXPECT_EQ(redirect_of(handle_delete_source_ip_rule(context_, post({{"source_ip_id", "-4"}}))).flash,
              "source_ip_deleted");
    EXPECT_TRUE(std::filesystem::exists(engine_.file("request")));
    EXPECT_EQ(stored(), 1u);
    EXPECT_EQ(redirect_of(handle_delete_source_ip_rule(context_, post({{"source_ip_id", std::to_string(rule)}}))).flash,
              "source_ip_deleted");
    EXPECT_EQ(stored(), 0u);
    EXPECT_EQ(redirect_of(handle_apply_source_ip_rules(context_, post({}))).flash, "source_ip_applied");
}

}  // namespace
}  // namespace castellavor
