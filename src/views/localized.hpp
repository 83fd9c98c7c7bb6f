#pragma once

#include "model/ui_language.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

// One of a Persian/English pair of fixed words; every language but Persian reads English.
constexpr std::string_view localized(UiLanguage language, std::string_view persian, std::string_view english) {
    return language == UiLanguage::Persian ? persian : english;
}

// Labels in the language's quotation marks, joined as a list ("“A”, “B”" or "«A»، «B»").
std::string quoted_labels(const std::vector<std::string>& labels, UiLanguage language);

}  // namespace castellavor
