/*
 * Picks one request's language by first match: an empty "lang" falls through to the cookie, while
 * a cookie that is present decides even when empty.
 */
#include "http/request_language.hpp"

namespace castellavor {

UiLanguage resolve_ui_language(const HttpRequest& request, UiLanguage default_language) {
    if (const auto lang = request.query.find("lang"); lang != request.query.end() && !lang->second.empty())
        return ui_language_from_code(lang->second);
    if (const auto cookie = request.cookies.find("vt_lang"); cookie != request.cookies.end())
        return ui_language_from_code(cookie->second);
    return default_language;
}

}  // namespace castellavor
