#pragma once

#include "util/result.hpp"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace castellavor {

// One run of an outside program: started directly (no shell), waited for, both output
// streams captured. Every outside program of the node goes through run_process.
struct ProcessRequest {
    std::string program;
    std::vector<std::string> args;
    // Written to the child's standard input; when absent the child reads the null device.
    std::optional<std::string> stdin_text;
    // Added to (or replacing entries of) the inherited environment.
    std::vector<std::pair<std::string, std::string>> extra_env;
    // Where the child starts (empty: the service's own); one it cannot enter is a start failure.
    std::string working_dir = {};
    // When the run takes longer the child is killed, with every process of its group (whatever it
    // started that did not leave the group), and the outcome says timed_out. 0: no limit
    // (run_process_watched takes the limit of its WatchLimits when that one is set).
    std::chrono::milliseconds time_limit = std::chrono::milliseconds(0);
    // Every child ends with the service (the kernel kills it when the service dies, however it
    // dies) unless this is set: only for the command that restarts the service itself, which must
    // live on to start it again.
    bool outlives_service = false;
    // The child reads its standard input as lines of text (a configuration), in which a NUL byte
    // would end a value early: an input holding one is refused, as an argument holding one is.
    bool stdin_is_text = false;
};

struct ProcessOutcome {
    bool exited_normally = false;  // false when ended by a signal
    int exit_code = -1;
    int signal = 0;
    int wait_status = 0;  // as waitpid gave it
    std::string stdout_bytes;  // raw, undecoded
    std::string stderr_bytes;
    // Set only by run_process_watched: the child was killed because its time was up, or because
    // the reader of its output asked for it.
    bool timed_out = false;
    bool stopped = false;

    bool succeeded() const { return exited_normally && exit_code == 0; }
    // Standard output decoded as UTF-8 (U+FFFD for bad bytes), untrimmed.
    std::string stdout_text() const;
    // Standard error decoded as UTF-8 and trimmed.
    std::string stderr_trimmed() const;
    // Both streams decoded and trimmed; joined by a line feed when both hold text.
    std::string combined_output() const;
};

// The environment variable that every child of the service carries, set to the service's owner
// mark and passed on to the child's own children, so that the next start of the same service
// can find and end what an earlier one left behind (leftover_processes.hpp).
inline constexpr std::string_view kChildOwnerVariable = "CASTELLAVOR_CHILD_OWNER";

// From now on every child carries this mark (empty: none). Set once at the service's start.
void set_child_owner_mark(std::string mark);
// The mark children carry now ("" outside the service); what this run owns is told apart by it.
std::string child_owner_mark();

// For the console, which runs one program at a time for an operator at a terminal: from now on a
// waited child takes the terminal's foreground while it runs (when this process has it), so the
// operator's Ctrl-C reaches it and it may read the terminal. Without this, every child runs in a
// session of its own, away from any terminal. Either way a child leads its own process group.
void share_terminal_with_children();

// Fails only when the program cannot be started: "failed to execute <program>: <cause>".
Result<ProcessOutcome> run_process(const ProcessRequest& request);

// The same, except that standard output is handed to `on_stdout` piece by piece as it arrives
// and not kept in stdout_bytes, so a caller can bound what it holds of a large output.
Result<ProcessOutcome> run_process_streaming(const ProcessRequest& request,
                                             const std::function<void(std::string_view)>& on_stdout);

// A program left running beside the service, its output going to descriptors the caller
// opened; started like run_process's children (no shell, default signal handling, ended with
// the service), in the asking thread's network namespace, and alive after that thread ends.
struct BackgroundRequest {
    std::string program;
    std::vector<std::string> args;
    std::string working_dir;  // empty: the service's own
    int stdout_fd = -1;       // -1: the null device
    int stderr_fd = -1;
    // Added to (or replacing entries of) the inherited environment.
    std::vector<std::pair<std::string, std::string>> extra_env = {};
    // Given whole as the child's standard input (a pipe that holds it and then ends); the null
    // device without it. At most 4096 bytes. Secrets go this way.
    std::optional<std::string> stdin_text = {};
};

