#include "support/node_instance.hpp"
#include "util/leftover_processes.hpp"
#include "util/process.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

#include "support/terminal_session.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <sstream>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <thread>

namespace castellavor {
namespace {

using namespace std::chrono_literals;

ArgList sh(std::string script) { return {"-c", std::move(script)}; }

// Started by the SharedTerminal tests on a terminal of its own, as an operator starts the
// console: runs the script through the runner as the console runs its programs, says on the
// terminal how it ended, then reads a line of its own there and says it back.
const bool kRunsAScriptOnItsTerminal = [] {
    const char* script = std::getenv("CASTELLAVOR_TERMINAL_SCRIPT");
    if (!script) return false;
    share_terminal_with_children();
    ProcessRequest request{"sh", {"-c", script}, std::nullopt, {}};
    request.time_limit = std::chrono::minutes(2);
    auto run = run_process(request);
    std::cout << (run ? "ended: " + wait_status_text(run->wait_status) : "failed: " + run.error()) << std::endl;
    std::string line;
    std::getline(std::cin, line);
    std::cout << "back " << line << std::endl;
    std::_Exit(0);
}();

// Started by the EndWatcher test: starts an end watcher that writes "ended" into the given file
// once this process has ended, says "watching" in the file beside it, and waits to be killed.
const bool kWaitsWithAnEndWatcher = [] {
    const char* file = std::getenv("CASTELLAVOR_END_WATCH_FILE");
    if (!file) return false;
    const std::string path = file;
    auto started = start_end_watcher([path] { testing::write_text_file(path, "ended"); });
    testing::write_text_file(path + ".ready", started ? "watching" : started.error());
    for (;;) ::pause();
}();

std::string this_program() {
    char self[PATH_MAX] = {};
    return ::readlink("/proc/self/exe", self, sizeof self - 1) > 0 ? self : "";
}

// The pid, process group and session of the process whose /proc/<pid>/stat this is.
struct ProcessPlace {
    long pid = 0, group = 0, session = 0;
};
ProcessPlace place_in_stat(const std::string& stat) {
    ProcessPlace place;
    place.pid = std::stol(stat);
    std::istringstream after_name(stat.substr(stat.rfind(')') + 1));
    std::string state;
    long parent = 0;
    after_name >> state >> parent >> place.group >> place.session;
    return place;
}

TEST(ProgramRunner, NamedRunnersPrefixTrimmedStderr) {
    EXPECT_EQ(run_program("sh", sh("exit 1")).error(), "sh: ");
    EXPECT_EQ(run_program("sh", sh("printf '  broken thing \\n' >&2; exit 2")).error(), "sh: broken thing");
    EXPECT_EQ(run_program_args("sh", sh("printf 'multi\\nline\\n' >&2; exit 3")).error(), "sh: multi\nline");
    EXPECT_TRUE(run_program("sh", sh("echo fine; echo noise >&2")).has_value());
}

TEST(ProgramRunner, CaptureReturnsUntrimmedOutputOrBareStderr) {
    EXPECT_EQ(run_program_capture("sh", sh("printf 'one\\ntwo\\n'")).value(), "one\ntwo\n");
    EXPECT_EQ(run_program_output("sh", sh("printf '\\n   message\\n\\n\\n' >&2; exit 4")).error(), "message");
    EXPECT_EQ(run_program_capture("sh", sh("exit 1")).error(), "");
    EXPECT_TRUE(run_program_output_args("sh", sh("echo dropped")).has_value());
    EXPECT_EQ(run_program_output_args("sh", sh("echo why >&2; exit 1")).error(), "why");
}

TEST(ProgramRunner, SignalDeathIsFailureWithItsStderr) {
    EXPECT_EQ(run_program("sh", sh("echo dying >&2; kill -KILL $$")).error(), "sh: dying");
    auto outcome = run_process({"sh", sh("kill -TERM $$"), std::nullopt, {}});
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->exited_normally);
    EXPECT_EQ(outcome->signal, 15);
    EXPECT_FALSE(outcome->succeeded());
}

TEST(ProgramRunner, StartFailures) {
    const auto missing = run_program_output("castellavor-no-such-program", {});
    EXPECT_EQ(missing.error(), "failed to execute castellavor-no-such-program: No such file or directory (os error 2)");
    EXPECT_EQ(run_program("sh", {"-c", std::string("echo a\0b", 8)}).error(),
              "failed to execute sh: nul byte found in provided data");
}

TEST(ProgramRunner, LargeOutputOnBothStreamsDoesNotStall) {
    // 4 MiB on each stream, interleaved: a runner that drains one pipe at a time deadlocks here.
    auto outcome = run_process({"sh", sh("i=0; while [ $i -lt 64 ]; do head -c 65536 /dev/zero; "
                                         "head -c 65536 /dev/zero >&2; i=$((i+1)); done"),
                                std::nullopt, {}});
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->stdout_bytes.size(), 64u * 65536);
    EXPECT_EQ(outcome->stderr_bytes.size(), 64u * 65536);
}

