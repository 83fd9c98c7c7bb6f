#pragma once

#include "model/ui_language.hpp"

#include <string_view>

namespace castellavor {

// One of a Persian/English pair of fixed words; every language but Persian reads English.
constexpr std::string_view localized(UiLanguage language, std::string_view persian, std::string_view english) {
    return language == UiLanguage::Persian ? persian : english;
}

}  // namespace castellavor
