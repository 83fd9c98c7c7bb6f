/*
 * Renders the folders section from hand-made folders and monitors and checks its two tables and
 * their forms. Monitors refer to folders by group name: matching ignores surrounding spaces, while
 * the forms keep the folder's name exactly as stored. Two helpers cut a folder's row or a
 * monitor's select out of the page, so that a check cannot be satisfied by another row. The final
 * test confirms that the admin section dispatch gives the same output.
 */
#include "views/folders_section.hpp"

#include "views/admin_section_bodies.hpp"

#include "support/text_checks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace castellavor {
namespace {

using testing::contains;

// The label is derived from the id, so monitor "none" shows as "Label none". The database id is
// left at its default; the test that depends on it sets it afterwards.
StoredCheck monitor(const std::string& id, const std::string& group) {
    StoredCheck check;
    check.check_id = id;
    check.label = "Label " + id;
    check.kind = "https";
    check.display_group = group;
    return check;
}

// Leaves the row key unset, which is why the delete form in the first test carries an empty
// row_key.
MonitorFolder folder(const std::string& name, const std::string& logo, const std::string& shape) {
    MonitorFolder value;
    value.name = name;
    value.logo_url = logo;
    value.logo_shape = shape;
    return value;
}

// Finds the name cell by its markup up to the start of the next cell, so the same name in an
// option or input does not match. Gives an empty string when there is no such row, on which the
// callers' checks then fail. The 5 is the length of the closing row tag, which is included.
std::string folder_row(const std::string& page, const std::string& name) {
    const std::size_t at = page.find("<div class=\"table-primary\"><bdi>" + name + "</bdi></div></td><td>");
    if (at == std::string::npos) return {};
    const std::size_t start = page.rfind("<tr>", at);
    return page.substr(start, page.find("</tr>", at) + 5 - start);
}

// The monitor's folder select without its accessible name (checked on its own).
std::string assignment_select(const std::string& page, const std::string& id) {
    // The id goes into the search text as given, so callers pass it in its escaped form, as with
    // q&quot;id.
    const std::size_t at = page.find("<select name=\"folder_for_" + id + "\" aria-label=\"");
    if (at == std::string::npos) return {};
    std::string select = page.substr(at, page.find("</select>", at) + 9 - at);
    // Cuts the label attribute out so that callers can compare the rest exactly. The 13 is the
    // length of the searched text, which puts the next search at the label's first character; the
    // erased range runs through its closing quote.
    const std::size_t name = select.find(" aria-label=\"");
    select.erase(name, select.find('"', name + 13) + 1 - name);
    return select;
}

TEST(FoldersSection, FolderRowsCountTrimmedGroupsAndKeepTheNameAsStored) {
    AdminPageModel model;
    // Covers three shapes: "Rectangle" selects rect, "circle" shows as Circle, and "square" ends
    // up as Rounded. The second folder's logo is only spaces, which the table treats as no logo.
    model.folders = {folder(" Europe ", "https://cdn.example.com/eu.png", "Rectangle"), folder("Asia", "  ", "square"),
                     folder("Round", "", "circle")};
    // Monitors a and b differ in their spaces, yet both count for " Europe ", giving 2. Monitor d
    // has no group and counts nowhere.
    model.checks = {monitor("a", "Europe"), monitor("b", "  Europe"), monitor("c", "Asia"), monitor("d", "")};
    const std::string page = render_folders_section(model, UiLanguage::English);

    const std::string europe = folder_row(page, " Europe ");
    EXPECT_TRUE(contains(europe, "</div></td><td>2</td><td><code><bdi>https://cdn.example.com/eu.png</bdi></code></td><td>"
                                 "Rectangle</td>"))
        << europe;
    // The hidden original name keeps its spaces, because it has to name the folder as stored even
    // after the visible field has been edited.
    EXPECT_TRUE(contains(europe, "<input type=\"hidden\" name=\"original_folder_name\" value=\" Europe \">"));
    EXPECT_TRUE(contains(europe, "<input aria-label=\"Folder Name\" type=\"text\" name=\"folder_name\" value=\" Europe \" placeholder=\"Europe\" "
                                 "required>"));
    EXPECT_TRUE(contains(europe, "<option value=\"rect\" selected>Rectangle</option>"));
    EXPECT_TRUE(contains(europe, "<form method=\"post\" action=\"/admin/folders/delete\" onsubmit=\"return "
                                 "confirm('Delete this item?');\"><input type=\"hidden\" name=\"return_to\" "
                                 "value=\"/admin/folders?lang=en\"><input type=\"hidden\" name=\"folder_name\" "
                                 "value=\" Europe \"><input type=\"hidden\" name=\"row_key\" value=\"\"><button type=\"submit\" class=\"ghost ghost--danger\">Delete"));
    const std::string asia = folder_row(page, "Asia");
    EXPECT_TRUE(contains(asia, "<td>1</td><td><code>-</code></td><td>Rounded</td>")) << asia;
    // The table shows a dash for this logo, but the edit field still holds the two stored spaces:
    // display is tidied, form values are not.
    EXPECT_TRUE(contains(asia, "name=\"folder_logo_url\" dir=\"ltr\" value=\"  \""));
    EXPECT_TRUE(contains(asia, "<option value=\"rounded\" selected>Rounded</option>"));
    EXPECT_TRUE(contains(folder_row(page, "Round"), "<td>0</td><td><code>-</code></td><td>Circle</td>"));
}

TEST(FoldersSection, AssignmentSelectsMarkTheMatchingFolders) {
    AdminPageModel model;
    // The first two names differ only by a leading space and are equal once trimmed, so a monitor
    // in " Europe " matches both and both options are marked. The third name needs escaping in the
    // option's value and in its text.
    model.folders = {folder("Europe", "", ""), folder(" Europe", "", ""), folder("Asia & <Co>", "", "")};
    // A group of spaces counts as no group, so "No folder" is the marked option for that monitor.
    // The quote in the last id has to be escaped inside the select's name attribute.
    model.checks = {monitor("in-eu", " Europe "), monitor("none", "   "), monitor("q\"id", "Asia & <Co>")};
    const std::string page = render_folders_section(model, UiLanguage::English);
    EXPECT_TRUE(contains(page, "<select name=\"folder_for_in-eu\" aria-label=\"Folder of "));
    EXPECT_EQ(assignment_select(page, "in-eu"),
              "<select name=\"folder_for_in-eu\"><option value=\"\" >No folder</option><option value=\"Europe\" "
              "selected>Europe</option><option value=\" Europe\" selected> Europe</option><option value=\"Asia &amp; "
              "&lt;Co&gt;\" >Asia &amp; &lt;Co&gt;</option></select>");
    EXPECT_TRUE(assignment_select(page, "none").starts_with("<select name=\"folder_for_none\"><option value=\"\" "
                                                            "selected>No folder</option>"));
    EXPECT_TRUE(contains(assignment_select(page, "q&quot;id"), "<option value=\"Asia &amp; &lt;Co&gt;\" selected>"));
    EXPECT_TRUE(contains(page, "<form method=\"post\" action=\"/admin/folders/assign\" class=\"stack-form\"><input "
                               "type=\"hidden\" name=\"return_to\" value=\"/admin/folders?lang=en\">"));
    // The kind is stored as "https" and shown in capitals.
    EXPECT_TRUE(contains(page, "<td><div class=\"table-primary\"><bdi>Label none</bdi></div><div "
                               "class=\"table-secondary\"><code>none</code></div></td><td>HTTPS</td>"));
}

// What the edit and assignment forms show goes with them as their drawn values, the assignment's
// with the row each monitor's select was drawn for; a folder typed by hand is shown as chosen, so
// that the select sends it back unchanged.
TEST(FoldersSection, FormsCarryTheValuesTheyWereDrawnWith) {
    AdminPageModel model;
    model.folders = {folder("Europe", "/eu.png", "Rectangle")};
    // The row key is set by hand so that its path can be followed: it must turn up in the edit
    // form's drawn values, in the delete form and in the list of offered folders.
    model.folders[0].row_key = "5e1f";
    // The group " Lab " matches no folder in the model, so it plays the part of one typed by hand.
    model.checks = {monitor("web", " Europe "), monitor("typed", " Lab ")};
    model.checks[0].db_id = 7;
    model.checks[1].db_id = 9;
    // The drawn values are form-encoded and then escaped for the attribute, so "/eu.png" becomes
    // %2Feu.png and each separator "&amp;". They hold what the controls show: the shape is rect
    // although "Rectangle" is stored. The stamp is computed with folder_list_stamp over the same
    // folders, so the test does not depend on its format.
    const std::string page = render_folders_section(model, UiLanguage::English);
    // With the stamp of the folders the page shows, which a rename onto another folder's name checks.
    EXPECT_TRUE(contains(folder_row(page, "Europe"),
                         "<input type=\"hidden\" name=\"drawn_values\" value=\"folder_name=Europe&amp;folder_logo_url="
                         "%2Feu.png&amp;folder_logo_shape=rect&amp;row_key=5e1f&amp;folders_stamp=" +
                             folder_list_stamp(model.folders) + "\">"));
    // The delete names the same row.
    EXPECT_TRUE(contains(folder_row(page, "Europe"), "<input type=\"hidden\" name=\"row_key\" value=\"5e1f\">"));
    // Each monitor contributes a pair: the trimmed folder shown in its select and its database id,
    // 7 and 9 here.
    EXPECT_TRUE(contains(page, "<input type=\"hidden\" name=\"drawn_values\" value=\"folder_for_web=Europe&amp;"
                               "folder_row_web=7&amp;folder_for_typed=Lab&amp;folder_row_typed=9\">"));
    // Beside them, the folders the selects offer with their row keys, a folder typed by hand too.
    EXPECT_TRUE(contains(page, "<input type=\"hidden\" name=\"offered_folders\" value=\"Europe=5e1f&amp;Lab=\">"));
    // The typed folder is added as the last option, and only for the monitor that uses it; the
    // other monitor's select must not offer it.
    EXPECT_TRUE(assignment_select(page, "typed").ends_with("<option value=\"Lab\" selected>Lab</option></select>"));
    EXPECT_FALSE(contains(assignment_select(page, "web"), "Lab"));
}

TEST(FoldersSection, EmptyStatesAndTheCreateFormInBothLanguages) {
    // With neither folders nor monitors both tables show their empty cell, spanning 5 and 3
    // columns, while the create form and the save button are still drawn.
    AdminPageModel model;
    const std::string english = render_folders_section(model, UiLanguage::English);
    EXPECT_TRUE(english.starts_with("<section class=\"page-grid page-grid--admin\">"));
    EXPECT_TRUE(contains(english, "<td class=\"empty-cell\" colspan=\"5\">No monitor folders have been created yet.</td>"));
    EXPECT_TRUE(contains(english, "<td class=\"empty-cell\" colspan=\"3\">There are no monitors available to assign "
                                  "yet.</td>"));
    EXPECT_TRUE(contains(english, "<button type=\"submit\">Save Assignments</button>"));
    EXPECT_TRUE(contains(english, "<form method=\"post\" action=\"/admin/folders/save\" class=\"stack-form\"><input "
                                  "type=\"hidden\" name=\"return_to\" value=\"/admin/folders?lang=en\">"));
    // A new folder has no shape yet, so the create form starts with Rounded marked.
    EXPECT_TRUE(contains(english, "<select aria-label=\"Logo Shape\" name=\"folder_logo_shape\"><option value=\"rounded\" selected>Rounded"));
    EXPECT_TRUE(contains(english, "<button type=\"submit\">Create Folder</button>"));

    // Adds a monitor but still no folder, so the folder table stays empty while the monitor's
    // select offers "No folder" alone.
    model.checks = {monitor("x", "")};
    const std::string persian = render_folders_section(model, UiLanguage::Persian);
    EXPECT_TRUE(contains(persian, "هنوز پوشه\u200cای ساخته نشده است."));
    EXPECT_EQ(assignment_select(persian, "x"),
              "<select name=\"folder_for_x\"><option value=\"\" selected>بدون پوشه</option></select>");
    // The return address carries the page's language, so that coming back from a form keeps
    // Persian.
    EXPECT_TRUE(contains(persian, "value=\"/admin/folders?lang=fa\""));
    EXPECT_TRUE(contains(persian, ">ذخیره انتساب\u200cها</button>"));
    EXPECT_TRUE(contains(persian, "placeholder=\"اروپا\""));
}

TEST(FoldersSection, SectionBodyDispatch) {
    const AdminPageModel model;
    // The view names the Folders section, and its return path is the one the forms above carry.
    // The two renders are compared as whole strings, so any wrapper added by the dispatch would
    // fail the test.
    const AdminSectionView view{model, UiLanguage::English, AdminSection::Folders, "/admin/folders?lang=en", "", ""};
    EXPECT_EQ(render_admin_section_body(view), render_folders_section(model, UiLanguage::English));
}

}  // namespace
}  // namespace castellavor
