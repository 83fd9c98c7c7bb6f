#pragma once

// What an edit of a stored monitor writes: only what was changed on the page it was posted from.
// The builder carries the values it was drawn with (http/drawn_values.hpp); a member the post
// leaves as drawn keeps the stored value, whatever another tab or script made of it meanwhile,
// and a member changed both on that page and elsewhere keeps the other change and is named. A
// post without drawn values (a script) changes the members of the fields it names.

#include "handlers/monitor_form_reader.hpp"
#include "model/check_definition.hpp"
#include "storage/checks_table.hpp"
#include "util/result.hpp"
#include "util/url_coding.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

// The drawn values' field holding the row's stamp (check_row_stamp) as the page was drawn: while
// the row still has it, nothing was changed elsewhere and no member can have been changed in both
// places.
inline constexpr std::string_view kDrawnRowStamp = "row_stamp";

// A builder form as drawn: its fields and what they read as.
struct DrawnMonitor {
    TextMap fields;
    MonitorForm monitor;
};

struct MonitorEdit {
    std::string label;
    bool enabled = true;
    bool public_visible = true;
    CheckDefinition definition;
    // Whether the post replaces the definition whole (a change of kind, a finished definition, a
    // newly imported link), and else the members it changed (JSON names).
    bool replaced = false;
    std::vector<std::string> changed_members;
    // Builder fields changed on that page and elsewhere: the stored values stayed.
    std::vector<std::string> kept_fields;
    // Members whose stored secret stayed behind with the server the monitor no longer points at.
    std::vector<std::string> secrets_left_behind;
};

// `posted` read from `form`; `drawn` read from the values the form carries (none for a script's
// post). Secret members are taken as posted (blank for "keep"): keep_stored_secrets puts the
// stored ones back afterwards, by the rule of the server the merged definition is for.
Result<MonitorEdit> merge_monitor_edit(const StoredCheck& row, const CheckDefinition& stored, const TextMap& form,
                                       const MonitorForm& posted, const std::optional<DrawnMonitor>& drawn);

// The builder's field for a member of a definition of `kind` (what a notice names and stands
// beside), and the member a builder field sets.
std::string builder_field_of(CheckKind kind, std::string_view member);
std::string member_of_builder_field(std::string_view field);

}  // namespace castellavor
