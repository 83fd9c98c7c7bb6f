#pragma once

// Values the save rules refuse as written whose programs read them one way only: an earlier
// version stored them, and they worked as their programs read them, so they are used, and stored,
// in that form (the form the save rules take) instead of being refused.
//
// - A host written as a number (model: host_reads_as_number) without a label read as octal that
//   the page shows as decimal: hex ("0x7f.0.2.8"), short ("127.0.521") and whole ("2130706954")
//   forms are the dotted address the programs take ("127.0.2.8"). A tunnel's outer remote and
//   inner probe go to ip as well, which reads a short form otherwise: only four parts there. An
//   octal one ("0177.1", "010.1.1.1") stays refused.
// - Expected status codes outside 100 to 599 (a 0, a 600) beside codes within: none can be a
//   server's answer, so the list compares as the codes within it. A list of such codes alone is
//   no list the probe could ever pass, and stays refused.
// - A proxy check's test URL as curl reads it: without a scheme (curl takes http unless the host
//   begins with a name it guesses another scheme from, such as "ftp."), "http:/" or "http:///"
//   for "http://", a port with leading zeros ("021100" is 21100) or none after its colon (the
//   scheme's own), a host written as such a number. A URL curl would read otherwise, or not at
//   all, stays as it is, and refused.

#include "model/check_definition.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

// One value written as its program reads it: the member (its JSON name) and the value before and
// after, as the edit form shows them (a URL without its login).
struct CheckValueReading {
    std::string field;
    std::string stored;
    std::string read;
    bool operator==(const CheckValueReading&) const = default;
};

struct CheckValuesAsRead {
    CheckDefinition definition;
    std::vector<CheckValueReading> changed;  // empty when the definition is as it was
};

// The definition with such values in the form their programs read them.
CheckValuesAsRead check_values_as_read(const CheckDefinition& definition);

// An http(s) URL as curl reads `url` (trimmed), in the form is_http_url takes; none when curl
// would read it as another scheme or the result is still no such URL, or when it is one already.
std::optional<std::string> http_url_as_curl_reads(std::string_view url);

}  // namespace castellavor
