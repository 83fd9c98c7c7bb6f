/*
 * Checks that scratch files in a shared folder can be traced to the node that made them, and that
 * a cleanup takes just those. A tag is computed from a node's path and placed in each scratch name
 * before the random ending. The first test covers the tag, the name pattern and the matching of
 * names; the second fills a folder by hand with such names and runs the cleanup over it.
 */
#include "util/owned_scratch.hpp"

#include "support/test_support.hpp"
#include "util/files.hpp"
#include "util/process.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace castellavor {
namespace {

// Directory iteration has no fixed order, so the names are sorted to compare with a written list.
// Entries inside subfolders are not listed.
std::vector<std::string> entries_of(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) names.push_back(entry.path().filename());
    std::ranges::sort(names);
    return names;
}

TEST(OwnedScratch, TagsTellNodesApartAndPatternsCarryThisRunsTag) {
    EXPECT_EQ(scratch_tag("/var/lib/node-a").size(), 16u);
    EXPECT_NE(scratch_tag("/var/lib/node-a"), scratch_tag("/var/lib/node-b"));
    EXPECT_EQ(scratch_tag("/var/lib/node-a"), scratch_tag("/var/lib/node-a"));

    // The mark outlives this test, so the earlier one is kept and put back once the pattern is
    // built.
    const std::string before = child_owner_mark();
    set_child_owner_mark("/var/lib/node-a");
    const std::string pattern = owned_scratch_pattern("/tmp", "castellavor-xray-x-1080-5-", ".conf");
    set_child_owner_mark(before);
    EXPECT_EQ(pattern, "/tmp/castellavor-xray-x-1080-5-" + scratch_tag("/var/lib/node-a") + "-XXXXXX.conf");
    EXPECT_TRUE(carries_scratch_tag(std::filesystem::path(pattern).filename().string(), scratch_tag("/var/lib/node-a")));
    EXPECT_FALSE(carries_scratch_tag(std::filesystem::path(pattern).filename().string(), scratch_tag("/var/lib/node-b")));

    EXPECT_TRUE(is_temporary_name("castellavor-ssh-key-AbC123", "castellavor-ssh-key-"));
    // The ending must be exactly six letters or digits: these have five, seven, a dash among the
    // six, a different prefix, and no ending.
    for (const char* name : {"castellavor-ssh-key-AbC12", "castellavor-ssh-key-AbC1234", "castellavor-ssh-key-AbC-23",
                             "operator-ssh-key-AbC123", "castellavor-ssh-key-"})
        EXPECT_FALSE(is_temporary_name(name, "castellavor-ssh-key-")) << name;
}

// In a shared folder the pass removes this node's tagged files and folders (with what is in
// them) and nothing beside them: not an operator's file, not another node's scratch, not an
// entry of another user carrying the tag, and not a link carrying it, nor what the link points to.
TEST(OwnedScratch, RemovesOnlyItsOwnTaggedEntriesOfItsOwnUser) {
    testing::TempDir shared, elsewhere;
    const std::string own = scratch_tag("/var/lib/node-a");
    const std::string other = scratch_tag("/var/lib/node-b");
    testing::write_text_file(shared.file("castellavor-wireguard-wg0-1-" + own + "-Ab12Cd.conf"), "PrivateKey = k\n");
    ASSERT_TRUE(ensure_dir(shared.file("castellavor-xray-m-1080-2-" + own + "-Xy34Zw"), 0700));
    testing::write_text_file(shared.file("castellavor-xray-m-1080-2-" + own + "-Xy34Zw/config.json"), "{}");
    testing::write_text_file(shared.file("wg0.conf"), "operator's own\n");
    testing::write_text_file(shared.file("castellavor-wireguard-wg0-1-" + other + "-Ab12Cd.conf"), "another node\n");
    testing::write_text_file(shared.file("castellavor-radar-" + own + "-strangers"), "another user's\n");
    // Giving a file to another user needs root privileges; without them the test ends here as
    // failed.
    ASSERT_EQ(::chown(shared.file("castellavor-radar-" + own + "-strangers").c_str(), 65534, 65534), 0);
    testing::write_text_file(elsewhere.file("target"), "kept\n");
    // The target lies outside the cleaned folder, so a removal that followed the link would show
    // there.
    ASSERT_EQ(::symlink(elsewhere.file("target").c_str(), shared.file("castellavor-xlsx-" + own + "-Link12").c_str()), 0);

    // Two counts the tagged file and the tagged folder; the config.json inside goes with its
    // folder uncounted.
    EXPECT_EQ(remove_tagged_scratch(shared.path(), "/var/lib/node-a"), 2u);
    EXPECT_EQ(entries_of(shared.path()),
              (std::vector<std::string>{"castellavor-radar-" + own + "-strangers",
                                        "castellavor-wireguard-wg0-1-" + other + "-Ab12Cd.conf",
                                        "castellavor-xlsx-" + own + "-Link12", "wg0.conf"}));
    EXPECT_EQ(testing::read_text_file(elsewhere.file("target")), "kept\n");
    // A folder that does not exist counts as nothing removed.
    EXPECT_EQ(remove_tagged_scratch(shared.file("missing"), "/var/lib/node-a"), 0u);
}

}  // namespace
}  // namespace castellavor
