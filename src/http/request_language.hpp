#pragma once

#include "model/ui_language.hpp"
#include "http/http_message.hpp"

namespace castellavor {

// The query parameter "lang" decides when it is not empty, then the cookie "vt_lang", then the
// caller's default. English only for exactly "en" in any letter case.
UiLanguage resolve_ui_language(const HttpRequest& request, UiLanguage default_language);

}  // namespace castellavor
