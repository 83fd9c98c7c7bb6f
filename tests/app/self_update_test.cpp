#include "app/self_update.hpp"
#include "host_stand_ins.hpp"
#include "release_server.hpp"
#include "support/node_instance.hpp"
#include "support/program_stand_ins.hpp"
#include "storage/self_update_record.hpp"
#include "support/text_checks.hpp"
#include "util/digest.hpp"

#include <gtest/gtest.h>

#include <elf.h>

#include <sys/stat.h>

#include <cstring>
#include <sstream>
#include <thread>

namespace castellavor {
namespace {

using testing::contains;
using testing::error_text;
using testing::HostTree;
using testing::read_text_file;
using testing::ReleaseServer;
using testing::ScopedEnvironment;
using testing::StandInPrograms;
using testing::TempDir;

// The header of a relocatable object for the kernel's BPF machine, as a compiler writes an XDP program.
std::string bpf_object_header() {
    std::string header(sizeof(Elf64_Ehdr), '\0');
    std::memcpy(header.data(), ELFMAG, SELFMAG);
    header[EI_CLASS] = ELFCLASS64;
    header[EI_DATA] = ELFDATA2LSB;
    header[EI_VERSION] = EV_CURRENT;
    const uint16_t type = ET_REL;
    const uint16_t machine = EM_BPF;
    std::memcpy(header.data() + EI_NIDENT, &type, sizeof type);
    std::memcpy(header.data() + EI_NIDENT + 2, &machine, sizeof machine);
    return header;
}

// A program for this machine whose `help` runs: the system's `true`, marked as the new release.
const std::string kNewProgram = read_text_file("/bin/true") + "\nnew release\n";
const std::string kNewHelper = read_text_file("/bin/true") + "\nnew helper program\n";
const std::string kNewObject = bpf_object_header() + std::string("new xdp object\0with a zero byte", 31);
const std::string kOldHelper = "old helper program";

using namespace std::chrono_literals;

// The system's `true` with its ELF machine changed to another one.
std::string program_for_another_machine() {
    std::string bytes = read_text_file("/bin/true");
    uint16_t machine = 0;
    std::memcpy(&machine, bytes.data() + EI_NIDENT + 2, sizeof machine);
    const uint16_t other = machine == EM_X86_64 ? EM_AARCH64 : EM_X86_64;
    std::memcpy(bytes.data() + EI_NIDENT + 2, &other, sizeof other);
    return bytes;
}

mode_t mode_of(const std::string& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// Whether no update holds the claim on the program directory: taken, and let go at once.
bool update_claim_free(const std::string& run_dir, const std::string& program_dir) {
    std::ostringstream log;
    auto directory = open_run_dir(run_dir, log);
    struct stat identity {};
    if (!directory || ::stat(program_dir.c_str(), &identity) != 0) return false;
    auto claim = try_claim_file(directory->get(), claim_file_name("update", identity));
    return claim && claim->taken;
}

std::vector<std::string> entries_of(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A copy of the real program installed under <root>/opt/vantorel/bin with its old helper, a
// systemd unit, stand-in systemctl, and a release server the update is pointed at.
class SelfUpdate : public ::testing::Test {
protected:
    HostTree tree;
    TempDir downloads;
    TempDir run_dir;
    StandInPrograms programs;
    std::unique_ptr<ReleaseServer> server = std::make_unique<ReleaseServer>();
    std::string program = tree.path("/opt/vantorel/bin/vantorel");
    std::string original = read_text_file(testing::node_binary());
    ScopedEnvironment path{"PATH", programs.dir() + ":/usr/bin:/bin"};
    std::optional<ScopedEnvironment> base_url;
    std::optional<ScopedEnvironment> ca_bundle;

    void SetUp() override {
        programs.add("systemctl");
        tree.create("/etc/systemd/system/vantorel.service");
        std::filesystem::create_directories(tree.path("/opt/vantorel/bin"));
        std::filesystem::copy_file(testing::node_binary(), program);
        ::chmod(program.c_str(), 0755);
        tree.create("/opt/vantorel/bin/vantorel-bpf", kOldHelper);
        point_at(*server);
    }

    void point_at(const ReleaseServer& release) {
        base_url.reset();
        ca_bundle.reset();
        base_url.emplace("CASTELLAVOR_RELEASE_BASE_URL", release.base_url());
        ca_bundle.emplace("CURL_CA_BUNDLE", release.ca_file());
    }

    SelfUpdateLayout layout(std::string temp_dir = "") const {
        SelfUpdateLayout made{program, temp_dir.empty() ? downloads.path() : temp_dir, tree.unit_files()};
        made.run_dir = run_dir.path();
        return made;
    }

    // Publishes both bundles and a checksum file naming them; returns the checksum text.
    std::string publish_release(ReleaseServer& release, const std::string& program_bytes = kNewProgram,
                                const std::string& helper_bytes = kNewHelper, const std::string& object_bytes = kNewObject) {
        const std::string bundle = release.publish_bundle("vantorel-linux-amd64.zip", {{"vantorel", program_bytes}});
        const std::string helper = release.publish_bundle(
            "vantorel-bpf-amd64.zip", {{"vantorel-bpf", helper_bytes}, {"xdp_ingress.o", object_bytes}});
        const std::string checksums = bundle + "  vantorel-linux-amd64.zip\n" + helper + " *vantorel-bpf-amd64.zip\n";
        release.publish("sha256sums.txt", checksums);
        return checksums;
    }

    void expect_program_untouched() const {
        EXPECT_TRUE(read_text_file(program) == original) << "the installed program changed";
        EXPECT_EQ(mode_of(program), 0755);
        EXPECT_EQ(read_text_file(tree.path("/opt/vantorel/bin/vantorel-bpf")), kOldHelper);
        EXPECT_EQ(entries_of(tree.path("/opt/vantorel/bin")), (std::vector<std::string>{"vantorel", "vantorel-bpf"}));
        EXPECT_TRUE(programs.commands().empty());
    }

    void expect_new_release_installed() const {
        EXPECT_TRUE(read_text_file(program) == kNewProgram) << "the installed program is not the new one";
        EXPECT_EQ(mode_of(program), 0755);
        EXPECT_EQ(entries_of(tree.path("/opt/vantorel/bin")), (std::vector<std::string>{"vantorel", "vantorel-bpf"}));
        EXPECT_EQ(programs.commands(), (std::vector<std::string>{"systemctl [restart] [vantorel.service]"}));
    }

    // Waits until no update holds the program directory's claim.
    void wait_for_update_to_end() const {
        EXPECT_TRUE(testing::wait_until([&] { return update_claim_free(run_dir.path(), tree.path("/opt/vantorel/bin")); },
                                        60s));
    }
};

TEST_F(SelfUpdate, GoodReleaseReplacesProgramHelperAndObject) {
    publish_release(*server);
    const Status updated = run_self_update(layout());
    ASSERT_TRUE(updated) << updated.error();
    expect_new_release_installed();
    EXPECT_EQ(read_text_file(tree.path("/opt/vantorel/bin/vantorel-bpf")), kNewHelper);
    EXPECT_EQ(mode_of(tree.path("/opt/vantorel/bin/vantorel-bpf")), 0700);
    const std::string object = tree.path("/opt/vantorel/bpf/xdp_ingress.o");
    EXPECT_EQ(read_text_file(object), kNewObject);
    const mode_t mask = ::umask(022);
    ::umask(mask);
    EXPECT_EQ(mode_of(object), 0666 & ~mask);
    EXPECT_EQ(entries_of(tree.path("/opt/vantorel/bpf")), std::vector<std::string>{"xdp_ingress.o"});

    // The downloads stay behind in one directory of their own that only root can enter.
    const auto made = entries_of(downloads.path());
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(made[0].starts_with("vantorel-update-")) << made[0];
    const std::string private_dir = downloads.file(made[0]);
    EXPECT_EQ(mode_of(private_dir), 0700);
    const auto kept = entries_of(private_dir);
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_TRUE(kept[0].starts_with("vantorel-bpf-update-") && kept[0].ends_with(".zip")) << kept[0];
    EXPECT_TRUE(kept[1].starts_with("vantorel-update-") && kept[1].ends_with(".sha256")) << kept[1];
    EXPECT_TRUE(kept[2].starts_with("vantorel-update-") && kept[2].ends_with(".zip")) << kept[2];
}

TEST_F(SelfUpdate, WorksWhenTheTemporaryDirectoryIsOnAnotherFileSystem) {
    std::string other = "/dev/shm/castellavor-test-XXXXXX";
    ASSERT_NE(::mkdtemp(other.data()), nullptr);
    struct stat shm {}, install {};
    ::stat(other.c_str(), &shm);
    ::stat(program.c_str(), &install);
    EXPECT_NE(shm.st_dev, install.st_dev) << "both on one file system: the test shows nothing";
    publish_release(*server);
    const Status updated = run_self_update(layout(other));
    std::filesystem::remove_all(other);
    ASSERT_TRUE(updated) << updated.error();
    expect_new_release_installed();
}

TEST_F(SelfUpdate, ABundleThatDoesNotVerifyChangesNothing) {
    const std::string bundle = server->publish_bundle("vantorel-linux-amd64.zip", {{"vantorel", kNewProgram}});
    std::string upper = bundle;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string checksums;
        std::string error;
    };
    const std::vector<Case> cases = {
        {sha256_hex("another bundle") + "  vantorel-linux-amd64.zip\n", "update bundle checksum mismatch"},
        {upper + "  vantorel-linux-amd64.zip\n", "update bundle checksum mismatch"},
        {"\n" + std::string("abc12") + "  vantorel-linux-amd64.zip\n" + bundle + "  vantorel-linux-amd64.zip\n",
         "update bundle checksum mismatch"},
        {" \n\t\n", "checksum file did not contain a SHA-256 value"},
        {"", "checksum file did not contain a SHA-256 value"},
    };
    for (const Case& c : cases) {
        server->publish("sha256sums.txt", c.checksums);
        EXPECT_EQ(error_text(run_self_update(layout())), c.error) << c.checksums;
        expect_program_untouched();
    }
}

TEST_F(SelfUpdate, DownloadAndExtractionFailures) {
    publish_release(*server);
    server->withdraw("sha256sums.txt");
    EXPECT_EQ(error_text(run_self_update(layout())), "curl could not download the update checksum");
    expect_program_untouched();

    server->withdraw("vantorel-linux-amd64.zip");
    EXPECT_EQ(error_text(run_self_update(layout())), "curl could not download the update bundle");
    expect_program_untouched();

    const std::string bundle = server->publish_bundle("vantorel-linux-amd64.zip", {{"other", kNewProgram}});
    server->publish("sha256sums.txt", bundle + "  vantorel-linux-amd64.zip\n");
    const std::string error = error_text(run_self_update(layout()));
    EXPECT_TRUE(error.starts_with("unzip could not extract the update bundle: ")) << error;
    EXPECT_NE(error.find("filename not matched"), std::string::npos) << error;
    expect_program_untouched();
}

TEST_F(SelfUpdate, DownloadsAndProgramsBeyondTheirCeilingChangeNothing) {
    // A quarter MiB of one byte: the bundle stays small, the program it unpacks does not.
    publish_release(*server, std::string(256 * 1024, 'x'));
    SelfUpdateLayout small = layout();
    small.bundle_limit = 64 * 1024;
    EXPECT_EQ(error_text(run_self_update(small)), "unzip could not extract the update bundle: vantorel is larger than 64 KiB");
    expect_program_untouched();

    small.bundle_limit = 128;
    EXPECT_EQ(error_text(run_self_update(small)), "update bundle is larger than 128 bytes");
    expect_program_untouched();

    server->publish("sha256sums.txt", std::string(65 * 1024, ' ') + "\n");
    EXPECT_EQ(error_text(run_self_update(layout())), "update checksum file is larger than 64 KiB");
    expect_program_untouched();
}

TEST_F(SelfUpdate, RedirectsAreFollowedOnlyToHttps) {
    ReleaseServer redirecting({
        {"/download/vantorel/vantorel-linux-amd64.zip", "{http}/download/vantorel/vantorel-linux-amd64.zip"},
        {"/download/vantorel/sha256sums.txt", "{https}/download/vantorel/moved-sha256sums.txt"},
    });
    const std::string checksums = publish_release(redirecting);
    redirecting.publish("moved-sha256sums.txt", checksums);
    point_at(redirecting);
    EXPECT_EQ(error_text(run_self_update(layout())), "curl could not download the update bundle");
    expect_program_untouched();

    // The same release without the plain-text hop installs: the refusal above was the redirect's.
    ReleaseServer direct(std::map<std::string, std::string>{
        {"/download/vantorel/sha256sums.txt", "{https}/download/vantorel/moved-sha256sums.txt"}});
    direct.publish("moved-sha256sums.txt", publish_release(direct));
    point_at(direct);
    const Status updated = run_self_update(layout());
    ASSERT_TRUE(updated) << updated.error();
    expect_new_release_installed();
}

TEST_F(SelfUpdate, AHelperBundleThatIsMissingOrUnverifiedKeepsTheOldHelper) {
    for (const bool missing : {true, false}) {
        SCOPED_TRACE(missing ? "missing" : "not in the checksum file");
        publish_release(*server);
        if (missing) {
            server->withdraw("vantorel-bpf-amd64.zip");
        } else {
            const std::string bundle = server->publish_bundle("vantorel-linux-amd64.zip", {{"vantorel", kNewProgram}});
            server->publish("sha256sums.txt", bundle + "  vantorel-linux-amd64.zip\n");
        }
        const Status updated = run_self_update(layout());
        ASSERT_TRUE(updated) << updated.error();
        expect_new_release_installed();
        EXPECT_EQ(read_text_file(tree.path("/opt/vantorel/bin/vantorel-bpf")), kOldHelper);
        EXPECT_FALSE(tree.exists("/opt/vantorel/bpf"));
        std::filesystem::remove(program);
        std::filesystem::copy_file(testing::node_binary(), program);
        std::filesystem::remove(programs.dir() + "/calls.log");
    }
}

TEST_F(SelfUpdate, RestartFailureAfterTheProgramWasReplaced) {
    std::filesystem::remove(tree.path("/etc/systemd/system/vantorel.service"));
    publish_release(*server);
    EXPECT_EQ(error_text(run_self_update(layout())), "could not detect the Vantorel service unit on this server");
    EXPECT_TRUE(read_text_file(program) == kNewProgram) << "the installed program is not the new one";
}

TEST_F(SelfUpdate, ProgramPathsThatCannotBeUsed) {
    SelfUpdateLayout unknown = layout();
    unknown.program_file = std::unexpected<std::string>("failed to locate current binary: gone");
    EXPECT_EQ(error_text(run_self_update(unknown)), "failed to locate current binary: gone");
    unknown.program_file = "/vantorel";
    EXPECT_EQ(error_text(run_self_update(unknown)), "failed to derive install root");
    EXPECT_EQ(error_text(start_self_update(unknown)), "failed to derive install root");
}

TEST_F(SelfUpdate, OnlyOneUpdateRunsAtATime) {
    publish_release(*server);
    ASSERT_TRUE(start_self_update(layout(), std::chrono::milliseconds(1500)));
    EXPECT_EQ(error_text(start_self_update(layout())), "a self-update is already running");
    EXPECT_EQ(error_text(run_self_update(layout())), "a self-update is already running");
    wait_for_update_to_end();
    expect_new_release_installed();
    EXPECT_EQ(read_text_file(tree.path("/opt/vantorel/bin/vantorel-bpf")), kNewHelper);
}

// An ordinary account that may open the program directory and holds a lock on it (the claim an
// update once took) keeps no update from running.
TEST_F(SelfUpdate, AnOrdinaryAccountsLockOnTheProgramDirectoryDecidesNothing) {
    ASSERT_EQ(::chmod(tree.root().c_str(), 0755), 0);
    testing::BackgroundProcess stranger(
        "setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", testing::kSystemPython, "-c",
                    "import fcntl, os, sys, time\n"
                    "fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)\n"
                    "fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
                    "print('holding', flush=True)\n"
                    "time.sleep(600)\n",
                    tree.path("/opt/vantorel/bin")});
    ASSERT_TRUE(testing::wait_until([&] { return contains(stranger.output(), "holding"); }, 60s)) << stranger.output();
    publish_release(*server);
    const Status updated = run_self_update(layout());
    ASSERT_TRUE(updated) << updated.error();
    expect_new_release_installed();
}

TEST_F(SelfUpdate, TheThreadReportsAFailureOnOneLine) {
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(start_self_update(layout(), std::chrono::milliseconds(0)));
    wait_for_update_to_end();
    const std::string captured = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> reports;
    for (std::string_view line : split_lines(captured))
        if (line.find("self-update error") != std::string_view::npos) reports.emplace_back(line);
    EXPECT_EQ(reports, std::vector<std::string>{"self-update error: curl could not download the update bundle"})
        << captured;
    expect_program_untouched();
}

// The staged program is tried before it replaces anything: empty, for another machine, a script,
// or a program whose `help` fails are all refused, and nothing is left beside the program.
TEST_F(SelfUpdate, AProgramThatIsEmptyForAnotherMachineOrDoesNotRunIsRefused) {
    struct Case {
        std::string program;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"", "the updated program is empty"},
        {program_for_another_machine(), "the updated program is not a program for this machine"},
        {"#!/bin/sh\necho new release\n", "the updated program is not a program for this machine"},
        {read_text_file("/bin/false") + "\nnew release\n",
         "the updated program does not run on this server: its help failed"},
    };
    for (const Case& c : cases) {
        publish_release(*server, c.program);
        EXPECT_EQ(error_text(run_self_update(layout())), c.error);
        expect_program_untouched();
    }
}

// The helper and its XDP object are checked as the program is, before anything is installed: a
// release with an empty or unusable one changes nothing, and the update fails.
TEST_F(SelfUpdate, AHelperOrObjectThatIsEmptyOrForAnotherMachineIsRefused) {
    struct Case {
        std::string helper;
        std::string object;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"", kNewObject, "the updated helper program is empty"},
        {program_for_another_machine(), kNewObject, "the updated helper program is not a program for this machine"},
        {"#!/bin/sh\nexit 0\n", kNewObject, "the updated helper program is not a program for this machine"},
        {kNewHelper, "", "the updated XDP object is empty"},
        {kNewHelper, read_text_file("/bin/true"), "the updated XDP object is not a BPF object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        publish_release(*server, kNewProgram, c.helper, c.object);
        EXPECT_EQ(error_text(run_self_update(layout())), c.error);
        expect_program_untouched();
        EXPECT_FALSE(tree.exists("/opt/vantorel/bpf"));
    }
}

// A new program whose `help` never ends, and starts a program of its own that does not either:
// the system's `env`, which runs the `help` found first on the path. At the trial run's time limit
// both end, and nothing is installed.
TEST_F(SelfUpdate, AHangingTrialRunEndsWithEveryProgramItStarted) {
    const testing::StandInDir hanging;
    const std::string child_pid_file = hanging.file("child.pid");
    hanging.add("help", "#!/bin/sh\nsleep 300 &\necho $! > " + child_pid_file + "\nwait\n");
    ScopedEnvironment help_first("PATH", hanging.path_first());
    publish_release(*server, read_text_file("/usr/bin/env"));
    SelfUpdateLayout limited = layout();
    limited.trial_run_limit = 5s;  // room for the script to start its child on a busy machine
    EXPECT_EQ(error_text(run_self_update(limited)), "the updated program does not run on this server: its help did not end");
    expect_program_untouched();

    const std::string pid_text = read_text_file(child_pid_file);
    ASSERT_FALSE(pid_text.empty()) << "the trial run's own program did not start";
    const testing::ProcessIdentity child = testing::process_identity(std::stoi(pid_text));
    EXPECT_TRUE(testing::wait_until([&] { return testing::process_ended(child); }, 60s))
        << testing::process_command_line(child.pid);
}

TEST_F(SelfUpdate, AStalledReleaseServerFailsWithinItsLimitAndTheNextUpdateCanStart) {
    ReleaseServer stalling(std::map<std::string, std::string>{{"/download/vantorel/vantorel-linux-amd64.zip", "stall"}});
    point_at(stalling);
    SelfUpdateLayout limited = layout();
    limited.download_limits = {.connect = 5s, .total = 8s, .low_speed_bytes = 1000, .low_speed_time = 2s};
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_text(run_self_update(limited)), "curl could not download the update bundle");
    // The low-speed limit ends it after about 2 s; anything short of "never" is what matters.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    expect_program_untouched();

