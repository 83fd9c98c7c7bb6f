#include "model/persisted_state.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using castellavor::testing::TempDir;
using castellavor::testing::read_text_file;
using castellavor::testing::write_text_file;

const std::string kEmptyState = R"({
  "tunnel_counters": {},
  "failure_counters": {},
  "last_check_run_unix": {},
  "last_results": {},
  "telegram_update_offset": 0,
  "radar_last_poll_unix": 0,
  "radar_interval_secs": 0
})";

const std::string kFullState = R"({
  "tunnel_counters": {
    "t1": {
      "rx_packets": 5,
      "tx_packets": 7,
      "observed_at_unix": 1700000000
    }
  },
  "failure_counters": {
    "web": {
      "consecutive_failures": 3,
      "notified": true,
      "last_status": "down",
      "last_observed_at_unix": 1700000001
    }
  },
  "last_check_run_unix": {
    "B": 2,
    "a": 1,
    "b": 3
  },
  "last_results": {
    "web": {
      "id": "web",
      "kind": "https",
      "status": "down",
      "message": "HTTP 503",
      "observed_at_unix": 1700000001,
      "duration_ms": 250,
      "latency_ms": 240,
      "ip_version": "ipv4",
      "endpoint": null,
      "details": {
        "status_code": 503
      }
    }
  },
  "telegram_update_offset": -42,
  "radar_last_poll_unix": 1700000100,
  "radar_interval_secs": 300
})";

PersistedState full_state() {
    PersistedState state;
    state.tunnel_counters["t1"] = {5, 7, 1700000000};
    state.failure_counters["web"] = {3, true, CheckStatus::down, 1700000001};
    state.last_check_run_unix["b"] = 3;
    state.last_check_run_unix["a"] = 1;
    state.last_check_run_unix["B"] = 2;
    CheckResult result;
    result.id = "web";
    result.kind = "https";
    result.status = CheckStatus::down;
    result.message = "HTTP 503";
    result.observed_at_unix = 1700000001;
    result.duration_ms = 250;
    result.latency_ms = 240;
    result.ip_version = "ipv4";
    result.details = {{"status_code", 503}};
    state.last_results["web"] = result;
    state.telegram_update_offset = -42;
    state.radar_last_poll_unix = 1700000100;
    state.radar_interval_secs = 300;
    return state;
}

TEST(PersistedState, WritesTheExactLayout) {
    EXPECT_EQ(serialize_persisted_state(PersistedState{}), kEmptyState);
    EXPECT_EQ(serialize_persisted_state(full_state()), kFullState);
    EXPECT_EQ(*parse_persisted_state(kFullState), full_state());
    EXPECT_EQ(*parse_persisted_state(kEmptyState), PersistedState{});
}

TEST(PersistedState, SaveAndLoadRoundTrip) {
    TempDir dir;
    const std::string path = dir.file("data/nested/monitor_state.json");
    auto missing = load_persisted_state(path);
    ASSERT_TRUE(missing.has_value()) << missing.error();
    EXPECT_EQ(*missing, PersistedState{});

    ASSERT_TRUE(save_persisted_state(path, full_state()).has_value());
    EXPECT_EQ(read_text_file(path), kFullState);
    struct stat info;
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(*load_persisted_state(path), full_state());

    // A later save replaces the whole file.
    ASSERT_TRUE(save_persisted_state(path, PersistedState{}).has_value());
    EXPECT_EQ(read_text_file(path), kEmptyState);

    write_text_file(dir.file("file"), "x");
    EXPECT_FALSE(save_persisted_state(dir.file("file/monitor_state.json"), PersistedState{}).has_value());
}

