#pragma once

#include <cstdint>
#include <string_view>

namespace castellavor {

// The page language. Persian pages run right to left.
enum class UiLanguage : std::uint8_t {
    Persian = 0,
    English = 1,
};

// The language's code as stored in the settings and written into pages: "fa" or "en".
constexpr std::string_view ui_language_code(UiLanguage language) {
    return language == UiLanguage::English ? "en" : "fa";
}

// English only for exactly the two letters "en" in any letter case; everything else is Persian.
constexpr UiLanguage ui_language_from_code(std::string_view text) {
    const bool english = text.size() == 2 && (text[0] == 'e' || text[0] == 'E') && (text[1] == 'n' || text[1] == 'N');
    return english ? UiLanguage::English : UiLanguage::Persian;
}

}  // namespace castellavor
