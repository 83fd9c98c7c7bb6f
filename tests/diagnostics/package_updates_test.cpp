/*
 * Checks which package manager is detected and how its pending updates are counted. The fixture
 * begins with every manager pointing at a path that does not exist, and each test then swaps in
 * shell scripts for the ones it needs. Two routes lead to the scripts: the probe gets the paths
 * held in the fixture's program list, while the count shell looks names up on the PATH set by a
 * generated profile. The last test runs against the real apt of the machine.
 */
#include "diagnostics/package_updates.hpp"
#include "support/program_stand_ins.hpp"
#include "support/test_support.hpp"
#include "util/text_split.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace castellavor {
namespace {

using testing::TempDir;

TEST(PackageUpdates, CountOutput) {
    // Text that is not one whole number fitting 32 bits counts as 0: 4294967295 is kept,
    // 4294967296 is not. The literal "\xff" "7" is split because a hex escape would otherwise take
    // in the 7.
    const std::pair<std::string, std::uint32_t> cases[] = {
        {" 7\n", 7},          {"+7", 7},   {"0", 0},        {"-7", 0}, {"7a", 0}, {"", 0},   {" \n", 0},
        {"4294967295", 4294967295u}, {"4294967296", 0}, {"\xff" "7", 0}, {"1 2", 0}, {"++1", 0},
    };
    for (const auto& [output, count] : cases) EXPECT_EQ(parse_update_count(output), count) << output;
}

// Stand-ins for the package managers on a PATH of their own, which the count shell (a login
// shell, whose profile resets PATH) takes from the profile in the HOME the test gives it.
class PackageManagerStandIns : public ::testing::Test {
protected:
    // Both directories must exist before a probe runs, since the shell reads its profile from the
    // one and temporary files go to the other.
    PackageManagerStandIns() {
        std::filesystem::create_directories(home());
        std::filesystem::create_directories(tmp());
        testing::write_text_file(home() + "/.profile", "PATH=\"" + bin() + ":$PATH\"\nexport PATH\n");
        programs_.apt_get = absent("apt-get");
        programs_.dnf = absent("dnf");
        programs_.yum = absent("yum");
        programs_.pacman = absent("pacman");
        programs_.shell_environment = {{"HOME", home()}, {"TMPDIR", tmp()}};
    }

    std::string bin() const { return stand_ins_.dir(); }
    std::string home() const { return dir_.path() + "/home"; }
    std::string tmp() const { return dir_.path() + "/tmp"; }
    std::string absent(const std::string& name) const { return dir_.path() + "/absent/" + name; }

    // A program in the stand-in folder; "--version" always succeeds.
    std::string stand_in(const std::string& name, const std::string& body) {
        // The "--version" check comes before the body, so the body decides only what the later
        // call does. A body of "exit 1" still leaves the manager detected.
        return stand_ins_.add(name, "#!/bin/sh\n[ \"$1\" = --version ] && exit 0\n" + body + "\n");
    }

