#include "app/cli.hpp"
#include "storage/admin_accounts.hpp"
#include "storage/schema.hpp"
#include "support/test_support.hpp"
#include "util/password_hash.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace castellavor {
namespace {

using testing::TempDir;
using testing::write_text_file;

InstallLocations nowhere() { return InstallLocations{{}, ""}; }

CliCommand parse(std::vector<std::string> args) { return parse_cli_args(args, nowhere()); }

std::string error_of(const CliCommand& command) {
    const auto* error = std::get_if<CliError>(&command);
    return error ? error->message : "<no error>";
}

// The database a command chose and the line it says, or with no database, the error it refused with.
void expect_chosen(const CliCommand& command, const std::string& db_path, const std::string& note_or_error) {
    if (db_path.empty()) {
        EXPECT_EQ(error_of(command), note_or_error);
        return;
    }
    const CliOptions options = std::visit(
        [](const auto& parsed) -> CliOptions {
            if constexpr (requires { parsed.options; }) return parsed.options;
            return {};
        },
        command);
    EXPECT_EQ(options.db_path, db_path) << error_of(command);
    EXPECT_EQ(options.database_note.value_or(""), note_or_error);
}

TEST(CommandLine, CommandWords) {
    EXPECT_TRUE(std::holds_alternative<ManageCommand>(parse({})));
    EXPECT_TRUE(std::holds_alternative<ManageCommand>(parse({"manage"})));
    for (const char* help : {"help", "-h", "--help"}) EXPECT_TRUE(std::holds_alternative<HelpCommand>(parse({help})));
    EXPECT_TRUE(std::holds_alternative<HelpCommand>(parse({"help", "extra", "--db"})));
    const auto tun = std::get<TunHelperCommand>(parse({"tun-helper", "--interface", "tun5"}));
    EXPECT_EQ(tun.args, (std::vector<std::string>{"--interface", "tun5"}));
    EXPECT_EQ(std::get<SampleCheckCommand>(parse({"sample-check", "dns", "extra"})).kind, "dns");
    EXPECT_FALSE(std::get<SampleCheckCommand>(parse({"sample-check"})).kind.has_value());
}

TEST(CommandLine, ErrorsWordForWord) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"serve", "--db"}, "missing value for --db"},
        {{"serve", "--port", "80"}, "unknown argument for serve: --port"},
        {{"frobnicate", "--port", "80"}, "unknown command: frobnicate"},
        {{"frobnicate", "--listen"}, "missing value for --listen"},
        {{"--db", "x"}, "unknown command: --db"},
        {{"init", "stray"}, "unknown argument for init: stray"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(parse(c.args)), c.error) << c.args.front();
}

TEST(CommandLine, OptionsAreTakenVerbatimAndLaterOnesWin) {
    const auto serve = std::get<ServeCommand>(parse({"serve", "--db", "--listen"}));
    EXPECT_EQ(serve.options.db_path, "--listen");
    EXPECT_EQ(serve.options.listen_addr, "0.0.0.0:6060");
    EXPECT_EQ(std::get<ServeCommand>(parse({"serve", "--db", "a", "--db", "b"})).options.db_path, "b");

    const auto init = std::get<InitCommand>(
        parse({"init", "--data-dir", "/d", "--listen", " 1.2.3.4:7 ", "--username", "", "--password", "p w"}));
    EXPECT_EQ(init.options.data_dir, "/d");
    EXPECT_EQ(init.options.db_path, "/d/castellavor.db");  // the given directory's, not the detected default
    EXPECT_EQ(init.options.listen_addr, " 1.2.3.4:7 ");
    EXPECT_EQ(init.options.username, "");
    EXPECT_EQ(init.options.password, "p w");
}

TEST(CommandLine, RejectsArgumentsThatAreNotUtf8) {
    EXPECT_TRUE(error_of(parse({"serve", "--db", "bad\xFF"})).starts_with("command-line argument is not valid UTF-8"));
}

TEST(ExtractFlagValue, Cases) {
    EXPECT_EQ(extract_flag_value("ExecStart=/x serve --data-dir   /srv/d --listen a", "--data-dir"), "/srv/d");
    EXPECT_EQ(extract_flag_value("ExecStart=/x --db /a/b.db --db /c.db", "--db"), "/a/b.db");
    EXPECT_EQ(extract_flag_value("ExecStart=/x --dbx /a", "--db"), std::nullopt);
    EXPECT_EQ(extract_flag_value("ExecStart=/x --db   ", "--db"), std::nullopt);
    EXPECT_EQ(extract_flag_value("ExecStart=/x --db \"/a b\"", "--db"), "\"/a");
}

