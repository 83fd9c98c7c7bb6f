/*
 * Turns host address entries into HTML option markup for two pickers, one of interfaces and one of
 * addresses. The interface list first narrows the entries to one per interface through a map and
 * then draws what is left, while the address list draws every entry in the order given. Both take
 * their labels from the same family and scope words and escape text as it goes into the markup.
 */
#include "views/builder_options.hpp"

#include "util/text.hpp"
#include "views/html.hpp"
#include "views/localized.hpp"

#include <map>

namespace castellavor {
namespace {

bool is_family(std::string_view family, std::string_view word) { return to_lower_ascii(family) == word; }

// Any family other than inet6, an empty one included, reads as IPv4.
std::string_view family_word(const HostAddressEntry& entry) {
    return is_family(entry.family, "inet6") ? "IPv6" : "IPv4";
}

std::string_view scope_word(const HostAddressEntry& entry, UiLanguage language) {
    return entry.is_public ? localized(language, "عمومی", "public") : localized(language, "خصوصی", "private");
}

std::string family_and_scope(const HostAddressEntry& entry, UiLanguage language) {
    return std::string(family_word(entry)) + " / " + std::string(scope_word(entry, language));
}

// Scope is tested before family: an interface first seen with a private inet address and then with
// a public inet6 one ends up labelled "IPv6 / public".
bool replaces(const HostAddressEntry& kept, const HostAddressEntry& later) {
    if (!kept.is_public && later.is_public) return true;
    return is_family(kept.family, "inet6") && is_family(later.family, "inet");
}

}  // namespace

std::string render_address_options(const HostAddressEntry& entry, UiLanguage language) {
    const std::string label = entry.interface + " - " + family_and_scope(entry, language);
    return "<option value=\"" + escape_html(entry.interface) + "\">" + escape_html(label) + "</option>";
}

std::string build_builder_options(const std::vector<HostAddressEntry>& entries, UiLanguage language) {
    std::map<std::string, HostAddressEntry> chosen;
    for (const HostAddressEntry& entry : entries) {
        // try_emplace stores only the first entry of an interface; for a later one it hands back
        // the kept entry, so that the two can be compared.
        const auto [kept, inserted] = chosen.try_emplace(entry.interface, entry);
        if (!inserted && replaces(kept->second, entry)) kept->second = entry;
    }
    std::string out;
    for (const auto& [name, entry] : chosen) out += render_address_options(entry, language);
    return out;
}

std::string build_outer_address_options(const std::vector<HostAddressEntry>& entries, UiLanguage language) {
    std::string out;
    for (const HostAddressEntry& entry : entries) {
        const std::string label = entry.address + " - " + entry.interface + " - " + family_and_scope(entry, language);
        out += "<option value=\"" + escape_html(entry.address) + "\" data-interface=\"" + escape_html(entry.interface) +
               "\">" + escape_html(label) + "</option>";
    }
    return out;
}

}  // namespace castellavor
