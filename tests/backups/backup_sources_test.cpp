// Which files a backup walk takes beside the node's database: its journal, WAL and shared-memory
// files are left out even when SQLite makes them again after the walk's rules were drawn up.
#include "backups/backup_sources.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace castellavor {
namespace {

std::set<std::string> selected_names(const std::vector<std::string>& sources, const ArchiveSelectionRules& rules) {
    std::set<std::string> names;
    for (const ArchiveEntry& entry : select_archive_entries(sources, rules).entries)
        names.insert(std::filesystem::path(entry.name).filename().string());
    return names;
}

TEST(DatabaseCompanions, AreLeftOutByFolderAndNameWhenMadeAfterTheRules) {
    testing::TempDir dir;
    const std::string data = dir.file("data");
    std::filesystem::create_directories(data + "/inner");
    std::ofstream(data + "/node.db") << "db";
    ArchiveSelectionRules rules;
    rules.database = identity_of(data + "/node.db");
    rules.database_folder = identity_of(data);
    rules.database_companion_names = {"node.db-wal", "node.db-shm", "node.db-journal"};
    // Made after the rules, as SQLite does when a connection opens while the walk runs; the same
    // names in another folder and other names in this one are ordinary files.
    for (const char* name : {"node.db-wal", "node.db-shm", "other.db-wal", "inner/node.db-wal"})
        std::ofstream(data + "/" + name) << "x";

    EXPECT_EQ(selected_names({data}, rules),
              (std::set<std::string>{"data", "node.db", "other.db-wal", "inner", "node.db-wal"}));
    // "node.db-wal" above is the inner one; chosen by its own path, the outer WAL is left out too.
    EXPECT_TRUE(select_archive_entries({data + "/node.db-wal"}, rules).entries.empty());
    EXPECT_EQ(select_archive_entries({data + "/inner/node.db-wal"}, rules).entries.size(), 1u);
}

}  // namespace
}  // namespace castellavor
