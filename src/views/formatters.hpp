#pragma once

#include "model/ui_language.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace castellavor {

// The action form of one socket inventory row; takes the row's pid, service unit and
// protected flag. Use render_socket_control_form with the inventory entry itself. A non-empty
// question is asked before the form posts.
std::string render_socket_action_form(std::string_view action, std::string_view label, std::string_view extra_class,
                                      std::string_view pid, std::string_view service_unit, bool is_protected,
                                      std::string_view return_path, std::string_view confirm_question = {});

// Any row with the inventory's `pid`, `service_unit` and `is_protected` fields.
template <class SocketRow>
std::string render_socket_control_form(std::string_view action, std::string_view label, std::string_view extra_class,
                                       const SocketRow& row, std::string_view return_path,
                                       std::string_view confirm_question = {}) {
    return render_socket_action_form(action, label, extra_class, row.pid, row.service_unit, row.is_protected,
                                     return_path, confirm_question);
}

// The trimmed path with "?lang=" or "&lang=" and the language code appended; "/" when blank.
std::string url_with_lang(std::string_view path, UiLanguage language);

// How far the latest version is ahead of the current one (major × 10000 + minor × 100 + rest);
// 0 when it is not ahead.
std::int32_t version_gap(std::string_view current, std::string_view latest);

// "2026-12-15 04:01 UTC": one form for both languages, as the server's clock kept it.
std::string utc_minute_text(std::uint64_t unix_seconds);

// A moment a table shows: utc_minute_text in a time element that names the exact second and keeps
// its order on a right-to-left page, its date and its time each whole; "-" for none (0).
std::string render_utc_time(std::uint64_t unix_seconds);

// "512 B", then "1.0 KB", "1.5 MB" … "TB" in steps of 1024.
std::string format_byte_size(std::uint64_t bytes);

// As format_byte_size, but one decimal below 1024 too: "512.0 B".
std::string format_byte_size_decimal(std::uint64_t bytes);

struct MapPosition {
    std::uint32_t x = 0;
    std::uint32_t y = 0;

    bool operator==(const MapPosition&) const = default;
};

// The country's point on the 1200 × 620 reachability map, by two-letter code in any case.
std::optional<MapPosition> map_position_for_country(std::string_view country_code);

// "ICMP", "HTTPS", "Tunnel", "V2Ray" …; "Monitor" for anything unknown; in `language`.
std::string_view check_kind_label(std::string_view kind, UiLanguage language);

// <span class="status-chip TONE">LABEL</span>, both escaped.
std::string render_status_chip(std::string_view tone, std::string_view label);

// "rounded", "circle" or "rect".
std::string_view normalize_logo_shape(std::string_view shape);

// The three shape options with the current (normalised) shape selected.
std::string render_logo_shape_options(std::string_view current_shape, UiLanguage language);

}  // namespace castellavor
