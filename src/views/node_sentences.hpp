#pragma once

// Sentences the node writes into texts it stores or passes on, such as a backup target's last
// status, the server health report, a diagnostics stage's error or a failure shown in a notice,
// where they stand beside a program's own words. A page shows each of them in its own language
// wherever it stands in such a text.

#include "model/ui_language.hpp"

#include <string>
#include <string_view>

namespace castellavor {

// The text with every such sentence in `language`; the rest stays as it is. A sentence that
// carries a value (a name, an address, a program's own words) starts its line; the value keeps
// its own direction inside the translation (between U+2068 and U+2069).
std::string localize_node_sentences(std::string_view text, UiLanguage language);

// Whether `text` holds one of the sentences.
bool holds_node_sentence(std::string_view text);

}  // namespace castellavor
