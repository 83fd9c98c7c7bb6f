#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace castellavor {

// The definition an edit button hands to the builder: the stored check JSON in its canonical
// form with every credential masked, so no stored secret reaches the page. Masked are the
// members named in `is_masked_check_member` (set to null), every value of `headers` ("") and
// the user information of a text that is a URL ("https://user:pass@host/" becomes
// "https://host/"). A save keeps the stored value where the posted one comes back so masked. Nothing when the stored text does not read as a definition: the raw text
// may hold the very secrets the mask exists for.
std::optional<std::string> monitor_edit_json(std::string_view check_json);

// The members whose whole value is a credential: passwords, private and preshared keys, the
// tunnel key and the pasted import profile (which embeds a share link's keys).
bool is_masked_check_member(std::string_view name);

// A text that starts as a URL ("scheme://") without the user information of its authority;
// any other text unchanged.
std::string strip_url_credentials(std::string_view text);

}  // namespace castellavor