class InstalledOptions : public ::testing::Test {
protected:
    TempDir temp;
    std::string unit(std::string_view name, std::string_view text) {
        const std::string path = temp.file(name);
        write_text_file(path, text);
        return path;
    }
};

// The console without options opens the database the installed service serves: the one its
// unit file or init script names, else the one of the data directory it names.
TEST_F(InstalledOptions, TheConsoleOpensTheServicesDatabase) {
    struct Case {
        std::string text;
        bool init_script;
        std::string data_dir, db_path;
    };
    const std::vector<Case> cases = {
        {"[Service]\nExecStart=/opt/x/bin/node serve --db /var/lib/x/other.db\n", false, "/var/lib/x",
         "/var/lib/x/other.db"},
        {"ExecStart=/opt/x/bin/node serve --data-dir   /srv/d --listen 0.0.0.0:6060\r\n", false, "/srv/d",
         "/srv/d/castellavor.db"},
        {"ExecStart=/n serve --data-dir /d --db /x/n.db\n", false, "/d", "/x/n.db"},
        {"   ExecStart=/n serve --data-dir /lead\n", false, "/lead", "/lead/castellavor.db"},
        {"ExecStart=/n serve --db plain.db\n", false, "", "plain.db"},
        {"#!/sbin/openrc-run\ncommand=/opt/x/bin/node\ncommand_args=\"serve --data-dir /srv/rc\"\n", true, "/srv/rc",
         "/srv/rc/castellavor.db"},
        {"command_args='serve --db /srv/rc/n.db' # --data-dir /not-this\n", true, "/srv/rc", "/srv/rc/n.db"},
        {"ExecStart=/n serve --data-dir /not-an-init-script-line\ncommand_args=serve --data-dir /rc\n", true, "/rc",
         "/rc/castellavor.db"},
    };
    for (const auto& c : cases) {
        const std::string file = unit(c.init_script ? "script" : "a.service", c.text);
        InstallLocations locations{{temp.file("missing.service")}, ""};
        (c.init_script ? locations.init_scripts : locations.unit_files).push_back(file);
        const CliOptions options = std::get<ManageCommand>(parse_cli_args({}, locations)).options;
        EXPECT_EQ(options.data_dir, c.data_dir) << c.text;
        EXPECT_EQ(options.db_path, c.db_path) << c.text;
        EXPECT_EQ(options.listen_addr, "0.0.0.0:6060");
        EXPECT_EQ(options.username, "admin");
        EXPECT_FALSE(options.password.has_value());
        EXPECT_FALSE(options.database_note.has_value());
    }
    // A systemd unit comes before an init script.
    const InstallLocations both{{unit("b.service", "ExecStart=/n serve --data-dir /sd\n")}, "",
                                {unit("rc", "command_args=\"serve --data-dir /rc\"\n")}};
    EXPECT_EQ(detect_installed_place(both).data_dir, "/sd");
}

// On an installed host a trial start with a scratch data directory gets that directory's
// database, never the installed node's; a --db given anywhere on the line still wins.
TEST_F(InstalledOptions, AGivenDataDirectoryBringsItsOwnDatabase) {
    const InstallLocations installed{{unit("node.service", "ExecStart=/n serve --data-dir /srv/live\n")}, ""};
    const auto options_of = [&](const std::vector<std::string>& args) {
        const CliCommand command = parse_cli_args(args, installed);
        if (const auto* serve = std::get_if<ServeCommand>(&command)) return serve->options;
        if (const auto* init = std::get_if<InitCommand>(&command)) return init->options;
        return std::get<ManageCommand>(command).options;
    };
    struct Case {
        std::vector<std::string> args;
        std::string data_dir, db_path;
    };
    const Case cases[] = {
        {{"serve"}, "/srv/live", "/srv/live/castellavor.db"},
        {{"serve", "--data-dir", "/tmp/scratch"}, "/tmp/scratch", "/tmp/scratch/castellavor.db"},
        {{"init", "--data-dir", "/a", "--data-dir", "/tmp/b"}, "/tmp/b", "/tmp/b/castellavor.db"},
        {{"manage", "--data-dir", "/tmp/scratch"}, "/tmp/scratch", "/tmp/scratch/castellavor.db"},
        {{"serve", "--db", "/x/n.db", "--data-dir", "/tmp/scratch"}, "/tmp/scratch", "/x/n.db"},
        {{"serve", "--data-dir", "/tmp/scratch", "--db", "/x/n.db"}, "/tmp/scratch", "/x/n.db"},
        {{"serve", "--db", "/x/n.db"}, "/srv/live", "/x/n.db"},
    };
    for (const Case& c : cases) {
        const CliOptions options = options_of(c.args);
        EXPECT_EQ(options.data_dir, c.data_dir) << ::testing::PrintToString(c.args);
        EXPECT_EQ(options.db_path, c.db_path) << ::testing::PrintToString(c.args);
    }
}

