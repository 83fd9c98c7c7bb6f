/*
 * Turns text into JavaScript string literals for inline scripts, and builds on that a form
 * attribute that asks for confirmation.
 */
#include "views/script_text.hpp"

#include "util/html_escape.hpp"
#include "util/json_text.hpp"

namespace castellavor {

std::string script_string_literal(std::string_view text) {
    const std::string quoted = json_quote(text);
    std::string out;
    out.reserve(quoted.size());
    for (char c : quoted) {
        if (c == '<') {
            out += "\\u003c";
        } else {
            out += c;
        }
    }
    return out;
}

// The literal is made first and HTML-escaped second, because the browser undoes them in reverse:
// it decodes the attribute, then runs the script. Escaping also keeps the literal's own quotes
// from ending the attribute.
std::string confirm_before_submit(std::string_view question) {
    return " onsubmit=\"return confirm(" + escape_html(script_string_literal(question)) + ");\"";
}

}  // namespace castellavor
