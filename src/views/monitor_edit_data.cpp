#include "views/monitor_edit_data.hpp"

#include "model/check_definition.hpp"
#include "util/json_text.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace castellavor {
namespace {

constexpr std::array<std::string_view, 7> kMaskedMembers = {
    "password",       "ssh_password", "ssh_private_key", "wireguard_private_key", "wireguard_preshared_key",
    "profile_import", "tunnel_key",
};

bool is_scheme(std::string_view text) {
    if (text.empty() || std::isalpha(static_cast<unsigned char>(text.front())) == 0) return false;
    return std::ranges::all_of(text, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
    });
}

void mask_value(nlohmann::ordered_json& value) {
    if (value.is_string()) {
        value = strip_url_credentials(value.get_ref<const std::string&>());
        return;
    }
    if (value.is_array()) {
        for (auto& element : value) mask_value(element);
        return;
    }
    if (!value.is_object()) return;
    for (auto& [name, member] : value.items()) {
        if (is_masked_check_member(name)) {
            member = nullptr;
        } else if (name == "headers" && member.is_object()) {
            for (auto& header_value : member) header_value = "";
        } else {
            mask_value(member);
        }
    }
}

}  // namespace

bool is_masked_check_member(std::string_view name) {
    for (std::string_view masked : kMaskedMembers)
        if (masked == name) return true;
    return false;
}

std::string strip_url_credentials(std::string_view text) {
    const std::size_t separator = text.find("://");
    if (separator == std::string_view::npos || !is_scheme(text.substr(0, separator))) return std::string(text);
    const std::size_t authority = separator + 3;
    const std::size_t end = std::min(text.find_first_of("/?#", authority), text.size());
    const std::size_t at = text.substr(authority, end - authority).rfind('@');
    if (at == std::string_view::npos) return std::string(text);
    return std::string(text.substr(0, authority)) + std::string(text.substr(authority + at + 1));
}

std::optional<std::string> monitor_edit_json(std::string_view check_json) {
    const Result<CheckDefinition> definition = parse_check_definition(check_json);
    if (!definition) return std::nullopt;
    // The canonical text, not the stored one: members the reader does not know never pass.
    nlohmann::ordered_json value =
        nlohmann::ordered_json::parse(serialize_check_definition(*definition), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    mask_value(value);
    return json_compact(value);
}

}  // namespace castellavor
