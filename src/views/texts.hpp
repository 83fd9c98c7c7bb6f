#pragma once

#include "model/ui_language.hpp"

#include <string_view>

namespace castellavor {

// The recurring labels of the views, by key; unescaped static text, empty for an unknown key.
std::string_view ui_text(UiLanguage language, std::string_view key);

}  // namespace castellavor
