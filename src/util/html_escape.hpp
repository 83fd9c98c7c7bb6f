#pragma once

#include <string>
#include <string_view>

namespace castellavor {

// Safe inside element content and inside single- or double-quoted attribute values:
// & < > " ' become &amp; &lt; &gt; &quot; &#39; (the ampersand first, so nothing is escaped twice).
std::string escape_html(std::string_view text);

}  // namespace castellavor