TEST(ProgramRunner, StandardInputIsEmptyUnlessGiven) {
    EXPECT_EQ(run_program_capture("cat", {}).value(), "");
    std::string big(300 * 1024, 'x');
    auto outcome = run_process({"wc", {"-c"}, big, {}});
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(std::string(trim(outcome->stdout_text())), std::to_string(big.size()));
}

// What a child finds open beyond its three standard streams: one line per descriptor.
std::string inherited_descriptors() {
    auto outcome = run_process({"sh", sh("for fd in /proc/$$/fd/*; do n=${fd##*/}; "
                                         "[ \"$n\" -gt 2 ] && readlink \"$fd\"; done; true"),
                                std::nullopt, {}});
    EXPECT_TRUE(outcome.has_value());
    return outcome ? outcome->stdout_bytes : "";
}

// A script that marks its start, then waits for the test to release it.
std::string held_until_released(const testing::TempDir& dir, const std::string& then) {
    return "touch '" + dir.file("started") + "'; until [ -e '" + dir.file("released") + "' ]; do sleep 0.02; done; " +
           then;
}

TEST(ProgramRunner, ChildrenStartedMeanwhileInheritNoPipeOfAnotherRun) {
    const std::string before = inherited_descriptors();
    // A child that reads its large input only once released keeps the runner feeding it meanwhile.
    testing::TempDir dir;
    auto feeding = std::async(std::launch::async, [&] {
        return run_process({"sh", sh(held_until_released(dir, "cat >/dev/null")), std::string(1 << 20, 'x'), {}});
    });
    EXPECT_TRUE(testing::wait_until([&] { return std::filesystem::exists(dir.file("started")); }, 60s));
    EXPECT_EQ(inherited_descriptors(), before) << "a child started during another run holds its pipe";
    testing::write_text_file(dir.file("released"), "");
    auto fed = feeding.get();
    ASSERT_TRUE(fed.has_value());
    EXPECT_TRUE(fed->succeeded()) << fed->stderr_bytes;
}

