#pragma once

#include <string>
#include <string_view>

namespace castellavor {

// The overview body: the live metric cards in the panel that the page script refreshes.
std::string render_overview_section(std::string_view metric_cards);

}  // namespace castellavor
