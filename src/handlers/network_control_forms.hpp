#pragma once

#include "network_controls/control_apply_report.hpp"
#include "util/url_coding.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace castellavor {

// Form readers shared by the network-control handlers. Each reads one field of a posted form;
// an absent field reads as an empty text. (read_form_bool is in server/url_coding.hpp.)

// The field with white space removed at both ends.
std::string read_form_text(const TextMap& form, std::string_view name);

// The field as sent: a decimal port with an optional "+", nothing trimmed; 0 when absent,
// unreadable or above 65535.
std::uint16_t read_form_port(const TextMap& form, std::string_view name);

// The field as sent: a signed 64-bit decimal with an optional "+" or "-", nothing trimmed.
// 0 when absent or unreadable.
std::int64_t read_form_id(const TextMap& form, std::string_view name);

// The field with white space removed, read as a decimal with an optional "+": nothing when it is
// absent or blank; an error when it cannot be read as a number of the type (the caller words the
// refusal, naming the field).
template <class Unsigned>
Result<std::optional<Unsigned>> read_form_given_number(const TextMap& form, std::string_view name);

// The flash after a form changed one row and its table was applied: the row's own reason when
// it is left out, else the first failure of the table (or the listing's error), else `success`.
// The other rows' reasons stay on their rows.
std::string flash_for_row(const Result<ControlApplyReport>& applied, std::int64_t id, std::string_view success);

// The flash after the apply button: the first failure of the table (or the listing's error),
// else `skipped` when some row is left out, else `success`.
std::string flash_for_table(const Result<ControlApplyReport>& applied, std::string_view success,
                            std::string_view skipped);

}  // namespace castellavor
