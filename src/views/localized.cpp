/*
 * Joins labels into a quoted list; even an empty label adds its quotes, so a non-empty result
 * tells the loop a separator is due.
 */
#include "views/localized.hpp"

namespace castellavor {

std::string quoted_labels(const std::vector<std::string>& labels, UiLanguage language) {
    const bool persian = language == UiLanguage::Persian;
    std::string out;
    for (const std::string& label : labels) {
        if (!out.empty()) out += persian ? "\u060c " : ", ";
        out += persian ? "\u00ab" : "\u201c";
        out += label;
        out += persian ? "\u00bb" : "\u201d";
    }
    return out;
}

}  // namespace castellavor
