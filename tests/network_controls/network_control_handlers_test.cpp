// The form handlers of the network-control pages against a real database: what each form field
// becomes in its row, the flash each outcome sends, and the commands a save or delete runs.

#include "network_controls/control_rows.hpp"
#include "handlers/flash_notices.hpp"
#include "handlers/network_control_forms.hpp"
#include "handlers/network_control_handlers.hpp"
#include "network_controls/recording_runner.hpp"
#include "handlers/routing_rule_handlers.hpp"
#include "network_controls/source_ip_engine.hpp"
#include "network_controls/stand_in_engine.hpp"
#include "util/url_coding.hpp"
#include "support/scoped_environment.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::ControlRows;
using testing::RecordingRunner;
using Lines = std::vector<std::string>;

// Where the redirect goes and the flash it carries.
struct Redirect {
    // The part of the Location before the question mark; other query fields, such as a language,
    // are not kept.
    std::string path;
    // The decoded value of the query's flash field.
    std::string flash;
};

Redirect redirect_of(const HttpResponse& response) {
    EXPECT_EQ(response.status, 302);
    for (const auto& [name, value] : response.headers)
        if (name == "Location") {
            // When there is no question mark, find gives npos: substr(0, npos) is then the whole
            // target as the path, and the form parsed is empty.
            const std::size_t query = value.find('?');
            const TextMap fields = parse_urlencoded_form(query == std::string::npos ? "" : value.substr(query + 1));
            return {value.substr(0, query), lookup_form_value(fields, "flash")};
        }
    // Reached when the loop found no Location; the empty result then also fails the caller's
    // comparison.
    ADD_FAILURE() << "no Location header";
    return {};
}

// Fills the form map directly, as it would be after decoding, so blanks and plus signs in the
// tests' values reach the handlers as written.
HttpRequest post(TextMap form) {
    HttpRequest request;
    request.method = "POST";
    request.form = std::move(form);
    return request;
}

// Gives each test its own database, data directory and command recorder. Tests call a handler with
// the context and the recorder, then compare the redirect, the rows and the recorded commands.
class ControlHandlers : public ::testing::Test {
protected:
    ControlHandlers() {
        // The handlers open the database by this path, so they see the rows that rows_ inserts and
        // the tests read back what the handlers stored.
        context_.db_path = rows_.db();
        context_.data_dir = data_.path();
    }

    nlohmann::json one(const std::string& query) const {
        const nlohmann::json found = rows_.rows(query);
        // Exactly one row is expected. With none, an empty object is returned so that the caller's
        // field comparisons fail instead of reading past the end of the array.
        EXPECT_EQ(found.size(), 1u) << query;
        return found.empty() ? nlohmann::json::object() : found[0];
    }

    ControlRows rows_;
    testing::TempDir data_;
    AppContext context_;
    // Records the commands a handler runs and gives back scripted failures and output. Several
    // tests call a handler repeatedly, so the recorded lines add up over a test.
    RecordingRunner tools_;
};

TEST(NetworkControlForms, ReadersFollowTheirFieldRules) {
    const TextMap form = {{"plus", "+8080"}, {"blank", " 8080"}, {"big", "70000"}, {"minus", "-7"},
                          {"word", "abc"},   {"id", "+12"},       {"yes", "YES"},   {"on", "on"},
                          {"text", "  x y "}};
    // A leading plus is accepted, a leading blank is not, and neither is a value above 65535. All
    // unreadable and absent values come back as 0, which the later range checks refuse as a port.
    EXPECT_EQ(read_form_port(form, "plus"), 8080);
    EXPECT_EQ(read_form_port(form, "blank"), 0);
    EXPECT_EQ(read_form_port(form, "big"), 0);
    EXPECT_EQ(read_form_port(form, "absent"), 0);
    // Ids are signed 64-bit: a minus sign is accepted, and the two extremes below show that the
    // smallest value is read while one past the largest gives 0 instead of wrapping.
    EXPECT_EQ(read_form_id(form, "minus"), -7);
    EXPECT_EQ(read_form_id(form, "id"), 12);
    EXPECT_EQ(read_form_id(form, "word"), 0);
    EXPECT_EQ(read_form_id(form, "blank"), 0);
    EXPECT_EQ(read_form_id({{"x", "-9223372036854775808"}}, "x"), INT64_MIN);
    EXPECT_EQ(read_form_id({{"x", "9223372036854775808"}}, "x"), 0);
    EXPECT_TRUE(read_form_bool(form, "yes", false));
    // The default applies only to an absent field. "on" is present but is not one of the accepted
    // words, so it reads as false although the default is true; "YES" shows that case does not
    // matter.
    EXPECT_FALSE(read_form_bool(form, "on", true));
    EXPECT_TRUE(read_form_bool(form, "absent", true));
    EXPECT_EQ(read_form_text(form, "text"), "x y");
    // Numbers that may be left out: blank or absent is none, unreadable is an error.
    EXPECT_EQ(read_form_given_number<std::uint16_t>(form, "blank").value(), 8080);
    // Three outcomes are kept apart here: a number, no number given, and an error. This reader
    // also trims, so " 8080" is 8080, whereas read_form_port above turns the same text into 0.
    EXPECT_EQ(read_form_given_number<std::uint16_t>(form, "absent").value(), std::nullopt);
    EXPECT_EQ(read_form_given_number<std::uint16_t>({{"x", "  "}}, "x").value(), std::nullopt);
    // 70000 does not fit 16 bits and must be an error. Read as absent, it would silently keep an
    // old value in forms that leave fields unchanged.
    EXPECT_FALSE(read_form_given_number<std::uint16_t>(form, "big"));
    EXPECT_FALSE(read_form_given_number<std::uint32_t>(form, "word"));
    EXPECT_EQ(read_form_given_number<std::uint32_t>(form, "id").value(), 12u);
}

