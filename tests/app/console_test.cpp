#include "app/console.hpp"
#include "host_stand_ins.hpp"
#include "release_server.hpp"
#include "handlers/admin_login.hpp"
#include "storage/schema.hpp"
#include "storage/self_update_record.hpp"
#include "storage/settings.hpp"
#include "util/files.hpp"
#include "util/password_hash.hpp"
#include "util/text.hpp"

#include "support/text_checks.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::contains;
using testing::count_of;

using testing::error_text;
using testing::HostTree;
using testing::ScopedEnvironment;
using testing::ScriptedIo;
using testing::StandInPrograms;
using testing::StandInRule;
using testing::TempDir;

// Blanks at the ends are left out of the length but not removed from the password: " seven77 " is
// nine characters typed and counts as seven.
const std::string kPasswordTooShort =
    "the password must be at least 8 characters long, not counting blanks at its ends";

// Counts matches that do not overlap, because the search resumes after the whole piece: "aaaa"
// holds "aa" twice, not three times. The piece must not be empty, or the position would never
// advance.
std::size_t count_of(const std::string& text, std::string_view piece) {
    std::size_t count = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++count;
    return count;
}

// A node database with its settings, a systemd unit in a temporary host tree and a stand-in
// systemctl; the console runs in this process on a scripted terminal.
class Console : public ::testing::Test {
protected:
    // Members are built in the order they are declared, and later ones use earlier ones: path
    // needs the directory of programs, and options needs dir. Keep that order when adding members.
    TempDir dir;
    TempDir run_dir;  // the update's claim, never the host's own
    HostTree tree;
    StandInPrograms programs;
    // sqlite3 and the update's tools come from the system; systemctl is always the stand-in.
    ScopedEnvironment path{"PATH", programs.dir() + ":/usr/bin:/bin"};
    CliOptions options{dir.file("data/node.db"), dir.file("data"), "0.0.0.0:6060", "admin", std::nullopt, std::nullopt};

    // The data directory has to exist before the schema is made in it, and the schema before
    // settings can be saved. Both URLs name port 6060 like the listen address, so the port tests
    // can see whether they follow a change.
    void SetUp() override {
        programs.add("systemctl");
        tree.create("/etc/systemd/system/vantorel.service");
        ASSERT_TRUE(ensure_dir(options.data_dir));
        ASSERT_TRUE(init_schema(options.db_path));
        change_settings([](AppSettings& settings) {
            settings.bind_addr = "0.0.0.0:6060";
            settings.public_base_url = "http://203.0.113.7:6060/";
            settings.admin_base_url = "http://203.0.113.7:6060/admin";
        });
    }

    // Loads, edits and saves the whole settings object, so fields the change does not touch keep
    // their values. A failed ASSERT here leaves only this helper; the calling test goes on.
    template <class Change>
    void change_settings(Change change) {
        auto settings = load_settings(options.db_path);
        ASSERT_TRUE(settings);
        change(*settings);
        ASSERT_TRUE(save_settings(options.db_path, *settings));
    }

    // Falls back to default settings when loading fails, so a broken database shows up as a failed
    // comparison in the test.
    AppSettings settings() const { return load_settings(options.db_path).value_or(AppSettings{}); }

    // Also plants one session for user id 1 that expires at 9e9 Unix seconds, more than two
    // centuries away. Tests then see whether an action signs people out by watching the count go
    // from 1 to 0.
    void add_account(const std::string& name, const std::string& password) {
        ASSERT_TRUE(create_initial_admin(options.db_path, name, hash_admin_password(password).value()));
        sql("INSERT INTO admin_sessions (token, user_id, expires_at_unix, created_at_unix) VALUES ('t', 1, 9e9, 1);");
    }

    // A load error and an empty table both come back as no account.
    std::optional<AdminUser> account() const { return load_first_admin(options.db_path).value_or(std::nullopt); }

    // A missing account or a check that fails with an error counts as not matching, so a false
    // result alone does not prove that a different password is stored.
    bool password_is(const std::string& password) const {
        const auto user = account();
        return user && verify_admin_password(user->password_hash, password).value_or(PasswordCheck::Mismatch) ==
                           PasswordCheck::Match;
    }

