/*
 * Checks the directory listing for backup paths at three levels: the functions that choose a
 * directory, list it and word its sizes, the handler that turns a failed listing into a JSON
 * error, and the router that asks for a session first. The listing cases share a small temporary
 * tree whose names and sizes sit at the edges of sorting, links and rounding. The size cases build
 * their entries by hand. The route case sends its request without a session, then stores one in
 * the panel's database and asks again.
 */
#include "handlers/backup_handlers.hpp"
#include "web/panel_fixture.hpp"

#include "backups/backup_browser.hpp"
#include "handlers/admin_sessions.hpp"
#include "handlers/router.hpp"
#include "util/clock.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace castellavor {
namespace {

using testing::TempDir;
using testing::make_request;
using testing::write_text_file;

// A failed listing is recorded with its error text, and the caller gets a null JSON value.
nlohmann::json listing_of(std::string_view requested) {
    auto listing = browse_backup_paths(requested);
    EXPECT_TRUE(listing) << listing.error();
    return listing.value_or(nlohmann::json());
}

// Keeps the order of the entries, so callers can check the sorting as well as the names.
std::vector<std::string> names_in(const nlohmann::json& listing) {
    std::vector<std::string> names;
    for (const auto& entry : listing["entries"]) names.push_back(entry["name"]);
    return names;
}

class BrowseTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Listings report resolved paths, so the expected root must be resolved too; otherwise a
        // link in the temporary directory's own path would make every comparison fail.
        root = std::filesystem::canonical(dir.path()).string();
        for (const char* sub : {"zeta", "Alpha", "!first", "data", "Data"}) std::filesystem::create_directories(dir.file(sub));
        write_text_file(dir.file("b.txt"), "bb");
        write_text_file(dir.file("A.txt"), "a");
        write_text_file(dir.file(".env"), "SECRET=1\n");
        std::filesystem::create_directory_symlink(dir.file("zeta"), dir.file("link"));
        // One byte short of 1 MiB, to test rounding at the edge of a unit. Resizing sets the
        // length without writing the content.
        std::filesystem::resize_file(write_file("almost_mb"), 1048575);
    }

    // Returns the path of the new empty file, so the call can stand as an argument of resize_file.
    std::string write_file(const char* name) {
        write_text_file(dir.file(name), "");
        return dir.file(name);
    }

    TempDir dir;
    std::string root;
};

TEST_F(BrowseTest, ListsDirectoriesFirstInCaseFoldedOrderWithSizes) {
    const nlohmann::json listing = listing_of(root);
    EXPECT_EQ(listing["current_path"], root);
    // "!" sorts below ".", so that directory comes before the parent entry; "data" and "Data"
    // compare equal and keep the order the directory gave them.
    const std::vector<std::string> names = names_in(listing);
    // Five directories, the parent entry, and five others with the link among them. The check must
    // stop the test on failure, because the ranges below step five places into the vector.
    ASSERT_EQ(names.size(), 11u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3), (std::vector<std::string>{"!first", "..", "Alpha"}));
    EXPECT_TRUE((names[3] == "data" && names[4] == "Data") || (names[3] == "Data" && names[4] == "data"));
    // Position 5 is the last directory; the files and the link follow in an order of their own.
    // "A.txt" comes before "almost_mb" because "." sorts below "l".
    EXPECT_EQ(std::vector<std::string>(names.begin() + 5, names.end()),
              (std::vector<std::string>{"zeta", ".env", "A.txt", "almost_mb", "b.txt", "link"}));

    std::map<std::string, nlohmann::json> by_name;
    for (const auto& entry : listing["entries"]) by_name[entry["name"]] = entry;
    // The parent entry is compared whole, so an added or missing field fails as well.
    EXPECT_EQ(by_name[".."], (nlohmann::json{{"is_dir", true},
                                              {"name", ".."},
                                              {"path", std::filesystem::path(root).parent_path().string()},
                                              {"size_bytes", 0},
                                              {"size_human", "-"}}));
    EXPECT_EQ(by_name["zeta"]["path"], root + "/zeta");
    EXPECT_EQ(by_name["zeta"]["size_human"], "-");
    EXPECT_EQ(by_name[".env"]["size_bytes"], 9);
    EXPECT_EQ(by_name[".env"]["size_human"], "9.0 B");
    EXPECT_EQ(by_name["almost_mb"]["size_human"], "1024.0 KB");
    // A link to a directory is not a directory, and has no size.
    EXPECT_EQ(by_name["link"]["is_dir"], false);
    EXPECT_EQ(by_name["link"]["size_bytes"], 0);
    EXPECT_EQ(by_name["link"]["size_human"], "0.0 B");
}