TEST(PersistedState, ReadsOtherFormsAndSkipsUnknownMembers) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::pair<std::string, PersistedState> cases[] = {
        {"{}", PersistedState{}},
        {" [ ] ", PersistedState{}},
        {R"({"unknown":)" + deep + R"(,"telegram_update_offset":-9223372036854775808})",
         [] { PersistedState s; s.telegram_update_offset = INT64_MIN; return s; }()},
        {R"([{"t":[1,2,3]},{"f":{}},{"x":4,"x":5}])",
         [] {
             PersistedState s;
             s.tunnel_counters["t"] = {1, 2, 3};
             s.failure_counters["f"] = {};
             s.last_check_run_unix["x"] = 5;
             return s;
         }()},
        {R"({"failure_counters":{"f":[7,true,{"up":null}]},"radar_interval_secs":9})",
         [] {
             PersistedState s;
             s.failure_counters["f"] = {7, true, CheckStatus::up, 0};
             s.radar_interval_secs = 9;
             return s;
         }()},
    };
    for (const auto& [text, expected] : cases) {
        auto state = parse_persisted_state(text);
        ASSERT_TRUE(state.has_value()) << text.substr(0, 80) << ": " << state.error();
        EXPECT_EQ(*state, expected) << text.substr(0, 80);
    }
    // Unknown members are not written back.
    EXPECT_EQ(serialize_persisted_state(*parse_persisted_state(R"({"extra":1})")), kEmptyState);
}

TEST(PersistedState, LoadErrorsNameThePathAndThePosition) {
    TempDir dir;
    const std::string path = dir.file("monitor_state.json");
    const std::string parse = "failed to parse persisted state " + path + ": ";
    const std::pair<std::string, std::string> cases[] = {
        {"", parse + "EOF while parsing a value at line 1 column 0"},
        {"  \n  ", parse + "EOF while parsing a value at line 2 column 2"},
        {"null", parse + "invalid type: null, expected struct PersistedState at line 1 column 4"},
        {R"({"tunnel_counters":{"t":{"rx_packets":1,"tx_packets":2}}})",
         parse + "missing field `observed_at_unix` at line 1 column 55"},
        {R"({"tunnel_counters":{"t":[1,2]}})",
         parse + "invalid length 2, expected struct TunnelCounterState with 3 elements at line 1 column 29"},
        {R"({"tunnel_counters":{"t":[1,2,3,4]}})", parse + "trailing characters at line 1 column 32"},
        {R"({"tunnel_counters":null})", parse + "invalid type: null, expected a map at line 1 column 23"},
        {R"({"failure_counters":{"f":{"last_status":"Up"}}})",
         parse + "unknown variant `Up`, expected one of `up`, `down`, `degraded` at line 1 column 44"},
        {R"({"failure_counters":{"f":{"notified":null}}})",
         parse + "invalid type: null, expected a boolean at line 1 column 41"},
        {R"({"failure_counters":{"f":{"consecutive_failures":4294967296}}})",
         parse + "invalid value: integer `4294967296`, expected u32 at line 1 column 59"},
        {R"({"radar_interval_secs":-1})", parse + "invalid value: integer `-1`, expected u64 at line 1 column 25"},
        {R"({"telegram_update_offset":1.0})",
         parse + "invalid type: floating point `1.0`, expected i64 at line 1 column 29"},
        {R"({"telegram_update_offset":9223372036854775808})",
         parse + "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 45"},
        {R"({"radar_last_poll_unix":1,"radar_last_poll_unix":1})",
         parse + "duplicate field `radar_last_poll_unix` at line 1 column 48"},
        {"{} {}", parse + "trailing characters at line 1 column 4"},
        {"[{},{},{},{},0,0,0,0]", parse + "trailing characters at line 1 column 20"},
        {"[{},{},{},{},0,0,0,]", parse + "trailing comma at line 1 column 20"},
        {"{\"last_results\":{\"x\":{}}}", parse + "missing field `id` at line 1 column 23"},
        {"\"\xFF\"", "failed to read persisted state " + path + ": stream did not contain valid UTF-8"},
    };
    for (const auto& [text, error] : cases) {
        write_text_file(path, text);
        auto state = load_persisted_state(path);
        ASSERT_FALSE(state.has_value()) << text;
        EXPECT_EQ(state.error(), error) << text;
    }
    ASSERT_EQ(::mkdir(dir.file("directory").c_str(), 0700), 0);
    EXPECT_EQ(load_persisted_state(dir.file("directory")).error(),
              "failed to read persisted state " + dir.file("directory") + ": Is a directory (os error 21)");
}

