/*
 * Runs the hardware snapshot against files and shell scripts in a temporary directory instead of
 * the real system sources. A collect reads the processor model, processor count, kernel and host
 * name, fills text it can't read from the cache of an earlier run, and rewrites that cache. Tests
 * therefore change a source between two collects, or plant a cache first, and look at which value
 * wins. The cache file is the only state carried from one collect to the next within a test. The
 * last test calls the small text, file and command helpers directly.
 */
#include "probes/hardware_snapshot.hpp"
#include "support/test_support.hpp"
#include "util/text.hpp"

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

namespace castellavor {
namespace {

using testing::TempDir;
using testing::read_text_file;
using testing::write_executable_file;
using testing::write_text_file;

// Fixture files and stand-in programs for every source of the snapshot.
class HardwareSnapshotTest : public ::testing::Test {
protected:
    // Leaves etc_hostname and the cgroup root without a file behind them, so by default the host
    // name comes from the program and no processor quota applies. A test that needs either one
    // writes it itself.
    void SetUp() override {
        sources.proc_cpuinfo = dir.file("cpuinfo");
        sources.etc_hostname = dir.file("etc-hostname");
        sources.proc_self_cgroup = dir.file("cgroup");
        sources.cgroup_root = dir.file("cgroupfs");
        sources.uname_program = dir.file("uname");
        sources.hostname_program = dir.file("hostname");
        // The mixed case of the key and the carriage return at the end are deliberate input: the
        // model must still come out as "Example CPU".
        write_text_file(sources.proc_cpuinfo, "processor\t: 0\nModel Name\t: Example CPU\r\n");
        write_text_file(sources.proc_self_cgroup, "0::/\n");
        // Answers only when the first argument is -srmo and fails for anything else, so a kernel
        // text proves which option was used. The blanks around the output must be trimmed off.
        write_executable_file(sources.uname_program,
                              "#!/bin/sh\n[ \"$1\" = -srmo ] && { echo ' Linux 6.1.0 x86_64 GNU/Linux '; exit 0; }\n"
                              "echo 'uname: bad option' >&2; exit 1\n");
        write_executable_file(sources.hostname_program, "#!/bin/sh\necho node-one\n");
    }

    // Reads the sources as they are at the moment of the call and keeps the same cache path, so a
    // second call sees what the first one stored.
    Result<HostHardware> collect() { return collect_hardware_snapshot(cache, sources); }

    // Must stay ahead of cache, whose initializer calls dir.file. Members are also destroyed in
    // reverse order, so the directory outlives the paths made from it.
    TempDir dir;
    HardwareSources sources;
    // The data directory does not exist at first, so the first collect has to create it before it
    // can write.
    std::string cache = dir.file("data/hardware_cache.json");
};

TEST_F(HardwareSnapshotTest, FreshValuesAndTheCacheFileTheyLeave) {
    const auto collected = collect();
    ASSERT_TRUE(collected) << collected.error();
    EXPECT_EQ(collected->hostname, "node-one");
    EXPECT_EQ(collected->snapshot.cpu_model, "Example CPU");
    EXPECT_EQ(collected->snapshot.kernel, "Linux 6.1.0 x86_64 GNU/Linux");
    // The expected count comes from the machine the test runs on, as nproc reports it; trim takes
    // off its line feed.
    const ProcessOutcome nproc = testing::run_checked("nproc", {});
    EXPECT_EQ(std::to_string(collected->snapshot.cpu_count), std::string(trim(nproc.stdout_text())));

    const std::string text = read_text_file(cache);
    std::smatch stamp;
    // The time stamp differs on each run, so it is captured here and put back into the exact
    // comparison below. The match refers into text, which must stay alive and unchanged while
    // stamp is used.
    ASSERT_TRUE(std::regex_search(text, stamp, std::regex("\"collected_at_unix\": (\\d+)\n\\}$"))) << text;
    EXPECT_EQ(text, "{\n  \"hostname\": \"node-one\",\n  \"hardware\": {\n    \"cpu_model\": \"Example CPU\",\n"
                    "    \"cpu_count\": " + std::to_string(collected->snapshot.cpu_count) +
                        ",\n    \"kernel\": \"Linux 6.1.0 x86_64 GNU/Linux\"\n  },\n  \"collected_at_unix\": " +
                        stamp[1].str() + "\n}");
    EXPECT_GT(std::stoull(stamp[1]), 1700000000u);
}

TEST_F(HardwareSnapshotTest, CpuinfoModelLines) {
    // An empty value is passed over and the first filled one wins, whatever the case of its key:
    // "Second", not "Third".
    EXPECT_EQ(cpu_model_from_cpuinfo("model name\t:\nMODEL NAME : Second\nmodel name: Third\n"), "Second");
    EXPECT_EQ(cpu_model_from_cpuinfo("processor : 0\nmodel: x\nmodel name\n"), "");
    // Only the first colon separates key and value, so a colon inside the model text survives.
    EXPECT_EQ(cpu_model_from_cpuinfo(" model name  :  a: b \r\n"), "a: b");
}

TEST_F(HardwareSnapshotTest, UnreadableValuesComeFromTheLastRun) {
    // This run fills the cache. Afterwards each source fails in its own way: no model line, a
    // failing exit status, and a success that prints only blanks. All three must lead to the
    // cached value.
    ASSERT_TRUE(collect());
    write_text_file(sources.proc_cpuinfo, "processor\t: 0\n");
    write_executable_file(sources.uname_program, "#!/bin/sh\nexit 1\n");
    write_executable_file(sources.hostname_program, "#!/bin/sh\necho '  '\n");
    const auto second = collect();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->snapshot.cpu_model, "Example CPU");
    EXPECT_EQ(second->snapshot.kernel, "Linux 6.1.0 x86_64 GNU/Linux");
    EXPECT_EQ(second->hostname, "node-one");

