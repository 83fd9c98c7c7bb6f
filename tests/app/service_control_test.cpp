#include "app/service_control.hpp"
#include "host_stand_ins.hpp"
#include "util/clock.hpp"

#include <gtest/gtest.h>

namespace castellavor {
namespace {

using testing::HostTree;
using testing::ScopedEnvironment;
using testing::StandInPrograms;
using testing::StandInRule;

// A systemd vantorel file beats its init script, and vantorel.service in /lib beats
// castellavor-node.service in /etc, so the name outranks the directory. A systemd match keeps its
// .service suffix while an init script gives the bare name.
TEST(ServiceUnitDetection, FirstExistingCandidateWins) {
    struct Case {
        std::vector<std::string> present;
        std::optional<std::string> unit;
    };
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{"/etc/init.d/castellavor-node"}, "castellavor-node"},
        {{"/etc/init.d/castellavor-node", "/etc/init.d/vantorel"}, "vantorel"},
        {{"/lib/systemd/system/vantorel.service", "/etc/init.d/vantorel"}, "vantorel.service"},
        {{"/lib/systemd/system/castellavor-node.service", "/etc/systemd/system/castellavor-node.service"},
         "castellavor-node.service"},
        {{"/etc/systemd/system/castellavor-node.service", "/lib/systemd/system/vantorel.service"}, "vantorel.service"},
    };
    for (const Case& c : cases) {
        HostTree tree;
        for (const std::string& file : c.present) tree.create(file);
        EXPECT_EQ(detect_service_unit(tree.unit_files()), c.unit) << ::testing::PrintToString(c.present);
    }
}

TEST(ServiceUnitDetection, LinksCountOnlyWhenTheirTargetExists) {
    HostTree tree;
    const std::string target = tree.create("/usr/lib/node.service");
    std::filesystem::create_directories(tree.path("/etc/systemd/system"));
    std::filesystem::create_symlink(tree.path("/nowhere"), tree.path("/etc/systemd/system/vantorel.service"));
    std::filesystem::create_symlink(target, tree.path("/etc/systemd/system/castellavor-node.service"));
    EXPECT_EQ(detect_service_unit(tree.unit_files()), "castellavor-node.service");
}

class ServiceRestart : public ::testing::Test {
protected:
    // programs must be declared before path, whose initializer calls programs.dir(). Members are
    // destroyed in reverse, so path also goes before the directory's owner.
    HostTree tree;
    StandInPrograms programs;
    ScopedEnvironment path{"PATH", programs.dir()};
};

// The unit kind picks the manager first: an init script goes to rc-service even with systemctl on
// PATH. A .service unit falls back to rc-service when systemctl is absent, and its name is then
// passed with the suffix intact. The chosen manager is probed with --version before the real
// command.
TEST_F(ServiceRestart, RunsTheManagerOfTheDetectedUnit) {
    struct Case {
        std::string unit_file;
        std::vector<std::string> managers;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"/etc/systemd/system/vantorel.service",
         {"systemctl", "rc-service"},
         {"systemctl [--version]", "systemctl [restart] [vantorel.service]"}},
        {"/etc/init.d/castellavor-node",
         {"systemctl", "rc-service"},
         {"rc-service [--version]", "rc-service [castellavor-node] [restart]"}},
        {"/lib/systemd/system/vantorel.service",
         {"rc-service"},
         {"rc-service [--version]", "rc-service [vantorel.service] [restart]"}},
    };
    for (const Case& c : cases) {
        HostTree host;
        StandInPrograms managers;
        // This inner override hides the fixture's PATH for one iteration, so a manager left out of
        // the case cannot be found on the machine running the tests.
        ScopedEnvironment only_these("PATH", managers.dir());
        for (const std::string& name : c.managers) managers.add(name);
        host.create(c.unit_file);
        const Status restarted = restart_service(host.unit_files());
        EXPECT_TRUE(restarted) << restarted.error();
        EXPECT_EQ(managers.calls(), c.calls) << c.unit_file;
    }
}