// An install an earlier version left without a unit it read: its database where the earlier rule
// put it (castellavor.db of the data directory its program's place implies, whatever --data-dir
// said) and a data directory without one. Every command, and the console of an init script that
// names that directory, finds that database and says so; a directory no node ran in is not taken
// for that install's, and nothing is chosen for it: the error names both.
TEST_F(InstalledOptions, ADataDirectoryWithoutADatabaseFindsTheOneAnEarlierVersionUsed) {
    const std::string root = temp.file("opt/vantorel");
    std::filesystem::create_directories(root + "/bin");
    std::filesystem::create_directories(root + "/runtime");
    const std::string earlier_db = root + "/runtime/castellavor.db";
    write_text_file(earlier_db, "");
    const std::string empty = temp.file("empty"), own = temp.file("own"), missing = temp.file("missing");
    std::filesystem::create_directories(empty);
    std::filesystem::create_directories(own);
    write_text_file(own + "/castellavor.db", "");
    std::vector<std::string> ran;
    for (const char* trace : {".engine.key", "monitor_state.json", "serve.lock"}) {
        ran.push_back(temp.file(std::string("ran") + trace));
        std::filesystem::create_directories(ran.back());
        write_text_file(ran.back() + "/" + trace, "{}");
    }
    const InstallLocations installed{{temp.file("missing.service")}, root + "/bin/vantorel",
                                     {unit("rc", "command_args=\"serve --data-dir " + ran[0] + "\"\n")}};
    const auto note = [&](const std::string& dir) {
        return "the data directory " + dir + " has no castellavor.db: using " + earlier_db +
               ", the database an earlier version used with it";
    };
    const auto refusal = [&](const std::string& dir) {
        return "the data directory " + dir + " has no castellavor.db, and the installed node's database is " +
               earlier_db + ": name the one to use with --db";
    };
    struct Case {
        std::vector<std::string> args;
        std::string db_path, note_or_error;
    };
    std::vector<Case> cases = {
        {{"init", "--data-dir", ran[0]}, earlier_db, note(ran[0])},
        {{"manage", "--data-dir", ran[1]}, earlier_db, note(ran[1])},
        {{}, earlier_db, note(ran[0])},
        {{"serve", "--data-dir", own}, own + "/castellavor.db", ""},
        {{"serve", "--data-dir", empty, "--db", empty + "/n.db"}, empty + "/n.db", ""},
        {{"serve", "--data-dir", empty}, "", refusal(empty)},
        {{"manage", "--data-dir", missing}, "", refusal(missing)},
    };
    for (const std::string& dir : ran) cases.push_back({{"serve", "--data-dir", dir}, earlier_db, note(dir)});
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        expect_chosen(parse_cli_args(c.args, installed), c.db_path, c.note_or_error);
    }
    EXPECT_FALSE(std::filesystem::exists(missing));

    // Without that database there is no earlier install to find: a new one's directory brings its own.
    std::filesystem::remove(earlier_db);
    const auto serve = std::get<ServeCommand>(parse_cli_args({"serve", "--data-dir", empty}, installed));
    EXPECT_EQ(serve.options.db_path, empty + "/castellavor.db");
    EXPECT_FALSE(serve.options.database_note.has_value());
}