    // The panel's thread lets go of its claim when its download fails the same way.
    ASSERT_TRUE(start_self_update(limited, 0ms));
    wait_for_update_to_end();
    point_at(*server);
    publish_release(*server);
    const Status updated = run_self_update(limited);
    ASSERT_TRUE(updated) << updated.error();
    expect_new_release_installed();
}

// A copy of the node's program installed as `<bin>/vantorel`, the service's own path.
std::string install_node_copy(const std::string& bin) {
    std::filesystem::create_directories(bin);
    const std::string program = bin + "/vantorel";
    std::filesystem::copy_file(testing::node_binary(), program);
    ::chmod(program.c_str(), 0755);
    return program;
}

// The real service, started from an installed copy, updated twice from the panel: after the first
// rename the kernel calls the running image "<path> (deleted)", and the second update must still
// replace the installed path.
TEST(SelfUpdateInService, TwoUpdatesInOneServiceBothReplaceTheInstalledProgram) {
    testing::NetworkNamespace ns;
    TempDir root;
    const std::string bin = root.file("opt/vantorel/bin");
    const std::string program = install_node_copy(bin);
    StandInPrograms programs;  // nothing the service restarts may reach the host's own units
    programs.add("systemctl");
    programs.add("rc-service");
    ReleaseServer release(std::map<std::string, std::string>{}, &ns);

    testing::NodeInstance node(&ns);
    const nlohmann::json summary = node.init();
    const char* host_path = std::getenv("PATH");
    TempDir downloads;  // the downloads stay after an update; not in the host's /tmp
    node.start({{"CASTELLAVOR_RELEASE_BASE_URL", release.base_url()},
                {"CURL_CA_BUNDLE", release.ca_file()},
                {"TMPDIR", downloads.path()},
                {"PATH", programs.dir() + ":" + (host_path ? host_path : "/usr/bin:/bin")}},
               {"sh", "-c", "shift; exec '" + program + "' \"$@\"", "launcher"});
    const std::string cookie = node.admin_session_cookie(summary["password"].get<std::string>());

    std::size_t updates = 0;
    for (const std::string marker : {"release one", "release two"}) {
        ++updates;
        const std::string release_program = read_text_file("/bin/true") + "\n" + marker + "\n";
        const std::string bundle = release.publish_bundle("vantorel-linux-amd64.zip", {{"vantorel", release_program}});
        release.publish("sha256sums.txt", bundle + "  vantorel-linux-amd64.zip\n");
        const testing::HttpAnswer started = node.fetch("/admin/self-update", {"-b", cookie, "-X", "POST", "--data", ""});
        EXPECT_EQ(started.status, 302) << marker;
        EXPECT_NE(started.header("Location").find("flash=update_started"), std::string::npos) << started.headers;
        EXPECT_TRUE(testing::NodeInstance::wait_until([&] { return read_text_file(program) == release_program; }, 60s))
            << marker << "\n" << node.service_output().substr(0, 3000);
        // The update ends with its failed restart (no unit here) and lets go of its claim.
        EXPECT_TRUE(testing::NodeInstance::wait_until(
            [&] { return testing::count_of(node.service_output(), "self-update error") >= updates; }, 60s));
        EXPECT_TRUE(testing::NodeInstance::wait_until(
            [&] { return update_claim_free(std::string(kNodeRunDir), bin); }, 60s));
    }
    EXPECT_EQ(entries_of(bin), std::vector<std::string>{"vantorel"});
    EXPECT_FALSE(testing::contains(node.service_output(), "(deleted)")) << node.service_output();
}