    // Goes through the sqlite3 program, not the storage code, so tests can set up states the
    // console itself would not write. It is found through the /usr/bin:/bin part of the fixture's
    // PATH.
    void sql(const std::string& statements) const {
        EXPECT_TRUE(testing::run_checked("sqlite3", {options.db_path}, statements).succeeded());
    }

    // Returns the program's raw output, so the line feed belongs to the value: one session reads
    // "1\n".
    std::string sessions() const {
        return testing::run_checked("sqlite3", {options.db_path}, "SELECT count(*) FROM admin_sessions;").stdout_bytes;
    }

    // The screen is kept whether or not the run succeeded, so tests can check what was shown
    // before an error.
    struct Run {
        Status status;
        std::string screen;
    };

    // Every path the update and the uninstall work on lies in the temporary tree or directories,
    // so choices 5 and 8 can really replace and delete files without touching the host.
    ConsoleHost host(const ConsoleIo& io) const {
        SelfUpdateLayout update{tree.path("/opt/vantorel/bin/vantorel"), dir.path(), tree.unit_files()};
        update.run_dir = run_dir.path();
        return ConsoleHost{io, tree.unit_files(), update,
                           UninstallLayout{tree.path("/opt/vantorel/bin/vantorel"), tree.unit_files(),
                                           tree.path("/usr/local/bin/vantorel"), {tree.path("/opt/vantorel")}}};
    }

    // Each line of answers serves one prompt, in order: "1\n\n0\n" picks choice 1, answers Press
    // Enter with an empty line, then exits. When the answers run out the console sees a closed
    // stdin, so a run meant to succeed must reach 0 or choice 8.
    Run console(const std::string& answers) {
        ScriptedIo terminal(answers);
        Status status = run_console(options, host(terminal.io()));
        return {status, terminal.screen()};
    }
};

TEST_F(Console, EachPassClearsTheScreenAndShowsBannerHeaderAndMenu) {
    add_account("admin", "pw");
    const Run run = console("0\n");
    ASSERT_TRUE(run.status) << run.status.error();
    const std::string rule(80, '=');
    // The escape sequences clear the terminal and move the cursor to its top left corner; the
    // first rule follows on the next line.
    const std::string top = "\x1b[2J\x1b[H\n" + rule + "\n";
    ASSERT_TRUE(run.screen.starts_with(top)) << run.screen;
    // Finds the line feed that ends the last logo line. The search starts after the top part so
    // that the first rule cannot match, and the logo slice then includes that line feed.
    const std::size_t logo_end = run.screen.find("\n" + rule + "\n\n", top.size());
    ASSERT_NE(logo_end, std::string::npos);
    const auto logo = split_lines(std::string_view(run.screen).substr(top.size(), logo_end + 1 - top.size()));
    ASSERT_EQ(logo.size(), 16u);
    for (std::string_view line : logo) {
        // The limit is in characters, since symbols such as ≠ take several bytes in UTF-8 and a
        // byte length would be too large.
        EXPECT_LE(count_chars(line), 76u) << line;
        EXPECT_FALSE(line.ends_with(" ") || line.ends_with("\t")) << line;
        std::string rest(line);
        // Erases every permitted symbol by its full byte length. Anything left over is a character
        // outside the set, and the check below prints it.
        for (std::string_view allowed : {"≠", "≈", "∞", "√", "π", "=", "÷", "×", "-", " "})
            for (std::size_t at; (at = rest.find(allowed)) != std::string::npos;) rest.erase(at, allowed.size());
        EXPECT_EQ(rest, "") << line;
    }
    // Skips the logo's line feed, the 80 characters of the rule and the rule's own line feed, so
    // the expected text begins with the blank line. Comparing the whole rest also proves that
    // nothing is printed after 0 is chosen.
    EXPECT_EQ(run.screen.substr(logo_end + 1 + rule.size() + 1),
              "\nVantorel V1.2.2 CLI Panel\n"
              "Runtime: " + options.data_dir + "\n"
              "Listen: 0.0.0.0:6060\n"
              "Admin: admin\n"
              "\n"
              "1. Show current panel access\n"
              "2. Change panel port\n"
              "3. Change admin username\n"
              "4. Change admin password\n"
              "5. Update Vantorel from Castellavor\n"
              "6. Restart Vantorel service\n"
              "8. Uninstall Vantorel completely\n"
              "0. Exit\n"
              "\n"
              "Select an option: ");
}

