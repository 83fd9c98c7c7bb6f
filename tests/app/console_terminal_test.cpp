// The real program's console driven the two ways an operator reaches it: answers piped into
// standard input, and typing at a terminal (a pseudo-terminal the test holds both ends of).

#include "host_stand_ins.hpp"

#include "app/cli.hpp"
#include "handlers/admin_login.hpp"
#include "storage/admin_accounts.hpp"
#include "storage/schema.hpp"
#include "support/program_stand_ins.hpp"
#include "support/terminal_session.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <utility>

namespace castellavor {
namespace {

using testing::node_binary;
using testing::run_checked;
using testing::TempDir;

// A node database prepared by `init`, with or without its administrator account.
class ConsoleProgram : public ::testing::Test {
protected:
    TempDir dir;
    std::string data = dir.file("data");
    std::string db = dir.file("data/node.db");

    void init_with_account() {
        const auto outcome =
            run_checked(node_binary(), {"init", "--data-dir", data, "--db", db, "--password", "first-password"});
        ASSERT_TRUE(outcome.succeeded()) << outcome.stderr_bytes;
    }

    std::vector<std::string> manage_args() const { return {"manage", "--data-dir", data, "--db", db}; }

    std::optional<AdminUser> account() const { return load_first_admin(db).value_or(std::nullopt); }

