/*
 * Exercises the creation of the engine key file in real temporary directories. One call must
 * create a random key, and later calls must leave whatever they find at that path as it was. A
 * failure comes back as an error text that the last test reads.
 */
#include "platform/source_ip_engine.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

namespace castellavor {
namespace {

using testing::TempDir;

TEST(SourceIpEngineKey, NewKeyIsRandomHexForTheOwnerOnly) {
    TempDir first, second;
    ASSERT_TRUE(ensure_source_ip_engine_key(first.path()));
    ASSERT_TRUE(ensure_source_ip_engine_key(second.path()));
    const std::string key = testing::read_text_file(first.file(".engine.key"));
    EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{48}\n"))) << key;
    EXPECT_NE(testing::read_text_file(second.file(".engine.key")), key);
    struct stat info {};
    ASSERT_EQ(::stat(first.file(".engine.key").c_str(), &info), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the mode must
    // be exactly 0600.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // A second call keeps the key.
    ASSERT_TRUE(ensure_source_ip_engine_key(first.path()));
    EXPECT_EQ(testing::read_text_file(first.file(".engine.key")), key);
}

TEST(SourceIpEngineKey, WhateverStandsAtThePathIsLeftAlone) {
    TempDir dir;
    testing::write_text_file(dir.file(".engine.key"), "operator's own key");
    ASSERT_TRUE(ensure_source_ip_engine_key(dir.path()));
    EXPECT_EQ(testing::read_text_file(dir.file(".engine.key")), "operator's own key");

    TempDir linked;
    // The link dangles. The call must succeed without writing through it, which would create the
    // target that access() looks for.
    ASSERT_EQ(::symlink(linked.file("elsewhere").c_str(), linked.file(".engine.key").c_str()), 0);
    ASSERT_TRUE(ensure_source_ip_engine_key(linked.path()));
    EXPECT_NE(::access(linked.file("elsewhere").c_str(), F_OK), 0);
}

TEST(SourceIpEngineKey, UnwritableDirectoryIsReported) {
    TempDir dir;
    auto status = ensure_source_ip_engine_key(dir.file("missing"));
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().starts_with("failed to write source ip engine key: No such file or directory"))
        << status.error();
}

}  // namespace
}  // namespace castellavor
