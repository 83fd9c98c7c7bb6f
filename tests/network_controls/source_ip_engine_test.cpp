#include "network_controls/control_rows.hpp"
#include "network_controls/source_ip_engine.hpp"
#include "network_controls/stand_in_engine.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::ControlRows;
using testing::TempDir;
using Outcomes = std::vector<SourceIpRuleOutcome>;

// Two directories, so that two new keys can be compared. The file holds 48 hex digits and a
// newline, and regex_match has to cover the whole text, so nothing may stand before or after them.
TEST(SourceIpEngineKey, NewKeyIsRandomHexForTheOwnerOnly) {
    TempDir first, second;
    ASSERT_TRUE(ensure_source_ip_engine_key(first.path()));
    ASSERT_TRUE(ensure_source_ip_engine_key(second.path()));
    const std::string key = testing::read_text_file(first.file(".engine.key"));
    EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{48}\n"))) << key;
    EXPECT_NE(testing::read_text_file(second.file(".engine.key")), key);
    struct stat info {};
    ASSERT_EQ(::stat(first.file(".engine.key").c_str(), &info), 0);
    // The mask keeps the set-id and sticky bits too, so the mode must be exactly 0600 and not
    // merely include it.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // A second call keeps the key.
    ASSERT_TRUE(ensure_source_ip_engine_key(first.path()));
    EXPECT_EQ(testing::read_text_file(first.file(".engine.key")), key);
}

TEST(SourceIpEngineKey, WhateverStandsAtThePathIsLeftAlone) {
    TempDir dir;
    // This text has neither the form nor the newline of a generated key, so success here means
    // that an existing file is not judged by its content.
    testing::write_text_file(dir.file(".engine.key"), "operator's own key");
    ASSERT_TRUE(ensure_source_ip_engine_key(dir.path()));
    EXPECT_EQ(testing::read_text_file(dir.file(".engine.key")), "operator's own key");

    TempDir linked;
    // A link to a file that does not exist. Creating the key through it would bring "elsewhere"
    // into being, and access, which follows links, would then find that file.
    ASSERT_EQ(::symlink(linked.file("elsewhere").c_str(), linked.file(".engine.key").c_str()), 0);
    ASSERT_TRUE(ensure_source_ip_engine_key(linked.path()));
    EXPECT_NE(::access(linked.file("elsewhere").c_str(), F_OK), 0);
}

TEST(SourceIpEngineKey, UnwritableDirectoryIsReported) {
    TempDir dir;
    // The directory itself does not exist, and the call reports this instead of creating it. Only
    // the start of the message is compared, which leaves the rest open.
    auto status = ensure_source_ip_engine_key(dir.file("missing"));
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().starts_with("failed to write source ip engine key: No such file or directory"))
        << status.error();
}

class SourceIpEngineRun : public ::testing::Test {
protected:
    void SetUp() override {
        // The directory has to exist before the key is written, as the key function does not
        // create it. A fatal failure in SetUp keeps the test body from running.
        ASSERT_EQ(::mkdir(data_dir().c_str(), 0700), 0);
        ASSERT_TRUE(ensure_source_ip_engine_key(data_dir()));
        testing::install_stand_in_engine(engine());
        setup_.program_dir = program_dir_.path();
        // Points at a path where nothing is installed, so the engine is found in program_dir
        // unless a test changes this.
        setup_.installed_engine = program_dir_.file("not-installed/vantorel-bpf");
        setup_.key_file = data_dir() + "/.engine.key";
    }

    std::string data_dir() const { return data_.file("elsewhere"); }
    std::string engine() const { return program_dir_.file("vantorel-bpf"); }
    // The files stay after a run and the next one replaces them, so what is read belongs to the
    // latest run that reached the engine.
    std::string left(const std::string& name) const { return testing::read_text_file(program_dir_.file(name)); }
    // Writes all three files each time, so a plain `answer("[]")` also takes back an earlier exit
    // code and error text. Other files that steer the engine, such as "hold", are not touched.
    void answer(const std::string& reply, int exit_code = 0, const std::string& stderr_text = "") {
        testing::write_text_file(program_dir_.file("reply"), reply);
        testing::write_text_file(program_dir_.file("exit"), std::to_string(exit_code));
        testing::write_text_file(program_dir_.file("stderr"), stderr_text);
    }