// Children that end while their runner still holds its signals back (a start that fails, or a
// program that ends before its runner is scheduled again) must not interrupt another thread's
// wait: a socket read under a time limit is not restarted after an interruption, it fails.
TEST(ProgramRunner, ChildrenEndingDuringAStartInterruptNoOtherThreadsRead) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const UniqueFd reader(ends[0]), writer(ends[1]);
    const timeval limit{120, 0};
    ASSERT_EQ(::setsockopt(reader.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    auto starts = std::async(std::launch::async, [&] {
        for (int i = 0; i < 200; ++i) {
            (void)run_process({"castellavor-no-such-program", {}, std::nullopt, {}});
            (void)run_process({"true", {}, std::nullopt, {}});
        }
        return ::send(writer.get(), "x", 1, MSG_NOSIGNAL);
    });
    char byte = 0;
    const ssize_t got = ::recv(reader.get(), &byte, 1, 0);
    const int error = errno;
    EXPECT_EQ(got, 1) << "the read ended early: " << os_error_text(error);
    EXPECT_EQ(starts.get(), 1);
}

TEST(ProgramRunner, InvalidUtf8BecomesReplacementCharacter) {
    EXPECT_EQ(run_program_capture("printf", {"a\\377b"}).value(), "a\xEF\xBF\xBD" "b");
}

TEST(ProgramRunner, ExtraEnvironmentReachesTheChild) {
    auto outcome = run_process({"sh", sh("printf %s \"$CASTELLAVOR_PROBE\""), std::nullopt,
                                {{"CASTELLAVOR_PROBE", "value with blanks"}}});
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->stdout_bytes, "value with blanks");
}

TEST(WatchedRun, TimeLimitKillsTheChildEvenAfterItsPipesClosed) {
    for (const std::string script : {"sleep 30", "exec >/dev/null 2>&1; sleep 30"}) {
        const auto started = std::chrono::steady_clock::now();
        auto outcome = run_process_watched({"sh", sh(script), std::nullopt, {}}, nullptr, WatchLimits{300ms});
        ASSERT_TRUE(outcome.has_value());
        EXPECT_TRUE(outcome->timed_out) << script;
        EXPECT_FALSE(outcome->stopped);
        EXPECT_EQ(outcome->signal, 9) << script;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << script;  // long before the child's 30 s
    }
    auto quick = run_process_watched({"sh", sh("echo done"), std::nullopt, {}}, nullptr, WatchLimits{5000ms});
    ASSERT_TRUE(quick.has_value());
    EXPECT_FALSE(quick->timed_out);
    EXPECT_TRUE(quick->succeeded());
    EXPECT_EQ(quick->stdout_bytes, "done\n");
}

// Whatever a run started goes with it when the runner ends it, on a time-out or at its reader's
// word: the child leads a group (and, away from a terminal, a session) of its own, which ends whole.
TEST(WatchedRun, EndingARunEndsTheWholeGroup) {
    auto own = run_process({"cat", {"/proc/self/stat"}, std::nullopt, {}});
    ASSERT_TRUE(own.has_value());
    const ProcessPlace place = place_in_stat(own->stdout_bytes);
    EXPECT_EQ(place.group, place.pid);
    EXPECT_EQ(place.session, place.pid);

    for (const bool by_reader : {false, true}) {
        SCOPED_TRACE(by_reader ? "stopped by its reader" : "timed out");
        std::string said;
        testing::ProcessIdentity started;
        auto outcome = run_process_watched({"sh", sh("sleep 600 & echo $!; sleep 600"), std::nullopt, {}},
                                           [&](std::string_view piece) {
                                               said.append(piece);
                                               if (!said.ends_with('\n')) return true;
                                               if (started.pid < 0) started = testing::process_identity(std::stoi(said));
                                               return !by_reader;
                                           },
                                           WatchLimits{by_reader ? 0ms : 3000ms});
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(outcome->timed_out, !by_reader);
        EXPECT_EQ(outcome->stopped, by_reader);
        ASSERT_GT(started.start_time, 0u) << "the started sleep was never seen: " << said;
        EXPECT_TRUE(testing::wait_until([&] { return testing::process_ended(started); }, 30s));
    }
}

TEST(WatchedRun, ReaderEndsTheRun) {
    std::string seen;
    auto outcome = run_process_watched({"sh", sh("echo first; sleep 30; echo never"), std::nullopt, {}},
                                       [&](std::string_view piece) {
                                           seen.append(piece);
                                           return false;
                                       },
                                       WatchLimits{});
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->stopped);
    EXPECT_FALSE(outcome->timed_out);
    EXPECT_EQ(seen, "first\n");
    EXPECT_EQ(outcome->signal, 9);
}

