// The socket inventory from `ss` and /proc, and the stop, start and restart actions, with the
// node's own process and unit always refused.
#include "network_controls/socket_inventory.hpp"

#include "network_controls/recording_runner.hpp"
#include "support/namespace_thread.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace castellavor {
namespace {

using testing::RecordingRunner;
using testing::TempDir;

// Compared word for word, behind a "!" in CommandsAndRefusals and as it stands in the namespace
// test, so a change of the refusal's wording has to be made here too.
constexpr std::string_view kProtected = "castellavor is protected in the web panel and cannot be controlled here";

// A /proc stand-in holding only the cgroup files a test writes.
class FakeProc {
public:
    // The text is the whole file, newlines included. A pid that is not passed here has no
    // directory at all, which is how the tests stand for a process whose unit cannot be found.
    void cgroup(const std::string& pid, const std::string& text) {
        std::filesystem::create_directories(dir_.path() + "/" + pid);
        testing::write_text_file(dir_.path() + "/" + pid + "/cgroup", text);
    }
    const std::string& root() const { return dir_.path(); }

private:
    TempDir dir_;
};

// One line in the column order of `ss`: protocol, state, the two queue counts, local address, peer
// address, owners. An empty `users` leaves a line that ends in blanks, and the cap test counts on
// such a line still being an entry.
std::string ss_line(const std::string& local, const std::string& users) {
    return "tcp   LISTEN 0      4096   " + local + "   0.0.0.0:*    " + users;
}

TEST(SocketInventoryParse, ReadsColumnsProcessAndUnit) {
    FakeProc proc;
    proc.cgroup("812", "0::/system.slice/ssh.service\n");
    proc.cgroup("900", "0::/user.slice/user-0.slice/session-4.scope\n");
    // The unit stands in the first of two lines and has a "/worker" part behind it, while the
    // second line names no unit. The expected nginx.service needs a search that goes through the
    // whole file and accepts a unit in the middle of a path.
    proc.cgroup("77", "12:pids:/system.slice/nginx.service/worker\n0::/\n");
    SocketInventorySources sources;
    sources.proc_root = proc.root();
    const std::string output =
        ss_line("0.0.0.0:22", "users:((\"sshd\",pid=812,fd=3))") + "\n" +
        "udp   UNCONN 0      0      127.0.0.1:323   0.0.0.0:*\r\n" +
        "\n   \n" +
        ss_line("[::]:8080", "users:((\"python3\",pid=900,fd=5))") + "\n" +
        ss_line("0.0.0.0:80", "users:((\"nginx\",pid=77,fd=6),(\"nginx\",pid=78,fd=6))") + "\n" +
        "short line\n";
    const auto entries = parse_socket_inventory(output, sources);
    // The empty line, the line of blanks and "short line" with its two columns give no entry, so
    // four remain, in input order. The assertion is fatal because the indexes up to 3 are read
    // below.
    ASSERT_EQ(entries.size(), 4u);

    // A process mapped to a unit may be stopped, started and restarted, hence the three true
    // flags; the last one says that the entry is not protected.
    SocketInventoryEntry ssh{"tcp", "LISTEN", "0.0.0.0:22", "0.0.0.0:*", "sshd", "812", "ssh.service", 22,
                             true, true, true, false};
    EXPECT_EQ(entries[0], ssh);
    // Without an owners column there is neither a pid nor a unit to act on, so no action is
    // offered. This line also ends in "\r\n", and the carriage return must not stay on the peer
    // address.
    SocketInventoryEntry bare{"udp", "UNCONN", "127.0.0.1:323", "0.0.0.0:*", "", "", "", 323, false, false, false, false};
    EXPECT_EQ(entries[1], bare);
    // Pid 900 has a cgroup file, but its path ends in a ".scope" and holds no ".service" part.
    // With a pid and no unit, stopping is the one action left.
    EXPECT_EQ(entries[2].service_unit, "");
    EXPECT_EQ(entries[2].port, 8080);
    EXPECT_TRUE(entries[2].can_stop);
    EXPECT_FALSE(entries[2].can_start);
    EXPECT_FALSE(entries[2].can_restart);
    // The last ".service" part of the path, from the end; the first owning process only.
    EXPECT_EQ(entries[3].service_unit, "nginx.service");
    EXPECT_EQ(entries[3].pid, "77");
}

// Each of the first five lines is protected for its own reason: the name in another letter case,
// the unit castellavor-node.service, the unit given as own_unit, the pid given as own_pid, and a
// second owner that is the node. The sixth matches none of these.
TEST(SocketInventoryParse, TheNodeIsProtectedByNameUnitPidOrDetectedUnit) {
    FakeProc proc;
    proc.cgroup("10", "0::/system.slice/castellavor-node.service\n");
    proc.cgroup("11", "0::/system.slice/vantorel.service\n");
    SocketInventorySources sources;
    sources.proc_root = proc.root();
    // Pid 12 has no cgroup file, so no unit can explain the protection of the fourth line, whose
    // name "anything" says nothing either.
    sources.own_pid = 12;
    sources.own_unit = "vantorel.service";
    const std::string output = ss_line("0.0.0.0:1", "users:((\"Castellavor_Node\",pid=9,fd=3))") + "\n" +
                               ss_line("0.0.0.0:2", "users:((\"other\",pid=10,fd=3))") + "\n" +
                               ss_line("0.0.0.0:3", "users:((\"renamed\",pid=11,fd=3))") + "\n" +
                               ss_line("0.0.0.0:4", "users:((\"anything\",pid=12,fd=3))") + "\n" +
                               // A child between its fork and its program still holds the node's socket.
                               ss_line("0.0.0.0:5", "users:((\"sh\",pid=14,fd=3),(\"castellavor_nod\",pid=12,fd=3))") +
                               "\n" + ss_line("0.0.0.0:6", "users:((\"sleep\",pid=13,fd=3))") + "\n";
    const auto entries = parse_socket_inventory(output, sources);
    ASSERT_EQ(entries.size(), 6u);
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(entries[i].is_protected);
        EXPECT_FALSE(entries[i].can_start || entries[i].can_stop || entries[i].can_restart);
    }
    // The protected owner is the one reported, although "sh" with pid 14 comes first in the list.
    // Its name has 15 characters because Linux cuts a process name to that length, so the match
    // has to accept the shortened form.
    EXPECT_EQ(entries[4].pid, "12");
    EXPECT_EQ(entries[4].process_name, "castellavor_nod");
    // Shows that protection is not simply the default: pid 13 has no unit, an unrelated name and
    // can still be stopped.
    EXPECT_FALSE(entries[5].is_protected);
    EXPECT_TRUE(entries[5].can_stop);
}

