#include "app/console_prompt.hpp"

#include "util/process.hpp"
#include "util/text.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

namespace castellavor {
namespace {

// The terminal states the signal handlers put back; set only while a hidden prompt waits.
volatile sig_atomic_t g_echo_is_off = 0;
int g_echo_fd = -1;
termios g_saved_terminal{};
termios g_hidden_terminal{};

constexpr std::array<int, 4> kEndingSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Terminal modes are changed only while this process's group is in the terminal's foreground: a
// background job that tried would be stopped (SIGTTOU), and the terminal is the shell's then.
void set_modes_in_foreground(const termios& modes) {
    if (::tcgetpgrp(g_echo_fd) == ::getpgrp()) ::tcsetattr(g_echo_fd, TCSANOW, &modes);
}

extern "C" void restore_echo_and_end(int signal_number) {
    if (g_echo_is_off) set_modes_in_foreground(g_saved_terminal);
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);  // delivered as the handler returns: the program ends as it would have
}

// Continued with "fg": the prompt still waits, so its input is hidden again before anything is
// typed. Continued with "bg": nothing now; the read stops the console (SIGTTIN) until "fg".
extern "C" void hide_again_on_continue(int) {
    const int saved_errno = errno;
    if (g_echo_is_off) set_modes_in_foreground(g_hidden_terminal);
    errno = saved_errno;
}

extern "C" void restore_echo_and_stop(int) {
    const int saved_errno = errno;
    if (g_echo_is_off) set_modes_in_foreground(g_saved_terminal);
    // Stops here, as the default action would; the continue's handler runs before this returns.
    struct sigaction stop {}, own {};
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    ::sigaction(SIGTSTP, &stop, &own);
    sigset_t tstp;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    ::raise(SIGTSTP);
    ::sigprocmask(SIG_UNBLOCK, &tstp, nullptr);
    ::sigaction(SIGTSTP, &own, nullptr);
    if (g_echo_is_off) set_modes_in_foreground(g_hidden_terminal);
    errno = saved_errno;
}

// Echo off for one prompt at a terminal; the previous state and handlers come back when it goes. A
// stop (Ctrl-Z) gives the shell its echo back, and the continue after it hides the input again.
class HiddenInput {
public:
    explicit HiddenInput(int fd) {
        termios current{};
        if (!::isatty(fd) || ::tcgetattr(fd, &current) != 0) return;
        install(kEndingSignals, ending_, restore_echo_and_end);
        install(std::array{SIGTSTP}, stopping_, restore_echo_and_stop);
        install(std::array{SIGCONT}, continuing_, hide_again_on_continue);
        g_saved_terminal = current;
        g_echo_fd = fd;
        termios hidden = current;
        hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
        hidden.c_lflag |= ECHONL;  // the Enter still moves to the next line
        g_hidden_terminal = hidden;
        g_echo_is_off = 1;
        // From the background this stops the console (SIGTTOU) until it is in the foreground.
        ::tcsetattr(fd, TCSANOW, &hidden);
        active_ = true;
    }

    ~HiddenInput() {
        if (!active_) return;
        g_echo_is_off = 0;
        set_modes_in_foreground(g_saved_terminal);
        restore(kEndingSignals, ending_);
        restore(std::array{SIGTSTP}, stopping_);
        restore(std::array{SIGCONT}, continuing_);
    }

    HiddenInput(const HiddenInput&) = delete;
    HiddenInput& operator=(const HiddenInput&) = delete;

private:
    template <std::size_t N>
    static void install(const std::array<int, N>& signals, std::array<struct sigaction, N>& previous,
                        void (*handler)(int)) {
        struct sigaction action {};
        action.sa_handler = handler;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < N; ++i) ::sigaction(signals[i], &action, &previous[i]);
    }

    template <std::size_t N>
    static void restore(const std::array<int, N>& signals, const std::array<struct sigaction, N>& previous) {
        for (std::size_t i = 0; i < N; ++i) ::sigaction(signals[i], &previous[i], nullptr);
    }

    bool active_ = false;
    std::array<struct sigaction, kEndingSignals.size()> ending_{};
    std::array<struct sigaction, 1> stopping_{};
    std::array<struct sigaction, 1> continuing_{};
};

// One byte at a time, so nothing typed after the line ending is taken from the next prompt.
Result<std::string> read_line(int fd) {
    std::string line;
    while (true) {
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("failed to read input: " + os_error_text(errno));
        if (n == 0) {
            if (line.empty()) return fail("stdin was closed");
            break;
        }
        line += c;
        if (c == '\n') break;
    }
    if (!is_valid_utf8(line)) return fail("failed to read input: stream did not contain valid UTF-8");
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

Result<std::string> prompt_with(const ConsoleIo& io, std::string_view prompt, bool hidden) {
    // Echo goes off before the prompt shows, so nothing typed at once after it can appear.
    std::optional<HiddenInput> no_echo;
    if (hidden) no_echo.emplace(io.input_fd);
    if (!write_console(io, std::string(prompt) + ": ")) return fail("failed to flush prompt: " + os_error_text(errno));
    return read_line(io.input_fd);
}

}  // namespace

bool write_console(const ConsoleIo& io, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(io.output_fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

Result<std::string> prompt_line(const ConsoleIo& io, std::string_view prompt) { return prompt_with(io, prompt, false); }

Result<std::string> prompt_secret_line(const ConsoleIo& io, std::string_view prompt) {
    return prompt_with(io, prompt, true);
}

Status wait_for_enter(const ConsoleIo& io) {
    auto line = prompt_line(io, "Press Enter to continue");
    if (!line && line.error() != "stdin was closed") return fail(line.error());
    return ok();
}

}  // namespace castellavor