    TempDir dir_;
    testing::StandInDir stand_ins_;
    PackageManagerPrograms programs_;
};

TEST_F(PackageManagerStandIns, AptCountsTheListingWithoutItsHeader) {
    programs_.apt_get = stand_in("apt-get", "exit 1");
    programs_.dnf = stand_in("dnf", "exit 100");  // apt is probed first
    // Four lines on standard output less the "Listing..." header give 3. The warning goes to
    // standard error and must not be counted, and other arguments exit with 2 and print nothing.
    stand_in("apt", "[ \"$*\" = 'list --upgradable' ] || exit 2\n"
                    "echo 'WARNING: unstable interface' >&2\n"
                    "printf 'Listing...\\na/stable 2 amd64 [upgradable from: 1]\\nb/stable 3 amd64\\nc/stable 4 all\\n'");
    EXPECT_EQ(probe_package_updates(programs_), (PackageUpdateState{"apt", 3, "3 package update(s) are waiting."}));

    stand_in("apt", "echo 'Listing...'");
    EXPECT_EQ(probe_package_updates(programs_), (PackageUpdateState{"apt", 0, "System packages look up to date."}));
    stand_in("apt", "echo 'E: broken' >&2; exit 100");
    EXPECT_EQ(probe_package_updates(programs_), (PackageUpdateState{"apt", 0, "System packages look up to date."}));

    programs_.shell = absent("sh");
    EXPECT_EQ(probe_package_updates(programs_), (PackageUpdateState{"apt", 0, "System packages look up to date."}));
}

TEST_F(PackageManagerStandIns, DnfCountsOnlyWhenUpdatesAreAvailable) {
    // The same five lines are used with exit codes 100, 0 and 1, and count as 5, 0 and 0: the
    // lines matter only with exit code 100. That code without output also gives 0.
    const std::string five_lines = "printf 'a.x86_64 1 updates\\nb 2 updates\\nc 3 updates\\nd 4 u\\ne 5 u\\n'";
    const std::pair<std::string, PackageUpdateState> cases[] = {
        {"[ \"$*\" = '-q check-update' ] || exit 2\necho noise >&2\n" + five_lines + "\nexit 100",
         {"dnf", 5, "5 DNF package line(s) need review."}},
        {five_lines + "\nexit 0", {"dnf", 0, "No pending DNF updates were detected."}},
        {five_lines + "\nexit 1", {"dnf", 0, "No pending DNF updates were detected."}},
        {"exit 100", {"dnf", 0, "No pending DNF updates were detected."}},
    };
    // Yum is present as well, so each expected "dnf" also shows that dnf is preferred to yum.
    programs_.dnf = stand_in("dnf", "exit 1");
    programs_.yum = stand_in("yum", "exit 0");
    for (const auto& [body, expected] : cases) {
        // Rewrites the script under the same name, so the path already stored for dnf runs the new
        // body.
        stand_in("dnf", body);
        EXPECT_EQ(probe_package_updates(programs_), expected) << body;
        // Its private temporary file is gone again.
        EXPECT_TRUE(std::filesystem::is_empty(tmp())) << body;
    }
}

TEST_F(PackageManagerStandIns, YumPacmanAndNone) {
    EXPECT_EQ(probe_package_updates(programs_), (PackageUpdateState{"unknown", 0, "Package manager was not recognized."}));
    programs_.pacman = stand_in("pacman", "exit 1");
    EXPECT_EQ(probe_package_updates(programs_),
              (PackageUpdateState{"pacman", 0, "Pacman host detected. Use pacman -Syu for full review."}));
    // A manager that fails its "--version" is present all the same: it could be started.
    programs_.yum = stand_in("yum", "exit 1");
    // Overwrites the whole script because the one from stand_in would answer "--version" with
    // success. Pacman is still set from the step before, so the result also shows yum being chosen
    // ahead of it.
    testing::write_text_file(programs_.yum, "#!/bin/sh\nexit 3\n");
    EXPECT_EQ(probe_package_updates(programs_),
              (PackageUpdateState{"yum", 0, "YUM host detected. Update count is not precomputed on this node."}));
}

TEST(PackageUpdates, RealAptOfThisMachine) {
    const PackageUpdateState state = probe_package_updates();
    ASSERT_EQ(state.package_manager, "apt");
    // The listing counted independently, header line left out.
    const auto listing = testing::run_checked("sh", {"-c", "apt list --upgradable 2>/dev/null"});
    const auto lines = split_lines(listing.stdout_bytes);
    // The size is unsigned, so an empty listing needs its own case: 0 - 1 would wrap to a huge
    // count.
    const std::uint32_t expected = lines.empty() ? 0 : static_cast<std::uint32_t>(lines.size() - 1);
    EXPECT_EQ(state.pending_updates, expected);
    EXPECT_EQ(state.package_summary, expected > 0 ? std::to_string(expected) + " package update(s) are waiting."
                                                  : "System packages look up to date.");
}

}  // namespace
}  // namespace castellavor