    // The label "peer <id>" comes back in the error texts, as in "peer 1". Protocol and match_port
    // keep their defaults, which the request shows as "all" and 0.
    static SourceIpRule rule(std::int64_t id, std::string family, std::string destination, std::string source,
                             std::string translate = "", bool enabled = true, std::string interface = "") {
        SourceIpRule r;
        r.id = id;
        r.label = "peer " + std::to_string(id);
        r.family = std::move(family);
        r.destination_ip = std::move(destination);
        r.source_ip = std::move(source);
        r.translate_ip = std::move(translate);
        r.enabled = enabled;
        r.interface_name = std::move(interface);
        return r;
    }

    TempDir program_dir_, data_;
    SourceIpEngineSetup setup_;
};

TEST_F(SourceIpEngineRun, LookupOrderAndOverride) {
    EXPECT_EQ(find_source_ip_engine(setup_).value(), engine());

    // program_dir now holds no engine and installed_engine does. The override is set as well but
    // not used, since an engine was found.
    SourceIpEngineSetup installed = setup_;
    installed.program_dir = data_.path();
    installed.installed_engine = engine();
    installed.helper_override = "/somewhere/else";
    EXPECT_EQ(find_source_ip_engine(installed).value(), engine());

    SourceIpEngineSetup overridden = installed;
    overridden.installed_engine = data_.file("missing");
    // With no engine at either place the override is returned, although nothing exists at that
    // path: looking up the engine does not check it.
    EXPECT_EQ(find_source_ip_engine(overridden).value(), "/somewhere/else");
    overridden.program_dir.reset();
    overridden.helper_override = " " + engine();
    EXPECT_EQ(find_source_ip_engine(overridden).value(), " " + engine()) << "the override is taken unchanged";

    // Not installed: reported before any rule is looked at, invalid or not.
    for (std::optional<std::string> blank : {std::optional<std::string>(), std::optional<std::string>(" \t")}) {
        // An unset override and one of blanks both count as none. The rule has no destination and
        // would fail its own check, so the error shows which of the two is tested first.
        overridden.helper_override = blank;
        EXPECT_EQ(run_source_ip_engine({rule(1, "ipv4", "", "")}, overridden).error(),
                  "source ip engine is not installed (missing vantorel-bpf)");
    }
    // A path that leads nowhere comes to light when the program is started, not when it is looked
    // up.
    overridden.helper_override = data_.file("no-engine-here");
    EXPECT_EQ(run_source_ip_engine({}, overridden).error(),
              "failed to execute " + data_.file("no-engine-here") + ": No such file or directory (os error 2)");
}

