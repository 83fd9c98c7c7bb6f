#pragma once

#include <string>

namespace castellavor {

// The branding part of the settings that every page shows.
struct PageBranding {
    std::string public_title;
    std::string public_subtitle;
    std::string logo_url;
    std::string favicon_url;
    std::string primary_color;
    std::string secondary_color;
    std::string background_color;
    std::string contact_email;
    std::string contact_telegram;
    std::string contact_phone;
    bool dark_mode_default = false;

    bool operator==(const PageBranding&) const = default;
};

}  // namespace castellavor
