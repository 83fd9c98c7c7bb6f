/*
 * Checks how the values of a posted form are put back into freshly drawn markup. refill_typed_form
 * takes the markup and a TypedForm, which pairs the action that was posted to with its name and
 * value fields; when the actions match it rewrites the controls and marks the form with
 * data-refilled. place_in_refilled_form looks for that mark, so it has to run after the refill.
 * form_field_label works apart from both and reads a control's accessible name out of markup.
 * Several expectations are whole strings, so attribute order and spacing count as well as values.
 */
#include "views/form_refill.hpp"

#include <gtest/gtest.h>

#include <string>

namespace castellavor {
namespace {

// return_to and untouched get no typed value in these tests, so they show what happens to a
// control missing from the post. The ids boxes share one name, so a post can hold several values
// for it. The option b&amp;c is escaped in the markup, while the post carries it as b&c.
constexpr std::string_view kForm =
    "<form method=\"post\" action=\"/admin/things/save\">"
    "<input type=\"hidden\" name=\"return_to\" value=\"/admin/things\">"
    "<input type=\"text\" name=\"label\" value=\"stored\" required>"
    "<input type=\"number\" name=\"port\" min=\"0\">"
    "<input type=\"password\" name=\"secret_word\">"
    "<select name=\"mode\"><option value=\"a\" selected>A</option><option value=\"b&amp;c\">B</option></select>"
    "<select name=\"untouched\"><option value=\"x\" selected>X</option><option value=\"y\">Y</option></select>"
    "<input type=\"checkbox\" name=\"ids\" value=\"1\" checked><input type=\"checkbox\" name=\"ids\" value=\"2\">"
    "<input type=\"checkbox\" name=\"ids\" value=\"3\">"
    "<textarea name=\"paths\" rows=\"3\"></textarea>"
    "<button type=\"submit\">Save</button></form>";

TEST(RefillTypedForm, ControlsTakeWhatWasTypedEscapedAndOnlyForTheirOwnForm) {
    // ids is listed twice, as a browser posts two ticked boxes. Box 1 was drawn checked but is not
    // among the posted values, so it loses the mark while 2 and 3 gain it. 70000 is beyond the
    // port range and comes back all the same: the refill does not judge values, it shows what was
    // typed so that it can be corrected.
    const TypedForm typed{"/admin/things/save",
                          {{"label", "a \"quoted\" <b>name</b>"},
                           {"port", "70000"},
                           {"secret_word", "should not appear"},
                           {"mode", "b&c"},
                           {"ids", "2"},
                           {"ids", "3"},
                           {"paths", "/etc\n</textarea><script>"}}};
    // A refilled input drops its old value attribute and gets the new one last, which is why
    // required now stands before value. The password field stays empty although a value was
    // posted. The newline after the textarea tag is there because an HTML parser drops one
    // directly after it; without it, text beginning with a blank line would lose that line.
    const std::string expected =
        "<form method=\"post\" action=\"/admin/things/save\" data-refilled=\"1\">"
        "<input type=\"hidden\" name=\"return_to\" value=\"/admin/things\">"
        "<input type=\"text\" name=\"label\" required value=\"a &quot;quoted&quot; &lt;b&gt;name&lt;/b&gt;\">"
        "<input type=\"number\" name=\"port\" min=\"0\" value=\"70000\">"
        "<input type=\"password\" name=\"secret_word\">"
        "<select name=\"mode\"><option value=\"a\">A</option><option value=\"b&amp;c\" selected>B</option></select>"
        "<select name=\"untouched\"><option value=\"x\" selected>X</option><option value=\"y\">Y</option></select>"
        "<input type=\"checkbox\" name=\"ids\" value=\"1\"><input type=\"checkbox\" name=\"ids\" value=\"2\" checked>"
        "<input type=\"checkbox\" name=\"ids\" value=\"3\" checked>"
        "<textarea name=\"paths\" rows=\"3\">\n/etc\n&lt;/textarea&gt;&lt;script&gt;</textarea>"
        "<button type=\"submit\">Save</button></form>";
    EXPECT_EQ(refill_typed_form(kForm, typed), expected);

    // Another form's post, or none, leaves the markup as it is.
    EXPECT_EQ(refill_typed_form(kForm, TypedForm{"/admin/other/save", typed.fields}), kForm);
    EXPECT_EQ(refill_typed_form(kForm, std::nullopt), kForm);
}

// A select whose typed value it no longer offers (a folder renamed since the form was posted)
// shows what it is drawn with now, never its first option in place of the stored one.
TEST(RefillTypedForm, AValueTheSelectNoLongerOffersLeavesItAsDrawn) {
    // folder is posted as Europe, which is not among its options, so Europa keeps the selection.
    // other is posted as Asia, which is offered, so its selection does move: one unmatched select
    // does not stop the next from being refilled.
    const std::string form = "<form method=\"post\" action=\"/admin/things/save\">"
                             "<select name=\"folder\"><option value=\"\">None</option>"
                             "<option value=\"Europa\" selected>Europa</option></select>"
                             "<select name=\"other\"><option value=\"\" selected>None</option>"
                             "<option value=\"Asia\">Asia</option></select></form>";
    const std::string refilled =
        refill_typed_form(form, TypedForm{"/admin/things/save", {{"folder", "Europe"}, {"other", "Asia"}}});
    EXPECT_NE(refilled.find("<option value=\"Europa\" selected>"), std::string::npos) << refilled;
    EXPECT_NE(refilled.find("<option value=\"\">None</option><option value=\"Asia\" selected>"), std::string::npos)
        << refilled;
}

// The drawn values go back as they were posted, against which the typed values were the changes;
// a post without them (a script's) leaves the ones of this drawing.
TEST(RefillTypedForm, TheDrawnValuesAreThoseTheFormWasPostedWith) {
    // The stored values travel as one form-encoded string: "newest & stored" becomes
    // newest+%26+stored, and the & between the pairs is then escaped to &amp; for the attribute.
    const std::string form = "<form method=\"post\" action=\"/admin/things/save\">" +
                             drawn_values_input({{"label", "newest & stored"}, {"port", "443"}}) +
                             "<input type=\"text\" name=\"label\" value=\"newest &amp; stored\"></form>";
    const std::string refilled = refill_typed_form(
        form, TypedForm{"/admin/things/save", {{"drawn_values", "label=old+%26+stale&port=80"}, {"label", "typed"}}});
    EXPECT_NE(refilled.find("name=\"drawn_values\" value=\"label=old+%26+stale&amp;port=80\""), std::string::npos)
        << refilled;
    // Both places that held the newer value must have changed: the hidden drawn_values input and
    // the label field itself, which now holds "typed".
    EXPECT_EQ(refilled.find("newest"), std::string::npos) << refilled;
    const std::string scripted = refill_typed_form(form, TypedForm{"/admin/things/save", {{"label", "typed"}}});
    EXPECT_NE(scripted.find("name=\"drawn_values\" value=\"label=newest+%26+stored&amp;port=443\""), std::string::npos)
        << scripted;
}

TEST(PlaceInRefilledForm, TheMarkupGoesIntoTheRefilledFormOnly) {
    const std::string other = "<form method=\"post\" action=\"/admin/a\"><input name=\"x\"></form>";
    // An empty field list still marks the form, because the action matches. The first form on the
    // page has no mark, so the fragment must pass it by and land directly after the marked form's
    // opening tag.
    std::string page = other + refill_typed_form(kForm, TypedForm{"/admin/things/save", {}});
    EXPECT_TRUE(place_in_refilled_form(page, "<p>error</p>"));
    EXPECT_TRUE(page.starts_with(other + "<form method=\"post\" action=\"/admin/things/save\" data-refilled=\"1\">"
                                         "<p>error</p><input type=\"hidden\"")) << page;

    // With no marked form there is nowhere to insert: the call returns false and the page must
    // stay as it was, so a caller can tell that the message was not placed.
    std::string unchanged = other + std::string(kForm);
    EXPECT_FALSE(place_in_refilled_form(unchanged, "<p>error</p>"));
    EXPECT_EQ(unchanged, other + std::string(kForm));
}

TEST(FormFieldLabel, TheControlsAccessibleNameAsPlainText) {
    // kind has no aria-label and gives nullopt. ho is only the start of host, so a name has to
    // match in full. Entities are decoded, &quot; to a plain quote, so whoever puts the label into
    // markup has to escape it again.
    const std::string markup = "<div><label>Host &amp; Port</label><input type=\"text\" name=\"host\" "
                               "aria-label=\"Host &amp; Port\"></div><select name=\"kind\"></select>"
                               "<textarea name=\"notes\" aria-label=\"\u0645\u062a\u0646 &quot;\u06cc\u0627\u062f\u062f\u0627\u0634\u062a&quot;\"></textarea>";
    EXPECT_EQ(form_field_label(markup, "host"), "Host & Port");
    EXPECT_EQ(form_field_label(markup, "notes"), "\u0645\u062a\u0646 \"\u06cc\u0627\u062f\u062f\u0627\u0634\u062a\"");
    EXPECT_EQ(form_field_label(markup, "kind"), std::nullopt);  // no accessible name
    EXPECT_EQ(form_field_label(markup, "ho"), std::nullopt);
}

}  // namespace
}  // namespace castellavor
