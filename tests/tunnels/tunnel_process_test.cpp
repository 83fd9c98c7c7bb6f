/*
 * Tests the helpers that start and clean up tunnel processes, validate interface names, wait for
 * an interface under a sysfs root and bring a link up. Real programs run here, so outcomes are
 * read back from the process table, the file system and ip itself. The tests share no state: those
 * that need a directory or a namespace build their own.
 */
#include "support/namespace_thread.hpp"
#include "support/test_support.hpp"
#include "tunnels/tunnel_process.hpp"
#include "util/files.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace castellavor {
namespace {

using testing::TempDir;

// Signal 0 delivers nothing and only asks whether the pid can be signalled. A zombie still
// answers, so false for a child means it was reaped as well as killed.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(InterfaceNames, Validation) {
    // The limit is 15 characters, since Linux keeps 16 bytes for a name including its final NUL;
    // "fifteen-chars-x" is exactly 15 long and "sixteen-chars-xx" is one too many.
    for (const std::string good : {"gre0a1b2c", "a", "fifteen-chars-x", "wg.1", "tun_10"})
        EXPECT_TRUE(validate_interface_name(good).has_value()) << good;
    // The explicit length 5 keeps the embedded NUL; built from the bare literal, the string would
    // end at "nul", which is a valid name. The last three entries hold Unicode spaces rather than
    // ASCII ones.
    for (const std::string& bad : std::vector<std::string>{"", ".", "..", "sixteen-chars-xx", "a/b", "a b", "tab\tx", std::string("nul\0x", 5),
                                  "-option", "line\n", "a:b", "e\u00a0x", "e\u3000x", "e\u2028x"})
        EXPECT_EQ(validate_interface_name(bad).error(), "invalid interface name: " + bad);
    EXPECT_EQ(interface_sys_path("/sys/class/net", "wg0").value(), "/sys/class/net/wg0");
    EXPECT_FALSE(interface_sys_path("/sys/class/net", "..").has_value());
}

TEST(TunnelProcessGuard, KillsChildrenAndRemovesFilesOnce) {
    TempDir dir;
    testing::write_text_file(dir.file("key"), "secret");
    pid_t sleeper = -1;
    {
        TunnelProcessGuard guard;
        auto slow = spawn_background_process("sleep", {"30"});
        auto quick = spawn_background_process("true", {});
        ASSERT_TRUE(slow && quick);
        sleeper = slow->pid();
        // The order of adding sets the index: child 0 is the sleeper and child 1 the quick one.
        guard.add_child(std::move(*slow));
        guard.add_child(std::move(*quick));
        guard.add_file(dir.file("key"));
        // A registered file that does not exist must not stop the release from removing the
        // others.
        guard.add_file(dir.file("never-made"));
        EXPECT_TRUE(testing::wait_until([&] { return guard.child_exited(1); }, std::chrono::seconds(60)));
        EXPECT_FALSE(guard.child_exited(0));
        guard.release();
        EXPECT_FALSE(process_alive(sleeper));
        EXPECT_FALSE(std::filesystem::exists(dir.file("key")));
        // Recreated so that a second removal would show, whether by the next release or by the
        // guard's destructor at the end of the scope.
        testing::write_text_file(dir.file("key"), "made again");
        guard.release();  // a second release does nothing
    }
    EXPECT_TRUE(std::filesystem::exists(dir.file("key")));
    // With WNOHANG a running child would give 0 and a zombie its pid; -1 means no such child is
    // left to wait for.
    EXPECT_EQ(::waitpid(sleeper, nullptr, WNOHANG), -1);  // already reaped
}

TEST(BackgroundProcess, LogsGoToAPrivateDirectoryNeverThroughALink) {
    TempDir dir;
    const BackgroundLog log{dir.file("logs"), "helper.log"};
    // Both streams go to the same log. It is read only after poll_exit reports the exit, so both
    // lines are there.
    auto child = spawn_background_process("sh", {"-c", "echo out; echo err >&2"}, log);
    ASSERT_TRUE(child.has_value()) << child.error();
    while (!child->poll_exit().value()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(testing::read_text_file(dir.file("logs/helper.log")), "out\nerr\n");
    struct stat entry {};
    ASSERT_EQ(::stat(dir.file("logs").c_str(), &entry), 0);
    EXPECT_EQ(entry.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(dir.file("logs/helper.log").c_str(), &entry), 0);
    EXPECT_EQ(entry.st_mode & 0777, 0600u);

    // A link planted at the log's name is replaced, and what it pointed to stays untouched.
    testing::write_text_file(dir.file("victim"), "keep");
    ::unlink(dir.file("logs/helper.log").c_str());
    ASSERT_EQ(::symlink(dir.file("victim").c_str(), dir.file("logs/helper.log").c_str()), 0);
    child = spawn_background_process("sh", {"-c", "echo again"}, log);
    ASSERT_TRUE(child.has_value()) << child.error();
    while (!child->poll_exit().value()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(testing::read_text_file(dir.file("victim")), "keep");
    EXPECT_EQ(testing::read_text_file(dir.file("logs/helper.log")), "again\n");

    // A log directory that is itself a link is refused.
    ASSERT_EQ(::symlink(dir.file("logs").c_str(), dir.file("linked").c_str()), 0);
    const auto refused = spawn_background_process("true", {}, BackgroundLog{dir.file("linked"), "x.log"});
    EXPECT_TRUE(refused.error().starts_with("failed to start true: " + dir.file("linked") + ": ")) << refused.error();

    // A program that cannot be executed is an error of the spawn itself, not a child that starts
    // and then exits.
    EXPECT_EQ(spawn_background_process("castellavor-no-such-helper", {}).error(),
              "failed to start castellavor-no-such-helper: No such file or directory (os error 2)");
}

TEST(WaitForInterface, PollsTheSysfsRoot) {
    TempDir dir;
    const auto started = std::chrono::steady_clock::now();
    // Even a timeout of 0 keeps waiting for at least a second, which the elapsed time below
    // checks.
    EXPECT_EQ(wait_for_interface(dir.path(), "tun7", 0).error(),
              "managed tunnel creation did not produce interface tun7 before the timeout");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));

    // A plain directory plays the interface. It appears 300 ms late, so a single look at the start
    // would miss it.
    std::thread appear([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ensure_dir(dir.file("tun7")).value();
    });
    EXPECT_TRUE(wait_for_interface(dir.path(), "tun7", 30000).has_value());
    // Joined before dir goes out of scope, because the thread uses it by reference and destroying
    // a joinable std::thread ends the program.
    appear.join();
}

TEST(BringInterfaceUp, RealLinkInANamespace) {
    testing::NetworkNamespace ns;
    ASSERT_TRUE(ns.run("ip", {"link", "add", "tup", "type", "veth", "peer", "name", "tpeer"}).succeeded());
    testing::run_inside(ns, [] {
        EXPECT_TRUE(bring_interface_up("tup").has_value());
        const std::string error = bring_interface_up("missing0").error();
        EXPECT_TRUE(error.starts_with("failed to bring interface missing0 up: ")) << error;
        EXPECT_NE(error.find("missing0"), error.rfind("missing0")) << error;  // ip's own text names it too
    });
    // Matches the flag list ip prints in angle brackets, so it tests the administrative state; the
    // peer is still down and the link need not have a carrier.
    EXPECT_NE(ns.run("ip", {"-o", "link", "show", "tup"}).stdout_text().find(",UP"), std::string::npos);
}

}  // namespace
}  // namespace castellavor