TEST_F(SourceIpEngineRun, RequestEnvironmentAndArgumentsAsTheEngineGetsThem) {
    ::setenv("CASTELLAVOR_ENGINE_TEST_MARK", "inherited", 1);
    // The blanks around the destination appear unchanged in the expected request: checking a rule
    // does not rewrite it.
    SourceIpRule first = rule(12, "ipv4", " 198.51.100.20 ", "203.0.113.7", "198.51.100.21", true, "eth0");
    first.protocol = "tcp";
    first.match_port = 443;
    first.label = "edge \"one\"";
    // Enabled and with a source that is no address, yet the run goes ahead, because the address
    // checks are for enabled ipv4 rules. The disabled third rule passes with empty addresses for
    // the same reason.
    const SourceIpRule second = rule(3, "IPv6", "2001:db8::20", "not checked", "", true);
    const SourceIpRule third = rule(2, "ipv4", "", "", "", false);
    // An empty reply makes the run fail, but by then the engine has been started and has left the
    // files read below.
    answer("");
    auto ran = run_source_ip_engine({first, second, third}, setup_);
    ::unsetenv("CASTELLAVOR_ENGINE_TEST_MARK");
    EXPECT_EQ(ran.error(), "source ip engine returned invalid response");

    // Compared as text, so the compact form counts, with the keys in alphabetical order and the
    // rules in the order given: 12, 3, 2. All three are sent, the ipv6 and the disabled one
    // included, and interface_name goes out as "interface".
    EXPECT_EQ(left("request"),
              R"({"rules":[{"destination_ip":" 198.51.100.20 ","enabled":true,"family":"ipv4","id":12,)"
              R"("interface":"eth0","label":"edge \"one\"","match_port":443,"protocol":"tcp","source_ip":"203.0.113.7",)"
              R"("translate_ip":"198.51.100.21"},{"destination_ip":"2001:db8::20","enabled":true,"family":"IPv6",)"
              R"("id":3,"interface":"","label":"peer 3","match_port":0,"protocol":"all","source_ip":"not checked",)"
              R"("translate_ip":""},{"destination_ip":"","enabled":false,"family":"ipv4","id":2,"interface":"",)"
              R"("label":"peer 2","match_port":0,"protocol":"all","source_ip":"","translate_ip":""}],"version":1})");
    EXPECT_EQ(left("args"), "apply\n");
    const std::string env = left("env");
    const std::string key = testing::read_text_file(setup_.key_file);
    // The newlines on both sides make each search match a complete variable and not part of a
    // longer one.
    EXPECT_NE(env.find("\nVANTOREL_INTERNAL_CALL=1\n"), std::string::npos) << env;
    // The first 48 characters are the key without its newline, so the token is the content of the
    // very file that the next variable names.
    EXPECT_NE(env.find("\nVANTOREL_ENGINE_TOKEN=" + key.substr(0, 48) + "\n"), std::string::npos) << env;
    EXPECT_NE(env.find("\nVANTOREL_ENGINE_KEY_FILE=" + data_dir() + "/.engine.key\n"), std::string::npos) << env;
    // Set in the test's own process before the run, so finding it here shows that the engine
    // inherits the environment and gets its variables added to it.
    EXPECT_NE(env.find("\nCASTELLAVOR_ENGINE_TEST_MARK=inherited\n"), std::string::npos) << env;

    // No rules is still a run: the engine gets a request with an empty list.
    answer("[]");
    EXPECT_EQ(run_source_ip_engine({}, setup_).value(), Outcomes{});
    EXPECT_EQ(left("request"), R"({"rules":[],"version":1})");
}

TEST_F(SourceIpEngineRun, RepliesAndExitCases) {
    const std::vector<SourceIpRule> rules{rule(3, "ipv4", "198.51.100.20", "203.0.113.7", "", true, " eth1 "),
                                          rule(4, "IPv6", "2001:db8::1", "2001:db8::2"),
                                          rule(5, "ipv4", "198.51.100.30", "203.0.113.7", "198.51.100.31", false)};
    // What the outcomes are when the engine succeeds without listing any: they are worked out from
    // the rules themselves. " eth1 " is trimmed in the text, rule 4 fails for its family and rule
    // 5 for being disabled.
    const Outcomes local{{3, true, "applied source 203.0.113.7 for 198.51.100.20 [iface eth1]"},
                         {4, false, "only ipv4 is supported"},
                         {5, false, "disabled"}};
    // An empty or broken reply is an error, while valid JSON without list entries ("[]", an
    // object, 5) gives the local outcomes. A filled list is taken as it is, even with five entries
    // for three rules: an id that is a string, a fraction or 9223372036854775808, one more than a
    // signed 64-bit integer holds, becomes 0, an "ok" that is not a boolean becomes false, and a
    // message that is no text becomes "unknown". A failing exit code outweighs a valid reply, and
    // its stderr is trimmed, with the invalid byte replaced by U+FFFD.
    const struct {
        std::string reply;
        int exit_code;
        std::string stderr_text;
        Result<Outcomes> expected;
    } cases[] = {
        {"", 0, "", fail("source ip engine returned invalid response")},
        {"  \n", 0, "", fail("source ip engine returned invalid response")},
        {"[{\"id\":3", 0, "", fail("source ip engine returned invalid response")},
        {"[]", 0, "", local},
        {"{\"ok\":true}", 0, "", local},
        {"5\n", 0, "", local},
        {"\n [{\"id\":3,\"ok\":false}] \n", 0, "", Outcomes{{3, false, "unknown"}}},
        {R"([{"id":2,"ok":true,"message":"pinned"},{"id":"3","ok":"yes","message":5},7,{"id":9223372036854775808,"ok":true},{"id":1.0}])",
         0, "", Outcomes{{2, true, "pinned"}, {0, false, "unknown"}, {0, false, "unknown"}, {0, true, "unknown"}, {0, false, "unknown"}}},
        {"[]", 1, "denied\n", fail(engine() + ": denied")},
        {"", 3, "  token \xff mismatch  ", fail(engine() + ": token \xEF\xBF\xBD mismatch")},
    };
    for (const auto& c : cases) {
        answer(c.reply, c.exit_code, c.stderr_text);
        EXPECT_EQ(run_source_ip_engine(rules, setup_), c.expected) << c.reply;
    }
}

