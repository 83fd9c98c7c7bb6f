#include "app/self_update.hpp"
#include "host_stand_ins.hpp"
#include "release_server.hpp"
#include "util/digest.hpp"

#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>

#include <thread>

namespace castellavor {
namespace {

using testing::error_text;
using testing::HostTree;
using testing::read_text_file;
using testing::ReleaseServer;
using testing::ScopedEnvironment;
using testing::StandInPrograms;
using testing::TempDir;

const std::string kNewProgram = "#!/bin/sh\necho new release\n";
const std::string kNewHelper = "new helper program";
const std::string kNewObject = std::string("\x7f" "ELF new xdp object\0with a zero byte", 35);
const std::string kOldHelper = "old helper program";

mode_t mode_of(const std::string& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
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
        return SelfUpdateLayout{program, temp_dir.empty() ? downloads.path() : temp_dir, tree.unit_files()};
    }

    // Publishes both bundles and a checksum file naming them; returns the checksum text.
    std::string publish_release(ReleaseServer& release, const std::string& program_bytes = kNewProgram) {
        const std::string bundle = release.publish_bundle("vantorel-linux-amd64.zip", {{"vantorel", program_bytes}});
        const std::string helper = release.publish_bundle("vantorel-bpf-amd64.zip",
                                                          {{"vantorel-bpf", kNewHelper}, {"xdp_ingress.o", kNewObject}});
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
        EXPECT_EQ(read_text_file(program), kNewProgram);
        EXPECT_EQ(mode_of(program), 0755);
        EXPECT_EQ(entries_of(tree.path("/opt/vantorel/bin")), (std::vector<std::string>{"vantorel", "vantorel-bpf"}));
        EXPECT_EQ(programs.commands(), (std::vector<std::string>{"systemctl [restart] [vantorel.service]"}));
    }

    // Waits until no update holds the program directory.
    void wait_for_update_to_end() const {
        const int fd = ::open(tree.path("/opt/vantorel/bin").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::close(fd);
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
    EXPECT_EQ(read_text_file(program), kNewProgram);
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

}  // namespace
}  // namespace castellavor
