#pragma once

#include <string>
#include <string_view>

namespace castellavor {

// Letters, digits and "-._~" stay; a blank becomes "+"; every other byte "%XX" (upper case).
std::string form_url_encode(std::string_view text);

}  // namespace castellavor
