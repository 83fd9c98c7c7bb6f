/*
 * Forks a program onto a fresh pseudo-terminal and drives it from the master side. Output reaches
 * screen_ only through read_some, which wait_for and wait_exit call, so screen() stands still
 * between those calls. cursor_ marks the end of the last match, which makes successive waits match
 * in order. wait_exit clears pid_, leaving the destructor only descriptors to close.
 */
#include "support/terminal_session.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <map>

extern char** environ;

namespace castellavor::testing {

TerminalSession::TerminalSession(const std::string& program, const std::vector<std::string>& args,
                                 const std::vector<std::pair<std::string, std::string>>& extra_env) {
    winsize size{40, 120, 0, 0};
    EXPECT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, &size), 0);
    std::vector<std::string> argv_storage{program};
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    std::map<std::string, std::string> overrides(extra_env.begin(), extra_env.end());
    std::vector<std::string> env_storage;
    // An inherited entry whose name is overridden is left out: with PATH in extra_env, "PATH=/bin"
    // is dropped here and the new value added below.
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text(*entry);
        if (!overrides.contains(text.substr(0, text.find('=')))) env_storage.push_back(text);
    }
    for (const auto& [name, value] : overrides) env_storage.push_back(name + "=" + value);
    std::vector<char*> argv, envp;
    for (auto& arg : argv_storage) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (auto& entry : env_storage) envp.push_back(entry.data());
    envp.push_back(nullptr);
    // Both lists are complete before the fork, so the child allocates nothing. It calls setsid
    // first because only a session leader can take a controlling terminal; 127 reports a failed
    // execve.
    pid_ = ::fork();
    if (pid_ == 0) {
        ::setsid();
        ::ioctl(slave_, TIOCSCTTY, 0);
        ::dup2(slave_, 0);
        ::dup2(slave_, 1);
        ::dup2(slave_, 2);
        ::close(master_);
        ::close(slave_);
        ::signal(SIGINT, SIG_DFL);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
}

TerminalSession::~TerminalSession() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
    ::close(slave_);
}

bool TerminalSession::wait_for(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        // A match at 10 of length 5 moves cursor_ to 15, so the same output cannot satisfy two
        // waits.
        if (const auto at = screen_.find(text, cursor_); at != std::string::npos) {
            cursor_ = at + text.size();
            return true;
        }
        if (!read_some(std::chrono::milliseconds(100))) return false;
    }
    return false;
}

void TerminalSession::type(std::string_view keys) {
    EXPECT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
}

bool TerminalSession::echoes() const {
    termios modes{};
    ::tcgetattr(slave_, &modes);
    return (modes.c_lflag & ECHO) != 0;
}

int TerminalSession::wait_exit() {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Without the reads, a full terminal buffer would block the program's writes and keep it from
    // exiting.
    while (::waitpid(pid_, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
        read_some(std::chrono::milliseconds(20));  // keeps draining what the program writes
    pid_ = -1;
    read_some(std::chrono::milliseconds(0));
    return status;
}

bool TerminalSession::read_some(std::chrono::milliseconds wait) {
    pollfd fd{master_, POLLIN, 0};
    // A timeout returns true, so callers keep polling. As slave_ stays open here, the program's
    // exit alone brings timeouts, not a failed read.
    if (::poll(&fd, 1, static_cast<int>(wait.count())) <= 0) return true;
    char buffer[4096];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;
    screen_.append(buffer, static_cast<std::size_t>(n));
    return true;
}

}  // namespace castellavor::testing