TEST_F(Console, OnlyTheExactChoicesSelectAnAction) {
    // Blanks around a choice are ignored, so " 2 " opens the port prompt, where the empty answer
    // keeps 6060. Then 22, 7 and a are each refused and followed by Press Enter. With the final 0
    // that makes five menus and three refusals.
    const Run run = console(" 2 \n\n\n22\n\n7\n\na\n\n0\n");
    ASSERT_TRUE(run.status) << run.status.error();
    EXPECT_EQ(count_of(run.screen, "New panel port [6060]: "), 1u);
    EXPECT_EQ(count_of(run.screen, "Unknown option.\nPress Enter to continue: "), 3u);
    EXPECT_EQ(count_of(run.screen, "Select an option: "), 5u);
    EXPECT_EQ(count_of(run.screen, "\x1b[2J\x1b[H"), 5u);
}

TEST_F(Console, ShowsPanelAccess) {
    add_account("op", "pw");
    // A URL of blanks only is shown as "-", just as a missing value would be.
    change_settings([](AppSettings& s) { s.admin_base_url = "  "; });
    Run run = console("1\n\n0\n");
    ASSERT_TRUE(run.status) << run.status.error();
    EXPECT_TRUE(contains(run.screen,
                         "Select an option: \n"
                         "Panel listen address: 0.0.0.0:6060\n"
                         "Public URL: http://203.0.113.7:6060/\n"
                         "Admin URL: -\n"
                         "Admin username: op\n"
                         "Service unit: vantorel.service\n"
                         "Press Enter to continue: "))
        << run.screen;

    // The second run has neither an account nor a unit file. The access page and the header word
    // the missing account the same way but under different labels, so each gets its own check.
    sql("DELETE FROM admin_users;");
    std::filesystem::remove(tree.path("/etc/systemd/system/vantorel.service"));
    run = console("1\n\n0\n");
    EXPECT_TRUE(contains(run.screen, "Admin username: not initialized\nService unit: not detected\n")) << run.screen;
    EXPECT_TRUE(contains(run.screen, "Admin: not initialized\n"));
}

TEST_F(Console, PortChangeSavesAddressAndUrlsThenRestarts) {
    Run run = console("2\n8080\n\n0\n");
    ASSERT_TRUE(run.status) << run.status.error();
    EXPECT_EQ(settings().bind_addr, "0.0.0.0:8080");
    EXPECT_EQ(settings().public_base_url, "http://203.0.113.7:8080/");
    EXPECT_EQ(settings().admin_base_url, "http://203.0.113.7:8080/admin");
    EXPECT_TRUE(contains(run.screen, "New panel port [6060]: Panel port updated to 8080 and the service was "
                                     "restarted.\nPress Enter to continue: "));
    EXPECT_EQ(programs.commands(), std::vector<std::string>{"systemctl [restart] [vantorel.service]"});
    // The header is drawn again after the change, so it must show the saved address and not the
    // one the console started with.
    EXPECT_TRUE(contains(run.screen, "Listen: 0.0.0.0:8080\n"));

    // Keeping the port still saves and restarts.
    run = console("2\n \n\n0\n");
    ASSERT_TRUE(run.status) << run.status.error();
    EXPECT_EQ(settings().bind_addr, "0.0.0.0:8080");
    EXPECT_TRUE(contains(run.screen, "Panel port updated to 8080 and the service was restarted.\n"));
    // The call log spans both runs: one restart from the first and one from this one.
    EXPECT_EQ(programs.commands().size(), 2u);
}

// Addresses of a reverse proxy do not name the panel's port and stay as they are; one that
// named the old port follows it.
TEST_F(Console, PortChangeKeepsReverseProxyAddresses) {
    // The upsert sets both values whether or not the keys already have rows. The listen address
    // stays at port 6060, so only the admin URL names the old port.
    sql("INSERT INTO settings (key, value) VALUES ('public_base_url', 'https://status.example.org/'), "
        "('admin_base_url', 'http://203.0.113.7:6060/admin') ON CONFLICT(key) DO UPDATE SET value = excluded.value;");
    const Run run = console("2\n7072\n\n0\n");
    ASSERT_TRUE(run.status) << run.status.error();
    EXPECT_EQ(settings().bind_addr, "0.0.0.0:7072");
    EXPECT_EQ(settings().public_base_url, "https://status.example.org/");
    EXPECT_EQ(settings().admin_base_url, "http://203.0.113.7:7072/admin");
}

