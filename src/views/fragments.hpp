#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace castellavor {

// The URL a browser loads for a stored branding image: remote and data URLs as they are
// (trimmed), anything else the panel's own copy "/assets/custom?kind=<kind>"; none when blank.
std::optional<std::string> custom_asset_url(std::string_view value, std::string_view kind);

// The framed brand logo; empty when there is no logo.
std::string render_brand_logo_frame(std::string_view logo_value, std::string_view alternative_text);

// A section's title, its subtitle when not blank, and side markup inserted unchanged.
std::string render_section_header(std::string_view title, std::string_view subtitle, std::string_view side_markup);

}  // namespace castellavor