TEST_F(ServiceRestart, FailuresCarryTheManagersWordsOrTheCommand) {
    struct Case {
        std::string unit_file;
        std::string manager;
        // Rules are keyed on the first argument, so systemctl cases use the verb but rc-service
        // cases use the unit name, which it takes first. Exit code, stdout and stderr follow.
        StandInRule restart;
        std::string error;
    };
    // Trimmed stderr wins, then trimmed stdout, then a text naming the command: exit 5 with both
    // streams filled yields only "Unit is masked." The invalid byte \xff becomes the three UTF-8
    // bytes of U+FFFD. In the last case the true flag makes the program vanish after answering the
    // probe, so the restart itself cannot start.
    const std::vector<Case> cases = {
        {"/etc/systemd/system/vantorel.service", "systemctl", {"restart", 1, "", ""},
         "systemctl restart vantorel.service failed"},
        {"/etc/systemd/system/vantorel.service", "systemctl", {"restart", 5, "  on stdout\n", "\n  Unit is masked.\n\n"},
         "Unit is masked."},
        {"/etc/systemd/system/vantorel.service", "systemctl", {"restart", 1, "\tonly stdout \n", ""}, "only stdout"},
        {"/etc/systemd/system/vantorel.service", "systemctl", {"restart", 1, "", "bad \xff byte"},
         "bad \xEF\xBF\xBD byte"},
        {"/etc/init.d/vantorel", "rc-service", {"vantorel", 1, "", ""}, "rc-service restart vantorel failed"},
        {"/etc/init.d/vantorel", "rc-service", {"--version", 0, "", "", true},
         "failed to restart vantorel: No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        HostTree host;
        StandInPrograms managers;
        ScopedEnvironment only_these("PATH", managers.dir());
        managers.add(c.manager, {c.restart});
        host.create(c.unit_file);
        const Status restarted = restart_service(host.unit_files());
        ASSERT_FALSE(restarted) << c.error;
        EXPECT_EQ(restarted.error(), c.error);
    }
}

TEST_F(ServiceRestart, NoUnitOrNoManager) {
    programs.add("systemctl");
    programs.add("rc-service");
    EXPECT_EQ(restart_service(tree.unit_files()).error(), "could not detect the Vantorel service unit on this server");
    // Detection comes before the manager lookup, so without a unit not even a --version probe is
    // recorded.
    EXPECT_TRUE(programs.calls().empty());

    HostTree bare_host;
    bare_host.create("/etc/systemd/system/vantorel.service");
    StandInPrograms none;
    ScopedEnvironment nothing("PATH", none.dir());
    EXPECT_EQ(restart_service(bare_host.unit_files()).error(),
              "unsupported service manager; could not restart Vantorel automatically");
}

TEST_F(ServiceRestart, ScheduledThroughSystemdRunWhateverTheUnitKind) {
    for (const std::string unit_file : {"/etc/systemd/system/vantorel.service", "/etc/init.d/castellavor-node"}) {
        HostTree host;
        StandInPrograms managers;
        ScopedEnvironment only_these("PATH", managers.dir());
        managers.add("systemd-run");
        host.create(unit_file);
        // The transient unit's name carries the time of the call, which may tick over during the
        // test. Sampling the clock on both sides bounds it: with 100 before and 101 after, either
        // number is accepted.
        const uint64_t before = unix_now();
        EXPECT_EQ(schedule_service_restart(host.unit_files()), std::nullopt);
        const uint64_t after = unix_now();
        const auto calls = managers.calls();
        ASSERT_EQ(calls.size(), 1u);
        const std::string unit = unit_file.ends_with(".service") ? "vantorel.service" : "castellavor-node";
        bool matched = false;
        for (uint64_t t = before; t <= after; ++t)
            matched = matched || calls[0] == "systemd-run [--quiet] [--collect] [--unit] [castellavor-apply-" +
                                                 std::to_string(t) + "] [--on-active=1s] [/bin/systemctl] [restart] [" +
                                                 unit + "]";
        EXPECT_TRUE(matched) << calls[0];
    }
}

// The first two checks run on the fixture's empty program directory: first no unit exists, then
// the unit exists but systemd-run cannot be started. The loop reuses that unit file and makes
// systemd-run itself fail, where stderr, stdout and a fixed sentence are tried in that order.
TEST_F(ServiceRestart, ScheduleNotices) {
    EXPECT_EQ(schedule_service_restart(tree.unit_files()),
              "access saved, but the Vantorel service unit could not be detected");
    tree.create("/etc/systemd/system/vantorel.service");
    EXPECT_EQ(schedule_service_restart(tree.unit_files()),
              "failed to schedule panel restart: No such file or directory (os error 2)");

    struct Case {
        StandInRule rule;
        std::string notice;
    };
    const std::vector<Case> cases = {
        {{"--quiet", 1, "", " Failed to connect to bus \n"},
         "access saved, but automatic panel restart could not be scheduled: Failed to connect to bus"},
        {{"--quiet", 1, "said on stdout\n", ""},
         "access saved, but automatic panel restart could not be scheduled: said on stdout"},
        {{"--quiet", 1, "", ""},
         "access saved, but automatic panel restart could not be scheduled: systemd-run did not provide an error "
         "message"},
    };
    for (const Case& c : cases) {
        StandInPrograms managers;
        ScopedEnvironment only_these("PATH", managers.dir());
        managers.add("systemd-run", {c.rule});
        EXPECT_EQ(schedule_service_restart(tree.unit_files()), c.notice);
    }
}

}  // namespace
}  // namespace castellavor
