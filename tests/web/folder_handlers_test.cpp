// Folder save, rename, delete and assignment over real rows.
#include "panel_fixture.hpp"

#include "handlers/flash_notices.hpp"
#include "handlers/folder_handlers.hpp"
#include "http/drawn_values.hpp"
#include "pages/admin_page_model.hpp"
#include "storage/checks_table.hpp"
#include "util/text.hpp"
#include "views/folders_section.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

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

    ASSERT_EQ(post(handle_save_folder, {{"folder_name", "EU"}}), "folder_saved");
    const std::string drawn = "folder_for_a=&folder_row_a=" + std::to_string(check("a").db_id) +
                              "&folder_for_b=&folder_row_b=" + std::to_string(check("b").db_id) +
                              "&folder_for_z=&folder_row_z=99";
    ASSERT_TRUE(execute_sql(context.db_path, "DELETE FROM checks WHERE check_id = 'a';"));
    add_check("a", "");
    EXPECT_EQ(post(handle_assign_folders, {{"drawn_values", drawn}, {"offered_folders", "EU=" + folders().at(0).row_key},
                                           {"folder_for_a", "EU"}, {"folder_for_b", "EU"}, {"folder_for_z", "EU"}}),
              "folder_assignments_kept:a, z");
    EXPECT_EQ(check("a").display_group, "");
    EXPECT_EQ(check("b").display_group, "EU");
}

// A new folder never takes the name of one there is, whether it was typed on the page or made by
// another session since: that folder's logo, shape and members stay as they were.
TEST_F(FolderHandlers, ACreateOverANameThatExistsIsRefused) {
    ASSERT_EQ(post(handle_save_folder, {{"folder_name", "EU"}, {"folder_logo_url", "/eu.png"}, {"folder_logo_shape", "circle"}}),
              "folder_saved");
    ASSERT_EQ(post(handle_assign_folders, {{"folder_for_a", "EU"}, {"folder_for_b", "Typed"}}), "folder_assignments_saved");
    const MonitorFolder before = folders().at(0);
    for (const std::string name : {"EU", " EU ", "Typed"}) {
        EXPECT_EQ(post(handle_save_folder, {{"folder_name", name}, {"folder_logo_url", "/other.png"}}),
                  "folder_name_taken:" + std::string(trim(name)));
        ASSERT_EQ(folders().size(), 1u);
        EXPECT_EQ(folders()[0].logo_url, before.logo_url);
        EXPECT_EQ(folders()[0].logo_shape, "circle");
        EXPECT_EQ(folders()[0].row_key, before.row_key);
        EXPECT_EQ(check("a").group_logo_url, "/eu.png");
        EXPECT_EQ(check("b").display_group, "Typed");
    }
    // Two sessions creating one name at once: one folder, made by one of them; the other is told.
    std::vector<std::string> flashes(6);
    std::vector<std::thread> creates;
    for (std::size_t i = 0; i < flashes.size(); ++i)
        creates.emplace_back([&, i] {
            flashes[i] = post(handle_save_folder, {{"folder_name", "Asia"}, {"folder_logo_url", "/" + std::to_string(i) + ".png"}});
        });
    for (std::thread& each : creates) each.join();
    EXPECT_EQ(std::ranges::count(flashes, "folder_saved"), 1);
    EXPECT_EQ(std::ranges::count(flashes, "folder_name_taken:Asia"), 5);
    for (const UiLanguage language : {UiLanguage::English, UiLanguage::Persian}) {
        const auto notice = admin_notice_for_flash("folder_name_taken:EU", language);
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->kind, NoticeKind::Error);
        EXPECT_NE(notice->text.find(language == UiLanguage::English ? "\u201cEU\u201d" : "\u00abEU\u00bb"), std::string::npos);
    }
}

// The edit form of a folder as its page draws it: its fields, its row key and the folders' stamp
// of the page.
TextMap folder_edit_post(const MonitorFolder& folder, const std::string& stamp, const TextMap& changes) {
    const std::vector<std::pair<std::string, std::string>> drawn{
        {"folder_name", folder.name}, {"folder_logo_url", folder.logo_url}, {"folder_logo_shape", folder.logo_shape},
        {"row_key", folder.row_key}, {std::string(kFoldersStampField), stamp}};
    TextMap post(drawn.begin(), drawn.end() - 2);
    post["original_folder_name"] = folder.name;
    for (const auto& [name, value] : changes) post[name] = value;
    post["drawn_values"] = encode_drawn_values(drawn);
    return post;
}