TEST_F(ControlHandlers, WatcherSaveStoresTheTrimmedFormAndRebuildsTheChains) {
    // Blanks surround several fields, the label holds a quote and the port a plus sign, so one
    // save covers trimming, SQL quoting and number reading. No "enabled" field is sent; the row is
    // expected to be enabled all the same.
    const Redirect saved = redirect_of(handle_save_traffic_watcher(
        context_,
        post({{"label", " it's web "}, {"family", " ipv4"}, {"direction", "input "}, {"protocol", "tcp"},
              {"source_ip", " * "}, {"target_port", "+443"}, {"return_to", "/admin/enterprise?lang=en"}}),
        tools_.runner()));
    // The return target carried its own query, lang=en, so the flash has to join an existing query
    // instead of starting a second one.
    EXPECT_EQ(saved.path, "/admin/enterprise");
    EXPECT_EQ(saved.flash, "watcher_saved");
    const auto row = one("SELECT id, label, family, direction, source_ip, target_port, enabled FROM traffic_watchers;");
    EXPECT_EQ(row["label"], "it's web");
    EXPECT_EQ(row["family"], "ipv4");
    EXPECT_EQ(row["direction"], "input");
    EXPECT_EQ(row["source_ip"], "*");
    EXPECT_EQ(row["target_port"], 443);
    EXPECT_EQ(row["enabled"], 1);
    // The rule's comment carries the row id, which is how a later delete recognises the rules of
    // one watcher.
    const std::string tag = "vtwatch-" + std::to_string(row["id"].get<std::int64_t>());
    EXPECT_EQ(testing::count_containing(tools_.lines(), "iptables-restore < -A CASTELLAVOR_STATS_IN -p tcp --dport 443"), 1u);
    // An ipv4 input watcher yields one tagged rule in all: none in the output chain and none for
    // IPv6.
    EXPECT_EQ(testing::count_containing(tools_.lines(), tag), 1u);
    EXPECT_EQ(one("SELECT last_status FROM traffic_watchers;")["last_status"], "active");
}

TEST_F(ControlHandlers, BadWatchersAreRefusedAndNothingIsStored) {
    // A form that would be accepted. Each case changes one field of it, so the refusal can have no
    // other cause.
    const TextMap good = {{"label", "w"}, {"family", "ipv4"}, {"direction", "input"}, {"protocol", "tcp"},
                          {"source_ip", "*"}, {"target_port", "443"}};
    const struct {
        std::string field, value, flash;
    } cases[] = {
        {"source_ip", "10.0.0.300",
         "traffic watcher source IP must be an address, a network such as 198.51.100.0/24, or * for any"},
        {"source_ip", "--x",
         "traffic watcher source IP must be an address, a network such as 198.51.100.0/24, or * for any"},
        {"source_ip", "2001:db8::1", "traffic watcher source IP does not match family ipv4"},
        {"family", "both", "traffic watcher family must be ipv4, ipv6 or any"},
        {"direction", "", "traffic watcher direction must be input or output"},
        {"protocol", "icmp", "traffic watcher protocol must be tcp, udp or any"},
        {"target_port", " 80", "traffic watcher port must be from 1 to 65535"},
        {"target_port", "70000", "traffic watcher port must be from 1 to 65535"},
    };
    for (const auto& c : cases) {
        TextMap form = good;
        form[c.field] = c.value;
        // The expected text is the plain message; flash_code_for turns it into the form in which
        // it travels in the redirect.
        EXPECT_EQ(redirect_of(handle_save_traffic_watcher(context_, post(form), tools_.runner())).flash,
                  flash_code_for(c.flash));
    }
    EXPECT_TRUE(rows_.rows("SELECT id FROM traffic_watchers;").empty());
    // The checks come before the row and before any command, so a refused form leaves the firewall
    // untouched.
    EXPECT_TRUE(tools_.lines().empty()) << "nothing was rebuilt";
}

// The row is stored either way, so what the firewall refused is a partial outcome with its reason.
TEST_F(ControlHandlers, AFailedWatcherRebuildIsAWarningWithItsReasonAndTheRowStays) {
    // The failing tool is not the one this watcher needs: the watcher is ipv4, but a save rebuilds
    // the chains of both families.
    tools_.fail("ip6tables", "ip6tables: chain busy");
    const Redirect saved = redirect_of(handle_save_traffic_watcher(
        context_, post({{"label", "w"}, {"family", "ipv4"}, {"direction", "input"}, {"protocol", "tcp"}, {"target_port", "22"}}),
        tools_.runner()));
    // The code before the first colon picks the notice and the rest is the reason. The reason
    // repeats the tool's name because the tool's own output begins with it too.
    EXPECT_EQ(saved.flash, "watcher_saved_not_applied:ip6tables: ip6tables: chain busy");
    EXPECT_EQ(rows_.rows("SELECT id FROM traffic_watchers;").size(), 1u);

    // A new watcher of the failing family is itself left out: the flash is its own reason.
    const Redirect v6 = redirect_of(handle_save_traffic_watcher(
        context_, post({{"label", "v6"}, {"family", "ipv6"}, {"direction", "input"}, {"protocol", "tcp"}, {"target_port", "22"}}),
        tools_.runner()));
    EXPECT_EQ(v6.flash, "watcher_saved_not_applied:ip6tables: ip6tables: chain busy");
    // The row carries the reason as its status, so it can still be seen after the flash is gone.
    EXPECT_EQ(one("SELECT last_status FROM traffic_watchers WHERE label = 'v6';")["last_status"],
              "ip6tables: ip6tables: chain busy");
}

TEST_F(ControlHandlers, WatcherDeleteRemovesExactlyItsOwnRulesAndRow) {
    const std::int64_t kept = rows_.watcher("ipv4", "input", "tcp", 22);
    const std::int64_t gone = rows_.watcher("ipv4", "input", "tcp", 80);
    // Written as "iptables -S" prints a rule, with "-m tcp" added, since the delete works from
    // that listing and not from the row's fields.
    const std::string own = "-A CASTELLAVOR_STATS_IN -p tcp -m tcp --dport 80 -m comment --comment vtwatch-" +
                            std::to_string(gone) + " -j RETURN";
    // The listing holds the rule to delete, another watcher's rule, and one whose tag is the
    // deleted id followed by 0. If the id is 2, that tag is vtwatch-20, which a plain text search
    // for vtwatch-2 would also hit.
    tools_.print("iptables -t filter -S CASTELLAVOR_STATS_IN",
                 "-N CASTELLAVOR_STATS_IN\n" + own + "\n-A CASTELLAVOR_STATS_IN -p tcp -m tcp --dport 22 -m comment "
                 "--comment vtwatch-" + std::to_string(kept) + " -j RETURN\n-A CASTELLAVOR_STATS_IN -p tcp -m tcp --dport "
                 "81 -m comment --comment vtwatch-" + std::to_string(gone) + "0 -j RETURN\n");
    const Redirect deleted = redirect_of(handle_delete_traffic_watcher(
        context_, post({{"watcher_id", std::to_string(gone)}}), tools_.runner()));
    EXPECT_EQ(deleted.flash, "watcher_deleted");
    EXPECT_EQ(rows_.rows("SELECT id FROM traffic_watchers;"), nlohmann::json::parse("[{\"id\":" + std::to_string(kept) + "}]"));
    Lines deletes;
    for (const auto& line : tools_.lines())
        if (line.find(" -D ") != std::string::npos) deletes.push_back(line);
    // One deletion is expected: the listed rule from " -p" on, with -D and the chain in place of
    // -A. Naming the full rule does not depend on its position, which could have shifted since the
    // listing.
    EXPECT_EQ(deletes, Lines{"iptables -t filter -D CASTELLAVOR_STATS_IN" + own.substr(own.find(" -p"))});
    // Flushing and refilling the chain would also remove the rule, but it would set the counters
    // of the remaining rules to zero.
    EXPECT_EQ(testing::count_containing(tools_.lines(), " -F "), 0u) << "the other watchers keep their counts";

    // A rule the tool will not delete keeps the row, so the delete can be tried again.
    tools_.print("iptables -t filter -S CASTELLAVOR_STATS_OUT",
                 "-A CASTELLAVOR_STATS_OUT -p tcp -m tcp --sport 22 -m comment --comment vtwatch-" +
                     std::to_string(kept) + " -j RETURN\n");
    // The rules are removed before the row. Should the firewall refuse, the row must remain,
    // because its id is the only link to the tagged rule that is still in place.
    tools_.fail("iptables -t filter -D CASTELLAVOR_STATS_OUT", "iptables: Resource busy");
    EXPECT_EQ(redirect_of(handle_delete_traffic_watcher(context_, post({{"watcher_id", std::to_string(kept)}}),
                                                        tools_.runner()))
                  .flash,
              "iptables: iptables: Resource busy");
    EXPECT_EQ(rows_.rows("SELECT id FROM traffic_watchers;").size(), 1u);
}

