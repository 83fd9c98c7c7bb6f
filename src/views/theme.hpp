#pragma once

#include "model/page_branding.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace castellavor {

enum class PageKind {
    Public,
    Admin,
};

struct RgbColor {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;

    bool operator==(const RgbColor&) const = default;
};

// The colours every derived value falls back to when a setting does not parse.
inline constexpr RgbColor kFallbackPrimary{34, 197, 94};
inline constexpr RgbColor kFallbackSecondary{22, 163, 74};
inline constexpr RgbColor kFallbackBackground{6, 17, 10};

// "#rrggbb" (any number of leading "#", or none, blanks around allowed); nothing when malformed.
std::optional<RgbColor> parse_hex_color(std::string_view text);

// Each channel a × (1 − t) + b × t, rounded half away from zero and clamped to 0…255.
RgbColor mix_rgb(RgbColor a, RgbColor b, double t);

// "rgba(r, g, b, 0.150)" of the parsed text, or of the primary fall-back when it does not parse.
std::string hex_color_to_rgba(std::string_view color_text, double opacity);

// "#rrggbb" in lower case.
std::string color_hex(RgbColor color);

// "rgba(r, g, b, a)" with the opacity clamped to 0…1 and written with three decimals.
std::string color_rgba(RgbColor color, double opacity);

// The whole inline style sheet: the palette derived from the branding colours and every rule.
std::string render_style_sheet(const PageBranding& branding, PageKind kind);

}  // namespace castellavor