// Each line's port is its position, so the last kept port tells where the list was cut: the first
// lines stay and the five beyond the cap are dropped.
TEST(SocketInventoryParse, KeepsTheLinesUpToTheCap) {
    std::string output;
    for (std::size_t i = 1; i <= kMaxSocketInventoryEntries + 5; ++i)
        output += ss_line("0.0.0.0:" + std::to_string(i), "") + "\n";
    const auto entries = parse_socket_inventory(output, SocketInventorySources{});
    ASSERT_EQ(entries.size(), kMaxSocketInventoryEntries);
    EXPECT_EQ(entries.back().port, kMaxSocketInventoryEntries);
}

TEST(SocketInventoryParse, UnitOfPidNeedsDigitsAndAServicePart) {
    FakeProc proc;
    proc.cgroup("5", "0::/system.slice/a.service\n");
    EXPECT_EQ(service_unit_of_pid(" 5 ", proc.root()), "a.service");
    // Joined to the root, this text would lead back to the existing file of pid 5. The empty
    // result therefore shows that the digits are checked and not just whether a file opens.
    EXPECT_EQ(service_unit_of_pid("5/../5", proc.root()), std::nullopt);
    EXPECT_EQ(service_unit_of_pid("6", proc.root()), std::nullopt);
    EXPECT_EQ(service_unit_of_pid("", proc.root()), std::nullopt);
}

TEST(SocketControl, CommandsAndRefusals) {
    struct Case {
        std::string name;
        std::string action;
        std::optional<std::string> unit;
        std::optional<std::string> pid;
        bool is_protected;
        std::string outcome;  // success text, or "!" and the error
        std::string command;  // the command run, or ""
    };
    // "Restart" and " stop " show that letter case and outer blanks do not matter. With both a
    // unit and a pid the unit is used, so 77 appears in no command, and a blank unit counts as
    // none. "dance" is no action, yet the answer is the protection text, so protection is decided
    // before the action is looked at.
    const std::vector<Case> cases = {
        {"restart a unit", "Restart", "nginx.service", "77", false, "restart requested for nginx.service",
         "systemctl restart -- nginx.service"},
        {"reload is not an action", "reload", "nginx.service", std::nullopt, false, "!unsupported socket action: reload", ""},
        {"stop a bare pid", " stop ", std::nullopt, "1234", false, "stop requested for pid 1234", "kill -TERM -- 1234"},
        {"start a bare pid", "start", std::nullopt, "1234", false,
         "!this process is not mapped to a systemd service, so only stop is available", ""},
        {"nothing named", "stop", " ", std::nullopt, false, "!no controllable target was found for this app", ""},
        {"protected, whatever the action", "dance", "x.service", "5", true, "!" + std::string(kProtected), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh recorder for each case, so that its lines come from this call alone.
        RecordingRunner recorder;
        const auto outcome = control_socket_process(c.action, c.unit, c.pid, c.is_protected, recorder.runner());
        // Success and error are folded into one string; the "!" keeps an error from passing for a
        // success with the same text.
        EXPECT_EQ(outcome ? *outcome : "!" + outcome.error(), c.outcome);
        const auto lines = recorder.lines();
        if (c.command.empty()) EXPECT_TRUE(lines.empty());
        else EXPECT_EQ(lines, std::vector<std::string>{c.command});
    }
    RecordingRunner failing;
    // The prefix matches every systemctl command, which then exits with 1. The expected error is
    // the program's name followed by what it printed to stderr.
    failing.fail("systemctl", "Unit nope.service not found.");
    const auto refused = control_socket_process("stop", std::string("nope.service"), std::nullopt, false, failing.runner());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "systemctl: Unit nope.service not found.");
}