TEST_F(ControlHandlers, SpeedLimitSaveStoresPendingWithASlotAndRunsNothing) {
    // The handler is not even given a runner: saving a limit writes the row, and the separate
    // apply action is what reaches tc. lo exists on any Linux host, so the status is "pending" and
    // not "waiting".
    const Redirect saved = redirect_of(handle_save_speed_limit(
        context_, post({{"interface_name", " lo "}, {"protocol", "tcp"}, {"port", "+8443"}, {"rate_value", "100"},
                        {"rate_unit", " mbps "}})));
    EXPECT_EQ(saved.flash, "speed_limit_saved");
    const auto row =
        one("SELECT interface_name, port, rate_value, rate_unit, enabled, applied, last_status, tc_slot FROM speed_limits;");
    // applied is 0 until an apply succeeds, while tc_slot is already assigned by the save; the
    // first limit gets slot 1.
    EXPECT_EQ(row, nlohmann::json::parse(R"({"interface_name":"lo","port":8443,"rate_value":100,"rate_unit":"mbps",
                                             "enabled":1,"applied":0,"last_status":"pending","tc_slot":1})"));
}

TEST_F(ControlHandlers, BadSpeedLimitsAreRefusedAndNothingIsStored) {
    const TextMap good = {{"interface_name", "lo"}, {"protocol", "tcp"}, {"port", "8443"}, {"rate_value", "2"},
                          {"rate_unit", "mbps"}};
    // The first rate is the largest 64-bit value: it parses, but multiplied up to bits it would
    // wrap, so the limit has to be checked before any conversion. "1.8e+19" is not a whole number
    // in digits and gets the same message.
    const struct {
        std::string field, value, flash;
    } cases[] = {
        {"rate_value", "18446744073709551615", "speed limit rate must be a whole number from 1 to 1000000 mbps"},
        {"rate_value", "1.8e+19", "speed limit rate must be a whole number from 1 to 1000000 mbps"},
        {"rate_value", "0", "speed limit rate must be a whole number from 1 to 1000000 mbps"},
        {"rate_unit", "bps", "speed limit rate unit must be kbps, mbps or gbps"},
        {"interface_name", "-lo", "speed limit interface name is not a valid interface name"},
        {"interface_name", "", "speed limit rule needs an interface name"},
        {"port", "0", "speed limit port must be from 1 to 65535"},
        {"protocol", "sctp", "speed limit protocol must be tcp or udp"},
    };
    for (const auto& c : cases) {
        TextMap form = good;
        form[c.field] = c.value;
        EXPECT_EQ(redirect_of(handle_save_speed_limit(context_, post(form))).flash, flash_code_for(c.flash)) << c.value;
    }
    EXPECT_TRUE(rows_.rows("SELECT id FROM speed_limits;").empty());
}

// A limit may name an interface that is not there yet (a tunnel's): it is stored waiting for it.
// A rate is read trimmed.
TEST_F(ControlHandlers, ALimitForALaterInterfaceWaitsAndItsRateIsTrimmed) {
    // The name is well formed but no such interface exists, which is what separates this save from
    // the refused names in the test above.
    const Redirect saved = redirect_of(handle_save_speed_limit(
        context_, post({{"interface_name", "cvlater0"}, {"protocol", "udp"}, {"port", "53"}, {"rate_value", " 8 "},
                        {"rate_unit", "mbps"}})));
    EXPECT_EQ(saved.flash, "speed_limit_saved_waiting");
    EXPECT_EQ(one("SELECT interface_name, rate_value, applied, last_status FROM speed_limits;"),
              nlohmann::json::parse(R"({"interface_name":"cvlater0","rate_value":8,"applied":0,
                                        "last_status":"waiting for interface cvlater0"})"));

    // A recorder of its own, so an empty list speaks for this apply alone.
    RecordingRunner tc;
    // Waiting has its own flash: the apply did not fail, yet the limit is not in force.
    EXPECT_EQ(redirect_of(handle_apply_speed_limits(context_, post({}), tc.runner())).flash, "speed_limits_waiting");
    EXPECT_TRUE(tc.lines().empty()) << "nothing runs for an interface that is not there";
}

TEST_F(ControlHandlers, SpeedLimitApplyLeavesOutABadRowAndDeleteRemovesTheClass) {
    // Inserted directly, since the save handler refuses an empty interface name. The bad row comes
    // first to show that the good one after it is still applied.
    const std::int64_t older = rows_.speed_limit("", "tcp", 80, 5, "mbps");
    const std::int64_t newer = rows_.speed_limit("lo", "tcp", 81, 5, "mbps");
    // "skipped" tells the operator that part of the rows was left out, while the next check shows
    // the other row marked as applied.
    EXPECT_EQ(redirect_of(handle_apply_speed_limits(context_, post({}), tools_.runner())).flash, "speed_limits_skipped");
    EXPECT_EQ(one("SELECT applied FROM speed_limits WHERE id = " + std::to_string(newer) + ";")["applied"], 1);
    // The row left out gets as its status the same message a save would have given.
    EXPECT_EQ(one("SELECT last_status FROM speed_limits WHERE id = " + std::to_string(older) + ";")["last_status"],
              "speed limit rule needs an interface name");

    // Makes the class listing non-empty, so the delete finds a class to remove.
    tools_.print("tc class show", "class htb 1:something");
    EXPECT_EQ(redirect_of(handle_delete_speed_limit(context_, post({{"rule_id", std::to_string(newer)}}),
                                                    tools_.runner()))
                  .flash,
              "speed_limit_deleted");
    // The class goes together with the row. If just the row were deleted, the kernel would keep
    // limiting the port with nothing on the page to show for it.
    EXPECT_EQ(testing::count_containing(tools_.lines(), "tc class del dev lo classid 1:65"), 1u);
    EXPECT_EQ(rows_.rows("SELECT id FROM speed_limits;"),
              nlohmann::json::parse("[{\"id\":" + std::to_string(older) + "}]"));

    // With no rows left there is nothing to skip, so an apply over an empty table reports plain
    // success.
    rows_.sql("DELETE FROM speed_limits;");
    EXPECT_EQ(redirect_of(handle_apply_speed_limits(context_, post({}), tools_.runner())).flash, "speed_limits_applied");
}

