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

// The terminal state the signal handler puts back; set only while echo is off.
volatile sig_atomic_t g_echo_is_off = 0;
int g_echo_fd = -1;
termios g_saved_terminal{};

constexpr std::array<int, 4> kEndingSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restore_echo_and_end(int signal_number) {
    if (g_echo_is_off) ::tcsetattr(g_echo_fd, TCSANOW, &g_saved_terminal);
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);  // delivered as the handler returns: the program ends as it would have
}

// Echo off for one prompt at a terminal; the previous state and handlers come back when it goes.
class HiddenInput {
public:
    explicit HiddenInput(int fd) {
        termios current{};
        if (!::isatty(fd) || ::tcgetattr(fd, &current) != 0) return;
        struct sigaction action {};
        action.sa_handler = restore_echo_and_end;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < kEndingSignals.size(); ++i) ::sigaction(kEndingSignals[i], &action, &previous_[i]);
        g_saved_terminal = current;
        g_echo_fd = fd;
        g_echo_is_off = 1;
        termios hidden = current;
        hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
        hidden.c_lflag |= ECHONL;  // the Enter still moves to the next line
        ::tcsetattr(fd, TCSANOW, &hidden);
        active_ = true;
    }

    ~HiddenInput() {
        if (!active_) return;
        ::tcsetattr(g_echo_fd, TCSANOW, &g_saved_terminal);
        g_echo_is_off = 0;
        for (std::size_t i = 0; i < kEndingSignals.size(); ++i) ::sigaction(kEndingSignals[i], &previous_[i], nullptr);
    }

    HiddenInput(const HiddenInput&) = delete;
    HiddenInput& operator=(const HiddenInput&) = delete;

private:
    bool active_ = false;
    std::array<struct sigaction, kEndingSignals.size()> previous_{};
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