// The panel's record of the last update, as the panel-settings page shows it ("" when none).
std::string last_update_block(const testing::NodeInstance& node, const std::string& cookie, std::string_view lang) {
    const testing::HttpAnswer page = node.fetch("/admin/panel-settings?lang=" + std::string(lang), {"-b", cookie});
    const std::size_t start = page.body.find("id=\"lastSelfUpdate\"");
    if (start == std::string::npos) return "";
    return page.body.substr(start, page.body.find("</div></div>", start) - start);
}

// The real service, started from an installed copy with a unit file of its own (bound over the
// host's unit directory in a mount namespace of its own) and a stand-in systemctl: a failed
// update shows its error line on the panel until the next update starts, a successful one shows
// success, and the record outlives a restart of the service; a record left "started" by a
// service that stopped mid-update reads as a failure after the restart.
TEST(SelfUpdateInService, ThePanelShowsTheLastUpdatesOutcomeUntilTheNextOne) {
    testing::NetworkNamespace ns;
    HostTree tree;
    tree.create("/etc/systemd/system/vantorel.service");
    const std::string bin = tree.path("/opt/vantorel/bin");
    const std::string program = install_node_copy(bin);
    StandInPrograms programs;
    programs.add("systemctl");
    programs.add("rc-service");
    ReleaseServer release(std::map<std::string, std::string>{}, &ns);

    testing::NodeInstance node(&ns);
    const nlohmann::json summary = node.init();
    const char* host_path = std::getenv("PATH");
    TempDir downloads;  // the downloads stay after an update; not in the host's /tmp
    const std::vector<std::pair<std::string, std::string>> environment = {
        {"CASTELLAVOR_RELEASE_BASE_URL", release.base_url()},
        {"CURL_CA_BUNDLE", release.ca_file()},
        {"TMPDIR", downloads.path()},
        {"PATH", programs.dir() + ":" + (host_path ? host_path : "/usr/bin:/bin")}};
    node.start(environment, {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                             "mount --bind '" + tree.path("/etc/systemd/system") +
                                 "' /etc/systemd/system && shift && exec '" + program + "' \"$@\"",
                             "launcher"});
    const std::string cookie = node.admin_session_cookie(summary["password"].get<std::string>());
    EXPECT_EQ(last_update_block(node, cookie, "en"), "");

    auto start_update = [&] {
        const testing::HttpAnswer started = node.fetch(
            "/admin/self-update", {"-b", cookie, "-X", "POST", "--data", "return_to=/admin/panel-settings?lang=en"});
        EXPECT_NE(started.header("Location").find("flash=update_started"), std::string::npos) << started.headers;
    };

    // Nothing is published yet: the download fails.
    start_update();
    std::string shown;
    EXPECT_TRUE(testing::NodeInstance::wait_until(
        [&] { return contains(shown = last_update_block(node, cookie, "en"), "The last update failed:"); }, 60s))
        << shown << "\n" << node.service_output().substr(0, 3000);
    EXPECT_TRUE(contains(shown, "alert--error")) << shown;
    EXPECT_TRUE(contains(shown, "role=\"alert\"")) << shown;
    EXPECT_TRUE(contains(shown, "curl could not download the update bundle")) << shown;
    const std::string persian = last_update_block(node, cookie, "fa");
    EXPECT_TRUE(contains(persian, "آخرین به\u200cروزرسانی ناموفق بود:")) << persian;
    EXPECT_TRUE(contains(persian, "<bdi class=\"node-text\">curl نتوانست بسته\u200cی به\u200cروزرسانی را دانلود کند</bdi>"))
        << persian;

    // The next start replaces the failure at once, before its own outcome is known; it may start
    // once the failed update has let go of its claim.
    EXPECT_TRUE(
        testing::NodeInstance::wait_until([&] { return update_claim_free(std::string(kNodeRunDir), bin); }, 60s));
    const std::string new_program = read_text_file("/bin/true") + "\nrelease one\n";
    const std::string bundle = release.publish_bundle("vantorel-linux-amd64.zip", {{"vantorel", new_program}});
    release.publish("sha256sums.txt", bundle + "  vantorel-linux-amd64.zip\n");
    start_update();
    shown = last_update_block(node, cookie, "en");
    EXPECT_FALSE(contains(shown, "failed")) << shown;
    EXPECT_TRUE(testing::NodeInstance::wait_until(
        [&] { return contains(shown = last_update_block(node, cookie, "en"), "The last update was installed"); }, 60s))
        << shown << "\n" << node.service_output().substr(0, 3000);
    EXPECT_TRUE(contains(shown, "alert--success")) << shown;
    // Compared whole, not printed: a diff of two programs takes minutes and fills the log.
    EXPECT_TRUE(read_text_file(program) == new_program) << "the installed program is not the new one";
    // The success is kept before the restart is asked for, so the restart may come a moment later.
    EXPECT_TRUE(testing::NodeInstance::wait_until([&] { return !programs.commands().empty(); }, 60s));
    EXPECT_EQ(programs.commands(), std::vector<std::string>{"systemctl [restart] [vantorel.service]"});
    EXPECT_TRUE(contains(last_update_block(node, cookie, "fa"),
                         "آخرین به\u200cروزرسانی با موفقیت نصب شد و سرویس دوباره راه\u200cاندازی شد."));

    // The record outlives the service; one the service left "started" turns into a failure.
    node.stop();
    node.start(environment);
    const std::string restarted_cookie = node.admin_session_cookie(summary["password"].get<std::string>());
    EXPECT_TRUE(contains(last_update_block(node, restarted_cookie, "en"), "The last update was installed"));
    node.stop();
    const std::string record = self_update_record_path(node.data_dir());
    ASSERT_TRUE(write_self_update_record(record, SelfUpdateRecord{SelfUpdateState::Started, "", 1}));
    node.start(environment);
    shown = last_update_block(node, node.admin_session_cookie(summary["password"].get<std::string>()), "en");
    EXPECT_TRUE(contains(shown, "The last update failed:")) << shown;
    EXPECT_TRUE(contains(shown, "the service stopped before the update ended")) << shown;
}

}  // namespace
}  // namespace castellavor