TEST_F(SourceIpEngineRun, ChecksOfEnabledIpv4Rules) {
    // The engine would answer with success, so an error below comes from the checks made before it
    // is started.
    answer("[]");
    const struct {
        SourceIpRule rule;
        std::string error;
    } cases[] = {
        {rule(1, "ipv4", " ", "203.0.113.7"), "source ip rule 'peer 1' needs a destination ip"},
        {rule(1, "ipv4", "198.51.100.20", ""), "source ip rule 'peer 1' needs a source ip"},
        {rule(1, " IPV4 ", "peer.example", "203.0.113.7"), "source ip rule 'peer 1' has an invalid destination ip"},
        {rule(1, "ipv4", "198.51.100.20", "203.0.113.0/24"), "source ip rule 'peer 1' has an invalid source ip"},
        {rule(1, "ipv4", "198.51.100.20", "203.0.113.7", "[2001:db8::1]"), "source ip rule 'peer 1' has an invalid translate ip"},
        // Addresses the kernel takes for martians, or no single host: no peer ever answers them.
        {rule(1, "ipv4", "198.51.100.20", "0.0.0.0"), "source ip rule 'peer 1' has a source ip no peer can answer: 0.0.0.0"},
        {rule(1, "ipv4", "198.51.100.20", "0.1.2.3"), "source ip rule 'peer 1' has a source ip no peer can answer: 0.1.2.3"},
        {rule(1, "ipv4", "198.51.100.20", "127.0.0.2"), "source ip rule 'peer 1' has a source ip no peer can answer: 127.0.0.2"},
        {rule(1, "ipv4", "198.51.100.20", "224.0.0.9"), "source ip rule 'peer 1' has a source ip no peer can answer: 224.0.0.9"},
        {rule(1, "ipv4", "198.51.100.20", "255.255.255.255"),
         "source ip rule 'peer 1' has a source ip no peer can answer: 255.255.255.255"},
        {rule(1, "ipv4", "0.0.0.7", "203.0.113.7"), "source ip rule 'peer 1' has a destination ip that names no peer: 0.0.0.7"},
        {rule(1, "ipv4", "ff02::1", "203.0.113.7"), "source ip rule 'peer 1' has a destination ip that names no peer: ff02::1"},
        {rule(1, "ipv4", "198.51.100.20", "203.0.113.7", "239.1.1.1"),
         "source ip rule 'peer 1' has a translate ip that names no peer: 239.1.1.1"},
    };
    for (const auto& c : cases) EXPECT_EQ(run_source_ip_engine({c.rule}, setup_).error(), c.error);
    // Either family's addresses pass the checks.
    EXPECT_EQ(run_source_ip_engine({rule(1, "ipv4", "2001:db8::20", " 203.0.113.7 ", "2001:db8::21")}, setup_).value(),
              (Outcomes{{1, true, "applied source 203.0.113.7 for 2001:db8::20 (translate to 2001:db8::21)"}}));
    EXPECT_EQ(run_source_ip_engine({rule(1, "ipv4", "240.0.0.20", "1.0.0.7")}, setup_).value(),
              (Outcomes{{1, true, "applied source 1.0.0.7 for 240.0.0.20"}}));
}

