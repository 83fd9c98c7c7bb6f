// Folder save, rename, delete and assignment over real rows.
#include "panel_fixture.hpp"

#include "handlers/folder_handlers.hpp"
#include "storage/checks_table.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace castellavor {
namespace {

using testing::PanelTest;
using testing::header_of;
using testing::make_request;

class FolderHandlers : public PanelTest {
protected:
    void SetUp() override {
        PanelTest::SetUp();
        for (const char* id : {"a", "b", "c"}) add_check(id, "");
    }

    void add_check(const std::string& id, const std::string& group) {
        StoredCheck check;
        check.check_id = id;
        check.label = "Label " + id;
        check.kind = "icmp";
        check.enabled = true;
        check.display_group = group;
        check.check_json = R"({"kind":"icmp","id":")" + id + R"(","target":"h"})";
        check.created_at_unix = 100;
        check.updated_at_unix = 100;
        ASSERT_TRUE(upsert_check(context.db_path, check));
    }

    std::string post(HttpResponse (*handler)(AppContext&, const HttpRequest&), TextMap form) {
        const HttpResponse response = handler(context, make_request("POST", "/admin/folders/x", std::move(form)));
        EXPECT_EQ(response.status, 302);
        const std::string location = header_of(response, "Location");
        EXPECT_TRUE(location.starts_with("/admin/folders?flash=")) << location;
        return percent_decode(location.substr(location.find("flash=") + 6));
    }

    StoredCheck check(const std::string& id) { return get_check(context.db_path, id).value().value(); }

    std::vector<MonitorFolder> folders() { return list_monitor_folders(context.db_path).value(); }
};

TEST_F(FolderHandlers, SaveStoresTheFolderWithItsShape) {
    EXPECT_EQ(post(handle_save_folder, {{"folder_name", "  "}}), "missing_folder_name");
    EXPECT_TRUE(folders().empty());
    EXPECT_EQ(post(handle_save_folder, {{"folder_name", " O'Hare "}, {"folder_logo_url", " /logo.png "},
                                        {"folder_logo_shape", " Circle "}}),
              "folder_saved");
    ASSERT_EQ(folders().size(), 1u);
    EXPECT_EQ(folders()[0].name, "O'Hare");
    EXPECT_EQ(folders()[0].logo_url, "/logo.png");
    EXPECT_EQ(folders()[0].logo_shape, "circle");
    for (const auto& [text, shape] : std::vector<std::pair<std::string, std::string>>{
             {"RECTANGLE", "rect"}, {"rectangular", "rect"}, {"square", "rounded"}, {"", "rounded"}})
        EXPECT_EQ(folder_logo_shape(text), shape) << text;
}

TEST_F(FolderHandlers, AssignUpdatesOnlyTheFolderColumnsOfEveryRow) {
    ASSERT_EQ(post(handle_save_folder, {{"folder_name", "EU"}, {"folder_logo_url", "/eu.png"}, {"folder_logo_shape", "rect"}}),
              "folder_saved");
    ASSERT_TRUE(execute_sql(context.db_path,
                            "UPDATE checks SET group_logo_url = '/own.png', group_logo_shape = 'circle', "
                            "display_group = 'Old' WHERE check_id = 'c';"));
    EXPECT_EQ(post(handle_assign_folders, {{"folder_for_a", " EU "}, {"folder_for_c", "Typed"}}),
              "folder_assignments_saved");
    EXPECT_EQ(check("a").display_group, "EU");
    EXPECT_EQ(check("a").group_logo_url, "/eu.png");
    EXPECT_EQ(check("a").group_logo_shape, "rect");
    EXPECT_EQ(check("b").display_group, "");
    EXPECT_EQ(check("b").group_logo_shape, "rounded");
    // A name without a folder row keeps the monitor's own logo fields.
    EXPECT_EQ(check("c").display_group, "Typed");
    EXPECT_EQ(check("c").group_logo_url, "/own.png");
    EXPECT_EQ(check("c").group_logo_shape, "circle");
    for (const char* id : {"a", "c"}) {
        EXPECT_GT(check(id).updated_at_unix, 100u);
        EXPECT_EQ(check(id).label, std::string("Label ") + id);
        EXPECT_EQ(check(id).created_at_unix, 100u);
    }
    // A monitor the post does not name is not written.
    EXPECT_EQ(check("b").updated_at_unix, 100u);

    EXPECT_EQ(post(handle_assign_folders, {}), "folder_assignments_saved");
    EXPECT_EQ(check("a").display_group, "EU");
    EXPECT_EQ(post(handle_assign_folders, {{"folder_for_a", " "}}), "folder_assignments_saved");
    EXPECT_EQ(check("a").display_group, "");
    EXPECT_EQ(check("a").group_logo_url, "");
    EXPECT_EQ(check("c").display_group, "Typed");
}

TEST_F(FolderHandlers, AssignmentNeverUndoesAMonitorEditMadeMeanwhile) {
    ASSERT_EQ(post(handle_save_folder, {{"folder_name", "EU"}}), "folder_saved");
    // One thread edits monitor a's label row after row while the other reassigns folders.
    std::thread editor([&] {
        for (int round = 1; round <= 15; ++round)
            ASSERT_TRUE(execute_sql(context.db_path, "UPDATE checks SET label = 'edit " + std::to_string(round) +
                                                         "' WHERE check_id = 'a';"));
    });
    for (int round = 0; round < 15; ++round)
        EXPECT_EQ(post(handle_assign_folders, {{"folder_for_a", "EU"}}), "folder_assignments_saved");
    editor.join();
    EXPECT_EQ(check("a").label, "edit 15");
    EXPECT_EQ(check("a").display_group, "EU");
}

TEST_F(FolderHandlers, RenameMovesMembersKeepsCreationTimeAndRemovesTheOldRow) {
    ASSERT_TRUE(execute_sql(context.db_path,
                            "INSERT INTO monitor_folders (name, logo_url, logo_shape, created_at_unix, updated_at_unix) "
                            "VALUES ('Europe', '/e.png', 'rounded', 50, 50), ('EU', '', 'rounded', 70, 70);"));
    ASSERT_TRUE(execute_sql(context.db_path, "UPDATE checks SET display_group = ' Europe ' WHERE check_id = 'a';"
                                             "UPDATE checks SET display_group = 'EU' WHERE check_id = 'b';"));
    EXPECT_EQ(post(handle_save_folder, {{"folder_name", "EU"}, {"original_folder_name", "Europe"},
                                        {"folder_logo_url", "/new.png"}, {"folder_logo_shape", "rect"}}),
              "folder_saved");
    const auto after = folders();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].name, "EU");
    EXPECT_EQ(after[0].created_at_unix, 50u);
    EXPECT_EQ(after[0].logo_url, "/new.png");
    for (const char* id : {"a", "b"}) {
        EXPECT_EQ(check(id).display_group, "EU") << id;
        EXPECT_EQ(check(id).group_logo_url, "/new.png") << id;
        EXPECT_EQ(check(id).group_logo_shape, "rect") << id;
    }
    EXPECT_EQ(check("c").display_group, "");
}

