#pragma once

#include <string>
#include <string_view>

namespace castellavor {

// The texts the public page's script shows, in the page's language.
struct PublicScriptTexts {
    // The toggle's text while the page is dark (it offers light) and while it is light.
    std::string_view label_when_dark;
    std::string_view label_when_light;
    // A card's timeline cell shows the word of its tone and its latency with this after it.
    std::string_view up_word;
    std::string_view degraded_word;
    std::string_view down_word;
    std::string_view latency_suffix;
};

// The public page's inline script: theme toggle kept in local storage, timeline tooltips,
// image aspect ratios and folder opening.
std::string render_public_status_script(const PublicScriptTexts& texts);

}  // namespace castellavor