    bool password_is(const std::string& password) const {
        const auto user = account();
        return user && verify_admin_password(user->password_hash, password).value_or(PasswordCheck::Mismatch) ==
                           PasswordCheck::Match;
    }
};

TEST_F(ConsoleProgram, PipedAnswersChangeTheAccount) {
    init_with_account();
    const auto outcome = run_checked(node_binary(), manage_args(), "3\nop-two\n\n4\n pw new two \n pw new two \n\n1\n\n0\n");
    ASSERT_TRUE(outcome.succeeded()) << outcome.stderr_bytes;
    EXPECT_EQ(outcome.stderr_bytes, "");
    EXPECT_NE(outcome.stdout_bytes.find("Admin username updated. Existing panel sessions were signed out.\n"),
              std::string::npos);
    EXPECT_NE(outcome.stdout_bytes.find("Admin password updated. Existing panel sessions were signed out.\n"),
              std::string::npos);
    EXPECT_NE(outcome.stdout_bytes.find("Admin username: op-two\n"), std::string::npos);
    EXPECT_EQ(account()->username, "op-two");
    EXPECT_TRUE(password_is(" pw new two "));
}

TEST_F(ConsoleProgram, ClosedInputAndWrongAnswersEndWithStatusOne) {
    init_with_account();
    struct Case {
        std::string answers;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"", "error: stdin was closed\n"},
        {"4\nabcdefgh \nabcdefgh\n", "error: password confirmation does not match\n"},
        {"4\nshort\n", "error: the password must be at least 8 characters long, not counting blanks at its ends\n"},
        {"2\n65536\n", "error: invalid port number\n"},
    };
    for (const Case& c : cases) {
        const auto outcome = run_checked(node_binary(), manage_args(), c.answers);
        EXPECT_TRUE(outcome.exited_normally);
        EXPECT_EQ(outcome.exit_code, 1);
        EXPECT_EQ(outcome.stderr_bytes, c.error);
    }
    EXPECT_TRUE(password_is("first-password"));
}

// Without a unit, init script or install of the names the node looks for, the bare command's
// place is ./runtime. The console opens no database that is not there and makes none; once
// `init` made it, the bare command opens the console on it.
TEST_F(ConsoleProgram, TheBareCommandOpensTheConsole) {
    const InstallLocations host = default_install_locations();
    std::vector<std::string> installed = host.unit_files;
    installed.insert(installed.end(), host.init_scripts.begin(), host.init_scripts.end());
    installed.insert(installed.end(), host.install_roots.begin(), host.install_roots.end());
    installed.push_back(host.command_link);
    for (const std::string& file : installed)
        if (std::filesystem::exists(file)) GTEST_SKIP() << "an installed node's " << file << " would choose its database";
    const auto bare = [&](const std::vector<std::string>& args, const std::string& answers) {
        std::vector<std::string> line = {"-c", "cd \"$1\" && shift && exec \"$@\"", "sh", dir.path(), node_binary()};
        line.insert(line.end(), args.begin(), args.end());
        return run_checked("/bin/sh", line, answers);
    };
    const auto refused = bare({}, "0\n");
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.stderr_bytes, "error: the database ./runtime/castellavor.db does not exist: init makes it\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("runtime")));

    const auto init = bare({"init", "--password", "first-password"}, "");
    ASSERT_TRUE(init.succeeded()) << init.stderr_bytes;
    const auto outcome = bare({}, "0\n");
    ASSERT_TRUE(outcome.succeeded()) << outcome.stderr_bytes;
    EXPECT_NE(outcome.stdout_bytes.find("Runtime: ./runtime\nListen: 0.0.0.0:6060\nAdmin: admin\n"), std::string::npos)
        << outcome.stdout_bytes;
}

TEST_F(ConsoleProgram, PasswordsTypedAtATerminalNeverShow) {
    // The database as a first start makes it, before any account.
    std::filesystem::create_directories(data);
    ASSERT_TRUE(init_schema(db));
    testing::TerminalSession terminal(node_binary(), manage_args());
    ASSERT_TRUE(terminal.wait_for("Admin: not initialized\r\n")) << terminal.screen();

    // What the terminal shows, whether it echoes then, and what the operator types.
    struct Step {
        std::string_view shows;
        bool echoes;
        std::string_view keys;
    };
    const std::vector<Step> dialogue = {
        // First run: the account dialogue, its password prompts hidden.
        {"Select an option: ", true, "4\r"},
        {"Initial admin username [admin]: ", true, "\r"},
        {"Initial admin password: ", false, "Hidden-First-91\r"},
        {"Confirm initial admin password: ", false, "Hidden-First-91\r"},
        {"Initial admin user `admin` was created.\r\nPress Enter to continue: ", true, "\r"},
        // A user name is typed in the open, the new password again hidden.
        {"Select an option: ", true, "3\r"},
        {"New admin username [admin]: ", true, "shown-name\r"},
        {"Press Enter to continue: ", true, "\r"},
        {"Select an option: ", true, "4\r"},
        {"New admin password: ", false, "Hidden-Second-27\r"},
        {"Confirm new admin password: ", false, "Hidden-Second-27\r"},
        {"Admin password updated. Existing panel sessions were signed out.\r\nPress Enter to continue: ", true, "\r"},
        {"Select an option: ", true, "0\r"},
    };
    for (const Step& step : dialogue) {
        ASSERT_TRUE(terminal.wait_for(step.shows)) << step.shows << "\n" << terminal.screen();
        EXPECT_EQ(terminal.echoes(), step.echoes) << step.shows;
        terminal.type(step.keys);
    }
    const int status = terminal.wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << terminal.screen();

    EXPECT_NE(terminal.screen().find("shown-name"), std::string::npos);
    EXPECT_EQ(terminal.screen().find("Hidden-"), std::string::npos) << terminal.screen();
    EXPECT_TRUE(terminal.echoes());
    EXPECT_EQ(account()->username, "shown-name");
    EXPECT_TRUE(password_is("Hidden-Second-27"));
}

TEST_F(ConsoleProgram, InterruptAtAPasswordPromptGivesTheEchoBack) {
    init_with_account();
    for (const char* key : {"\x03", "\x1c"}) {  // Ctrl-C and Ctrl-\: SIGINT and SIGQUIT
        testing::TerminalSession terminal(node_binary(), manage_args());
        ASSERT_TRUE(terminal.wait_for("Select an option: ")) << terminal.screen();
        terminal.type("4\r");
        ASSERT_TRUE(terminal.wait_for("New admin password: "));
        EXPECT_FALSE(terminal.echoes());
        terminal.type("Half-Typ");
        terminal.type(key);
        const int status = terminal.wait_exit();
        EXPECT_TRUE(WIFSIGNALED(status)) << terminal.screen();
        EXPECT_EQ(WTERMSIG(status), key[0] == '\x03' ? SIGINT : SIGQUIT);
        EXPECT_TRUE(terminal.echoes());
        EXPECT_EQ(terminal.screen().find("Half-Typ"), std::string::npos);
    }
    EXPECT_TRUE(password_is("first-password"));
}

TEST_F(ConsoleProgram, EndOfInputTypedAtTheMenuEndsTheConsole) {
    init_with_account();
    testing::TerminalSession terminal(node_binary(), manage_args());
    ASSERT_TRUE(terminal.wait_for("Select an option: ")) << terminal.screen();
    terminal.type("\x04");
    ASSERT_TRUE(terminal.wait_for("error: stdin was closed")) << terminal.screen();
    const int status = terminal.wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

// The state letter of a process as /proc shows it ("T" stopped, "S" sleeping, ...); "" once gone.
std::string process_state(pid_t pid) {
    const std::string stat = testing::read_text_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? "" : stat.substr(close + 2, 1);
}

// The console started from an interactive shell with job control, as an operator starts it,
// whose service manager takes its time: a restart ticks until the test releases it.
class ConsoleInAShell : public ConsoleProgram {
protected:
    testing::TempDir unit_dir;
    const testing::StandInDir programs;
    std::string ticks = dir.file("ticks");
    std::string release = dir.file("release");
    std::unique_ptr<testing::TerminalSession> terminal;

    void SetUp() override {
        init_with_account();
        testing::write_text_file(unit_dir.file("vantorel.service"), "[Service]\n");
        // systemctl's restart: says who it is and who started it, then ticks until released. It
        // waits on a pipe no one writes to rather than start `sleep`: a Ctrl-Z that met a shell
        // between its vfork and the exec would hold it in the kernel, never stopped.
        const std::string idle_pipe = dir.file("idle");
        ASSERT_EQ(::mkfifo(idle_pipe.c_str(), 0600), 0);
        programs.add("systemctl", "#!/bin/bash\n[ \"$1\" = --version ] && exit 0\nexec 9<> " +
                                      testing::sh_quote(idle_pipe) + "\necho \"$$ $PPID\" > " +
                                      testing::sh_quote(dir.file("manager")) + "\nwhile [ ! -e " +
                                      testing::sh_quote(release) + " ]; do echo tick >> " + testing::sh_quote(ticks) +
                                      "; read -t 0.05 -u 9; done\nexit 0\n");
        terminal = std::make_unique<testing::TerminalSession>(
            "/usr/bin/unshare",
            std::vector<std::string>{"--mount", "--propagation", "private", "sh", "-c",
                                     "mount --bind \"$1\" /etc/systemd/system && exec bash --norc --noprofile "
                                     "--noediting -i",
                                     "sh", unit_dir.path()},
            std::vector<std::pair<std::string, std::string>>{{"PATH", programs.path_first()}, {"PS1", "shell$ "}});
        ASSERT_TRUE(terminal->wait_for("shell$ ")) << terminal->screen();
        std::string command;
        for (const std::string& word : manage_args()) command += " " + testing::sh_quote(word);
        terminal->type(testing::sh_quote(node_binary()) + command + "\r");
    }

    // The manager's process and the console's, once the manager has started.
    std::pair<pid_t, pid_t> manager() const {
        std::istringstream line(testing::read_text_file(dir.file("manager")));
        pid_t pid = 0, parent = 0;
        line >> pid >> parent;
        return {pid, parent};
    }

    std::pair<pid_t, pid_t> restart() {
        std::filesystem::remove(dir.file("manager"));
        EXPECT_TRUE(terminal->wait_for("Select an option: ")) << terminal->screen();
        terminal->type("6\r");
        EXPECT_TRUE(testing::wait_until([&] { return manager().first > 0; }, std::chrono::seconds(60)))
            << terminal->screen();
        return manager();
    }

    long tick_count() const { return std::ranges::count(testing::read_text_file(ticks), '\n'); }

    bool manager_goes_on() {
        const long before = tick_count();
        return testing::wait_until([&] { return tick_count() > before + 2; }, std::chrono::seconds(60));
    }

    // Ctrl-Z, and the shell's prompt back with the terminal as the shell has it.
    void stop_the_job() {
        terminal->type("\x1a");
        ASSERT_TRUE(terminal->wait_for("Stopped")) << terminal->screen();
        ASSERT_TRUE(terminal->wait_for("shell$ ")) << terminal->screen();
        EXPECT_TRUE(terminal->echoes());
    }

    // The shell runs what it is given: its output ("shell-<n*7>") differs from the typed line.
    void shell_answers(int n) {
        terminal->type("echo shell-$((" + std::to_string(n) + "*7))\r");
        EXPECT_TRUE(terminal->wait_for("shell-" + std::to_string(n * 7) + "\r\n")) << terminal->screen();
    }

    void leave_console_and_shell() {
        ASSERT_TRUE(terminal->wait_for("Select an option: ")) << terminal->screen();
        terminal->type("0\r");
        ASSERT_TRUE(terminal->wait_for("shell$ ")) << terminal->screen();
        shell_answers(3);
        terminal->type("exit\r");
        const int status = terminal->wait_exit();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << terminal->screen();
    }
};

// Ctrl-Z stops the manager and the console with it: the shell's prompt comes back, the terminal as
// it was. "fg" continues both: the manager goes on, with the terminal, so the console's prompt
// follows it and a later Ctrl-C reaches the program it waits for.
TEST_F(ConsoleInAShell, CtrlZWhileAProgramRunsStopsTheConsoleAndFgContinuesBoth) {
    const auto [program, console] = restart();
    ASSERT_GT(program, 0);
    stop_the_job();
    EXPECT_TRUE(testing::wait_until([&] { return process_state(program) == "T" && process_state(console) == "T"; },
                                    std::chrono::seconds(60)))
        << "manager " << process_state(program) << ", console " << process_state(console);

    terminal->type("fg\r");
    EXPECT_TRUE(manager_goes_on()) << "the manager was not continued: " << process_state(program) << "\n"
                                   << terminal->screen();
    EXPECT_NE(process_state(console), "T");
    testing::write_text_file(release, "");
    ASSERT_TRUE(terminal->wait_for("Vantorel service restarted.\r\nPress Enter to continue: ")) << terminal->screen();
    EXPECT_TRUE(terminal->echoes());

    // Continued, the program again holds the terminal: Ctrl-C ends it, and the console after it.
    std::filesystem::remove(release);
    terminal->type("\r");
    const auto [second, same_console] = restart();
    EXPECT_EQ(same_console, console);
    terminal->type("\x03");
    ASSERT_TRUE(terminal->wait_for("shell$ ")) << terminal->screen();
    EXPECT_TRUE(testing::wait_until([&] { return process_state(second).empty() && process_state(console).empty(); },
                                    std::chrono::seconds(60)));
    EXPECT_TRUE(terminal->echoes());
    terminal->type("exit\r");
    const int status = terminal->wait_exit();
    EXPECT_TRUE(WIFEXITED(status)) << terminal->screen();
}

// Sent to the background with "bg", the console never takes the terminal from the shell: when its
// program ends it stops at its next read, and the shell keeps its terminal and its input until
// "fg" brings the console back.
TEST_F(ConsoleInAShell, InTheBackgroundTheConsoleLeavesTheTerminalToTheShell) {
    const auto [program, console] = restart();
    ASSERT_GT(program, 0);
    stop_the_job();
    terminal->type("bg\r");
    EXPECT_TRUE(manager_goes_on()) << process_state(program) << "\n" << terminal->screen();
    shell_answers(1);

    testing::write_text_file(release, "");
    ASSERT_TRUE(terminal->wait_for("Vantorel service restarted.\r\nPress Enter to continue: ")) << terminal->screen();
    EXPECT_TRUE(testing::wait_until([&] { return process_state(console) == "T"; }, std::chrono::seconds(60)))
        << "console " << process_state(console) << "\n" << terminal->screen();
    shell_answers(2);
    EXPECT_TRUE(terminal->echoes());

    terminal->type("fg\r");
    terminal->type("\r");  // the console's "Press Enter to continue"
    leave_console_and_shell();
}

// Ctrl-Z at a password prompt gives the shell its echo back; "fg" hides the input again before the
// operator types the password.
TEST_F(ConsoleInAShell, AStopAtAPasswordPromptHidesTheInputAgainOnFg) {
    ASSERT_TRUE(terminal->wait_for("Select an option: ")) << terminal->screen();
    terminal->type("4\r");
    ASSERT_TRUE(terminal->wait_for("New admin password: ")) << terminal->screen();
    ASSERT_TRUE(testing::wait_until([&] { return !terminal->echoes(); }, std::chrono::seconds(60)));
    stop_the_job();

    terminal->type("fg\r");
    ASSERT_TRUE(testing::wait_until([&] { return !terminal->echoes(); }, std::chrono::seconds(60)))
        << terminal->screen();
    terminal->type("Typed-After-Fg-55\r");
    ASSERT_TRUE(terminal->wait_for("Confirm new admin password: ")) << terminal->screen();
    EXPECT_FALSE(terminal->echoes());
    terminal->type("Typed-After-Fg-55\r");
    ASSERT_TRUE(terminal->wait_for("Admin password updated.")) << terminal->screen();
    EXPECT_EQ(terminal->screen().find("Typed-After"), std::string::npos) << terminal->screen();
    terminal->type("\r");
    leave_console_and_shell();
    EXPECT_TRUE(password_is("Typed-After-Fg-55"));
}

}  // namespace
}  // namespace castellavor