TEST(WatchedRun, StandardErrorIsDrainedButKeptOnlyUpToItsLimit) {
    auto outcome = run_process_watched({"sh", sh("head -c 3000000 /dev/zero >&2; echo out"), std::nullopt, {}}, nullptr,
                                       WatchLimits{std::chrono::milliseconds(0), 1000});
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->succeeded());
    EXPECT_EQ(outcome->stderr_bytes.size(), 1000u);
    EXPECT_EQ(outcome->stdout_bytes, "out\n");
}

TEST(ProgramRunner, OutputRunnerFeedsStandardInput) {
    EXPECT_EQ(run_program_output_stdin("sh", sh("tr a-z A-Z"), "secret line\n").value(), "SECRET LINE\n");
    EXPECT_EQ(run_program_output_stdin("sh", sh("cat >/dev/null; echo refused >&2; exit 1"), "x").error(), "refused");
}

TEST(ProgramRunner, WorkingDirectoryIsWhereTheChildStarts) {
    ProcessRequest request{"pwd", {}, std::nullopt, {}};
    request.working_dir = "/usr/share";
    auto outcome = run_process(request);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->stdout_bytes, "/usr/share\n");

    request.working_dir = "/castellavor-no-such-directory";
    EXPECT_EQ(run_process(request).error(), "failed to execute pwd: No such file or directory (os error 2)");
}

