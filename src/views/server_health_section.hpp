#pragma once

#include "diagnostics/server_health_report.hpp"
#include "model/ui_language.hpp"
#include "pages/admin_page_model.hpp"

#include <string>
#include <vector>

namespace castellavor {

// The server-health body: the machine's facts, the reachability map and the regional cards;
// a "not ready" card when the model carries no report.
std::string render_server_health_section(const AdminPageModel& model, UiLanguage language);

// The map markers of the outcomes whose country has a map position, joined.
std::string render_health_map_marker_up(const std::vector<RegionProbeResult>& reachable);
std::string render_health_map_marker_down(const std::vector<RegionProbeResult>& unreachable);

// The world map with the red markers, then the green ones over them.
std::string render_reachability_map(const ServerHealthReport& report, UiLanguage language);

}  // namespace castellavor
