#pragma once

#include "model/ui_language.hpp"
#include "server/admin_page_model.hpp"

#include <cstdint>
#include <string>

namespace castellavor {

// The network controls page ("/admin/enterprise"): traffic watchers, egress speed limits and
// the per-source TCP connection limit, each with its form and table.
std::string render_network_controls_section(const AdminPageModel& model, UiLanguage language);

// A watcher's rate in bytes per second as bits: "1.0 Mbps", "0.0 bps".
std::string format_bit_rate(std::uint64_t bytes_per_second);

}  // namespace castellavor
