#pragma once

#include <string>
#include <string_view>

namespace castellavor {

// Safe inside element content and inside single- or double-quoted attribute values:
// & < > " ' become &amp; &lt; &gt; &quot; &#39; (the ampersand first, so nothing is escaped twice).
std::string escape_html(std::string_view text);

// A data text (a label, a message, an address, a contact, a folder name) in markup: escaped and
// wrapped in <bdi>, so its own direction holds inside a page of the other one ("(os error 111)"
// and "@handle" stay as written on a right-to-left page).
std::string isolated_html(std::string_view text);

// The same for text that is not markup (attribute values a script shows as text): wrapped in
// U+2068 FIRST STRONG ISOLATE and U+2069 POP DIRECTIONAL ISOLATE, not escaped.
std::string isolated_text(std::string_view text);

}  // namespace castellavor