TEST_F(Console, PortAnswersThatAreNotAPortEndTheConsole) {
    // 0 and 65536 lie just outside the valid range of 1 to 65535. A bad answer ends the run with
    // an error and is not asked again, so no further answers are scripted.
    for (const std::string answer : {"0", "65536", "port", "-1", "80 80"}) {
        const Run run = console("2\n" + answer + "\n");
        EXPECT_EQ(error_text(run.status), "invalid port number") << answer;
    }
    // After all five refusals the address is unchanged and no program was called: the answer is
    // checked before anything is saved or restarted.
    EXPECT_EQ(settings().bind_addr, "0.0.0.0:6060");
    EXPECT_TRUE(programs.calls().empty());

    // A listen address without a port still gets 6060 offered, and the new port is appended to it.
    // A leading plus sign is accepted but not stored.
    change_settings([](AppSettings& s) { s.bind_addr = "127.0.0.1"; });
    const Run run = console("2\n+7000\n\n0\n");
    ASSERT_TRUE(run.status) << run.status.error();
    EXPECT_TRUE(contains(run.screen, "New panel port [6060]: "));
    EXPECT_EQ(settings().bind_addr, "127.0.0.1:7000");
}

TEST_F(Console, PortIsSavedEvenWhenTheRestartFails) {
    StandInPrograms failing;
    ScopedEnvironment only("PATH", failing.dir() + ":/usr/bin:/bin");
    failing.add("systemctl", {{"restart", 1, "", "Unit vantorel.service not found."}});
    EXPECT_EQ(error_text(console("2\n9090\n").status), "Unit vantorel.service not found.");
    // Saving comes before the restart and is not rolled back, so the new port is in the database
    // although the run failed.
    EXPECT_EQ(settings().bind_addr, "0.0.0.0:9090");
}

TEST_F(Console, UsernameChangeSignsEverybodyOut) {
    add_account("admin", "secret");
    const std::string hash = account()->password_hash;
    // An empty answer keeps the name and must leave the session alone; only a real change signs
    // people out.
    Run run = console("3\n\n\n0\n");
    ASSERT_TRUE(run.status) << run.status.error();
    EXPECT_TRUE(contains(run.screen, "New admin username [admin]: Username unchanged.\nPress Enter to continue: "));
    EXPECT_EQ(sessions(), "1\n");

    // Blanks at the ends of a username are dropped, but the one inside "root two" stays. The
    // password hash must come through the rename untouched.
    run = console("3\n  root two \n\n0\n");
    ASSERT_TRUE(run.status) << run.status.error();
    EXPECT_TRUE(contains(run.screen, "Admin username updated. Existing panel sessions were signed out.\n"));
    EXPECT_EQ(account()->username, "root two");
    EXPECT_EQ(account()->password_hash, hash);
    EXPECT_EQ(sessions(), "0\n");
    EXPECT_TRUE(contains(run.screen, "Admin: root two\n"));
}

