#pragma once

#include <string>
#include <utility>
#include <vector>

namespace castellavor {

// What the operator typed into a form whose save failed, brought back on the next view of its
// section: the form's action and its posted fields in order (a name the form repeats, such as a
// group of checkboxes, appears once for each value). Secret fields are never in it.
struct TypedForm {
    std::string action;
    std::vector<std::pair<std::string, std::string>> fields;
};

}  // namespace castellavor
