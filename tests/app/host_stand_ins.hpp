#pragma once

// Stand-ins for what the console, service control, update and uninstall reach on a host: service
// manager programs that record their argument lists, a temporary tree of unit files, and a
// scripted terminal made of a pipe and a file.

#include "app/console_prompt.hpp"
#include "app/service_control.hpp"
#include "support/program_stand_ins.hpp"
#include "support/test_support.hpp"
#include "util/text_split.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace castellavor::testing {

inline std::string sh_quote(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The error text of a failed status; empty for success.
inline std::string error_text(const Status& status) { return status ? std::string() : status.error(); }

// What a stand-in answers when its first argument is `first_arg`.
struct StandInRule {
    std::string first_arg;
    int exit_code = 0;
    std::string out = "";
    std::string err = "";
    bool remove_self = false;  // deleted after this call, so the next start fails
};

// Programs in a directory of their own, each appending "<name> [arg] [arg]..." to one shared log.
// They use only the shell's built-ins, so PATH may hold nothing but their directory.
class StandInPrograms {
public:
    const std::string& dir() const { return programs_.dir(); }

    void add(const std::string& name, const std::vector<StandInRule>& rules = {}) {
        const std::string path = programs_.file(name);
        std::string script = "#!/bin/sh\n{ printf '%s' " + sh_quote(name) +
                             "; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; printf '\\n'; } >> " +
                             sh_quote(log_) + "\ncase \"$1\" in\n";
        for (const StandInRule& rule : rules) {
            script += "  " + sh_quote(rule.first_arg) + ")\n";
            if (rule.remove_self) script += "    /bin/rm -f " + sh_quote(path) + "\n";
            script += "    printf '%s' " + sh_quote(rule.out) + "; printf '%s' " + sh_quote(rule.err) +
                      " >&2; exit " + std::to_string(rule.exit_code) + ";;\n";
        }
        script += "esac\nexit 0\n";
        programs_.add(name, script);
    }

    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        const std::string text = read_text_file(log_);
        for (std::string_view line : split_lines(text)) lines.emplace_back(line);
        return lines;
    }

    // The calls without the "--version" probes.
    std::vector<std::string> commands() const {
        std::vector<std::string> picked;
        for (const std::string& call : calls())
            if (!call.ends_with(" [--version]")) picked.push_back(call);
        return picked;
    }

private:
    StandInDir programs_;
    std::string log_ = programs_.file("calls.log");
};

// A host file tree under a temporary root: /etc/systemd/system, /lib/systemd/system, /etc/init.d.
class HostTree {
public:
    const std::string& root() const { return dir_.path(); }
    std::string path(std::string_view relative) const { return dir_.path() + std::string(relative); }
    std::vector<ServiceUnitFile> unit_files() const { return service_unit_files(root()); }

    // Creates the file (and its directories) with a line of text.
    std::string create(std::string_view relative, std::string_view contents = "x\n") const {
        const std::string full = path(relative);
        std::filesystem::create_directories(std::filesystem::path(full).parent_path());
        write_text_file(full, contents);
        return full;
    }

    bool exists(std::string_view relative) const {
        std::error_code error;
        return std::filesystem::exists(std::filesystem::symlink_status(path(relative), error));
    }

private:
    TempDir dir_;
};

// A terminal stand-in: the answers wait in a pipe (closed after them, so more reads see end of
// input) and everything written lands in a file.
class ScriptedIo {
public:
    explicit ScriptedIo(const std::string& answers) {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        EXPECT_EQ(::write(fds[1], answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));
        ::close(fds[1]);
        input_fd_ = fds[0];
        output_fd_ = ::open(dir_.file("screen").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    ~ScriptedIo() {
        ::close(input_fd_);
        ::close(output_fd_);
    }
    ScriptedIo(const ScriptedIo&) = delete;
    ScriptedIo& operator=(const ScriptedIo&) = delete;

    ConsoleIo io() const { return ConsoleIo{input_fd_, output_fd_}; }
    std::string screen() const { return read_text_file(dir_.file("screen")); }

private:
    TempDir dir_;
    int input_fd_ = -1;
    int output_fd_ = -1;
};

}  // namespace castellavor::testing
