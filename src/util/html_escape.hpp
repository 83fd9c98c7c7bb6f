#pragma once

#include <string>
#include <string_view>

namespace castellavor {

// Safe inside element content and inside single- or double-quoted attribute values:
// & < > " ' become &amp; &lt; &gt; &quot; &#39; (the ampersand first, so nothing is escaped twice).
std::string escape_html(std::string_view text);

// The text escape_html wrote the markup of: those five references back to their characters, any
// other text as it is.
std::string unescape_html(std::string_view markup);

}  // namespace castellavor
