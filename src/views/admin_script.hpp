#pragma once

#include "model/ui_language.hpp"

#include <string>

namespace castellavor {

// The one inline script of every admin page: a self-invoking function whose features each look
// up their elements at load and stay inert where the page lacks them.
std::string render_admin_script(UiLanguage language);

}  // namespace castellavor