TEST_F(ControlHandlers, TcpLimitFormKeepsWhatIsLeftOutAndRefusesWhatIsWrong) {
    // One submitted form and the row expected after it. For a refusal the last three fields repeat
    // the previous case's values.
    struct Case {
        TextMap form;
        std::string refusal;  // empty: applied
        bool enabled;
        int port;
        int limit;
    };
    // Starts from no row: port 443, limit 150, disabled.
    const std::vector<Case> cases = {
        {{{"enabled", "1"}, {"target_port", ""}}, "", true, 443, 150},
        {{{"target_port", "+9443"}, {"limit_per_ip", " 200 "}}, "", true, 9443, 200},
        {{{"target_port", "70000"}}, "tcp conn limit port must be from 1 to 65535", true, 9443, 200},
        {{{"target_port", "0"}}, "tcp conn limit port must be from 1 to 65535", true, 9443, 200},
        {{{"limit_per_ip", "abc"}}, "tcp conn limit per-IP connection limit must be from 1 to 4294967295", true, 9443, 200},
        {{{"limit_per_ip", "0"}, {"enabled", "0"}}, "tcp conn limit per-IP connection limit must be from 1 to 4294967295",
         true, 9443, 200},
        {{{"enabled", "0"}, {"limit_per_ip", "5"}}, "", false, 9443, 5},
    };
    for (const Case& c : cases) {
        const Redirect done = redirect_of(handle_save_tcp_conn_limit(context_, post(c.form), tools_.runner()));
        const auto row = one("SELECT enabled, target_port, limit_per_ip, last_status FROM tcp_conn_limit;");
        EXPECT_EQ(row["enabled"], c.enabled ? 1 : 0);
        EXPECT_EQ(row["target_port"], c.port);
        EXPECT_EQ(row["limit_per_ip"], c.limit);
        // The status is compared after refusals as well: it must still describe the last
        // successful apply.
        const std::string applied = c.enabled ? "applied tcp conn limit of " + std::to_string(c.limit) +
                                                    " per source ip on port " + std::to_string(c.port)
                                              : "tcp conn limit chain cleared";
        EXPECT_EQ(row["last_status"], applied) << "a refusal stores nothing";
        const std::string succeeded = c.enabled ? "tcp_conn_limit_applied" : "tcp_conn_limit_cleared";
        EXPECT_EQ(done.flash, c.refusal.empty() ? succeeded : flash_code_for(c.refusal));
    }
    tools_.missing("ip6tables");
    // An empty form saves the stored values again, here disabled with limit 5. Clearing needs both
    // tools too, so the missing ip6tables makes it fail.
    const Redirect failed = redirect_of(handle_save_tcp_conn_limit(context_, post({}), tools_.runner()));
    EXPECT_TRUE(failed.flash.starts_with("failed to execute ip6tables: ")) << failed.flash;
    // The flash and the stored status are the same text, so the page goes on showing the reason on
    // later visits.
    EXPECT_EQ(one("SELECT last_status FROM tcp_conn_limit;")["last_status"], failed.flash);
}

TEST_F(ControlHandlers, ForwardSaveNormalisesTheFormAndRefusesWhatApplyWouldLeaveOut) {
    // The table mixes accepted and refused forms; labels differ so that each lookup finds just its
    // own row.
    struct Case {
        TextMap form;
        std::string flash;
        std::string row;  // the stored row as JSON; empty: nothing stored
    };
    // "TCP" and " IPv4 " are stored trimmed and in lower case. For icmp the target port 80 is
    // stored as 0, since icmp has no ports, while the listen port is kept. "enabled" = "on" is
    // stored as 0, because "on" is not an accepted word for true.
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
         "forward rule 'blank' needs a listen port for tcp forwarding", ""},
        {{{"label", "named"}, {"protocol", "tcp"}, {"family", "ipv4"}, {"listen_port", "8081"},
          {"target_host", "no such host"}, {"target_port", "80"}},
         "forward rule 'named' needs a literal target IP address", ""},
        {{{"label", "typo"}, {"protocol", "tcp"}, {"family", "ipv4"}, {"listen_port", "8081"},
          {"target_host", "10.77.2.2x"}, {"target_port", "80"}},
         "forward rule 'typo' needs a literal target IP address", ""},
        {{{"label", "iface"}, {"protocol", "tcp"}, {"family", "ipv4"}, {"listen_port", "8081"},
          {"target_host", "10.0.0.5"}, {"target_port", "80"}, {"interface_name", "eth0 eth1"}},
         "forward rule 'iface' has an invalid interface name", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(redirect_of(handle_save_forward_rule(context_, post(c.form), tools_.runner())).flash,
                  flash_code_for(c.flash));
        // Selecting by label keeps the rows of earlier cases out. sql_quote is needed because one
        // label is "ping's".
        const auto stored = rows_.rows("SELECT label, protocol, family, listen_port, target_port, enabled FROM "
                                       "port_forward_rules WHERE label = " + sql_quote(c.form.at("label")) + ";");
        EXPECT_EQ(stored, c.row.empty() ? nlohmann::json::array() : nlohmann::json::array({nlohmann::json::parse(c.row)}));
    }
    // The web rule was applied by its own save and kept this status through the later saves,
    // refused ones included.
    EXPECT_EQ(one("SELECT last_status FROM port_forward_rules WHERE label = 'web';")["last_status"],
              "applied ipv4 tcp:8080 -> 10.0.0.5:80");

    // A row stored before saves were checked is left out, and the apply says so; later saves
    // are not held up by it.
    const std::int64_t old = rows_.forward("old", "ipv4", "tcp", 9090, "no such host", 80);
    // The row inserted directly has a host name as its target, which the save handler would
    // refuse. The apply leaves it out and reports "skipped", but does not fail.
    EXPECT_EQ(redirect_of(handle_apply_forward_rules(context_, post({}), tools_.runner())).flash,
              "forward_rules_skipped");
    EXPECT_EQ(one("SELECT last_status FROM port_forward_rules WHERE label = 'old';")["last_status"],
              "forward rule 'old' needs a literal target IP address");
    EXPECT_EQ(redirect_of(handle_save_forward_rule(context_,
                                                   post({{"label", "later"}, {"protocol", "udp"}, {"family", "ipv4"},
                                                         {"listen_port", "53"}, {"target_host", "10.0.0.7"},
                                                         {"target_port", "53"}}),
                                                   tools_.runner()))
                  .flash,
              "forward_rule_saved");
    EXPECT_EQ(redirect_of(handle_delete_forward_rule(context_, post({{"rule_id", std::to_string(old)}}),
                                                     tools_.runner()))
                  .flash,
              "forward_rule_deleted");
    // With the unusable row deleted the same apply reports full success, so "skipped" above was
    // due to that row alone.
    EXPECT_EQ(redirect_of(handle_apply_forward_rules(context_, post({}), tools_.runner())).flash,
              "forward_rules_applied");
    // A delete naming no stored rule deletes nothing and says so.
    EXPECT_EQ(redirect_of(handle_delete_forward_rule(context_, post({}), tools_.runner())).flash, "delete_gone");
    // Web, ping's and later remain, which also shows that the delete without an id did not remove
    // a rule.
    EXPECT_EQ(rows_.rows("SELECT id FROM port_forward_rules;").size(), 3u);
}

