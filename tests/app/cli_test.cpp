#include "app/cli.hpp"
#include "support/test_support.hpp"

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

TEST_F(InstalledOptions, UnitFilesInOrder) {
    struct Case {
        std::string unit_text;
        std::string data_dir;
    };
    const std::vector<Case> cases = {
        {"[Service]\nExecStart=/opt/x/bin/node serve --db /var/lib/x/other.db\n", "/var/lib/x"},
        {"ExecStart=/opt/x/bin/node serve --data-dir   /srv/d --listen 0.0.0.0:6060\r\n", "/srv/d"},
        {"   ExecStart=/n serve --data-dir /lead\n", "/lead"},
        {"ExecStart=/n serve --db plain.db\n", ""},
    };
    for (const auto& c : cases) {
        const InstallLocations locations{{temp.file("missing.service"), unit("a.service", c.unit_text)}, ""};
        const CliOptions options = detect_installed_options(locations);
        EXPECT_EQ(options.data_dir, c.data_dir) << c.unit_text;
        EXPECT_EQ(options.db_path, c.data_dir + "/castellavor.db");
        EXPECT_EQ(options.listen_addr, "0.0.0.0:6060");
        EXPECT_EQ(options.username, "admin");
        EXPECT_FALSE(options.password.has_value());
    }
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

TEST_F(InstalledOptions, CommentedOrUselessLinesPassToTheNextUnit) {
    const InstallLocations locations{
        {unit("first.service", "#ExecStart=/n serve --data-dir /commented\nExecStart=/n serve\n"),
         unit("bad.service", "ExecStart=/n --data-dir /not-text \xFF\n"),
         unit("second.service", "ExecStart=/n serve --data-dir /second\n")},
        ""};
    EXPECT_EQ(detect_installed_options(locations).data_dir, "/second");
}

TEST_F(InstalledOptions, ProgramLocation) {
    std::filesystem::create_directories(temp.file("app/bin"));
    EXPECT_EQ(detect_installed_options({{}, temp.file("app/bin/node")}).data_dir, temp.file("app/runtime"));

    std::filesystem::create_directories(temp.file("plain/sbin"));
    EXPECT_EQ(detect_installed_options({{}, temp.file("plain/sbin/node")}).data_dir, "./runtime");
    std::filesystem::create_directories(temp.file("plain/runtime"));
    EXPECT_EQ(detect_installed_options({{}, temp.file("plain/sbin/node")}).data_dir, temp.file("plain/runtime"));

    std::filesystem::create_directories(temp.file("1.0/libexec"));
    EXPECT_EQ(detect_installed_options({{}, temp.file("1.0/libexec/node")}).data_dir, temp.file("1.0/runtime"));

    EXPECT_EQ(detect_installed_options(nowhere()).data_dir, "./runtime");
    EXPECT_EQ(detect_installed_options({{}, "/node"}).data_dir, "./runtime");
}

}  // namespace
}  // namespace castellavor