// Owns one background child: when the object goes, a child not seen to end is killed with
// SIGKILL, with every process of its group, and reaped, so no process outlives its owner.
class BackgroundChild {
public:
    BackgroundChild() = default;
    explicit BackgroundChild(pid_t pid) : pid_(pid) {}
    BackgroundChild(const BackgroundChild&) = delete;
    BackgroundChild& operator=(const BackgroundChild&) = delete;
    BackgroundChild(BackgroundChild&& other) noexcept;
    BackgroundChild& operator=(BackgroundChild&& other) noexcept;
    ~BackgroundChild() { stop(); }

    pid_t pid() const { return pid_; }
    // Looks without waiting; once the child has ended, its status as text ("exit status: 23",
    // "signal: 9 (SIGKILL)"), kept for later calls. The error is the system's text.
    Result<std::optional<std::string>> poll_exit();
    // Kills (unless it was seen to end) the child and its group, and reaps it. Never fails.
    void stop();

private:
    pid_t pid_ = -1;
    std::optional<std::string> exit_status_;
};

// Fails only when the program cannot be started: "failed to execute <program>: <cause>".
Result<BackgroundChild> spawn_background(const BackgroundRequest& request);

// The status text of a waitpid status, as poll_exit gives it: "exit status: <code>", or
// "signal: <n> (SIG<NAME>)" followed by " (core dumped)" when it did.
std::string wait_status_text(int wait_status);

// The start-failure text for an error number: "<description> (os error N)".
std::string os_error_text(int error_number);

// Bounds of a watched run.
struct WatchLimits {
    // The whole run, from the start to the reaping; when it passes the child is killed with its
    // group. 0: none.
    std::chrono::milliseconds time_limit{0};
    // Bytes of standard error kept; the rest is still read, so the child never blocks on it.
    std::size_t stderr_limit = std::numeric_limits<std::size_t>::max();
};

// The same as run_process_streaming, except that `on_stdout` may end the run by returning false
// (the child and its group are then killed and it is reaped at once) and that the limits apply.
Result<ProcessOutcome> run_process_watched(const ProcessRequest& request,
                                           const std::function<bool(std::string_view)>& on_stdout,
                                           const WatchLimits& limits);

// The cause alone of a run_process start failure, without "failed to execute <program>: ", for
// callers whose messages name the program in their own words.
std::string start_failure_cause(std::string_view program, std::string_view runner_error);

using ArgList = std::vector<std::string>;

// The whole outcome of one run without input; fails only when the program cannot be started.
Result<ProcessOutcome> run_program_outcome(std::string_view program, ArgList args);

// Success is exit status 0. The *_args forms take their argument list by value.
Status run_program(std::string_view program, const ArgList& args);        // error "<program>: <stderr>"
Status run_program_args(std::string_view program, ArgList args);          // error "<program>: <stderr>"
Result<std::string> run_program_capture(std::string_view program, const ArgList& args);  // error: stderr
Result<std::string> run_program_output(std::string_view program, const ArgList& args);   // error: stderr
Status run_program_output_args(std::string_view program, ArgList args);  // error: stderr
// run_program_output with `stdin_text` written to the program's standard input (secrets and
// long command lists go this way, never into the argument list).
Result<std::string> run_program_output_stdin(std::string_view program, const ArgList& args, std::string stdin_text);

// Where a component's commands must be recordable in tests, it takes a runner: run_process in
// the service, a recording stand-in in table tests.
using ProcessRunner = std::function<Result<ProcessOutcome>(const ProcessRequest&)>;
const ProcessRunner& real_process_runner();

// run_program and run_program_capture through a given runner, with the same error texts.
Status run_program_through(const ProcessRunner& runner, std::string_view program, ArgList args);
Result<std::string> run_program_capture_through(const ProcessRunner& runner, std::string_view program,
                                                ArgList args);

}  // namespace castellavor
