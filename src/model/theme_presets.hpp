#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace castellavor {

// One ready-made colour set of the panel's appearance card.
struct ThemePreset {
    std::string_view id;
    std::string_view english;
    std::string_view persian;
    std::string_view primary;
    std::string_view secondary;
    std::string_view background;
};

// In the order the appearance card offers them.
inline constexpr std::array<ThemePreset, 8> kThemePresets = {{
    {"green_night", "Green Night", "سبز پیش\u200cفرض", "#22c55e", "#16a34a", "#06110a"},
    {"ocean_night", "Ocean Night", "آبی اقیانوسی", "#38bdf8", "#0ea5e9", "#07111b"},
    {"amber_night", "Amber Night", "کهربایی", "#f59e0b", "#d97706", "#140d04"},
    {"graphite_night", "Graphite Night", "گرافیتی", "#a3e635", "#65a30d", "#0c0f0b"},
    {"ruby_night", "Ruby Night", "یاقوتی", "#fb7185", "#e11d48", "#13070a"},
    {"purple_night", "Purple Night", "بنفش", "#a855f7", "#7e22ce", "#12061a"},
    {"teal_night", "Teal Night", "فیروزه\u200cای", "#2dd4bf", "#0f766e", "#05110f"},
    {"slate_night", "Slate Night", "اسلیت", "#94a3b8", "#475569", "#0b1120"},
}};

// The preset with this id; none for an unknown one.
constexpr std::optional<ThemePreset> find_theme_preset(std::string_view id) {
    for (const ThemePreset& preset : kThemePresets)
        if (preset.id == id) return preset;
    return std::nullopt;
}

}  // namespace castellavor
