/*
 * Runs other programs, either to completion with their output collected or in the background. The
 * waiting calls lead to run_process_watched, which makes the pipes, starts the child, lets pump
 * move the data, kills the group if pump ended early, and then reaps. The helpers at the end turn
 * an outcome into a Status or text. A background child is instead held by BackgroundChild, which
 * polls or stops it. In both cases signals go to a process group named by the child's number, so
 * they must be sent before the child is reaped.
 */
#include "util/process.hpp"

#include "util/child_start.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>

namespace castellavor {
namespace {

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

// Close-on-exec is set in the same call that creates the pipe, so a program started by another
// thread in between cannot inherit the ends.
Result<Pipe> make_pipe(const std::string& program) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail("failed to execute " + program + ": " + os_error_text(errno));
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A child whose standard input we are still writing may exit early; that must not kill us.
void ignore_sigpipe_once() {
    // The setting applies to the whole process. A write to a pipe without a reader then fails with
    // EPIPE, which pump treats as the end of input.
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// The reading end of a pipe that holds the whole text, its writing end closed; none without a
// text. A text of at most PIPE_BUF bytes goes into an empty pipe in one write.
Result<UniqueFd> filled_pipe(const std::string& program, const std::optional<std::string>& text) {
    if (!text) return UniqueFd();
    // Nobody reads yet when the text is written, so one larger than the pipe could hold would
    // block here for good.
    if (text->size() > PIPE_BUF) return fail("failed to execute " + program + ": standard input too long");
    auto made = make_pipe(program);
    if (!made) return fail(made.error());
    if (::write(made->write_end.get(), text->data(), text->size()) != static_cast<ssize_t>(text->size()))
        return fail("failed to execute " + program + ": " + os_error_text(errno));
    return std::move(made->read_end);
}

bool has_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

// Arguments, environment entries and paths reach a new program as C strings, which end at the
// first NUL: "a\0b" would silently arrive as "a".
bool holds_nul(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::pair<std::string, std::string>>& extra_env) {
    if (has_nul(program)) return true;
    for (const auto& arg : args)
        if (has_nul(arg)) return true;
    for (const auto& [name, value] : extra_env)
        if (has_nul(name) || has_nul(value)) return true;
    return false;
}

ChildSpec child_spec(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::pair<std::string, std::string>>& extra_env, const std::string& working_dir) {
    ChildSpec spec;
    spec.program = program;
    spec.args = args;
    spec.extra_env = extra_env;
    spec.working_dir = working_dir;
    return spec;
}

using Clock = std::chrono::steady_clock;

// Drained means that no stream is left to serve; the child itself may still be running. After the
// other two ends the caller kills the child's group.
enum class PumpEnd { drained, stopped, timed_out };

// Milliseconds left before the deadline for poll(): -1 without one, 0 once it has passed.
int poll_wait(const std::optional<Clock::time_point>& deadline) {
    if (!deadline) return -1;
    // Rounding up turns 0.4 ms into 1, so poll does not spin through the last fraction. The cap
    // keeps the value within an int: with 90 s left it waits 60 s, and the caller's loop then asks
    // again.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

// How often a waiting console looks whether its child was stopped (see stop_along_with_child).
constexpr int kStopLookMs = 100;

// The child being waited for, and the terminal lent to it, if any.
struct WaitedChild {
    pid_t pid = -1;
    TerminalLoan terminal;

    bool holds_terminal() const { return terminal.terminal_fd >= 0; }

    // After a stop of the child, the time it was held stopped does not count against its limit.
    void follow_stop(std::optional<Clock::time_point>& deadline) const {
        // With a deadline at second 30 and a stop of 10 seconds, the deadline moves to second 40.
        const Clock::duration held = follow_stopped_child(terminal, pid);
        if (deadline) *deadline += held;
    }
};

// Drains both output pipes and feeds standard input together, so no stream can stall the child.
PumpEnd pump(int& stdin_fd, std::string_view input, int stdout_fd, int stderr_fd, ProcessOutcome& outcome,
             const std::function<bool(std::string_view)>& on_stdout, const WatchLimits& limits,
             std::optional<Clock::time_point>& deadline, const WaitedChild& child) {
    std::size_t written = 0;
    // The descriptor is a reference, so the caller sees -1 once it is closed here and does not
    // close it a second time.
    bool stdin_open = stdin_fd >= 0;
    bool stdout_open = true, stderr_open = true;
    char buffer[65536];
    while (stdout_open || stderr_open || stdin_open) {
        pollfd fds[3];
        int count = 0;
        int stdin_slot = -1, stdout_slot = -1, stderr_slot = -1;
        // Only open streams get a slot. Once input is finished, standard output takes slot 0 and
        // standard error slot 1; a slot of -1 means the stream was not polled this round.
        if (stdin_open) fds[stdin_slot = count++] = {stdin_fd, POLLOUT, 0};
        if (stdout_open) fds[stdout_slot = count++] = {stdout_fd, POLLIN, 0};
        if (stderr_open) fds[stderr_slot = count++] = {stderr_fd, POLLIN, 0};
        // Checked on every round, not just when poll times out, so a child that writes without
        // pause still meets its limit.
        if (deadline && Clock::now() >= *deadline) return PumpEnd::timed_out;
        int wait_ms = poll_wait(deadline);
        // A stopped child does not wake poll, so while the terminal is lent the wait is cut to 100
        // ms to notice the stop soon.
        if (child.holds_terminal() && (wait_ms < 0 || wait_ms > kStopLookMs)) wait_ms = kStopLookMs;
        const int ready = ::poll(fds, count, wait_ms);
        if (child.holds_terminal()) child.follow_stop(deadline);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) continue;
        // Any event counts, errors included: if the child closed its input, the write fails and
        // the branch below closes this end.
        if (stdin_slot >= 0 && fds[stdin_slot].revents) {
            // This end is non-blocking, so a child that has stopped reading because its own output
            // pipe is full cannot block us here; its output is drained in the same round.
            const ssize_t n = ::write(stdin_fd, input.data() + written, std::min<std::size_t>(input.size() - written, 65536));
            if (n > 0) written += static_cast<std::size_t>(n);
            if ((n < 0 && errno != EINTR && errno != EAGAIN) || written == input.size()) {
                ::close(stdin_fd);
                stdin_fd = -1;
                stdin_open = false;
            }
        }
        // Returns false only when the sink refuses a piece. A hang-up also sets revents, and the
        // read then yields 0 and marks the stream as ended.
        auto drain = [&](int slot, int fd, bool& open, const std::function<bool(std::string_view)>& sink) {
            if (slot < 0 || !fds[slot].revents) return true;
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) return sink(std::string_view(buffer, static_cast<std::size_t>(n)));
            if (n == 0 || (errno != EINTR && errno != EAGAIN)) open = false;
            return true;
        };
        if (!drain(stdout_slot, stdout_fd, stdout_open, on_stdout)) return PumpEnd::stopped;
        drain(stderr_slot, stderr_fd, stderr_open, [&](std::string_view piece) {
            // With a limit of 100 and 80 bytes held, a piece of 50 adds 20. The rest is read and
            // dropped, so the child does not block on a full pipe; the inner min keeps the
            // subtraction from wrapping.
            const std::size_t room = limits.stderr_limit - std::min(limits.stderr_limit, outcome.stderr_bytes.size());
            outcome.stderr_bytes.append(piece.substr(0, room));
            return true;
        });
    }
    return PumpEnd::drained;
}

// Ends the child and everything left in its group. Sent before the child is reaped, while its
// number still names the group and no other.
void kill_group(pid_t pid) { ::kill(-pid, SIGKILL); }

// Reaps the child; with a deadline, a child still running when it passes is killed first. A
// child that holds the terminal is also reported when it stops, and followed.
int reap(const WaitedChild& child, std::optional<Clock::time_point> deadline, ProcessOutcome& outcome) {
    // The deadline is taken by value, so time added for stops here stays local. A timeout is
    // recorded in the outcome before the kill.
    const pid_t pid = child.pid;
    const int stops = child.holds_terminal() ? WUNTRACED : 0;
    int wait_status = 0;
    if (deadline) {
        while (true) {
            // waitpid has no time limit of its own, so this loop polls every 10 ms. The child is
            // looked at before the clock, so one that has already ended is not reported as timed
            // out.
            const pid_t done = ::waitpid(pid, &wait_status, WNOHANG | stops);
            if (done == pid && WIFSTOPPED(wait_status)) {
                *deadline += stop_along_with_child(child.terminal, pid);
                continue;
            }
            if (done == pid) return wait_status;
            if (done < 0 && errno != EINTR) return wait_status;
            if (Clock::now() >= *deadline) {
                outcome.timed_out = true;
                kill_group(pid);
                // The killed child is still a zombie; the blocking loop below collects it and its
                // final status.
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    while (true) {
        const pid_t done = ::waitpid(pid, &wait_status, stops);
        if (done < 0 && errno == EINTR) continue;
        if (done == pid && WIFSTOPPED(wait_status)) {
            stop_along_with_child(child.terminal, pid);
            continue;
        }
        return wait_status;
    }
}

}  // namespace

std::string os_error_text(int error_number) {
    char buffer[256];
    // This is the GNU strerror_r, which may return a fixed string and leave the buffer unused, so
    // only the returned pointer counts.
    const char* description = ::strerror_r(error_number, buffer, sizeof buffer);
    return std::string(description) + " (os error " + std::to_string(error_number) + ")";
}

// For "wg", the error "failed to execute wg: No such file or directory (os error 2)" becomes "No
// such file or directory (os error 2)". A text without that prefix comes back unchanged. The
// prefix must match the one built by the functions that start children.
std::string start_failure_cause(std::string_view program, std::string_view runner_error) {
    const std::string prefix = "failed to execute " + std::string(program) + ": ";
    if (runner_error.starts_with(prefix)) runner_error.remove_prefix(prefix.size());
    return std::string(runner_error);
}

std::string ProcessOutcome::stdout_text() const { return sanitize_utf8(stdout_bytes); }

std::string ProcessOutcome::stderr_trimmed() const { return std::string(trim(sanitize_utf8(stderr_bytes))); }

// The newline is added only when both streams have text; otherwise the one that has any is
// returned alone.
std::string ProcessOutcome::combined_output() const {
    const std::string out(trim(sanitize_utf8(stdout_bytes)));
    const std::string err = stderr_trimmed();
    if (!out.empty() && !err.empty()) return out + "\n" + err;
    return out.empty() ? err : out;
}

Result<ProcessOutcome> run_process(const ProcessRequest& request) { return run_process_streaming(request, nullptr); }

Result<ProcessOutcome> run_process_streaming(const ProcessRequest& request,
                                             const std::function<void(std::string_view)>& on_stdout) {
    // A null callback is passed on as null, since wrapping it would keep run_process_watched from
    // collecting the output itself. With a real callback, stdout_bytes stays empty.
    if (!on_stdout) return run_process_watched(request, nullptr, WatchLimits{});
    return run_process_watched(
        request,
        [&on_stdout](std::string_view piece) {
            on_stdout(piece);
            return true;
        },
        WatchLimits{});
}

Result<ProcessOutcome> run_process_watched(const ProcessRequest& request,
                                           const std::function<bool(std::string_view)>& on_stdout,
                                           const WatchLimits& limits) {
    ignore_sigpipe_once();
    std::optional<Clock::time_point> deadline;
    // A positive limit in the watch limits replaces the request's, even when it is the longer one.
    // If neither is positive there is no deadline. The clock starts before the child does, so
    // starting it counts too.
    const std::chrono::milliseconds time_limit = limits.time_limit.count() > 0 ? limits.time_limit : request.time_limit;
    if (time_limit.count() > 0) deadline = Clock::now() + time_limit;
    const std::string start_failure = "failed to execute " + request.program + ": ";
    // Standard input is refused for a NUL only when it is declared as text; other input may hold
    // any bytes.
    if (holds_nul(request.program, request.args, request.extra_env) || has_nul(request.working_dir) ||
        (request.stdin_is_text && request.stdin_text && has_nul(*request.stdin_text)))
        return fail(start_failure + "nul byte found in provided data");

    auto out = make_pipe(request.program);
    if (!out) return fail(out.error());
    auto err = make_pipe(request.program);
    if (!err) return fail(err.error());
    std::optional<Pipe> in;
    if (request.stdin_text) {
        auto made = make_pipe(request.program);
        if (!made) return fail(made.error());
        in = std::move(*made);
        ::fcntl(in->write_end.get(), F_SETFL, O_NONBLOCK);
    }

    ChildSpec spec = child_spec(request.program, request.args, request.extra_env, request.working_dir);
    spec.stdin_fd = in ? in->read_end.get() : -1;
    spec.stdout_fd = out->write_end.get();
    spec.stderr_fd = err->write_end.get();
    spec.ends_with_service = !request.outlives_service;
    WaitedChild child;
    if (const int start_error = start_child_here(spec, child.pid, child.terminal); start_error != 0)
        return fail(start_failure + os_error_text(start_error));
    const pid_t pid = child.pid;

    // Our copies of the writing ends must go before pump runs: while they are open, the outputs
    // never reach their end, even after the child exits.
    out->write_end.reset();
    err->write_end.reset();
    ProcessOutcome outcome;
    int stdin_fd = -1;
    if (in) {
        // With our copy of the reading end closed, a write fails once no reader is left instead of
        // filling a pipe nobody empties.
        in->read_end.reset();
        // Handed over, not duplicated: a copy without close-on-exec would leak into every program
        // another thread starts meanwhile, and the child would then wait for an end of input
        // that never comes. pump closes it once the input is written.
        stdin_fd = in->write_end.release();
        // There is nothing for pump to write, so closing now gives the child its end of input at
        // once.
        if (request.stdin_text->empty()) {
            ::close(stdin_fd);
            stdin_fd = -1;
        }
    }
    const std::function<bool(std::string_view)> keep_stdout = [&outcome](std::string_view piece) {
        outcome.stdout_bytes.append(piece);
        return true;
    };
    // The temporary string from value_or lives until this whole statement ends, so the view that
    // pump takes of it stays valid throughout.
    const PumpEnd end = pump(stdin_fd, request.stdin_text.value_or(""), out->read_end.get(), err->read_end.get(),
                             outcome, on_stdout ? on_stdout : keep_stdout, limits, deadline, child);
    // Still open when pump ended before the whole input was written, for example at the time
    // limit.
    if (stdin_fd >= 0) ::close(stdin_fd);
    if (end != PumpEnd::drained) {
        outcome.timed_out = end == PumpEnd::timed_out;
        outcome.stopped = end == PumpEnd::stopped;
        kill_group(pid);
    }

    // A killed child is reaped at once; one that closed its pipes may still run into the limit.
    const int wait_status = reap(child, end == PumpEnd::drained ? deadline : std::nullopt, outcome);
    return_terminal(child.terminal, wait_status);
    outcome.wait_status = wait_status;
    // A child killed above normally lands in the second branch with signal 9, so timed_out or
    // stopped is what tells our kill from a foreign one.
    if (WIFEXITED(wait_status)) {
        outcome.exited_normally = true;
        outcome.exit_code = WEXITSTATUS(wait_status);
    } else if (WIFSIGNALED(wait_status)) {
        outcome.signal = WTERMSIG(wait_status);
    }
    return outcome;
}

// On Linux a raw status of 256 reads "exit status: 1", 9 reads "signal: 9 (SIGKILL)" and 139 reads
// "signal: 11 (SIGSEGV) (core dumped)". A signal without a known abbreviation is given by number
// alone.
std::string wait_status_text(int wait_status) {
    if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) {
        const int signal_number = WTERMSIG(wait_status);
        const char* abbreviation = ::sigabbrev_np(signal_number);
        return "signal: " + std::to_string(signal_number) +
               (abbreviation ? " (SIG" + std::string(abbreviation) + ")" : std::string()) +
               (WCOREDUMP(wait_status) ? " (core dumped)" : "");
    }
    return "wait status: " + std::to_string(wait_status);
}

// The source is left with -1, so just one object goes on to signal and reap the child.
BackgroundChild::BackgroundChild(BackgroundChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), exit_status_(std::move(other.exit_status_)) {}

// The child held so far is killed and reaped before the new one is taken over, so this can block.
// Without the self-check, assigning an object to itself would kill its own child.
BackgroundChild& BackgroundChild::operator=(BackgroundChild&& other) noexcept {
    if (this != &other) {
        stop();
        pid_ = std::exchange(other.pid_, -1);
        exit_status_ = std::move(other.exit_status_);
    }
    return *this;
}

// An empty optional means still running, or no child held. The status is remembered because a
// child can be reaped only once, and its number may afterwards belong to another process.
Result<std::optional<std::string>> BackgroundChild::poll_exit() {
    if (exit_status_ || pid_ <= 0) return exit_status_;
    int wait_status = 0;
    pid_t waited;
    while ((waited = ::waitpid(pid_, &wait_status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (waited < 0) return fail(os_error_text(errno));
    if (waited == pid_) exit_status_ = wait_status_text(wait_status);
    return exit_status_;
}

// Kills without a grace period and waits until the child is reaped. If poll_exit has already
// reaped it, no signal is sent, as the number may have been reused. Setting -1 makes a second call
// do nothing.
void BackgroundChild::stop() {
    if (pid_ <= 0) return;
    if (!exit_status_) {
        kill_group(pid_);
        int wait_status = 0;
        while (::waitpid(pid_, &wait_status, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
}

Result<BackgroundChild> spawn_background(const BackgroundRequest& request) {
    const std::string start_failure = "failed to execute " + request.program + ": ";
    if (holds_nul(request.program, request.args, request.extra_env) || has_nul(request.working_dir))
        return fail(start_failure + "nul byte found in provided data");

    ChildSpec spec = child_spec(request.program, request.args, request.extra_env, request.working_dir);
    spec.stdout_fd = request.stdout_fd;
    spec.stderr_fd = request.stderr_fd;
    // The pipe's reading end is owned by this local and the spec holds just its number, so it has
    // to stay alive until the child has been started.
    auto input = filled_pipe(request.program, request.stdin_text);
    if (!input) return fail(input.error());
    spec.stdin_fd = input->get();
    pid_t pid = -1;
    if (const int start_error = start_child_from_spawner(spec, pid); start_error != 0)
        return fail(start_failure + os_error_text(start_error));
    return BackgroundChild(pid);
}

namespace {

Result<ProcessOutcome> run_plain(std::string_view program, const ArgList& args) {
    return run_process(ProcessRequest{std::string(program), args, std::nullopt, {}});
}

// A start failure already names the program and passes through as it is; a failed run gets the
// name put before its standard error, as in "wg: <message>".
Status named_failure(std::string_view program, const Result<ProcessOutcome>& outcome) {
    if (!outcome) return fail(outcome.error());
    if (outcome->succeeded()) return ok();
    return fail(std::string(program) + ": " + outcome->stderr_trimmed());
}

// On failure the error is the program's bare standard error without its name, so it is empty if
// the program printed nothing there.
Result<std::string> output_or_stderr(const Result<ProcessOutcome>& outcome) {
    if (!outcome) return fail(outcome.error());
    if (!outcome->succeeded()) return fail(outcome->stderr_trimmed());
    return outcome->stdout_text();
}

}  // namespace

Status run_program(std::string_view program, const ArgList& args) {
    return named_failure(program, run_plain(program, args));
}

Status run_program_args(std::string_view program, ArgList args) {
    return named_failure(program, run_plain(program, args));
}

Result<std::string> run_program_capture(std::string_view program, const ArgList& args) {
    return output_or_stderr(run_plain(program, args));
}

Result<std::string> run_program_output(std::string_view program, const ArgList& args) {
    return output_or_stderr(run_plain(program, args));
}

Result<std::string> run_program_output_stdin(std::string_view program, const ArgList& args, std::string stdin_text) {
    return output_or_stderr(run_process(ProcessRequest{std::string(program), args, std::move(stdin_text), {}}));
}

// Unlike run_program_args, a failed run is reported here without the program's name; the output is
// discarded.
Status run_program_output_args(std::string_view program, ArgList args) {
    auto output = output_or_stderr(run_plain(program, args));
    if (!output) return fail(output.error());
    return ok();
}

const ProcessRunner& real_process_runner() {
    // Built on the first call and kept until the process ends, so callers may hold on to the
    // reference.
    static const ProcessRunner runner = [](const ProcessRequest& request) { return run_process(request); };
    return runner;
}

// Gives the same results and error texts as run_program, but the caller's runner decides how the
// request is carried out.
Status run_program_through(const ProcessRunner& runner, std::string_view program, ArgList args) {
    return named_failure(program, runner(ProcessRequest{std::string(program), std::move(args), std::nullopt, {}}));
}

Result<std::string> run_program_capture_through(const ProcessRunner& runner, std::string_view program,
                                                ArgList args) {
    return output_or_stderr(runner(ProcessRequest{std::string(program), std::move(args), std::nullopt, {}}));
}

// A non-zero exit is not an error here; only a failure to run the program is, so the caller must
// look at the outcome.
Result<ProcessOutcome> run_program_outcome(std::string_view program, ArgList args) {
    return run_process(ProcessRequest{std::string(program), std::move(args), std::nullopt, {}});
}

}  // namespace castellavor
