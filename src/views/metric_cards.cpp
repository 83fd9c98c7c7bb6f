#include "views/metric_cards.hpp"

#include "util/decimal_text.hpp"
#include "views/formatters.hpp"
#include "views/fragments.hpp"
#include "views/localized.hpp"
#include "views/texts.hpp"

#include <array>
#include <limits>
#include <string_view>

namespace castellavor {
namespace {

std::string percent_text(double percent) { return format_fixed(percent, 1) + "%"; }

std::string used_of_total(std::uint64_t used, std::uint64_t total) {
    return format_byte_size_decimal(used) + " / " + format_byte_size_decimal(total);
}

std::string load_meta(const SystemSample& sample, UiLanguage language) {
    return std::string(localized(language, "لود", "Load")) + ": " + format_fixed(sample.load1, 2) + " / " +
           format_fixed(sample.load5, 2) + " / " + format_fixed(sample.load15, 2);
}

}  // namespace

std::string format_bit_rate(std::uint64_t bytes_per_second) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t bits = bytes_per_second > kMax / 8 ? kMax : bytes_per_second * 8;
    double value = static_cast<double>(bits);
    if (value < 1000.0) return format_fixed(value, 1) + " bps";
    static constexpr std::array<std::string_view, 3> kUnits = {"Kbps", "Mbps", "Gbps"};
    value /= 1000.0;
    std::size_t unit = 0;
    while (value >= 1000.0 && unit + 1 < kUnits.size()) {
        value /= 1000.0;
        ++unit;
    }
    return format_fixed(value, 1) + " " + std::string(kUnits[unit]);
}

std::string render_metric_cards(const std::optional<SystemSample>& sample, UiLanguage language) {
    if (!sample) return "<div class=\"empty-state\">" + std::string(ui_text(language, "no_metrics")) + "</div>";
    const SystemSample& s = *sample;
    std::string out = "<div class=\"metrics-live-grid\">";
    out += render_metric_card("CPU", percent_text(s.cpu_percent), load_meta(s, language), s.cpu_percent);
    out += render_metric_card("RAM", percent_text(s.ram_percent), used_of_total(s.used_ram_bytes, s.total_ram_bytes),
                              s.ram_percent);
    out += render_metric_card(localized(language, "سواپ", "Swap"), percent_text(s.swap_percent),
                              used_of_total(s.used_swap_bytes, s.total_swap_bytes), s.swap_percent);
    out += render_metric_card(localized(language, "دیسک", "Disk"), percent_text(s.disk_percent),
                              used_of_total(s.used_disk_bytes, s.total_disk_bytes), s.disk_percent);
    out += render_metric_card(localized(language, "دانلود", "Download"), format_bit_rate(s.rx_bps),
                              localized(language, "نرخ دریافت فعلی", "Current download rate"), 0.0);
    out += render_metric_card(localized(language, "آپلود", "Upload"), format_bit_rate(s.tx_bps),
                              localized(language, "نرخ ارسال فعلی", "Current upload rate"), 0.0);
    out += "</div>";
    return out;
}

}  // namespace castellavor