// A listener in the namespace: python binds the port, then becomes `sleep`, which keeps the socket.
class SleepListener {
public:
    // Python opens its sockets close-on-exec, so without set_inheritable the listener would vanish
    // when `sleep` takes over the process. The `sleep` ends by itself after 120 seconds, should
    // nothing stop it before.
    SleepListener(const testing::NetworkNamespace& ns, uint16_t port)
        : process_("ip", ns.wrap(testing::kSystemPython,
                                 {"-c",
                                  "import os, socket\n"
                                  "s = socket.socket()\n"
                                  "s.bind(('127.0.0.1', " + std::to_string(port) + "))\n"
                                  "s.listen()\n"
                                  "os.set_inheritable(s.fileno(), True)\n"
                                  "os.execvp('sleep', ['sleep', '120'])\n"})) {
        // Not a fatal assertion, since GoogleTest allows those only in functions returning void,
        // which a constructor is not. A test therefore runs on after a failure here.
        EXPECT_TRUE(testing::wait_for_tcp_port("127.0.0.1", port, std::chrono::seconds(60), &ns)) << process_.output();
        // The port listens before python becomes `sleep`.
        const std::string comm = "/proc/" + std::to_string(process_.pid()) + "/comm";
        // Without this wait the inventory could still show python's name where the tests expect
        // "sleep". The kernel ends the comm text with a newline, hence the one in the comparison.
        EXPECT_TRUE(testing::wait_until([&] { return testing::read_text_file(comm) == "sleep\n"; }, std::chrono::seconds(60)))
            << process_.output();
    }
    // "ip netns exec" runs the command in its own process, so the listener's pid is that one.
    pid_t pid() const { return process_.pid(); }
    bool running() { return process_.running(); }

private:
    testing::BackgroundProcess process_;
};

class SocketInventoryNamespace : public ::testing::Test {
protected:
    // Runs in the namespace: `ss` there sees only its sockets; other commands are recorded.
    ProcessRunner runner() {
        // The function keeps a pointer to the fixture, so sources built from it must not be used
        // after the test object is gone.
        return [this](const ProcessRequest& request) -> Result<ProcessOutcome> {
            // `kill` is real as well, so a stop ends a live process and leaves no recorded line. A
            // systemctl command would reach the host's service manager, which a network namespace
            // does not separate, so it goes to the recorder and, with nothing scripted, succeeds
            // with exit code 0.
            if (request.program == "ss" || request.program == "kill") return run_process(request);
            return recorder.runner()(request);
        };
    }

    Result<std::vector<SocketInventoryEntry>> inventory(const SocketInventorySources& sources) {
        // Starts as an error, so a body that did not run shows up as "not run" and not as an empty
        // inventory.
        Result<std::vector<SocketInventoryEntry>> listed = fail("not run");
        testing::run_in_namespace(ns, [&] { listed = list_socket_inventory(sources); });
        return listed;
    }

    Result<std::string> control(std::string_view action, std::string_view unit, std::string_view pid,
                                const SocketInventorySources& sources) {
        Result<std::string> outcome = fail("not run");
        testing::run_in_namespace(ns, [&] { outcome = control_listed_socket_process(action, unit, pid, sources); });
        return outcome;
    }

    // A new value for each call, so a test can set own_pid or own_unit on one copy without
    // changing the next. The pids come from the real `ss`, their units from the fake /proc.
    SocketInventorySources sources() {
        SocketInventorySources made;
        made.runner = runner();
        made.proc_root = proc.root();
        return made;
    }