// A forward carries each connection to one host: a target that names none, or a source filter
// no connection comes from, is refused at save, with its own notice in both languages, and
// nothing is stored. An interface name holding a quote
// is no reason to refuse: the firewall takes it.
TEST_F(ControlHandlers, ForwardTargetsAndSourcesThatNameNoHostAreRefusedAtSaveInBothLanguages) {
    tools_.print("ip -o -4 route show table local type broadcast",
                 "broadcast 192.0.2.255 dev eth0 proto kernel scope link src 192.0.2.2\n");
    struct Case {
        std::string family;
        std::string address;  // the target, or the source filter
        std::string flash;
        std::string english;
        std::string persian;
    };
    const std::string nothing_saved = " Nothing was saved.";
    const std::string one_host_en = ", but a forward carries each connection to one host." + nothing_saved;
    const std::string one_host_fa = "، اما فوروارد هر اتصال را به یک میزبان می\u200cرساند. چیزی ذخیره نشد.";
    // Expected flash and both notices for one address. The flash is a code, a colon and the
    // address, and the notice puts that address into its sentence.
    const auto unspecified = [&](const std::string& family, const std::string& target) {
        return Case{family, target, "forward_target_unspecified:" + target,
                    "\u201cTarget IP\u201d " + target + " is the unspecified address, which names no host." + nothing_saved,
                    "\u00abIP مقصد\u00bb " + target + " آدرس نامشخص است و به هیچ میزبانی اشاره نمی\u200cکند. چیزی ذخیره نشد."};
    };
    // Broadcast and multicast targets share their wording apart from the kind, so the kind is both
    // part of the code and a word in the text.
    const auto kind = [&](const std::string& family, const std::string& target, const std::string& word,
                          const std::string& persian_word) {
        return Case{family, target, "forward_target_" + word + ":" + target,
                    "\u201cTarget IP\u201d " + target + " is a " + word + " address" + one_host_en,
                    "\u00abIP مقصد\u00bb " + target + " یک آدرس " + persian_word + " است" + one_host_fa};
    };
    const std::string broadcast_fa = "برادکست", multicast_fa = "مالتی\u200cکست";
    const std::vector<Case> cases = {
        unspecified("ipv4", "0.0.0.0"),
        unspecified("ipv6", "::"),
        kind("ipv4", "255.255.255.255", "broadcast", broadcast_fa),
        kind("ipv4", "192.0.2.255", "broadcast", broadcast_fa),
        kind("ipv4", "224.0.0.1", "multicast", multicast_fa),
        kind("ipv6", "ff02::1", "multicast", multicast_fa),
        {"ipv4", "0.0.0.1", "forward_target_this_network:0.0.0.1",
         "\u201cTarget IP\u201d 0.0.0.1 lies in 0.0.0.0/8, a reserved network that most hosts and routers drop." +
             nothing_saved,
         "\u00abIP مقصد\u00bb 0.0.0.1 در 0.0.0.0/8 است، شبکه\u200cای رزروشده که بیشتر میزبان\u200cها و روترها "
         "بسته\u200cهای آن را دور می\u200cریزند. چیزی ذخیره نشد."},
        {"ipv6", "::ffff:10.81.2.2", "forward_target_ipv4_mapped:::ffff:10.81.2.2",
         "\u201cTarget IP\u201d ::ffff:10.81.2.2 is an IPv4-mapped address: it stands for an IPv4 host, which an IPv6 "
         "forward never reaches. Choose the ipv4 family and the host's IPv4 address." + nothing_saved,
         "\u00abIP مقصد\u00bb ::ffff:10.81.2.2 یک آدرس IPv4 نگاشته\u200cشده است: نماینده\u200cی میزبانی IPv4 است که "
         "فوروارد IPv6 هرگز به آن نمی\u200cرسد. خانواده\u200cی ipv4 و آدرس IPv4 همان میزبان را انتخاب کنید. چیزی ذخیره نشد."},
    };
    // A source filter no connection comes from: the target is an ordinary one of its family.
    const auto source = [&](const std::string& family, const std::string& address, const std::string& code,
                            const std::string& english, const std::string& persian) {
        // Source refusals use codes of their own, so the notice can name the "Source IP" field
        // instead of the target.
        return Case{family, address, "forward_source_" + code + ":" + address,
                    "\u201cSource IP\u201d " + address + english + nothing_saved,
                    "\u00abIP مبدأ\u00bb " + address + persian + " چیزی ذخیره نشد."};
    };
    const std::string unspecified_en = " is the unspecified address, from which no connection comes. Leave it empty for "
                                       "any source.";
    const std::string unspecified_fa = " آدرس نامشخص است و هیچ اتصالی از آن نمی\u200cآید. برای هر مبدأ آن را خالی بگذارید.";
    const std::string loopback_en = " is a loopback address: the system drops what other hosts send from it, and no "
                                    "answer to it comes back from another host.";
    const std::string loopback_fa = " یک آدرس لوپ\u200cبک است: سیستم آنچه میزبان\u200cهای دیگر از آن بفرستند دور "
                                    "می\u200cریزد و هیچ پاسخی از میزبان دیگری به آن برنمی\u200cگردد.";
    const std::string dropped_fa = " است و سیستم آنچه از چنین آدرسی بیاید دور می\u200cریزد.";
    const std::string mapped_en = " is an IPv4-mapped address: it stands for an IPv4 host, whose connections arrive as "
                                  "IPv4 and never reach an IPv6 forward. Choose the ipv4 family and the host's IPv4 "
                                  "address.";
    const std::string mapped_fa = " یک آدرس IPv4 نگاشته\u200cشده است: نماینده\u200cی میزبانی IPv4 است که اتصال\u200cهایش "
                                  "به شکل IPv4 می\u200cرسند و هرگز به فوروارد IPv6 نمی\u200cرسند. خانواده\u200cی ipv4 و آدرس "
                                  "IPv4 همان میزبان را انتخاب کنید.";
    const std::vector<Case> sources = {
        source("ipv4", "0.0.0.0", "unspecified", unspecified_en, unspecified_fa),
        source("ipv6", "::", "unspecified", unspecified_en, unspecified_fa),
        source("ipv4", "127.0.0.1", "loopback", loopback_en, loopback_fa),
        source("ipv6", "::1", "loopback", loopback_en, loopback_fa),
        source("ipv4", "255.255.255.255", "broadcast",
               " is a broadcast address, and the system drops what comes from one.", " یک آدرس برادکست" + dropped_fa),
        source("ipv4", "224.0.0.1", "multicast", " is a multicast address, and the system drops what comes from one.",
               " یک آدرس مالتی\u200cکست" + dropped_fa),
        source("ipv6", "ff02::1", "multicast", " is a multicast address, and the system drops what comes from one.",
               " یک آدرس مالتی\u200cکست" + dropped_fa),
        source("ipv6", "::ffff:127.0.0.1", "ipv4_mapped", mapped_en, mapped_fa),
    };
    // Compares the flash itself and then what an administrator reads for it in each language. The
    // ASSERT returns from this lambda only, so the remaining cases still run.
    const auto expect_refused = [&](const Case& c, const std::string& flash) {
        EXPECT_EQ(flash, c.flash);
        const auto english = admin_notice_for_flash(flash, UiLanguage::English);
        const auto persian = admin_notice_for_flash(flash, UiLanguage::Persian);
        ASSERT_TRUE(english && persian) << flash;
        EXPECT_EQ(english->kind, NoticeKind::Error);
        EXPECT_EQ(english->text, c.english);
        EXPECT_EQ(persian->text, c.persian);
    };
    // The target is a usable address of the case's family, which leaves the source as the only
    // reason to refuse.
    for (const Case& c : sources)
        expect_refused(c, redirect_of(handle_save_forward_rule(
                                          context_,
                                          post({{"label", "no host"}, {"protocol", "tcp"}, {"family", c.family},
                                                {"listen_port", "8080"},
                                                {"target_host", c.family == "ipv4" ? "10.0.0.5" : "2001:db8::5"},
                                                {"target_port", "80"}, {"source_ip", c.address}}),
                                          tools_.runner()))
                              .flash);
    // These forms send no source_ip, so the target alone is judged, and they use udp where the
    // loop above used tcp.
    for (const Case& c : cases) {
        const std::string flash = redirect_of(handle_save_forward_rule(
                                                  context_,
                                                  post({{"label", "no host"}, {"protocol", "udp"}, {"family", c.family},
                                                        {"listen_port", "5353"}, {"target_host", c.address},
                                                        {"target_port", "5353"}}),
                                                  tools_.runner()))
                                      .flash;
        expect_refused(c, flash);
    }
    // Checked once after both loops, so a row stored by any of the refused forms would show here.
    EXPECT_EQ(rows_.rows("SELECT id FROM port_forward_rules;").size(), 0u);

    // A source in 0.0.0.0/8 (but 0.0.0.0) is one the kernel routes: it is saved.
    for (const auto& [target, source] : {std::pair{"10.0.0.5", "0.0.0.9"}})
        EXPECT_EQ(redirect_of(handle_save_forward_rule(context_,
                                                       post({{"label", target}, {"protocol", "tcp"}, {"family", "ipv4"},
                                                             {"listen_port", "8080"}, {"target_host", target},
                                                             {"target_port", "80"}, {"source_ip", source}}),
                                                       tools_.runner()))
                      .flash,
                  "forward_rule_saved")
            << target << " " << source;

    EXPECT_EQ(redirect_of(handle_save_forward_rule(context_,
                                                   post({{"label", "quoted"}, {"protocol", "tcp"}, {"family", "ipv4"},
                                                         {"listen_port", "8080"}, {"target_host", "10.0.0.5"},
                                                         {"target_port", "80"}, {"interface_name", "eth0'"}}),
                                                   tools_.runner()))
                  .flash,
              "forward_rule_saved");
    // The name reaches the restore input inside double quotes. Without them the apostrophe would
    // open a quoted string there and spoil the rest of the line.
    EXPECT_EQ(testing::count_containing(tools_.lines(), "iptables-restore < -A CASTELLAVOR_FWD_PRE -p tcp --dport 8080 "
                                                        "-i \"eth0'\" "),
              1u);
}

