#pragma once

#include "model/system_sample.hpp"
#include "model/ui_language.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace castellavor {

// The six live metric cards of one sample (CPU, RAM, swap, disk, download, upload), or the
// empty state when there is no sample yet.
std::string render_metric_cards(const std::optional<SystemSample>& sample, UiLanguage language);

// A byte rate as bits per second in steps of 1000: "0.0 bps", "1.0 Kbps", "10.0 Mbps", up to Gbps.
std::string format_bit_rate(std::uint64_t bytes_per_second);

}  // namespace castellavor