// Renamed onto a folder the page showed, a folder merges into it; onto one made since the page was
// drawn, nothing is saved. A folder no row holds, named by monitors alone, is edited like any other.
TEST_F(FolderHandlers, ARenameOntoAFolderThePageDidNotShowIsRefused) {
    ASSERT_EQ(post(handle_save_folder, {{"folder_name", "Europe"}, {"folder_logo_url", "/e.png"}}), "folder_saved");
    ASSERT_EQ(post(handle_assign_folders, {{"folder_for_a", "Europe"}, {"folder_for_c", "Typed"}}), "folder_assignments_saved");
    const auto page_folders = [&] { return merge_monitor_folders(folders(), list_checks(context.db_path).value()); };
    const std::string drawn_stamp = folder_list_stamp(page_folders());
    const MonitorFolder europe = folders().at(0);

    ASSERT_EQ(post(handle_save_folder, {{"folder_name", "EU"}, {"folder_logo_url", "/eu.png"}}), "folder_saved");
    ASSERT_EQ(post(handle_assign_folders, {{"folder_for_b", "EU"}}), "folder_assignments_saved");
    EXPECT_EQ(post(handle_save_folder, folder_edit_post(europe, drawn_stamp, {{"folder_name", "EU"}})),
              "folder_rename_onto_unseen:EU");
    EXPECT_EQ(check("b").group_logo_url, "/eu.png");
    EXPECT_EQ(check("a").display_group, "Europe");
    EXPECT_EQ(folders().size(), 2u);
    // Drawn with EU on the page, the rename merges the two.
    EXPECT_EQ(post(handle_save_folder, folder_edit_post(europe, folder_list_stamp(page_folders()), {{"folder_name", "EU"}})),
              "folder_saved");
    ASSERT_EQ(folders().size(), 1u);
    for (const char* id : {"a", "b"}) {
        EXPECT_EQ(check(id).display_group, "EU") << id;
        EXPECT_EQ(check(id).group_logo_url, "/e.png") << id;
    }

    // "Typed" has no row: its edit gives it one, with the logo typed there.
    MonitorFolder typed;
    for (const MonitorFolder& shown : page_folders())
        if (shown.name == "Typed") typed = shown;
    ASSERT_EQ(typed.name, "Typed");
    EXPECT_EQ(post(handle_save_folder,
                   folder_edit_post(typed, folder_list_stamp(page_folders()), {{"folder_logo_url", "/typed.png"}})),
              "folder_saved");
    EXPECT_EQ(check("c").group_logo_url, "/typed.png");
    EXPECT_EQ(folders().size(), 2u);
    for (const UiLanguage language : {UiLanguage::English, UiLanguage::Persian}) {
        const auto notice = admin_notice_for_flash("folder_rename_onto_unseen:EU", language);
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->kind, NoticeKind::Error);
    }
}

// The assignments of a page drawn before a folder was renamed or deleted: a monitor put into that
// folder would be in one there is no more, so nothing is saved.
TEST_F(FolderHandlers, AStaleAssignmentIntoAFolderGoneSinceIsRefused) {
    ASSERT_EQ(post(handle_save_folder, {{"folder_name", "Europe"}, {"folder_logo_url", "/e.png"}}), "folder_saved");
    ASSERT_EQ(post(handle_save_folder, {{"folder_name", "Asia"}, {"folder_logo_url", "/a.png"}}), "folder_saved");
    ASSERT_EQ(post(handle_assign_folders, {{"folder_for_c", "Typed"}}), "folder_assignments_saved");
    // The page: every monitor's select, and the folders it offers with their row keys.
    std::vector<std::pair<std::string, std::string>> drawn;
    std::vector<std::pair<std::string, std::string>> offered;
    const auto draw = [&] {
        drawn.clear();
        offered.clear();
        for (const char* id : {"a", "b", "c"}) {
            drawn.emplace_back(std::string("folder_for_") + id, check(id).display_group);
            drawn.emplace_back(std::string("folder_row_") + id, std::to_string(check(id).db_id));
        }
        for (const MonitorFolder& folder : merge_monitor_folders(folders(), list_checks(context.db_path).value()))
            offered.emplace_back(folder.name, folder.row_key);
    };
    draw();
    const auto assign = [&](const TextMap& changes) {
        TextMap form(drawn.begin(), drawn.end());
        for (const auto& [name, value] : changes) form[name] = value;
        form["drawn_values"] = encode_drawn_values(drawn);
        form[std::string(kOfferedFoldersField)] = encode_drawn_values(offered);
        return post(handle_assign_folders, form);
    };

    // Europe renamed, Asia deleted, Typed left by its monitor since the page was drawn.
    ASSERT_EQ(post(handle_save_folder, {{"original_folder_name", "Europe"}, {"folder_name", "EU"}}), "folder_saved");
    ASSERT_EQ(post(handle_delete_folder, {{"folder_name", "Asia"}}), "folder_deleted");
    ASSERT_EQ(post(handle_assign_folders, {{"folder_for_c", ""}}), "folder_assignments_saved");
    for (const auto& [changes, gone] : std::vector<std::pair<TextMap, std::string>>{
             {{{"folder_for_a", "Europe"}}, "Europe"},
             {{{"folder_for_b", "Asia"}, {"folder_for_a", ""}}, "Asia"},
             {{{"folder_for_a", "Typed"}}, "Typed"},
             // A name the page never offered.
             {{{"folder_for_a", "Made up"}}, "Made up"}}) {
        EXPECT_EQ(assign(changes), "folder_assignment_folder_gone:" + gone);
        for (const char* id : {"a", "b", "c"}) EXPECT_EQ(check(id).display_group, "") << gone << " " << id;
    }
    // A folder made again under its old name is another one.
    ASSERT_EQ(post(handle_save_folder, {{"folder_name", "Asia"}}), "folder_saved");
    EXPECT_EQ(assign({{"folder_for_b", "Asia"}}), "folder_assignment_folder_gone:Asia");
    EXPECT_EQ(check("b").display_group, "");
    // A page drawn now offers them, and its choices go in with their folders' logos.
    draw();
    EXPECT_EQ(assign({{"folder_for_a", "EU"}, {"folder_for_b", "Asia"}}), "folder_assignments_saved");
    EXPECT_EQ(check("a").display_group, "EU");
    EXPECT_EQ(check("a").group_logo_url, "/e.png");
    EXPECT_EQ(check("b").display_group, "Asia");
    for (const UiLanguage language : {UiLanguage::English, UiLanguage::Persian}) {
        const auto notice = admin_notice_for_flash("folder_assignment_folder_gone:Asia", language);
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->kind, NoticeKind::Error);
    }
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