// The password is kept as typed, as the panel keeps one and the login compares it.
TEST_F(Console, PasswordChangeKeepsThePasswordAsTyped) {
    add_account("admin", "old");
    // Without its outer blanks "new pass" has exactly eight characters, the shortest length
    // accepted.
    Run run = console("4\n new pass \n new pass \n\n0\n");
    ASSERT_TRUE(run.status) << run.status.error();
    EXPECT_TRUE(contains(run.screen, "New admin password: Confirm new admin password: Admin password updated. "
                                     "Existing panel sessions were signed out.\nPress Enter to continue: "));
    EXPECT_TRUE(password_is(" new pass "));
    EXPECT_FALSE(password_is("new pass"));
    EXPECT_EQ(account()->username, "admin");
    EXPECT_EQ(sessions(), "0\n");

    struct Case {
        std::string answers;
        std::string error;
    };
    // The first case shows that the confirmation is compared exactly, trailing blank included. The
    // next three give no second line and still report their own error instead of a closed stdin,
    // so emptiness and length are checked before the confirmation is asked for. The last one
    // passes those checks and then finds no confirmation.
    const std::vector<Case> cases = {
        {"4\nabcdefgh \nabcdefgh\n", "password confirmation does not match"},
        {"4\n \t \n", "password cannot be empty"},
        {"4\n seven77 \n", kPasswordTooShort},
        {"4\n       a\n", kPasswordTooShort},
        {"4\nabcdefgh\n", "stdin was closed"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_text(console(c.answers).status), c.error) << c.answers;
    // None of the failed attempts may have replaced the password set above.
    EXPECT_TRUE(password_is(" new pass "));
}

TEST_F(Console, WithoutAnAccountBothChoicesCreateTheFirstOne) {
    // Choice 3 normally renames, but with no account it asks for a name and password; the empty
    // name becomes admin.
    Run run = console("3\n\npw1-long\npw1-long\n\n0\n");
    ASSERT_TRUE(run.status) << run.status.error();
    EXPECT_TRUE(contains(run.screen, "Select an option: \nNo admin user exists yet. Create the first admin account "
                                     "now.\nInitial admin username: Initial admin password: Confirm initial admin "
                                     "password: Initial admin user `admin` was created.\nPress Enter to continue: "))
        << run.screen;
    EXPECT_TRUE(password_is("pw1-long"));

    // Emptying the table puts choice 4 on the same path. The name loses its outer blanks while the
    // password keeps its leading one.
    sql("DELETE FROM admin_users;");
    run = console("4\n chief \n pw2-long\n pw2-long\n\n0\n");
    ASSERT_TRUE(run.status) << run.status.error();
    EXPECT_TRUE(contains(run.screen, "Initial admin username [admin]: "));
    EXPECT_TRUE(contains(run.screen, "Initial admin user `chief` was created.\n"));
    EXPECT_EQ(account()->username, "chief");
    EXPECT_TRUE(password_is(" pw2-long"));

    // Each of these runs fails after the name has been answered, and no account may remain: the
    // name is not stored ahead of a valid, confirmed password.
    sql("DELETE FROM admin_users;");
    EXPECT_EQ(error_text(console("4\n\npw-first\npw-second\n").status), "password confirmation does not match");
    EXPECT_EQ(error_text(console("4\n\nshort\n").status), kPasswordTooShort);
    EXPECT_EQ(error_text(console("3\nx\n  \n").status), "password cannot be empty");
    EXPECT_FALSE(account());
}

TEST_F(Console, RestartChoice) {
    Run run = console("6\n\n0\n");
    ASSERT_TRUE(run.status) << run.status.error();
    EXPECT_TRUE(contains(run.screen, "Select an option: Vantorel service restarted.\nPress Enter to continue: "));
    EXPECT_EQ(programs.commands(), std::vector<std::string>{"systemctl [restart] [vantorel.service]"});

    // Without a unit file there is nothing to restart, and the error ends the console instead of
    // returning to the menu.
    std::filesystem::remove(tree.path("/etc/systemd/system/vantorel.service"));
    EXPECT_EQ(error_text(console("6\n").status), "could not detect the Vantorel service unit on this server");
}

TEST_F(Console, UpdateChoice) {
    testing::ReleaseServer server;
    // These two variables point the update at the local release server and make curl accept its
    // certificate. They must be set before the console runs.
    ScopedEnvironment base("CASTELLAVOR_RELEASE_BASE_URL", server.base_url());
    ScopedEnvironment ca("CURL_CA_BUNDLE", server.ca_file());
    tree.create("/opt/vantorel/bin/vantorel", "old program");
    // The new program must be one for this machine that runs: the system's `true`, marked.
    const std::string new_program = testing::read_text_file("/bin/true") + "\nnew program\n";
    const std::string digest = server.publish_bundle("vantorel-linux-amd64.zip", {{"vantorel", new_program}});
    server.publish("sha256sums.txt", digest + "  vantorel-linux-amd64.zip\n");
    Run run = console("5\n\n0\n");
    ASSERT_TRUE(run.status) << run.status.error();
    EXPECT_TRUE(contains(run.screen, "Select an option: Vantorel was updated from Castellavor and the service was "
                                     "restarted.\nPress Enter to continue: "));
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both binaries on a mismatch.
    EXPECT_TRUE(testing::read_text_file(tree.path("/opt/vantorel/bin/vantorel")) == new_program);
    // The record the panel shows, as the panel's own update writes it.
    const std::string record_file = self_update_record_path(options.data_dir);
    auto record = read_self_update_record(record_file);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, SelfUpdateState::Succeeded);
    EXPECT_EQ(record->error, "");

    // Only the checksum list changes and the bundle stays as published, so the digest is the one
    // thing that can fail. The record must then move from Succeeded to Failed with the same text
    // the console returns.
    server.publish("sha256sums.txt", "0000  vantorel-linux-amd64.zip\n");
    EXPECT_EQ(error_text(console("5\n").status), "update bundle checksum mismatch");
    record = read_self_update_record(record_file);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, SelfUpdateState::Failed);
    EXPECT_EQ(record->error, "update bundle checksum mismatch");
}

