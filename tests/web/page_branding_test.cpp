/*
 * Checks that page_branding_from_settings carries the text, colour, contact and dark mode settings
 * into the matching PageBranding fields.
 */
#include "pages/page_branding.hpp"

#include <gtest/gtest.h>

namespace castellavor {
namespace {

TEST(PageBranding, CopiesEachBrandingSettingIntoItsOwnField) {
    AppSettings settings = default_settings();
    // Every text differs, so two swapped fields or one copied twice would fail the comparison
    // below.
    settings.public_title = "title";
    settings.public_subtitle = "subtitle";
    settings.logo_url = "logo";
    settings.favicon_url = "favicon";
    settings.primary_color = "#010101";
    settings.secondary_color = "#020202";
    settings.background_color = "#030303";
    settings.contact_email = "email";
    settings.contact_telegram = "telegram";
    settings.contact_phone = "phone";
    settings.dark_mode_default = true;
    // Values are matched by position, so they must follow the order PageBranding takes them in.
    const PageBranding expected{"title", "subtitle", "logo", "favicon", "#010101", "#020202", "#030303",
                                "email", "telegram", "phone", true};
    EXPECT_EQ(page_branding_from_settings(settings), expected);
    // Testing false as well as true rules out a flag that is constant.
    settings.dark_mode_default = false;
    EXPECT_FALSE(page_branding_from_settings(settings).dark_mode_default);
}

}  // namespace
}  // namespace castellavor
