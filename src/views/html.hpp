#pragma once

#include <string>
#include <string_view>

namespace castellavor {

// Makes a text safe inside element content and inside quoted attribute values:
// & < > " ' become &amp; &lt; &gt; &quot; &#39;.
std::string escape_html(std::string_view text);

// A JavaScript string literal (JSON form, quotes included) that can stand inside an inline
// script: "<" is written as \u003c, so no value can close the script element.
std::string script_string_literal(std::string_view text);

}  // namespace castellavor
