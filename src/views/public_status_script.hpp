#pragma once

#include <string>
#include <string_view>

namespace castellavor {

// The public page's inline script: theme toggle kept in local storage, timeline tooltips,
// image aspect ratios and folder opening. The labels are the toggle's text while the page is
// dark (it offers light) and while it is light (it offers dark).
std::string render_public_status_script(std::string_view label_when_dark, std::string_view label_when_light);

}  // namespace castellavor