// An install as an earlier version left it, without a unit or init script: its database in
// <root>/runtime, its account there. A copy of the program run from another folder cannot prove
// which data directory that database was used with: it makes no database beside it, and refuses
// naming both where one would be made or where a data directory's castellavor.db has no account
// (a build after that version made one beside it). The installed program itself uses the
// install's database and says so. With no install found, a data directory a node ran in without
// a castellavor.db is refused, and others keep their own.
TEST_F(InstalledOptions, NoCopyOfTheProgramMakesADatabaseBesideAnInstall) {
    const auto make_install = [&](const std::string& root, bool with_account) {
        std::filesystem::create_directories(root + "/bin");
        std::filesystem::create_directories(root + "/runtime");
        const std::string db = root + "/runtime/castellavor.db";
        EXPECT_TRUE(init_schema(db));
        if (with_account) {
            EXPECT_TRUE(create_initial_admin(db, "operator", hash_admin_password("pw-of-his").value()));
        }
        return db;
    };
    const std::string root = temp.file("opt/vantorel");
    const std::string installed = make_install(root, true);
    const std::string other_root = temp.file("opt/castellavor-node");
    const std::string link = temp.file("usr/local/bin/vantorel");
    std::filesystem::create_directories(temp.file("usr/local/bin"));
    std::filesystem::create_symlink("../../../opt/vantorel/bin/vantorel", link);

    // D: a node ran in it and left no castellavor.db; F: nothing; H: an empty database a build
    // made beside the install's; U: a database of its own in use.
    const std::string d = temp.file("d"), f = temp.file("f"), h = temp.file("h"), u = temp.file("u");
    for (const std::string& dir : {d, f, h, u}) std::filesystem::create_directories(dir);
    for (const std::string& dir : {d, h, u}) write_text_file(dir + "/monitor_state.json", "{}");
    ASSERT_TRUE(init_schema(h + "/castellavor.db"));
    ASSERT_TRUE(init_schema(u + "/castellavor.db"));
    ASSERT_TRUE(create_initial_admin(u + "/castellavor.db", "another", hash_admin_password("pw-of-u").value()));

    const InstallLocations copy{{temp.file("missing.service")}, temp.file("copy/sbin/vantorel"), {}, link,
                                {root, other_root}};
    InstallLocations bare_copy = copy;
    bare_copy.command_link = temp.file("missing-link");
    bare_copy.install_roots = {temp.file("opt/missing")};
    const InstallLocations installed_program{{temp.file("missing.service")}, root + "/bin/vantorel", {}, link, {root}};

    const std::string name_it = ": name the one to use with --db";
    struct Case {
        const char* name;
        const InstallLocations* locations;
        std::vector<std::string> args;
        std::string db_path, note_or_error;  // no db_path: refused with the error
    };
    const Case cases[] = {
        {"copy, a node ran there", &copy, {"serve", "--data-dir", d}, "",
         "the data directory " + d + " has no castellavor.db, and the installed node's database is " + installed + name_it},
        {"copy, a new directory", &copy, {"manage", "--data-dir", f}, "",
         "the data directory " + f + " has no castellavor.db, and the installed node's database is " + installed + name_it},
        {"copy, an empty database beside", &copy, {"serve", "--data-dir", h}, "",
         "the database " + h + "/castellavor.db has no admin account, and the installed node's database " + installed +
             " holds accounts" + name_it},
        {"copy, a database in use", &copy, {"serve", "--data-dir", u}, u + "/castellavor.db", ""},
        {"copy, its --db", &copy, {"manage", "--data-dir", h, "--db", h + "/castellavor.db"}, h + "/castellavor.db", ""},
        {"bare copy, a node ran there", &bare_copy, {"init", "--data-dir", d}, "",
         "the data directory " + d + " has no castellavor.db, though a node ran in it: name the database it used with --db"},
        {"bare copy, a new directory", &bare_copy, {"serve", "--data-dir", f}, f + "/castellavor.db", ""},
        {"bare copy, an empty database", &bare_copy, {"serve", "--data-dir", h}, h + "/castellavor.db", ""},
        {"installed, an empty database beside", &installed_program, {"serve", "--data-dir", h}, installed,
         "the database " + h + "/castellavor.db has no admin account: using " + installed +
             ", the database an earlier version used with " + h + ", which holds the accounts"},
        {"installed, a node ran there", &installed_program, {"manage", "--data-dir", d}, installed,
         "the data directory " + d + " has no castellavor.db: using " + installed +
             ", the database an earlier version used with it"},
        {"installed, a database in use", &installed_program, {"serve", "--data-dir", u}, u + "/castellavor.db", ""},
        {"installed, its own place", &installed_program, {"serve"}, installed, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_chosen(parse_cli_args(c.args, *c.locations), c.db_path, c.note_or_error);
    }
    EXPECT_FALSE(std::filesystem::exists(d + "/castellavor.db"));
    EXPECT_FALSE(std::filesystem::exists(f + "/castellavor.db"));

    // Two installs found: both named. An install's database without an account decides nothing.
    make_install(other_root, false);
    EXPECT_EQ(error_of(parse_cli_args({"serve", "--data-dir", d}, copy)),
              "the data directory " + d + " has no castellavor.db, and the installed nodes' databases are " + installed +
                  " and " + other_root + "/runtime/castellavor.db" + name_it);
    const InstallLocations other_program{{}, other_root + "/bin/vantorel"};
    EXPECT_EQ(std::get<ServeCommand>(parse_cli_args({"serve", "--data-dir", h}, other_program)).options.db_path,
              h + "/castellavor.db");
    // A unit naming a place proves it: installs elsewhere are not looked for.
    const InstallLocations unit_named{{unit("node.service", "ExecStart=/n serve --data-dir " + h + "\n")},
                                      temp.file("copy/sbin/vantorel"), {}, link, {root}};
    const auto unit_serve = std::get<ServeCommand>(parse_cli_args({"serve"}, unit_named));
    EXPECT_EQ(unit_serve.options.db_path, h + "/castellavor.db");
    EXPECT_FALSE(unit_serve.options.database_note.has_value());
}

// Another process's install is read as it sees it: the units and program place inside its root,
// where an absolute link leads to the root's own file, never to this process's.
TEST_F(InstalledOptions, AnotherRootsUnitsAndProgramPlace) {
    const std::string root = temp.file("root");
    std::filesystem::create_directories(root + "/etc/systemd/system");
    std::filesystem::create_directories(root + "/opt/app/bin");
    write_text_file(root + "/etc/real.service", "ExecStart=/opt/app/bin/node serve --data-dir /srv/inside\n");
    std::filesystem::create_symlink("/etc/real.service", root + "/etc/systemd/system/node.service");
    const auto view = RootView::of_root(root);
    ASSERT_TRUE(view);
    const InstallLocations units{{"/etc/systemd/system/node.service"}, "/opt/app/bin/node"};
    EXPECT_EQ(detect_installed_place(units, *view).data_dir, "/srv/inside");
    EXPECT_EQ(earlier_default_database(units, *view), "/srv/inside/castellavor.db");
    EXPECT_EQ(detect_installed_place(units).data_dir, "./runtime");  // from this process: neither is there

    const InstallLocations no_unit{{"/etc/systemd/system/missing.service"}, "/opt/app/bin/node (deleted)"};
    EXPECT_EQ(earlier_default_database(no_unit, *view), "/opt/app/runtime/castellavor.db");
}

TEST_F(InstalledOptions, CommentedOrUselessLinesPassToTheNextUnit) {
    const InstallLocations locations{
        {unit("first.service", "#ExecStart=/n serve --data-dir /commented\nExecStart=/n serve\n"),
         unit("bad.service", "ExecStart=/n --data-dir /not-text \xFF\n"),
         unit("second.service", "ExecStart=/n serve --data-dir /second\n")},
        ""};
    EXPECT_EQ(detect_installed_place(locations).data_dir, "/second");
}

TEST_F(InstalledOptions, ProgramLocation) {
    std::filesystem::create_directories(temp.file("app/bin"));
    EXPECT_EQ(detect_installed_place({{}, temp.file("app/bin/node")}).data_dir, temp.file("app/runtime"));

    std::filesystem::create_directories(temp.file("plain/sbin"));
    EXPECT_EQ(detect_installed_place({{}, temp.file("plain/sbin/node")}).data_dir, "./runtime");
    std::filesystem::create_directories(temp.file("plain/runtime"));
    EXPECT_EQ(detect_installed_place({{}, temp.file("plain/sbin/node")}).data_dir, temp.file("plain/runtime"));

    std::filesystem::create_directories(temp.file("1.0/libexec"));
    EXPECT_EQ(detect_installed_place({{}, temp.file("1.0/libexec/node")}).data_dir, temp.file("1.0/runtime"));

    EXPECT_EQ(detect_installed_place(nowhere()).data_dir, "./runtime");
    EXPECT_EQ(detect_installed_place({{}, "/node"}).data_dir, "./runtime");
}

}  // namespace
}  // namespace castellavor
