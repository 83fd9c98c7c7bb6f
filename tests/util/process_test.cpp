#include "util/process.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace castellavor {
namespace {

ArgList sh(std::string script) { return {"-c", std::move(script)}; }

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

TEST(ProgramRunner, ChildrenStartedMeanwhileInheritNoPipeOfAnotherRun) {
    const std::string before = inherited_descriptors();
    // A child that reads its large input only after a while keeps the runner feeding it.
    auto feeding = std::async(std::launch::async, [] {
        return run_process({"sh", sh("sleep 1; cat >/dev/null"), std::string(1 << 20, 'x'), {}});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(inherited_descriptors(), before) << "a child started during another run holds its pipe";
    auto fed = feeding.get();
    ASSERT_TRUE(fed.has_value());
    EXPECT_TRUE(fed->succeeded()) << fed->stderr_bytes;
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
    using namespace std::chrono_literals;
    for (const std::string script : {"sleep 30", "exec >/dev/null 2>&1; sleep 30"}) {
        const auto started = std::chrono::steady_clock::now();
        auto outcome = run_process_watched({"sh", sh(script), std::nullopt, {}}, nullptr, WatchLimits{300ms});
        ASSERT_TRUE(outcome.has_value());
        EXPECT_TRUE(outcome->timed_out) << script;
        EXPECT_FALSE(outcome->stopped);
        EXPECT_EQ(outcome->signal, 9) << script;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << script;
    }
    auto quick = run_process_watched({"sh", sh("echo done"), std::nullopt, {}}, nullptr, WatchLimits{5000ms});
    ASSERT_TRUE(quick.has_value());
    EXPECT_FALSE(quick->timed_out);
    EXPECT_TRUE(quick->succeeded());
    EXPECT_EQ(quick->stdout_bytes, "done\n");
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
    for (int i = 0; i < 200 && !status; ++i) {
        status = quick->poll_exit().value();
        if (!status) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(status, "exit status: 7");
    EXPECT_EQ(quick->poll_exit().value(), "exit status: 7");  // kept once seen
    ::close(out);
    std::ifstream text(log);
    const std::string written((std::istreambuf_iterator<char>(text)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, dir + "\nerr\nno-input\n");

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

// While one thread still feeds a child's standard input, a child started by another thread must
// not inherit the feeding end: the first child would wait for its end of input as long as the
// second one lives.
TEST(ProgramRunner, InputPipeStaysWithItsOwnChild) {
    const std::string input(8 << 20, 'x');
    std::thread other([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto child = spawn_background(BackgroundRequest{"sleep", {"4"}, "", -1, -1});
        ASSERT_TRUE(child.has_value());
        while (!child->poll_exit().value()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run_program_output_stdin("sh", sh("sleep 0.4; wc -c"), input).value(), "8388608\n");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3000));
    other.join();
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
