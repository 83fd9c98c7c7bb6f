#pragma once

// Sentences the node writes into texts it stores or passes on, such as a backup target's last
// status or a failure shown in a notice, where they stand beside a program's own words. A page
// shows each of them in its own language wherever it stands in such a text.

#include "model/ui_language.hpp"

#include <string>
#include <string_view>

namespace castellavor {

// The text with every such sentence in `language`; the rest stays as it is.
std::string localize_node_sentences(std::string_view text, UiLanguage language);

}  // namespace castellavor
