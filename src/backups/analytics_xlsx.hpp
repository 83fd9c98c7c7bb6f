#pragma once

// The analytics as an Office Open XML workbook: one sheet of inline-string cells with one
// default style, written as loose parts into a private staging directory and packed by `zip`.

#include "backups/monitor_analytics.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace castellavor {

inline constexpr std::string_view kXlsxContentType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// Where the service stages its workbooks.
inline constexpr std::string_view kXlsxStagingParent = "/tmp";

// The column name of a column counted from 1, in bijective base 26: 1 A, 26 Z, 27 AA, 702 ZZ.
std::string xlsx_column_letters(uint64_t column);

// A cell text as element content: characters XML 1.0 does not allow are dropped (a control
// character in a probe message would make the workbook unreadable), then & < > " ' escaped,
// and a carriage return written as "&#13;".
std::string xlsx_cell_text(std::string_view text);

// Appends one worksheet row of inline-string cells, numbered from column A, with no white
// space between the tags.
void write_xlsx_inline_row(std::string& sheet, uint64_t row, const std::vector<std::string>& cells);

// The package's six parts as (path inside the package, contents), "[Content_Types].xml" first.
std::vector<std::pair<std::string, std::string>> analytics_xlsx_parts(const MonitorAnalytics& analytics);

// The bytes of the ".xlsx" file. The parts are staged in a new private directory under
// `staging_parent`, which is removed again whatever the outcome.
Result<std::string> build_analytics_xlsx(const MonitorAnalytics& analytics, const std::string& staging_parent);

}  // namespace castellavor
