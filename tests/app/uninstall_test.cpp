#include "app/uninstall.hpp"
#include "host_stand_ins.hpp"

#include <gtest/gtest.h>

namespace castellavor {
namespace {

using testing::error_text;
using testing::HostTree;
using testing::ScopedEnvironment;
using testing::ScriptedIo;
using testing::StandInPrograms;
using testing::StandInRule;

// The install root is two levels above the program, so this path gives /opt/vantorel.
constexpr std::string_view kProgram = "/opt/vantorel/bin/vantorel";

// A host with the node installed under <root>/opt/vantorel, its unit files and init scripts,
// a command link, and neighbours that are not the node's.
class Uninstall : public ::testing::Test {
protected:
    HostTree tree;
    StandInPrograms programs;
    // PATH holds only this directory, which starts without programs, so no service manager is
    // found until a test adds one.
    ScopedEnvironment path{"PATH", programs.dir()};

    // Also called directly from test loops, so it has to work both on a fresh tree and on one that
    // still holds some or all of these files.
    void SetUp() override {
        for (std::string_view file : {"/etc/systemd/system/vantorel.service", "/lib/systemd/system/vantorel.service",
                                      "/etc/systemd/system/castellavor-node.service", "/etc/init.d/vantorel",
                                      "/etc/init.d/castellavor-node", "/etc/systemd/system/ssh.service",
                                      "/etc/init.d/ssh", "/opt/vantorel/runtime/castellavor.db",
                                      "/opt/vantorel/bin/vantorel-bpf", "/opt/vantorel-keep/data", "/usr/local/bin/other"})
            tree.create(file);
        tree.create(kProgram, "#!/bin/sh\n");
        link_command(tree.path(kProgram));
    }

    void link_command(const std::string& target) {
        // Creating a symlink fails when the path is taken, so the old entry is removed first.
        // Removing a path that does not exist is not an error, which covers the first call.
        std::filesystem::remove(tree.path("/usr/local/bin/vantorel"));
        std::filesystem::create_directories(tree.path("/usr/local/bin"));
        std::filesystem::create_symlink(target, tree.path("/usr/local/bin/vantorel"));
    }

    UninstallLayout layout(std::string_view program = kProgram) const {
        // The final list holds the prefixes that a derived install root must start with. Only the
        // first of the two directories is created by SetUp.
        return UninstallLayout{tree.path(program), tree.unit_files(), tree.path("/usr/local/bin/vantorel"),
                               {tree.path("/opt/vantorel"), tree.path("/opt/castellavor-node")}};
    }

    struct Outcome {
        Status status;
        std::string screen;
    };

    Outcome uninstall(const std::string& answers, std::string_view program = kProgram) {
        ScriptedIo terminal(answers);
        Status status = run_uninstall(terminal.io(), layout(program));
        return {status, terminal.screen()};
    }

    // Reports the survivors in the same fixed order as all_node_files, so the two vectors can be
    // compared directly. Keep both lists in step when adding a file.
    std::vector<std::string> node_files() const {
        std::vector<std::string> present;
        for (std::string_view file : {"/etc/systemd/system/vantorel.service", "/lib/systemd/system/vantorel.service",
                                      "/etc/systemd/system/castellavor-node.service", "/etc/init.d/vantorel",
                                      "/etc/init.d/castellavor-node", "/usr/local/bin/vantorel", "/opt/vantorel"})
            if (tree.exists(file)) present.emplace_back(file);
        return present;
    }

    // /opt/vantorel-keep shares its leading text with the install root, so this catches a removal
    // that matches by prefix instead of by directory.
    void expect_neighbours_kept() const {
        for (std::string_view file : {"/etc/systemd/system/ssh.service", "/etc/init.d/ssh", "/opt/vantorel-keep/data",
                                      "/usr/local/bin/other"})
            EXPECT_TRUE(tree.exists(file)) << file;
    }

