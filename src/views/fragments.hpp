#pragma once

#include "model/ui_language.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace castellavor {

// The URL a browser loads for a stored branding image: remote ("http://", "https://") and
// inline ("data:") values as they are, anything else the panel's own "/assets/custom" route.
// Nothing for a blank value.
std::optional<std::string> custom_asset_url(std::string_view value, std::string_view kind);

// Section title with an optional subtitle; the side markup is inserted unchanged.
std::string render_section_header(std::string_view title, std::string_view subtitle, std::string_view side_markup);

// One metric card; the bar shows the percentage clamped to 0…100 and is left out at 0.
std::string render_metric_card(std::string_view eyebrow, std::string_view value, std::string_view meta,
                               double bar_percent);

// The preview box of a saved branding image, or its empty state.
std::string render_branding_asset_preview(std::string_view value, std::string_view kind, UiLanguage language);

// The framed brand logo; empty when there is no logo.
std::string render_brand_logo_frame(std::string_view logo_value, std::string_view alternative_text);

}  // namespace castellavor