// A device or a pipe in the state file's place is refused at once instead of being read for ever
// (or waited on for ever), and so is a file far larger than any state.
TEST(PersistedState, OnlyARegularFileOfBoundedSizeIsRead) {
    TempDir dir;
    const std::string path = dir.file("monitor_state.json");
    const std::string read_error = "failed to read persisted state " + path + ": ";
    ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);
    EXPECT_EQ(load_persisted_state(path).error(), read_error + "not a regular file");
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(load_persisted_state(path).error(), read_error + "not a regular file");
    ASSERT_EQ(::unlink(path.c_str()), 0);

    write_text_file(path, "{}");
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kMaxPersistedStateBytes + 1)), 0);  // sparse
    EXPECT_EQ(load_persisted_state(path).error(), read_error + "file is too large");

    // A link to a regular state file is still read.
    write_text_file(dir.file("kept.json"), R"({"telegram_update_offset":-5})");
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("kept.json").c_str(), path.c_str()), 0);
    EXPECT_EQ(load_persisted_state(path).value().telegram_update_offset, -5);
}

// Runs `body` in a child process, so it may drop privileges or enter a mount namespace of its
// own without touching the test process; gives back what the body returned.
std::string in_child_process(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const std::string out = body();
        std::size_t written = 0;
        while (written < out.size()) {
            const ssize_t n = ::write(fds[1], out.data() + written, out.size() - written);
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

TEST(PersistedState, UnreachableFileLoadsEmptyAndAFailedSaveKeepsThePreviousFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string readonly_dir = dir.file("readonly");
    const std::string locked_dir = dir.file("locked");
    ASSERT_EQ(::mkdir(readonly_dir.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(locked_dir.c_str(), 0700), 0);
    const std::string readonly_path = readonly_dir + "/monitor_state.json";
    const std::string locked_path = locked_dir + "/monitor_state.json";
    ASSERT_TRUE(save_persisted_state(readonly_path, full_state()).has_value());
    ASSERT_TRUE(save_persisted_state(locked_path, full_state()).has_value());

    const std::string outcome = in_child_process([&]() -> std::string {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return "cannot drop privileges";
        auto hidden = load_persisted_state(locked_path);
        if (!hidden || !(*hidden == PersistedState{})) return "locked file did not load as the empty state";
        auto saved = save_persisted_state(readonly_path, PersistedState{});
        if (saved) return "save into a read-only directory succeeded";
        return saved.error();
    });
    EXPECT_EQ(outcome, "failed to write persisted state " + readonly_path + ": Permission denied (os error 13)");
    EXPECT_EQ(read_text_file(readonly_path), kFullState);
    EXPECT_EQ(*load_persisted_state(readonly_path), full_state());
}

TEST(PersistedState, ASaveOnAFullDiskKeepsThePreviousFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    TempDir dir;
    const std::string mount_point = dir.file("small");
    ASSERT_EQ(::mkdir(mount_point.c_str(), 0700), 0);
    const std::string path = mount_point + "/monitor_state.json";

    const std::string outcome = in_child_process([&]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0) return "skip: no mount namespace";
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "skip: cannot make / private";
        if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0) return "skip: cannot mount tmpfs";
        if (!save_persisted_state(path, full_state())) return "first save failed";
        // Fill the rest of the file system.
        const int filler = ::open((mount_point + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
        const std::string block(4096, 'x');
        while (::write(filler, block.data(), block.size()) > 0) {
        }
        ::close(filler);
        PersistedState big = full_state();
        for (int i = 0; i < 400; ++i) big.last_check_run_unix["check-" + std::to_string(i)] = 1700000000u + i;
        auto saved = save_persisted_state(path, big);
        if (saved) return "save on a full disk succeeded";
        std::vector<std::string> names;
        if (DIR* listing = ::opendir(mount_point.c_str())) {
            while (const dirent* entry = ::readdir(listing))
                if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
            ::closedir(listing);
        }
        std::sort(names.begin(), names.end());
        std::string entries;
        for (const auto& name : names) entries += name + " ";
        auto previous = load_persisted_state(path);
        if (!previous || !(*previous == full_state())) return "previous file damaged";
        return saved.error() + " | " + entries;
    });
    if (outcome.starts_with("skip: ")) GTEST_SKIP() << outcome;
    EXPECT_EQ(outcome, "failed to write persisted state " + path + ": No space left on device (os error 28) | " +
                           "filler monitor_state.json ");
}

}  // namespace
}  // namespace castellavor
