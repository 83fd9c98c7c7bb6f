#include "views/monitor_edit_data.hpp"

#include "model/check_definition.hpp"
#include "model/check_secrets.hpp"
#include "util/json_text.hpp"

namespace castellavor {

std::optional<std::string> monitor_edit_json(std::string_view check_json) {
    const Result<CheckDefinition> definition = parse_check_definition(check_json);
    if (!definition) return std::nullopt;
    return monitor_edit_json(*definition);
}

std::string monitor_edit_json(const CheckDefinition& definition) {
    // The parsed definition, not the stored text: members the reader does not know never pass.
    return json_compact(masked_check_json(definition));
}

}  // namespace castellavor