// Without the host's broadcast addresses (the route query fails) an IPv4 target may be one of
// them: the save is refused with the reason, in both languages. An IPv6 target needs no list.
TEST_F(ControlHandlers, AForwardTargetTheRouteQueryCannotJudgeIsRefusedAtSave) {
    // The query fails for the rest of this test, so the IPv6 save at the end meets the same
    // failure as the IPv4 one.
    tools_.fail("ip -o -4 route show table local type broadcast", "RTNETLINK answers: Operation not permitted");
    const auto save = [&](const std::string& family, const std::string& target) {
        return redirect_of(handle_save_forward_rule(context_,
                                                    post({{"label", "web"}, {"protocol", "tcp"}, {"family", family},
                                                          {"listen_port", "8080"}, {"target_host", target},
                                                          {"target_port", "80"}}),
                                                    tools_.runner()))
            .flash;
    };
    const std::string flash = save("ipv4", "192.0.2.255");
    // Not being able to tell is kept apart from a known broadcast address: the code says
    // "unjudged" and the reason is the tool's own message.
    EXPECT_EQ(flash, "forward_target_unjudged:the route query failed: RTNETLINK answers: Operation not permitted");
    EXPECT_EQ(rows_.rows("SELECT id FROM port_forward_rules;").size(), 0u);
    const auto english = admin_notice_for_flash(flash, UiLanguage::English);
    const auto persian = admin_notice_for_flash(flash, UiLanguage::Persian);
    ASSERT_TRUE(english && persian) << flash;
    EXPECT_EQ(english->kind, NoticeKind::Error);
    EXPECT_EQ(english->text, "Could not tell whether \u201cTarget IP\u201d is the broadcast address of one of this server's "
                             "networks (the route query failed: RTNETLINK answers: Operation not permitted). Nothing was "
                             "saved.");
    // The untranslated tool output sits between the Unicode marks U+2068 and U+2069, which isolate
    // its left-to-right text so that it does not disturb the order of the Persian sentence around
    // it.
    EXPECT_EQ(persian->text, "معلوم نشد که \u00abIP مقصد\u00bb آدرس برادکست یکی از شبکه\u200cهای همین سرور است یا نه (پرسش "
                             "مسیر از کرنل انجام نشد: \u2068RTNETLINK answers: Operation not permitted\u2069). چیزی ذخیره نشد.");
    // IPv6 has no broadcast addresses, so this save must not depend on the failed query.
    EXPECT_EQ(save("ipv6", "2001:db8::5"), "forward_rule_saved");
}