    // /etc/hostname comes before the cache.
    write_text_file(sources.etc_hostname, "\n from-file \n");
    // The host name program still prints blanks here, which is why the file gets its turn.
    EXPECT_EQ(collect()->hostname, "from-file");
}

TEST_F(HardwareSnapshotTest, NothingReadableAndNoCacheGivesEmptyValues) {
    sources.proc_cpuinfo = dir.file("missing");
    sources.uname_program = dir.file("no-such-program");
    sources.hostname_program = dir.file("no-such-program");
    // Unreadable sources are no error: the collect succeeds with empty text, as there is no
    // earlier cache to fill the gaps.
    const auto collected = collect();
    ASSERT_TRUE(collected) << collected.error();
    EXPECT_EQ(collected->snapshot.cpu_model, "");
    EXPECT_EQ(collected->snapshot.kernel, "");
    EXPECT_EQ(collected->hostname, "");
}

TEST_F(HardwareSnapshotTest, UnameFallsBackToDashA) {
    write_executable_file(sources.uname_program,
                          "#!/bin/sh\n[ \"$1\" = -a ] && { echo 'Linux box 6.1.0 #1 SMP x86_64'; exit 0; }\n"
                          "echo 'uname: invalid option -- o' >&2; exit 1\n");
    // The message that the failed -srmo call wrote to its error stream must not end up as the
    // kernel text.
    EXPECT_EQ(collect()->snapshot.kernel, "Linux box 6.1.0 #1 SMP x86_64");
    // A -srmo that succeeds with nothing printed also moves on.
    write_executable_file(sources.uname_program, "#!/bin/sh\n[ \"$1\" = -a ] && echo all\nexit 0\n");
    EXPECT_EQ(collect()->snapshot.kernel, "all");
}

TEST_F(HardwareSnapshotTest, CacheWithMoreMembersStillFillsAndIsRewrittenWithoutThem) {
    std::filesystem::create_directories(dir.file("data"));
    // The blanks and line feed after the closing brace belong to the test: white space there is
    // accepted, while other text after the object makes the cache count as empty.
    write_text_file(cache, R"({"hostname":"cached-host","extra":[1,2],"hardware":{"cpu_model":"Cached CPU",)"
                           R"("cpu_count":12,"kernel":"Cached 5.10","gpu":"none"},"collected_at_unix":5}  )" "\n");
    write_text_file(sources.proc_cpuinfo, "");
    write_executable_file(sources.uname_program, "#!/bin/sh\nexit 1\n");
    write_executable_file(sources.hostname_program, "#!/bin/sh\nexit 1\n");
    const auto collected = collect();
    ASSERT_TRUE(collected) << collected.error();
    EXPECT_EQ(collected->hostname, "cached-host");
    EXPECT_EQ(collected->snapshot.cpu_model, "Cached CPU");
    EXPECT_EQ(collected->snapshot.kernel, "Cached 5.10");
    // The new file is built from the known fields alone, so members that were only in the old
    // cache disappear even though its values were used.
    const auto written = nlohmann::json::parse(read_text_file(cache));
    EXPECT_FALSE(written.contains("extra"));
    EXPECT_FALSE(written["hardware"].contains("gpu"));
    EXPECT_EQ(written["hardware"]["cpu_model"], "Cached CPU");
    EXPECT_EQ(written.size(), 3u);
}

TEST_F(HardwareSnapshotTest, CacheOfAnotherShapeCountsAsEmpty) {
    std::filesystem::create_directories(dir.file("data"));
    write_executable_file(sources.uname_program, "#!/bin/sh\nexit 1\n");
    // uname fails throughout, so a "K" from a wrongly accepted cache would show up as the kernel.
    // The cache is written anew in each round because every collect overwrites it.
    for (const char* text : {R"([{"hardware": {"kernel": "K"}}])", R"({"hardware": {"kernel": "K"}} trailing)",
                             R"({"hardware": ["K"]})", "not json"}) {
        write_text_file(cache, text);
        const auto collected = collect();
        ASSERT_TRUE(collected) << collected.error();
        EXPECT_EQ(collected->snapshot.kernel, "") << text;
    }
    // A member of another type reads as empty; the others still count.
    write_text_file(cache, R"({"hardware": {"kernel": 5, "cpu_model": "M", "cpu_count": -1}})");
    write_text_file(sources.proc_cpuinfo, "");
    // The numeric kernel and the negative count must not spoil the rest: the model is still taken
    // from the same object.
    const auto mixed = collect();
    ASSERT_TRUE(mixed) << mixed.error();
    EXPECT_EQ(mixed->snapshot.kernel, "");
    EXPECT_EQ(mixed->snapshot.cpu_model, "M");
}

TEST_F(HardwareSnapshotTest, CgroupQuotaLimitsTheCount) {
    write_text_file(sources.proc_self_cgroup, "0::/system.slice/node.service\n");
    std::filesystem::create_directories(sources.cgroup_root + "/system.slice/node.service");
    write_text_file(sources.cgroup_root + "/system.slice/node.service/cpu.max", "max 100000\n");
    // "max" means no quota, so the count must equal the one found with no cgroup file at all.
    EXPECT_EQ(available_cpu_count(sources), available_cpu_count(HardwareSources{.proc_self_cgroup = "/nonexistent"}));
    // The group itself still says "max" and the limit sits on its parent, so the groups above must
    // be looked at too. 150000 / 100000 is 1.5, which is rounded down to 1.
    write_text_file(sources.cgroup_root + "/system.slice/cpu.max", "150000 100000\n");
    EXPECT_EQ(available_cpu_count(sources), 1u);
    // 20000 / 100000 is 0.2 and would round down to 0; the count never drops below one.
    write_text_file(sources.cgroup_root + "/system.slice/cpu.max", "20000 100000\n");  // a fifth of one: still one
    EXPECT_EQ(available_cpu_count(sources), 1u);
}

TEST_F(HardwareSnapshotTest, CacheWriteFailures) {
    // A regular file stands where a directory is needed, so creating the path fails. Unlike an
    // unreadable source, a cache that can't be stored makes the whole collect fail.
    write_text_file(dir.file("plain-file"), "x");
    const auto no_directory = collect_hardware_snapshot(dir.file("plain-file/sub/cache.json"), sources);
    ASSERT_FALSE(no_directory);
    EXPECT_EQ(no_directory.error(), "failed to create hardware cache directory " + dir.file("plain-file/sub") +
                                        ": Not a directory (os error 20)");

    // Here a directory occupies the cache path itself, so its parent exists and the failure comes
    // from the write.
    std::filesystem::create_directories(dir.file("taken/cache.json"));
    const auto unwritable = collect_hardware_snapshot(dir.file("taken/cache.json"), sources);
    ASSERT_FALSE(unwritable);
    EXPECT_EQ(unwritable.error(),
              "failed to write hardware cache " + dir.file("taken/cache.json") + ": Is a directory (os error 21)");
}

TEST(HardwareHelpers, PreferFreshTextAndFirstNonblankSources) {
    EXPECT_EQ(prefer_fresh_text("  fresh \n", "cached"), "fresh");
    // Fresh text is trimmed, but the cached text is handed back as it stands, blanks included.
    EXPECT_EQ(prefer_fresh_text(" \t ", " cached "), " cached ");
    TempDir dir;
    write_text_file(dir.file("blank"), " \n");
    // These two bytes are not valid UTF-8, so the file is passed over like the missing and the
    // blank one.
    write_text_file(dir.file("bad"), "\xff\xfe");
    write_text_file(dir.file("good"), " name \n");
    EXPECT_EQ(read_first_nonblank_file({dir.file("none"), dir.file("blank"), dir.file("bad"), dir.file("good")}),
              "name");
    EXPECT_EQ(read_first_nonblank_file({dir.file("blank")}), "");
    EXPECT_EQ(first_nonblank_command_output({{"true", {}}, {"echo", {"  second  "}}}), "second");
    // Commands that fail or print nothing give no value at all, whereas the file helper above
    // answers with an empty string.
    EXPECT_EQ(first_nonblank_command_output({{"false", {}}, {"true", {}}}), std::nullopt);
    const auto missing = run_command_trimmed(dir.file("absent"), {});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("failed to execute " + dir.file("absent") + ": ")) << missing.error();
    const auto failing = run_command_trimmed("sh", {"-c", "echo ' bad thing ' >&2; exit 2"});
    ASSERT_FALSE(failing);
    // For a command that runs but fails, the trimmed error output becomes the message; the "failed
    // to execute" prefix belongs to programs that could not be started.
    EXPECT_EQ(failing.error(), "bad thing");
    // The parentheses around the expected value keep the macro from splitting it at the commas
    // inside the braces.
    EXPECT_EQ(clone_hardware_snapshot({"m", 3, "k"}), (HardwareSnapshot{"m", 3, "k"}));
}

}  // namespace
}  // namespace castellavor