TEST_F(SourceIpEngineRun, KeyIsReadFromTheServicesOwnDataDirectory) {
    answer("[]");
    // This run has to succeed first, so that the failure after the unlink can be put down to the
    // key alone. The second run does not make a new key.
    ASSERT_TRUE(run_source_ip_engine({}, setup_));
    ASSERT_EQ(::unlink(setup_.key_file.c_str()), 0);
    EXPECT_EQ(run_source_ip_engine({}, setup_).error(), "source ip engine key is missing");
    // The path is put together from the directory's name; the directory need not exist.
    EXPECT_EQ(source_ip_engine_setup("/var/lib/node-data").key_file, "/var/lib/node-data/.engine.key");
}

TEST_F(SourceIpEngineRun, StatusesStoredFromTheOutcomes) {
    ControlRows rows;
    const auto active = rows.source_rule("a", "ipv4", "198.51.100.20", "203.0.113.7");
    const auto other_family = rows.source_rule("b", "ipv6", "2001:db8::1", "2001:db8::2");
    const auto off = rows.source_rule("c", "ipv4", "198.51.100.30", "203.0.113.7", "", false);
    // Sorted by id, so the indexes used below follow the order in which the rules were inserted.
    const auto statuses = [&] { return rows.rows("SELECT id, last_status FROM source_ip_rules ORDER BY id;"); };
    const auto expect = [&](const char* first, const char* second, const char* third) {
        return nlohmann::json::array({{{"id", active}, {"last_status", first}},
                                      {{"id", other_family}, {"last_status", second}},
                                      {{"id", off}, {"last_status", third}}});
    };

    // A failed run: every rule the engine was given says so.
    answer("", 1, "busy");
    // A failed engine run is not a failed call: the result holds a report, and the engine's error
    // is listed in its failures.
    auto report = apply_source_ip_rules(rows.db(), setup_);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->failures, std::vector<std::string>{engine() + ": busy"});
    const std::string busy = engine() + ": busy";
    // The ipv6 and the disabled rule were part of the request too, so they carry the error as
    // well.
    EXPECT_EQ(statuses(), expect(busy.c_str(), busy.c_str(), busy.c_str()));

    answer("{}");
    report = apply_source_ip_rules(rows.db(), setup_);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->clean());
    // An object holds no outcomes, so they are worked out from the rules. The row shows whether a
    // rule is in effect but not why: the ipv6 rule reads "disabled" and not "only ipv4 is
    // supported".
    EXPECT_EQ(statuses(), expect("active", "disabled", "disabled"));

    answer(R"([{"id":)" + std::to_string(other_family) + R"(,"ok":true},{"id":)" + std::to_string(active) +
           R"(,"ok":"true"},{"id":4242,"ok":true}])");
    ASSERT_TRUE(apply_source_ip_rules(rows.db(), setup_));
    // Outcomes are matched by id and not by position, as the reply names the second rule first.
    // "ok":"true" is a string and so counts as false, the rule that the reply leaves out reads
    // "disabled", and id 4242, which has no row, changes nothing.
    EXPECT_EQ(statuses(), expect("disabled", "active", "disabled"));

    // A rule that fails its checks is left out of the request and keeps its error; the others
    // still reach the engine and get their outcomes.
    answer("[]");
    const auto named = rows.source_rule("d", "ipv4", "peer.example", "203.0.113.7");
    // Disabled, and still reported for its empty destination: the checks made here cover disabled
    // rules, while run_source_ip_engine lets them pass.
    const auto blank = rows.source_rule("e", "ipv4", "", "", "", false);
    report = apply_source_ip_rules(rows.db(), setup_);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->skipped, (std::map<std::int64_t, std::string>{
                                   {named, "source ip rule 'd' has an invalid destination ip"},
                                   {blank, "source ip rule 'e' needs a destination ip"}}));
    EXPECT_TRUE(report->failures.empty());
    EXPECT_EQ(statuses()[0], (nlohmann::json{{"id", active}, {"last_status", "active"}}));
    EXPECT_EQ(statuses()[3], (nlohmann::json{{"id", named}, {"last_status", "source ip rule 'd' has an invalid destination ip"}}));
    const std::string request = left("request");
    EXPECT_EQ(request.find("peer.example"), std::string::npos) << request;
    // The comma ends the number, so id 1 could not be found inside 12.
    EXPECT_NE(request.find("\"id\":" + std::to_string(active) + ","), std::string::npos) << request;

    // A failed run after a good one: the rows no longer claim what the good one did.
    answer("", 1, "busy");
    ASSERT_TRUE(apply_source_ip_rules(rows.db(), setup_));
    EXPECT_EQ(statuses()[0], (nlohmann::json{{"id", active}, {"last_status", busy}}));
    // The failed run writes its error to the rules it was given. This one was left out again, so
    // its row keeps the reason for that and not "busy".
    EXPECT_EQ(statuses()[3], (nlohmann::json{{"id", named}, {"last_status", "source ip rule 'd' has an invalid destination ip"}}));
}