TEST_F(BrowseTest, ChoosesTheDirectoryToList) {
    const std::string parent = std::filesystem::path(root).parent_path().string();
    struct Case {
        std::string requested;
        std::string listed;
    };
    // Blanks around the path are cut off, and links and ".." are resolved. If only the last part
    // is missing, its parent is listed: root/missing gives root. With two missing parts the parent
    // does not exist either, so root/missing/deeper gives "/".
    const std::vector<Case> cases = {
        {"", "/"},
        {"   ", "/"},
        {root.substr(1), root},  // relative: from the root
        {" " + root + "/zeta/../Alpha/ ", root + "/Alpha"},
        {root + "/link", root + "/zeta"},
        {root + "/missing", root},
        {root + "/missing/deeper", "/"},
        {"/etc/../tmp", std::filesystem::canonical("/tmp").string()},
    };
    for (const Case& c : cases) {
        // The choice is checked alone and then through the listing of the same request, so the two
        // cannot drift apart.
        EXPECT_EQ(choose_browse_directory(c.requested), c.listed) << c.requested;
        const nlohmann::json listing = listing_of(c.requested);
        EXPECT_EQ(listing["current_path"], c.listed);
        // Only the root has no parent entry.
        const auto names = names_in(listing);
        EXPECT_EQ(std::ranges::find(names, "..") != names.end(), c.listed != "/") << c.requested;
    }
    // An empty directory still lists its parent entry, and nothing else.
    const nlohmann::json alpha = listing_of(root + "/Alpha");
    EXPECT_EQ(alpha["entries"], nlohmann::json::array({{{"is_dir", true}, {"name", ".."}, {"path", root},
                                                        {"size_bytes", 0}, {"size_human", "-"}}}));
    EXPECT_EQ(parent, std::filesystem::path(root).parent_path().string());
}

TEST_F(BrowseTest, AFileIsNotADirectory) {
    // Unlike a missing path, an existing file is not replaced by its parent: the open fails, and
    // its error text is returned.
    EXPECT_EQ(browse_backup_paths(root + "/b.txt").error(), "failed to open path: Not a directory (os error 20)");
    HttpRequest request = make_request("GET", "/admin/backups/browse.json?path=" + root + "/b.txt");
    // The handler is called directly, without the router, so no session is needed. The listing's
    // error becomes a 400 with the same text in a JSON object.
    const HttpResponse response = handle_browse_backup_paths(request);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.content_type, "application/json; charset=utf-8");
    EXPECT_EQ(nlohmann::json::parse(response.body),
              (nlohmann::json{{"error", "failed to open path: Not a directory (os error 20)"}}));
}

TEST(BrowseSizes, HumanSizes) {
    // The unit is chosen before rounding: 1048575 is below 1048576 and stays in KB, and 1048575 /
    // 1024 = 1023.999 is then written as 1024.0. TB is the largest unit, so 2048 TB is not turned
    // into a larger one.
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "0.0 B"},           {1023, "1023.0 B"},        {1024, "1.0 KB"},       {1536, "1.5 KB"},
        {1048576, "1.0 MB"},    {1048575, "1024.0 KB"},   {5ull << 30, "5.0 GB"}, {3ull << 40, "3.0 TB"},
        {2048ull << 40, "2048.0 TB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(browse_size_human(BrowseEntry{"/x", "x", bytes, false}), text) << bytes;
    // A directory shows "-" even when its entry carries a size, here 4096.
    EXPECT_EQ(browse_size_human(BrowseEntry{"/d", "d", 4096, true}), "-");
}

class BrowseRouteTest : public testing::PanelTest {};

TEST_F(BrowseRouteTest, NeedsASessionAndAnswersTheListing) {
    TempDir tree;
    write_text_file(tree.file("notes.txt"), "x");
    const std::string target = "/admin/backups/browse.json?path=" + tree.path();
    const HttpResponse denied = route_panel_request(context, make_request("GET", target));
    EXPECT_EQ(denied.status, 401);

    const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef";
    // The session goes into the database that the router's context names, with a time 3600 seconds
    // ahead, and the next request carries the same token.
    ASSERT_TRUE(insert_admin_session(context.db_path, token, 1, unix_now() + 3600, unix_now()));
    const HttpResponse listed = route_panel_request(context, make_request("GET", target, {}, {{"vt_admin_session", token}}));
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(listed.content_type, "application/json; charset=utf-8");
    const auto body = nlohmann::json::parse(listed.body);
    EXPECT_EQ(body["current_path"], tree.path());
    // Index 0 is the parent entry, which comes before the files.
    EXPECT_EQ(body["entries"][1]["name"], "notes.txt");
    // Two-space indentation, members in ascending order.
    EXPECT_NE(listed.body.find("{\n  \"current_path\": "), std::string::npos) << listed.body;
    // The session is valid here, so the 404 comes from the method: this path is answered for GET
    // but not for POST.
    EXPECT_EQ(route_panel_request(context, make_request("POST", target, {}, {{"vt_admin_session", token}})).status, 404);
}

}  // namespace
}  // namespace castellavor
