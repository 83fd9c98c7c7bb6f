#pragma once

// Sentences the node writes into texts it stores or passes on, such as a backup target's last
// status, the server health report, a diagnostics stage's error or a failure shown in a notice,
// where they stand beside a program's own words. A page shows each of them in its own language
// wherever it stands in such a text.

#include "model/ui_language.hpp"

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace castellavor {

// The text with every such sentence in `language`; the rest stays as it is. A sentence starts a
// clause: a line, what follows "; " or " | " in a list of outcomes, or what follows a name and
// ": " (the name then kept as it is, isolated). The values a sentence carries (a name, an address,
// a program's own words) keep their own direction inside the translation (between U+2068 and
// U+2069). A clause that is a program's own words as the node stored them ("curl: ...") gets a
// frame in the page's language.
std::string localize_node_sentences(std::string_view text, UiLanguage language);

// The sentences, English as the node writes it ("{}" where a value goes) and Persian, in the order
// they are tried.
std::span<const std::pair<std::string_view, std::string_view>> node_sentence_pairs();

// Whether `text` holds one of the sentences.
bool holds_node_sentence(std::string_view text);

// A text the node wrote (a monitor's message, a last status, an error) in markup: in `language`,
// escaped and isolated as `isolated_html` does, and marked as the node's own words ("node-text"),
// which a Persian page must show in Persian apart from the values isolated inside them.
std::string node_text_html(std::string_view text, UiLanguage language);

// The same for a text already in the page's language.
std::string localized_node_text_html(std::string_view localized);

}  // namespace castellavor