TEST_F(ControlHandlers, AForwardSaveThatDoesNotGoIntoForceKeepsNoRowSoARetryAddsNone) {
    const TextMap v4{{"label", "web"},         {"protocol", "tcp"},         {"family", "ipv4"}, {"listen_port", "8080"},
                     {"target_host", "10.0.0.5"}, {"target_port", "80"}};
    // Every iptables command is refused, so an ipv4 rule cannot take effect.
    tools_.fail("iptables", "Permission denied");
    // Repeats the save as an operator would after an error. If the failed attempt left its row,
    // the second would add another copy of the same rule.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(redirect_of(handle_save_forward_rule(context_, post(v4), tools_.runner())).flash,
                  "iptables: Permission denied");
        EXPECT_EQ(rows_.rows("SELECT id FROM port_forward_rules;").size(), 0u) << "attempt " << attempt;
    }

    // A rule in force stays although the other family failed: that failure shows on its own rows.
    RecordingRunner v6_failing;
    // Now only the other family fails. The ipv4 rule did go into force, so its row stays and the
    // save counts as successful.
    v6_failing.fail("ip6tables", "ip6tables: Permission denied");
    EXPECT_EQ(redirect_of(handle_save_forward_rule(context_, post(v4), v6_failing.runner())).flash, "forward_rule_saved");
    EXPECT_EQ(one("SELECT last_status FROM port_forward_rules;")["last_status"], "applied ipv4 tcp:8080 -> 10.0.0.5:80");
}

class SourceIpHandlers : public ControlHandlers {
protected:
    SourceIpHandlers() : engine_env_("VANTOREL_BPF_HELPER", engine_.file("vantorel-bpf")) {
        testing::install_stand_in_engine(engine_.file("vantorel-bpf"));
        testing::write_text_file(engine_.file("reply"), "[]");
        // Prepares the engine's key in the same data directory the handlers get through the
        // context.
        EXPECT_TRUE(ensure_source_ip_engine_key(data_.path()));
        // The addresses come from the hostname stand-in: `ip` lists none. Its route query finds
        // every address out on eth0, except that it cannot answer for the 198.51.100.66 and .67.
        testing::write_executable_file(engine_.file("hostname"), "#!/bin/sh\necho 192.0.2.7 10.1.2.3 2001:db8::1\n");
        // Answers route queries, where the address is the fifth argument, and prints nothing for
        // other calls. The empty address listing is what sends the code to the hostname script.
        testing::write_executable_file(engine_.file("ip"),
                                       "#!/bin/sh\n[ \"$2\" = route ] || exit 0\n"
                                       "case \"$5\" in 198.51.100.6[67]) echo 'RTNETLINK answers: Operation not permitted' >&2; "
                                       "exit 2 ;; esac\necho \"$5 dev eth0 src 192.0.2.7 uid 0\"\n");
        tools_.ip_command = {engine_.file("ip")};
        tools_.hostname_command = {engine_.file("hostname")};
    }

    Redirect save(TextMap form) {
        // Gives each form a return target with a query of its own; emplace would leave a return_to
        // that the test had set.
        form.emplace("return_to", "/admin/source-ip?lang=fa");
        return redirect_of(handle_save_source_ip_rule(context_, post(std::move(form)), tools_));
    }

    std::size_t stored() const { return rows_.rows("SELECT id FROM source_ip_rules;").size(); }

    // Has to stay above engine_env_, whose initialiser builds a path from it.
    testing::TempDir engine_;
    testing::ScopedEnvironment engine_env_;
    // Hides the base class's tools_: in these tests the name means the commands for address
    // lookups, not the recorder.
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
        // An address the route query could not judge may be this host's: it is refused with the reason.
        {{{"source_ip_label", "x"}, {"source_ip_family", "ipv4"}, {"source_ip_destination_ip", "198.51.100.66"},
          {"source_ip_source_ip", "192.0.2.9"}},
         "source_ip_destination_unjudged:the route query failed: RTNETLINK answers: Operation not permitted"},
        {{{"source_ip_label", "x"}, {"source_ip_family", "ipv4"}, {"source_ip_destination_ip", "198.51.100.1"},
          {"source_ip_source_ip", "192.0.2.9"}, {"source_ip_translate_ip", "198.51.100.67"}},
         "source_ip_translate_unjudged:the route query failed: RTNETLINK answers: Operation not permitted"},
        {{{"source_ip_label", "name"}, {"source_ip_family", "ipv4"}, {"source_ip_destination_ip", "peer.example"},
          {"source_ip_source_ip", "192.0.2.9"}, {"source_ip_enabled", "1"}},
         "source ip rule 'name' has an invalid destination ip"},
        {{{"source_ip_label", "net"}, {"source_ip_family", "ipv4"}, {"source_ip_destination_ip", "198.51.100.1"},
          {"source_ip_source_ip", "203.0.113.0/24"}},
         "source ip rule 'net' has an invalid source ip"},
        {{{"source_ip_label", "v6"}, {"source_ip_family", "ipv6"}, {"source_ip_destination_ip", "2001:db8::20"}},
         "source ip rule 'v6' needs a source ip"},
        {{{"source_ip_label", "port"}, {"source_ip_family", "ipv4"}, {"source_ip_destination_ip", "198.51.100.1"},
          {"source_ip_source_ip", "192.0.2.9"}, {"source_ip_match_port", "70000"}},
         "source ip rule port must be a whole number from 0 to 65535 (0 for every port)"},
        {{{"source_ip_label", "port"}, {"source_ip_family", "ipv4"}, {"source_ip_destination_ip", "198.51.100.1"},
          {"source_ip_source_ip", "192.0.2.9"}, {"source_ip_match_port", "any"}},
         "source ip rule port must be a whole number from 0 to 65535 (0 for every port)"},
        {{{"source_ip_label", "iface"}, {"source_ip_family", "ipv4"}, {"source_ip_destination_ip", "198.51.100.1"},
          {"source_ip_source_ip", "192.0.2.9"}, {"source_ip_interface", "eth0 eth1"}},
         "source ip rule 'iface' has an invalid interface name"},
        {{{"source_ip_label", "iface"}, {"source_ip_family", "ipv4"}, {"source_ip_destination_ip", "198.51.100.1"},
          {"source_ip_source_ip", "192.0.2.9"}, {"source_ip_interface", "a\u2020b"}},
         "source ip rule 'iface' has an invalid interface name"},
        {{{"source_ip_label", "mc"}, {"source_ip_family", "ipv4"}, {"source_ip_destination_ip", "198.51.100.1"},
          {"source_ip_source_ip", "224.0.0.9"}},
         "source ip rule 'mc' has a source ip no peer can answer: 224.0.0.9"},
    };
    for (const Case& c : cases) {
        const Redirect refused = save(c.form);
        // The language in return_to is part of the query, so the path alone is compared.
        EXPECT_EQ(refused.path, "/admin/source-ip");
        EXPECT_EQ(refused.flash, flash_code_for(c.flash));
    }
    // One refusal is followed through to the Persian notice, to show that the address survives the
    // coding and is put into the sentence.
    const auto persian = admin_notice_for_flash(flash_code_for("source ip rule 'mc' has a source ip no peer can answer: "
                                                               "224.0.0.9"),
                                                UiLanguage::Persian);
    ASSERT_TRUE(persian);
    EXPECT_EQ(persian->text, "\u00abIP مبدأ\u00bb 224.0.0.9 نشانی\u200cای است که هیچ همتایی به آن پاسخ نمی\u200cدهد (نامشخص، "
                             "لوپ\u200cبک، برادکست، مالتی\u200cکست یا در 0.0.0.0/8). چیزی ذخیره نشد.");
    EXPECT_EQ(stored(), 0u);
    EXPECT_FALSE(std::filesystem::exists(engine_.file("request")));
}

