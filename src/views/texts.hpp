#pragma once

#include "server/ui_language.hpp"

#include <string_view>

namespace castellavor {

// The shared interface words, looked up by exact key; an unknown key gives the empty text.
// The result is unescaped.
std::string_view ui_text(UiLanguage language, std::string_view key);

}  // namespace castellavor