TEST(BackgroundChildren, RunInTheirDirectoryIntoTheGivenDescriptorsAndAreReaped) {
    char pattern[] = "/tmp/cvbg-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string log = dir + "/log";
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    auto quick = spawn_background(BackgroundRequest{"sh", sh("pwd; echo err >&2; read x || echo no-input; exit 7"), dir, out, out});
    ASSERT_TRUE(quick) << quick.error();
    std::optional<std::string> status;
    EXPECT_TRUE(testing::wait_until([&] { return (status = quick->poll_exit().value()).has_value(); }, 60s));
    EXPECT_EQ(status, "exit status: 7");
    EXPECT_EQ(quick->poll_exit().value(), "exit status: 7");  // kept once seen
    ::close(out);
    std::ifstream text(log);
    const std::string written((std::istreambuf_iterator<char>(text)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, dir + "\nerr\nno-input\n");

    // A text for its standard input arrives whole, and then its end.
    const std::string given = dir + "/given";
    const int into = ::open(given.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    auto reader = spawn_background(BackgroundRequest{"sh", sh("cat; echo ended"), "", into, into, {}, "lane key\n"});
    ASSERT_TRUE(reader) << reader.error();
    EXPECT_TRUE(testing::wait_until([&] { return reader->poll_exit().value().has_value(); }, 60s));
    ::close(into);
    EXPECT_EQ(testing::read_text_file(given), "lane key\nended\n");
    EXPECT_EQ(spawn_background(BackgroundRequest{"cat", {}, "", -1, -1, {}, std::string(PIPE_BUF + 1, 'k')}).error(),
              "failed to execute cat: standard input too long");

    pid_t pid = -1;
    {
        auto slow = spawn_background(BackgroundRequest{"sleep", {"30"}, "", -1, -1});
        ASSERT_TRUE(slow) << slow.error();
        pid = slow->pid();
        EXPECT_EQ(slow->poll_exit().value(), std::nullopt);
        BackgroundChild moved = std::move(*slow);
        EXPECT_EQ(slow->pid(), -1);
    }
    EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped when its owner went
    EXPECT_EQ(spawn_background(BackgroundRequest{"/nonexistent/program", {}, "", -1, -1}).error(),
              "failed to execute /nonexistent/program: No such file or directory (os error 2)");
    EXPECT_EQ(wait_status_text(9), "signal: 9 (SIGKILL)");
    EXPECT_EQ(wait_status_text(11 | 0x80), "signal: 11 (SIGSEGV) (core dumped)");
    std::filesystem::remove_all(dir);
}

// A background child that is stopped takes along what it started.
TEST(BackgroundChildren, StoppingOneEndsItsWholeGroup) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    auto child = spawn_background(BackgroundRequest{"sh", sh("sleep 600 & echo $!; exec sleep 600"), "", pipe_ends[1], -1});
    ::close(pipe_ends[1]);
    ASSERT_TRUE(child) << child.error();
    std::string said;
    char buffer[64];
    for (ssize_t got; !said.ends_with('\n') && (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, static_cast<std::size_t>(got));
    ::close(pipe_ends[0]);
    const testing::ProcessIdentity started = testing::process_identity(std::stoi(said));
    ASSERT_GT(started.start_time, 0u);
    child->stop();
    EXPECT_TRUE(testing::wait_until([&] { return testing::process_ended(started); }, 30s));
}

// What must follow a process's end happens however it ends, kill -9 included, and not before.
TEST(EndWatcher, ActsWhenTheProcessEndsHoweverItEnds) {
    for (const int signal_number : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(::sigabbrev_np(signal_number));
        testing::TempDir dir;
        const std::string file = dir.file("end");
        auto holder = spawn_background(
            BackgroundRequest{this_program(), {"--gtest_filter=-*"}, "", -1, -1, {{"CASTELLAVOR_END_WATCH_FILE", file}}});
        ASSERT_TRUE(holder) << holder.error();
        std::string ready;
        ASSERT_TRUE(testing::wait_until([&] { return !(ready = testing::read_text_file(file + ".ready")).empty(); }, 60s));
        EXPECT_EQ(ready, "watching");
        EXPECT_FALSE(std::filesystem::exists(file)) << "nothing happens while the process lives";
        ASSERT_EQ(::kill(holder->pid(), signal_number), 0);
        EXPECT_TRUE(testing::wait_until([&] { return testing::read_text_file(file) == "ended"; }, 60s));
    }
}

// The console shares its terminal with the program it runs: the program reads what the operator
// types there (from the background it would be stopped instead), and afterwards the console has
// the terminal back and reads it again.
TEST(SharedTerminal, TheProgramReadsTheTerminalThenTheConsoleHasItBack) {
    testing::TerminalSession terminal(this_program(), {"--gtest_filter=-*"},
                                      {{"CASTELLAVOR_TERMINAL_SCRIPT",
                                        "echo ready >/dev/tty; read line </dev/tty; echo \"got $line\" >/dev/tty"}});
    ASSERT_TRUE(terminal.wait_for("ready")) << terminal.screen();
    terminal.type("hello\r");
    ASSERT_TRUE(terminal.wait_for("got hello")) << terminal.screen();
    ASSERT_TRUE(terminal.wait_for("ended: exit status: 0")) << terminal.screen();
    terminal.type("again\r");
    ASSERT_TRUE(terminal.wait_for("back again")) << terminal.screen();
    const int status = terminal.wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << terminal.screen();
}

// The operator's Ctrl-C reaches the program running on the shared terminal, and then the console
// itself, as when the two shared a process group.
TEST(SharedTerminal, CtrlCEndsTheProgramAndThenTheConsole) {
    testing::TerminalSession terminal(this_program(), {"--gtest_filter=-*"},
                                      {{"CASTELLAVOR_TERMINAL_SCRIPT", "echo ready >/dev/tty; exec sleep 600"}});
    ASSERT_TRUE(terminal.wait_for("ready")) << terminal.screen();
    terminal.type("\x03");
    const int status = terminal.wait_exit();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << terminal.screen();
    EXPECT_EQ(terminal.screen().find("ended:"), std::string::npos) << terminal.screen();
}

// Ctrl-Z stops the program on the shared terminal. Where no shell watches the console (it leads
// its own session here) it cannot stop with it, so the program goes on at once with the terminal,
// reads its line and the console its own: nothing waits for ever.
TEST(SharedTerminal, CtrlZWithNoShellAroundLetsTheProgramGoOn) {
    testing::TerminalSession terminal(this_program(), {"--gtest_filter=-*"},
                                      {{"CASTELLAVOR_TERMINAL_SCRIPT",
                                        "echo ready >/dev/tty; read line </dev/tty; echo \"got $line\" >/dev/tty"}});
    ASSERT_TRUE(terminal.wait_for("ready")) << terminal.screen();
    terminal.type("\x1a");
    ASSERT_TRUE(terminal.wait_for("^Z")) << terminal.screen();  // taken, before the next keys
    terminal.type("hello\r");
    ASSERT_TRUE(terminal.wait_for("got hello")) << terminal.screen();
    ASSERT_TRUE(terminal.wait_for("ended: exit status: 0")) << terminal.screen();
    EXPECT_TRUE(terminal.echoes());
    terminal.type("again\r");
    ASSERT_TRUE(terminal.wait_for("back again")) << terminal.screen();
    const int status = terminal.wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << terminal.screen();
}

// While one thread still feeds a child's standard input, a child started by another thread must
// not inherit the feeding end: the first child would wait for its end of input as long as the
// second one lives.
TEST(ProgramRunner, InputPipeStaysWithItsOwnChild) {
    const std::string input(8 << 20, 'x');
    testing::TempDir dir;
    std::optional<BackgroundChild> other_child;
    std::thread other([&] {
        // Started while the first child is being fed, then the first child is let read.
        testing::wait_until([&] { return std::filesystem::exists(dir.file("started")); }, 60s);
        auto child = spawn_background(BackgroundRequest{"sleep", {"120"}, "", -1, -1});
        EXPECT_TRUE(child.has_value()) << child.error();
        if (child) other_child.emplace(std::move(*child));
        testing::write_text_file(dir.file("released"), "");
    });
    EXPECT_EQ(run_program_output_stdin("sh", sh(held_until_released(dir, "wc -c")), input).value(), "8388608\n");
    other.join();
    ASSERT_TRUE(other_child.has_value());
    EXPECT_EQ(other_child->poll_exit().value(), std::nullopt) << "the run waited for the other child to end";
}

using testing::NodeInstance;
using namespace std::chrono_literals;

pid_t this_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// A background child started by a thread that ends at once, writing its pid to `pid_file` and
// then sleeping.
BackgroundChild sleeper_from_a_passing_thread(const std::string& pid_file) {
    std::optional<BackgroundChild> child;
    std::thread([&] {
        auto started = spawn_background(BackgroundRequest{"sh", sh("echo $$ > '" + pid_file + "'; exec sleep 600"), "", -1, -1});
        if (started) child.emplace(std::move(*started));
    }).join();
    return child ? std::move(*child) : BackgroundChild();
}

// Run with CASTELLAVOR_HOLD_CHILDREN_IN set (by the test below), the test then stays to be
// killed, holding a background child and a waited one that write their pids into that
// directory ("background", "waited").
[[noreturn]] void hold_children_until_killed(const std::string& directory) {
    const BackgroundChild background = sleeper_from_a_passing_thread(directory + "/background.tmp");
    std::thread([directory] {
        (void)run_process({"sh", sh("echo $$ > '" + directory + "/waited.tmp'; exec sleep 600"), std::nullopt, {}});
    }).detach();
    // Shown complete: renamed once written.
    for (const char* name : {"background", "waited"}) {
        const std::string path = directory + "/" + name;
        NodeInstance::wait_until([&] { return testing::read_text_file(path + ".tmp").ends_with("\n"); }, 60s);
        ::rename((path + ".tmp").c_str(), path.c_str());
    }
    for (;;) ::pause();
}

// The kernel kills a child whose forking thread ends when it was told to on the service's
// death; a child started by a thread that has ended must still be there.
TEST(BackgroundChildren, OutliveTheThreadThatStartedThem) {
    // Run for the test below, this process dies by SIGKILL, so its files go in that test's directory.
    const char* hold = std::getenv("CASTELLAVOR_HOLD_CHILDREN_IN");
    std::optional<testing::TempDir> own_dir;
    const std::string ask = (hold ? std::string(hold) : own_dir.emplace().path()) + "/ask";
    ASSERT_EQ(::mkfifo(ask.c_str(), 0600), 0);
    int answer[2];
    ASSERT_EQ(::pipe2(answer, O_CLOEXEC), 0);
    std::optional<BackgroundChild> child;
    pid_t starter = 0;
    std::thread([&] {
        starter = this_thread_id();
        auto started = spawn_background(
            BackgroundRequest{"sh", sh("read line < '" + ask + "' && echo \"alive $line\""), "", answer[1], -1});
        if (started) child.emplace(std::move(*started));
    }).join();
    ::close(answer[1]);
    ASSERT_TRUE(child);
    // Once the thread's task is gone, anything tied to its death has been signalled.
    ASSERT_TRUE(NodeInstance::wait_until(
        [&] { return !std::filesystem::exists("/proc/self/task/" + std::to_string(starter)); }, 60s));
    int asking = -1;
    ASSERT_TRUE(NodeInstance::wait_until(
        [&] { return (asking = ::open(ask.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, 60s))
        << "the child is gone";
    ASSERT_EQ(::write(asking, "now\n", 4), 4);
    ::close(asking);
    std::string heard;
    char buffer[64];
    for (ssize_t got; (got = ::read(answer[0], buffer, sizeof buffer)) > 0;) heard.append(buffer, static_cast<std::size_t>(got));
    ::close(answer[0]);
    EXPECT_EQ(heard, "alive now\n");
    EXPECT_TRUE(NodeInstance::wait_until([&] { return child->poll_exit().value() == "exit status: 0"; }, 60s));

    if (hold) hold_children_until_killed(hold);
}

// Runs the test above in a process of its own that stays with its children, kills that process
// with SIGKILL and waits for its children to end: no chance to clean up, the kernel does it.
TEST(BackgroundChildren, EndWithAProcessKilledBySigkill) {
    testing::TempDir dir;
    char self[PATH_MAX] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    auto holder = spawn_background(BackgroundRequest{
        self, {"--gtest_filter=BackgroundChildren.OutliveTheThreadThatStartedThem"}, "", -1, -1,
        {{"CASTELLAVOR_HOLD_CHILDREN_IN", dir.path()}}});
    ASSERT_TRUE(holder) << holder.error();
    std::vector<testing::ProcessIdentity> children;
    for (const char* name : {"background", "waited"}) {
        ASSERT_TRUE(NodeInstance::wait_until([&] { return std::filesystem::exists(dir.file(name)); }, 60s)) << name;
        children.push_back(testing::process_identity(std::stoi(testing::read_text_file(dir.file(name)))));
        EXPECT_FALSE(testing::process_ended(children.back())) << name;
    }
    ASSERT_EQ(::kill(holder->pid(), SIGKILL), 0);
    EXPECT_TRUE(NodeInstance::wait_until([&] { return holder->poll_exit().value().has_value(); }, 30s));
    for (const auto& child : children)
        EXPECT_TRUE(NodeInstance::wait_until([&] { return testing::process_ended(child); }, 30s))
            << "child " << child.pid << " lives on";
}

TEST(FirstNonblankLine, Cases) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"\n   \nError: x  \r\nmore\n", "Error: x  "},
        {" \t\n\t\n", " \t\n\t\n"},
        {"", ""},
        {"only\r", "only\r"},
        {"  indented\n", "  indented"},
    };
    for (const auto& c : cases) EXPECT_EQ(first_nonblank_line_or_text(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace castellavor