TEST_F(SourceIpHandlers, SavesStoreTheFormAndRunTheEngine) {
    // Another family is never compared with the host's addresses; the comparison is exact text.
    EXPECT_EQ(save({{"source_ip_label", "v6"}, {"source_ip_family", "ipv6"}, {"source_ip_destination_ip", "10.1.2.3"},
                    {"source_ip_source_ip", "2001:db8::2"}})
                  .flash,
              "source_ip_saved");
    // Listed as 2001:db8::1: the capitals make it another text, so it is stored.
    EXPECT_EQ(save({{"source_ip_label", "case"}, {"source_ip_family", "ipv4"}, {"source_ip_protocol", "tcp"},
                    {"source_ip_destination_ip", " 2001:DB8::1 "}, {"source_ip_source_ip", "192.0.2.9"},
                    {"source_ip_match_port", " 443 "}, {"source_ip_enabled", "1"}})
                  .flash,
              "source_ip_saved");
    // The destination keeps its capitals and loses its blanks, and the port is read although it is
    // padded with blanks. "active" shows that the save also ran the engine.
    EXPECT_EQ(one("SELECT destination_ip, match_port, enabled, last_status FROM source_ip_rules WHERE label = 'case';"),
              nlohmann::json::parse(
                  R"({"destination_ip":"2001:DB8::1","match_port":443,"enabled":1,"last_status":"active"})"));
    // The form had no enabled field and the rule is stored as disabled, unlike a watcher or a
    // forward, where a missing field means enabled.
    EXPECT_EQ(one("SELECT enabled, last_status FROM source_ip_rules WHERE label = 'v6';"),
              nlohmann::json::parse(R"({"enabled":0,"last_status":"disabled"})"));

    // A row stored before saves were checked is left out of the engine's request; the apply says so.
    rows_.source_rule("old", "ipv4", "peer.example", "192.0.2.9");
    EXPECT_EQ(redirect_of(handle_apply_source_ip_rules(context_, post({}))).flash, "source_ip_rules_skipped");
    EXPECT_EQ(one("SELECT last_status FROM source_ip_rules WHERE label = 'old';")["last_status"],
              "source ip rule 'old' has an invalid destination ip");
    // The request holds the rules of the last run. The bad row must be absent from it, not just
    // marked in the table.
    EXPECT_EQ(testing::read_text_file(engine_.file("request")).find("peer.example"), std::string::npos);
}

TEST_F(SourceIpHandlers, DeleteNeedsAnIdAndRunsTheEngineAfterwards) {
    const std::int64_t rule = rows_.source_rule("peer", "ipv4", "198.51.100.20", "203.0.113.7");
    // Zero, text that is no number and a missing field all read as id 0, which means that no id
    // was given.
    for (const TextMap& form : {TextMap{{"source_ip_id", "0"}}, TextMap{{"source_ip_id", "x"}}, TextMap{}})
        EXPECT_EQ(redirect_of(handle_delete_source_ip_rule(context_, post(form))).flash, "missing_source_ip_id");
    // A rule no longer stored (deleted since the page was drawn) is refused without a run.
    EXPECT_EQ(redirect_of(handle_delete_source_ip_rule(context_, post({{"source_ip_id", "-4"}}))).flash, "delete_gone");
    // None of the refused deletes may have started the engine, so this is checked before the
    // delete that does.
    EXPECT_FALSE(std::filesystem::exists(engine_.file("request")));
    EXPECT_EQ(stored(), 1u);
    EXPECT_EQ(redirect_of(handle_delete_source_ip_rule(context_, post({{"source_ip_id", std::to_string(rule)}}))).flash,
              "source_ip_deleted");
    // The engine has to run after a delete, or the rule would stay in force without a row.
    EXPECT_TRUE(std::filesystem::exists(engine_.file("request")));
    EXPECT_EQ(stored(), 0u);
    // An apply with no rules left succeeds in full, with nothing skipped.
    EXPECT_EQ(redirect_of(handle_apply_source_ip_rules(context_, post({}))).flash, "source_ip_applied");
}

TEST_F(SourceIpHandlers, ASaveTheEngineFailsOrLeavesOutKeepsNoRowSoARetryAddsNone) {
    const TextMap rule{{"source_ip_label", "peer"}, {"source_ip_family", "ipv4"},
                       {"source_ip_destination_ip", "198.51.100.20"}, {"source_ip_source_ip", "203.0.113.7"},
                       {"source_ip_enabled", "1"}};
    testing::write_text_file(engine_.file("exit"), "3");
    testing::write_text_file(engine_.file("stderr"), "engine: map busy");
    // Two attempts, because one leftover row from the first would become a duplicate rule on the
    // second.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const Redirect failed = save(rule);
        EXPECT_NE(failed.flash, "source_ip_saved");
        // The engine's own words have to reach the flash; the text around them is left open.
        EXPECT_TRUE(failed.flash.find("map busy") != std::string::npos) << failed.flash;
        EXPECT_EQ(stored(), 0u) << "attempt " << attempt;
    }
    // The error text stays in place while the exit status is removed, so the next save also shows
    // that output on stderr alone does not count as a failure.
    std::filesystem::remove(engine_.file("exit"));
    EXPECT_EQ(save(rule).flash, "source_ip_saved");
    // One row after three saves: the two failed attempts left nothing behind.
    EXPECT_EQ(stored(), 1u);
}

}  // namespace
}  // namespace castellavor