    const std::vector<std::string> all_node_files = {
        "/etc/systemd/system/vantorel.service", "/lib/systemd/system/vantorel.service",
        "/etc/systemd/system/castellavor-node.service", "/etc/init.d/vantorel", "/etc/init.d/castellavor-node",
        "/usr/local/bin/vantorel", "/opt/vantorel"};
};

// Blanks around the confirmation word are ignored. Only the detected unit, vantorel.service, is
// disabled, although the files of both names are deleted. The second probe belongs to the cleanup
// step and covers both daemon-reload and reset-failed.
TEST_F(Uninstall, RemovesExactlyTheNodeUnderSystemd) {
    programs.add("systemctl");
    const Outcome outcome = uninstall("  REMOVE \n");
    ASSERT_TRUE(outcome.status) << outcome.status.error();
    EXPECT_EQ(outcome.screen,
              "\nThis will stop Vantorel, remove the service, delete the database, and remove installed files.\n"
              "Type REMOVE to confirm uninstall: Vantorel was uninstalled completely.\n");
    EXPECT_EQ(programs.calls(), (std::vector<std::string>{
                                    "systemctl [--version]",
                                    "systemctl [disable] [--now] [vantorel.service]",
                                    "systemctl [--version]",
                                    "systemctl [daemon-reload]",
                                    "systemctl [reset-failed]",
                                }));
    EXPECT_TRUE(node_files().empty()) << ::testing::PrintToString(node_files());
    expect_neighbours_kept();
}

TEST_F(Uninstall, AnythingButRemoveCancels) {
    programs.add("systemctl");
    // The match is case sensitive and takes the whole line. The last answer has no newline, yet it
    // still counts as an answer and cancels.
    for (const std::string answer : {"remove\n", "REMOVE now\n", "\n", "REMOVE!"}) {
        const Outcome outcome = uninstall(answer);
        ASSERT_TRUE(outcome.status) << outcome.status.error();
        EXPECT_TRUE(outcome.screen.ends_with("Type REMOVE to confirm uninstall: Uninstall canceled.\n")) << outcome.screen;
    }
    EXPECT_TRUE(programs.calls().empty());
    EXPECT_EQ(node_files(), all_node_files);
    // Input that ends before a single character is an error, whereas the bare newline above is an
    // empty answer and merely cancels.
    EXPECT_EQ(uninstall("").status.error(), "stdin was closed");
    EXPECT_EQ(node_files(), all_node_files);
}

// The program path gives the root /home/user, which starts with neither accepted prefix. The check
// comes after the service is disabled but before deletion, so the service is down while all files
// remain.
TEST_F(Uninstall, RefusesAnUnexpectedRootAfterStoppingTheService) {
    programs.add("systemctl");
    tree.create("/home/user/bin/vantorel");
    const Outcome outcome = uninstall("REMOVE\n", "/home/user/bin/vantorel");
    ASSERT_FALSE(outcome.status);
    EXPECT_EQ(outcome.status.error(), "refusing to uninstall from an unexpected install root: " + tree.path("/home/user"));
    // commands() leaves out the --version probes that calls() includes.
    EXPECT_EQ(programs.commands(), (std::vector<std::string>{"systemctl [disable] [--now] [vantorel.service]"}));
    EXPECT_EQ(node_files(), all_node_files);
    EXPECT_TRUE(tree.exists("/home/user/bin/vantorel"));
}

// "/opt/vantorel-old" begins with the text "/opt/vantorel" and is therefore accepted. Removal then
// acts on the derived root alone, so the sibling /opt/vantorel stays.
TEST_F(Uninstall, RootPrefixIsAPlainTextTest) {
    tree.create("/opt/vantorel-old/bin/vantorel");
    const Outcome outcome = uninstall("REMOVE\n", "/opt/vantorel-old/bin/vantorel");
    ASSERT_TRUE(outcome.status) << outcome.status.error();
    EXPECT_FALSE(tree.exists("/opt/vantorel-old"));
    EXPECT_TRUE(tree.exists("/opt/vantorel/bin/vantorel"));
    EXPECT_TRUE(tree.exists("/opt/vantorel-keep/data"));
}

// When disable --now fails, a plain stop is tried. If that works, disable is repeated without
// --now and its failure is ignored: the first case's rule fails it again, yet the uninstall
// succeeds.
TEST_F(Uninstall, AFailedDisableFallsBackToStop) {
    struct Case {
        std::vector<StandInRule> rules;
        std::optional<std::string> error;
        std::vector<std::string> commands;
    };
    // When both commands fail, the words of disable are reported, not those of stop: "Unit not
    // loaded." wins over "stop words". Without stderr its stdout is used, and without either a
    // text naming the command. The last two cases make systemctl vanish after the failed disable
    // and after the probe, so the error names the step that could not start.
    const std::vector<Case> cases = {
        {{{"disable", 1, "", "disable failed"}, {"stop", 0}},
         std::nullopt,
         {"systemctl [disable] [--now] [vantorel.service]", "systemctl [stop] [vantorel.service]",
          "systemctl [disable] [vantorel.service]", "systemctl [daemon-reload]", "systemctl [reset-failed]"}},
        {{{"disable", 1, "out words", " Unit not loaded. \n"}, {"stop", 5, "", "stop words"}},
         "Unit not loaded.",
         {"systemctl [disable] [--now] [vantorel.service]", "systemctl [stop] [vantorel.service]"}},
        {{{"disable", 1, " out words\n", ""}, {"stop", 5}},
         "out words",
         {"systemctl [disable] [--now] [vantorel.service]", "systemctl [stop] [vantorel.service]"}},
        {{{"disable", 1}, {"stop", 5}},
         "systemctl disable --now vantorel.service failed",
         {"systemctl [disable] [--now] [vantorel.service]", "systemctl [stop] [vantorel.service]"}},
        {{{"disable", 1, "", "", true}},
         "failed to stop vantorel.service: No such file or directory (os error 2)",
         {"systemctl [disable] [--now] [vantorel.service]"}},
        {{{"--version", 0, "", "", true}},
         "failed to disable vantorel.service: No such file or directory (os error 2)",
         {}},
    };
    for (const Case& c : cases) {
        StandInPrograms managers;
        ScopedEnvironment only_these("PATH", managers.dir());
        managers.add("systemctl", c.rules);
        const Outcome outcome = uninstall("REMOVE\n");
        if (c.error) EXPECT_EQ(error_text(outcome.status), *c.error);
        else EXPECT_TRUE(outcome.status) << outcome.status.error();
        EXPECT_EQ(managers.commands(), c.commands);
        // A failure to stop the service must leave node files behind, while success must leave
        // none.
        EXPECT_EQ(node_files().empty(), !c.error.has_value());
        // Puts back what a successful case deleted, as the next case needs an installed node.
        SetUp();
    }
}

TEST_F(Uninstall, OpenRcServiceIsStoppedAndTakenOffTheRunlevel) {
    // With the systemd files gone, detection falls through to the init script and the bare name
    // vantorel.
    for (std::string_view file : {"/etc/systemd/system/vantorel.service", "/lib/systemd/system/vantorel.service",
                                  "/etc/systemd/system/castellavor-node.service"})
        std::filesystem::remove(tree.path(file));
    programs.add("rc-service");
    programs.add("rc-update");
    const Outcome outcome = uninstall("REMOVE\n");
    ASSERT_TRUE(outcome.status) << outcome.status.error();
    // The first rc-update removal belongs to stopping the detected service. The cleanup step then
    // probes once more and removes both init script names, which is why vantorel appears twice.
    EXPECT_EQ(programs.calls(), (std::vector<std::string>{
                                    "rc-service [--version]",
                                    "rc-service [vantorel] [stop]",
                                    "rc-update [--version]",
                                    "rc-update [del] [vantorel] [default]",
                                    "rc-update [--version]",
                                    "rc-update [del] [vantorel] [default]",
                                    "rc-update [del] [castellavor-node] [default]",
                                }));
    EXPECT_TRUE(node_files().empty());
    expect_neighbours_kept();
}

// rc-service receives the name with its .service suffix. A nonzero exit counts as a failure only
// when stdout or stderr has text, unlike systemctl, whose silent failure is reported. No rc-update
// is on PATH, so the stop is the only command.
TEST_F(Uninstall, SystemdUnitWithoutSystemctlGoesThroughOpenRc) {
    struct Case {
        StandInRule stop;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {{"vantorel.service", 3}, std::nullopt},  // a silent failure: not running
        {{"vantorel.service", 1, "", "  * service not found \n"}, "* service not found"},
        {{"vantorel.service", 1, "stdout reason\n", ""}, "stdout reason"},
    };
    for (const Case& c : cases) {
        StandInPrograms managers;
        ScopedEnvironment only_these("PATH", managers.dir());
        managers.add("rc-service", {c.stop});
        const Outcome outcome = uninstall("REMOVE\n");
        if (c.error) EXPECT_EQ(error_text(outcome.status), *c.error);
        else EXPECT_TRUE(outcome.status) << outcome.status.error();
        EXPECT_EQ(managers.commands(), (std::vector<std::string>{"rc-service [vantorel.service] [stop]"}));
        SetUp();
    }
}

// Unlike a restart, which fails without a manager, an uninstall skips the service steps and
// carries on with the files.
TEST_F(Uninstall, NoServiceManagerStillRemovesTheFiles) {
    const Outcome outcome = uninstall("REMOVE\n");
    ASSERT_TRUE(outcome.status) << outcome.status.error();
    EXPECT_TRUE(node_files().empty());
}

TEST_F(Uninstall, CommandLinkGoesOnlyWhenItIsThisInstallations) {
    struct Case {
        std::string target;  // empty: a regular file
        bool removed;
    };
    // The link goes when its target is the install root or lies beneath it, whatever file it names
    // there. /opt/vantorel-keep/data shares only leading text, so this test respects directory
    // boundaries where the root check does not. A relative target and a regular file are both left
    // alone.
    const std::vector<Case> cases = {
        {tree.path(kProgram), true},
        {tree.path("/opt/vantorel/runtime/castellavor.db"), true},
        {tree.path("/opt/vantorel"), true},
        {tree.path("/opt/vantorel-keep/data"), false},
        {"/usr/bin/true", false},
        {"vantorel", false},
        {"", false},
    };
    for (const Case& c : cases) {
        // Each earlier case deleted the install root, so it is rebuilt first; this also resets the
        // link before the case replaces it.
        SetUp();
        if (c.target.empty()) {
            // Opening a link for writing follows it to its target, so the link must go before a
            // regular file can take its place.
            std::filesystem::remove(tree.path("/usr/local/bin/vantorel"));
            tree.create("/usr/local/bin/vantorel");
        } else {
            link_command(c.target);
        }
        const Outcome outcome = uninstall("REMOVE\n");
        ASSERT_TRUE(outcome.status) << outcome.status.error();
        EXPECT_EQ(tree.exists("/usr/local/bin/vantorel"), !c.removed) << c.target;
    }
}

// This root passes the prefix check through the second accepted directory but was never created.
// Its absence is reported as an error instead of being treated as already removed.
TEST_F(Uninstall, MissingInstallRootIsAnError) {
    const Outcome outcome = uninstall("REMOVE\n", "/opt/castellavor-node/bin/vantorel");
    EXPECT_EQ(error_text(outcome.status), "failed to remove install root " + tree.path("/opt/castellavor-node") +
                                               ": No such file or directory (os error 2)");
}

TEST_F(Uninstall, ProgramThatCannotBeLocated) {
    UninstallLayout broken = layout();
    // The layout carries either a path or the reason it could not be found, and that reason must
    // come back unchanged.
    broken.program_file = std::unexpected<std::string>("failed to locate current binary: gone");
    ScriptedIo terminal("REMOVE\n");
    EXPECT_EQ(error_text(run_uninstall(terminal.io(), broken)), "failed to locate current binary: gone");
    // Directly under / there is no second level to climb to, so no root can be derived and the
    // prefix check is not reached.
    broken.program_file = "/vantorel";
    // A fresh terminal is needed because the first run already consumed the scripted answer.
    ScriptedIo again("REMOVE\n");
    EXPECT_EQ(error_text(run_uninstall(again.io(), broken)), "failed to derive install root");
}

// An absent file counts as success, so a removal can be repeated. Other failures are reported with
// the path and system error, as for a directory, which is neither a file nor missing.
TEST(RemoveFileIfExists, MissingIsFineDirectoryIsNot) {
    testing::TempDir dir;
    EXPECT_TRUE(remove_file_if_exists(dir.file("absent")));
    testing::write_text_file(dir.file("file"), "x");
    EXPECT_TRUE(remove_file_if_exists(dir.file("file")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("file")));
    EXPECT_EQ(error_text(remove_file_if_exists(dir.path())),
              "failed to remove " + dir.path() + ": Is a directory (os error 21)");
}

}  // namespace
}  // namespace castellavor