// An edit names the row it was drawn from: a folder renamed away or deleted since is not made
// again, and a monitor whose ID another monitor took since keeps its folder, as does one deleted;
// both are named in the warning while the rest is saved.
TEST_F(FolderHandlers, AnEditOfARowGoneSinceItsPageWasDrawnWritesNothingOfIt) {
    EXPECT_EQ(post(handle_save_folder, {{"original_folder_name", "Gone"}, {"folder_name", "Gone"},
                                        {"folder_logo_url", "/gone.png"}}),
              "folder_edit_gone");
    EXPECT_TRUE(folders().empty());

    const std::string drawn = "folder_for_a=&folder_row_a=" + std::to_string(check("a").db_id) +
                              "&folder_for_b=&folder_row_b=" + std::to_string(check("b").db_id) +
                              "&folder_for_z=&folder_row_z=99";
    ASSERT_TRUE(execute_sql(context.db_path, "DELETE FROM checks WHERE check_id = 'a';"));
    add_check("a", "");
    EXPECT_EQ(post(handle_assign_folders, {{"drawn_values", drawn}, {"folder_for_a", "EU"}, {"folder_for_b", "EU"},
                                           {"folder_for_z", "EU"}}),
              "folder_assignments_kept:a, z");
    EXPECT_EQ(check("a").display_group, "");
    EXPECT_EQ(check("b").display_group, "EU");
}

TEST_F(FolderHandlers, DeleteClearsItsMembers) {
    ASSERT_EQ(post(handle_save_folder, {{"folder_name", "O'Hare"}, {"folder_logo_url", "/o.png"}}), "folder_saved");
    ASSERT_EQ(post(handle_assign_folders, {{"folder_for_a", "O'Hare"}, {"folder_for_b", "Other"}}),
              "folder_assignments_saved");
    EXPECT_EQ(post(handle_delete_folder, {{"folder_name", " "}}), "missing_folder_name");
    EXPECT_EQ(post(handle_delete_folder, {{"folder_name", "O'Hare"}}), "folder_deleted");
    EXPECT_TRUE(folders().empty());
    EXPECT_EQ(check("a").display_group, "");
    EXPECT_EQ(check("a").group_logo_url, "");
    EXPECT_EQ(check("a").group_logo_shape, "rounded");
    EXPECT_EQ(check("b").display_group, "Other");
    // A name without a row (drawn with no row key) still clears the monitors carrying it, while
    // one does.
    EXPECT_EQ(post(handle_delete_folder, {{"folder_name", "Other"}, {"row_key", ""}}), "folder_deleted");
    EXPECT_EQ(check("b").display_group, "");
    EXPECT_EQ(post(handle_delete_folder, {{"folder_name", "Other"}, {"row_key", ""}}), "folder_delete_gone");
}

TEST_F(FolderHandlers, ADatabaseErrorIsTheFlashAndLeavesEveryRowAsItWas) {
    ASSERT_EQ(post(handle_save_folder, {{"folder_name", "EU"}}), "folder_saved");
    ASSERT_EQ(post(handle_assign_folders, {{"folder_for_a", "EU"}, {"folder_for_b", "EU"}}), "folder_assignments_saved");
    // A trigger that refuses the second member's update makes the script fail halfway.
    ASSERT_TRUE(execute_sql(context.db_path, "CREATE TRIGGER refuse BEFORE UPDATE ON checks WHEN old.check_id = 'b' "
                                             "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    const std::string flash = post(handle_save_folder, {{"folder_name", "Europe"}, {"original_folder_name", "EU"}});
    EXPECT_NE(flash.find("refused"), std::string::npos) << flash;
    EXPECT_EQ(check("a").display_group, "EU");
    ASSERT_EQ(folders().size(), 1u);
    EXPECT_EQ(folders()[0].name, "EU");
}

}  // namespace
}  // namespace castellavor