    // The listeners are locals of the test bodies, so they are gone before the fixture's namespace
    // is destroyed.
    testing::NetworkNamespace ns;
    RecordingRunner recorder;
    FakeProc proc;
};

TEST_F(SocketInventoryNamespace, ListsTheListenersOfTheNamespaceAndStopsOneByPid) {
    SleepListener first(ns, 4101);
    SleepListener second(ns, 4102);
    const auto all = inventory(sources());
    ASSERT_TRUE(all) << all.error();
    // The readiness probes leave closed connections behind; the listeners are what counts.
    std::vector<SocketInventoryEntry> listening;
    for (const auto& entry : *all)
        if (entry.state == "LISTEN") listening.push_back(entry);
    const auto* listed = &listening;
    ASSERT_EQ(listed->size(), 2u);
    for (const auto& entry : *listed) {
        EXPECT_EQ(entry.protocol, "tcp");
        EXPECT_EQ(entry.state, "LISTEN");
        EXPECT_EQ(entry.process_name, "sleep");
        // No cgroup file was written for these pids, so they have no unit and can only be stopped.
        EXPECT_TRUE(entry.can_stop);
        EXPECT_FALSE(entry.can_start);
    }
    const std::string pid = std::to_string(first.pid());
    // `ss` is not relied on for the order of the two listeners.
    EXPECT_TRUE(listed->at(0).pid == pid || listed->at(1).pid == pid);

    const auto stopped = control("stop", "", pid, sources());
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(*stopped, "stop requested for pid " + pid);
    // The answer says no more than that a stop was requested; the process ends some time after the
    // signal, hence the wait. The second listener has to survive it.
    EXPECT_TRUE(testing::wait_until([&] { return !first.running(); }, std::chrono::seconds(60)));
    EXPECT_TRUE(second.running());
}

TEST_F(SocketInventoryNamespace, RefusesWhatIsNotAPlainListedForeignTarget) {
    SleepListener listener(ns, 4103);
    const std::string pid = std::to_string(listener.pid());
    // Gives the real listener a unit in the fake /proc, so it can be named by pid, by unit or by
    // both.
    proc.cgroup(pid, "0::/system.slice/castellavor-test.service\n");

    SocketInventorySources own_pid = sources();
    own_pid.own_pid = listener.pid();
    SocketInventorySources own_unit = sources();
    own_unit.own_unit = "castellavor-test.service";

    struct Case {
        std::string name;
        std::string unit;
        std::string pid;
        SocketInventorySources sources;
        std::string error;
    };
    // Three groups: malformed targets, well-formed ones that are not listed, and the node itself.
    // "-1" matters because `kill` would take it for every process it may signal. In "unit not
    // listed" the pid is a listed one, so a right pid does not make up for a unit that is not its
    // own.
    const std::vector<Case> cases = {
        {"every process", "", "-1", sources(), "invalid process id: -1"},
        {"init", "", "1", sources(), "invalid process id: 1"},
        {"not decimal", "", "0x10", sources(), "invalid process id: 0x10"},
        {"an option as unit", "--all.service", "", sources(), "invalid service unit: --all.service"},
        {"not a service", "sshd.socket", "", sources(), "invalid service unit: sshd.socket"},
        {"not listed", "", "4194303", sources(), "this process or unit is not in the current socket inventory"},
        {"unit not listed", "other.service", pid, sources(), "this process or unit is not in the current socket inventory"},
        {"the node's own pid", "", pid, own_pid, std::string(kProtected)},
        {"the node's own unit", "castellavor-test.service", "", own_unit, std::string(kProtected)},
        {"the node's own unit with its pid", "castellavor-test.service", pid, own_unit, std::string(kProtected)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = control("stop", c.unit, c.pid, c.sources);
        ASSERT_FALSE(outcome) << *outcome;
        EXPECT_EQ(outcome.error(), c.error);
    }
    // One recorder serves all the cases, so this covers every refusal above for systemctl. `kill`
    // is not recorded, which is why the listener is checked as well.
    EXPECT_TRUE(recorder.lines().empty());
    EXPECT_TRUE(listener.running());

    // A foreign unit on the inventory goes to systemctl, behind "--".
    const auto restarted = control("restart", "castellavor-test.service", pid, sources());
    // The same unit was refused above when it was own_unit. Without that setting it counts as
    // foreign, so a name that merely begins with "castellavor" is not enough for protection.
    ASSERT_TRUE(restarted) << restarted.error();
    EXPECT_EQ(recorder.lines(), std::vector<std::string>{"systemctl restart -- castellavor-test.service"});
}

}  // namespace
}  // namespace castellavor