TEST_F(Console, UninstallEndsTheConsoleEvenWhenCanceled) {
    tree.create("/opt/vantorel/bin/vantorel");
    // The 0 is there in case the console went back to its menu. The screen must end with the
    // cancel message, so no Press Enter prompt or menu follows it.
    Run run = console("8\nno\n0\n");
    ASSERT_TRUE(run.status) << run.status.error();
    EXPECT_TRUE(run.screen.ends_with("Type REMOVE to confirm uninstall: Uninstall canceled.\n")) << run.screen;
    EXPECT_TRUE(tree.exists("/opt/vantorel/bin/vantorel"));

    // The exact word REMOVE removes the program's directory and the unit file that SetUp made.
    run = console("8\nREMOVE\n0\n");
    ASSERT_TRUE(run.status) << run.status.error();
    EXPECT_TRUE(run.screen.ends_with("Vantorel was uninstalled completely.\n"));
    EXPECT_FALSE(tree.exists("/opt/vantorel"));
    EXPECT_FALSE(tree.exists("/etc/systemd/system/vantorel.service"));
}

// The console changes a node's database and never makes one: a database that is not there (a
// data directory an earlier version left its database beside, a path mistyped) ends it before it
// shows anything, and neither the database nor its data directory is made.
TEST_F(Console, ADatabaseThatIsNotThereIsNeverMade) {
    struct Case {
        const char* name;
        std::string data_dir, db_path;
    };
    // The first case lacks only the database file, the second its directory as well. The answers
    // would create an account if the console got as far as its menu.
    const Case cases[] = {
        {"its data directory there", options.data_dir, dir.file("data/other.db")},
        {"nothing there", dir.file("new-data"), dir.file("new-data/castellavor.db")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        options.data_dir = c.data_dir;
        options.db_path = c.db_path;
        const Run run = console("3\nop\n");
        EXPECT_EQ(error_text(run.status), "the database " + c.db_path + " does not exist: init makes it");
        EXPECT_EQ(run.screen, "");
        EXPECT_FALSE(std::filesystem::exists(c.db_path));
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("new-data")));
}

TEST_F(Console, ClosedInputEndsTheConsoleExceptAtPressEnter) {
    // At the menu a closed input is an error, raised after the menu was shown once.
    Run run = console("");
    EXPECT_EQ(error_text(run.status), "stdin was closed");
    EXPECT_EQ(count_of(run.screen, "Select an option: "), 1u);

    // Here the input closes at Press Enter, which counts as Enter: the screen is cleared and a
    // second menu drawn, and reading its choice is what fails.
    run = console("1\n");
    EXPECT_EQ(error_text(run.status), "stdin was closed");
    EXPECT_TRUE(contains(run.screen, "Press Enter to continue: \x1b[2J"));
    EXPECT_EQ(count_of(run.screen, "Select an option: "), 2u);

    // A last line without its line feed still counts.
    run = console("2\n7070");
    EXPECT_EQ(error_text(run.status), "stdin was closed");
    // The run ends with an error, yet the port was already saved when the input ran out at the
    // next menu.
    EXPECT_EQ(settings().bind_addr, "0.0.0.0:7070");
}

TEST_F(Console, AWindowsLineEndingIsNotPartOfTheAnswer) {
    add_account("admin", "old");
    // Each line ends in a carriage return and a line feed. If the carriage return were kept, "3\r"
    // would not select a choice and the stored name would end in it.
    const Run run = console("3\r\nnew name\r\n\r\n0\r\n");
    ASSERT_TRUE(run.status) << run.status.error();
    EXPECT_EQ(account()->username, "new name");
}

}  // namespace
}  // namespace castellavor