// Stopped at its time limit, the engine goes with everything it started.
TEST_F(SourceIpEngineRun, AnEngineThatDoesNotAnswerIsStoppedAtTheTimeLimit) {
    answer("[]");
    testing::write_text_file(program_dir_.file("hold"), "");
    testing::write_text_file(program_dir_.file("helper"), "");
    setup_.time_limit = std::chrono::seconds(3);
    testing::ProcessIdentity helper;
    // A thread of its own, because the run below blocks until the time limit and the helper has to
    // be identified while it is still alive. A pid alone could later belong to another process, so
    // the start time is kept with it.
    std::thread watcher([&] {
        testing::wait_until([&] { return std::filesystem::exists(program_dir_.file("helper.pid")); }, std::chrono::seconds(30));
        // The file can exist before the pid is in it, and stoi throws on empty text, which in this
        // thread would end the whole test program. The "0" turns empty text into 0 and leaves a
        // number as it is: "0123" is read as 123.
        helper = testing::process_identity(std::stoi("0" + left("helper.pid")));
    });
    EXPECT_EQ(run_source_ip_engine({}, setup_).error(), "source ip engine was stopped after 3000 ms without an answer");
    // `helper` is written by the thread, so it may be read only after the join. The fatal
    // assertion has to come later too, since leaving the test with a thread not yet joined would
    // end the program.
    watcher.join();
    ASSERT_GT(helper.start_time, 0u) << "the engine's own program was never seen";
    EXPECT_TRUE(testing::wait_until([&] { return testing::process_ended(helper); }, std::chrono::seconds(30)));
}

// An engine stopped at its time limit at start-up (a busy machine, many rules) is tried again in
// the background with more time, and the rows end up with what that run gave.
TEST_F(SourceIpEngineRun, AStartUpRunThatTimesOutIsTriedAgain) {
    ControlRows rows;
    // Hides the fixture's `rule` function in this test; here it is the id of the row.
    const auto rule = rows.source_rule("a", "ipv4", "198.51.100.20", "203.0.113.7");
    // Reads the row anew at each call, which lets the wait at the end see what the background run
    // stores.
    const auto status = [&] {
        return rows.rows("SELECT last_status FROM source_ip_rules WHERE id = " + std::to_string(rule) + ";")[0]["last_status"]
            .get<std::string>();
    };
    answer("[]");
    testing::write_text_file(program_dir_.file("hold"), "");
    setup_.time_limit = std::chrono::seconds(1);
    const auto first = apply_source_ip_rules_at_start_up(rows.db(), setup_);
    // As with other failed runs the call itself succeeds, and the timeout is read from the report
    // and from the row.
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(source_ip_engine_timed_out(first));
    EXPECT_EQ(status(), "source ip engine was stopped after 1000 ms without an answer");
    // Removed only after the timeout's status has been checked. While "hold" is there a retry gets
    // no answer either, so the row could not have become "active" before that check.
    std::filesystem::remove(program_dir_.file("hold"));
    // The retry gets "[]", so the outcome is worked out from the rule, which is enabled and valid.
    // Waiting for it also keeps the rows and the engine's directory in place until its result is
    // stored.
    EXPECT_TRUE(testing::wait_until([&] { return status() == "active"; }, std::chrono::seconds(60))) << status();
}

}  // namespace
}  // namespace castellavor
