#pragma once

#include "model/ui_language.hpp"
#include "pages/public_status_model.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace castellavor {

// The public status page at "/": the whole document, for the current wall-clock time.
std::string render_public_status_page(const PublicStatusModel& model, UiLanguage language);

// The same page as seen at `now_unix` (the "updated … ago" line is the only use of the time).
std::string render_public_status_page_at(const PublicStatusModel& model, UiLanguage language,
                                         std::uint64_t now_unix);

// The page around its only text that changes with the clock, the "updated … ago" line: the page at
// any moment is the part before, the line (render_public_status_updated_line), then the part after.
struct PublicStatusPageParts {
    std::string before_updated_line;
    std::string after_updated_line;
};

PublicStatusPageParts render_public_status_page_parts(const PublicStatusModel& model, UiLanguage language);

// The "updated … ago" line as markup.
std::string render_public_status_updated_line(const PublicStatusModel& model, UiLanguage language,
                                              std::uint64_t now_unix);

// One monitor's card with its mini timeline.
std::string render_public_status_card(const PublicMonitorItem& item, UiLanguage language);

// One timeline cell; the script shows its data-tip-* values in a tooltip.
std::string render_timeline_cell(std::string_view tone, std::uint64_t unix_time, std::string_view value,
                                 std::optional<std::string_view> meta, std::string_view detail, bool mini);

// The colour band of an availability percentage ("availability-green" … "availability-black").
std::string_view availability_band(double percent);

// The tone word of a status: "up", "down" or "degraded".
std::string_view status_tone(CheckStatus status);

}  // namespace castellavor
