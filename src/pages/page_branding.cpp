/*
 * Copies the branding values of the settings into the PageBranding the pages render.
 */
#include "pages/page_branding.hpp"

namespace castellavor {

PageBranding page_branding_from_settings(const AppSettings& settings) {
    // Positional initialisation: the order must match PageBranding's member order, and swapping
    // two values of one type would still compile.
    return PageBranding{
        settings.public_title,     settings.public_subtitle, settings.logo_url,        settings.favicon_url,
        settings.primary_color,    settings.secondary_color, settings.background_color, settings.contact_email,
        settings.contact_telegram, settings.contact_phone,   settings.dark_mode_default,
    };
}

}  // namespace castellavor
