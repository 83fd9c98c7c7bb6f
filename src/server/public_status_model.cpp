/*
 * Copies the branding members of the settings one for one, without checks or defaults of its own.
 */
#include "server/public_status_model.hpp"

namespace castellavor {

PageBranding page_branding_from_settings(const AppSettings& settings) {
    // Designated initializers must follow the order in which PageBranding declares its members, so
    // a reordering there has to be repeated here.
    return {
        .public_title = settings.public_title,
        .public_subtitle = settings.public_subtitle,
        .logo_url = settings.logo_url,
        .favicon_url = settings.favicon_url,
        .primary_color = settings.primary_color,
        .secondary_color = settings.secondary_color,
        .background_color = settings.background_color,
        .contact_email = settings.contact_email,
        .contact_telegram = settings.contact_telegram,
        .contact_phone = settings.contact_phone,
        .dark_mode_default = settings.dark_mode_default,
    };
}

}  // namespace castellavor
