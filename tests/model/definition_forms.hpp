#pragma once

// Round-trip checks of a definition's canonical text against the other forms it may be stored in.

#include "model/check_definition.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace castellavor {

// The reader's error for a definition text, or "no error".
inline std::string parse_error(std::string_view text) {
    auto definition = parse_check_definition(text);
    return definition ? "no error" : definition.error();
}

// The same definition as compact text, with its members in reverse order (kind last), with
// extra whitespace, and in the array form (compact and pretty); `kind_alias` replaces the kind.
inline std::vector<std::string> other_definition_forms(const std::string& canonical,
                                                       const std::optional<std::string>& kind_alias = std::nullopt) {
    auto object = nlohmann::ordered_json::parse(canonical);
    if (kind_alias) object["kind"] = *kind_alias;
    nlohmann::ordered_json reversed = nlohmann::ordered_json::object();
    std::vector<std::pair<std::string, nlohmann::ordered_json>> members;
    for (const auto& item : object.items()) members.emplace_back(item.key(), item.value());
    for (auto it = members.rbegin(); it != members.rend(); ++it) reversed[it->first] = it->second;
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    array.push_back(object["kind"]);
    for (const auto& [name, value] : members)
        if (name != "kind") array.push_back(value);
    return {object.dump(), reversed.dump(), " \r\n\t" + object.dump(4) + "\n \t", array.dump(), array.dump(2)};
}

inline void expect_canonical_round_trip(const std::string& canonical,
                                        const std::optional<std::string>& kind_alias = std::nullopt) {
    auto original = parse_check_definition(canonical);
    ASSERT_TRUE(original.has_value()) << canonical << "\n" << original.error();
    EXPECT_EQ(serialize_check_definition(*original), canonical);
    for (const auto& form : other_definition_forms(canonical, kind_alias)) {
        auto read = parse_check_definition(form);
        ASSERT_TRUE(read.has_value()) << form << "\n" << read.error();
        EXPECT_EQ(*read, *original) << form;
        EXPECT_EQ(serialize_check_definition(*read), canonical) << form;
    }
}

}  // namespace castellavor
