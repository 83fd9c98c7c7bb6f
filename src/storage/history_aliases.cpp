/*
 * Works out which monitor a stored result belongs to, and builds the SQL that changes that answer.
 * On the reading side the aliases are loaded in alias_id order and applied to parsed results in
 * memory, so the stored text stays as it is. On the writing side only statement text is returned;
 * the caller runs it in the transaction that changes the monitor's row.
 */
#include "storage/history_aliases.hpp"

#include "storage/row_reader.hpp"
#include "storage/sql_runner.hpp"

#include <algorithm>

namespace castellavor {
namespace {

// The newest snapshot stored so far: what the statements' bounds refer to.
constexpr std::string_view kNewestSnapshot = "(SELECT COALESCE(MAX(id), 0) FROM snapshots)";

HistoryAlias read_alias_row(const SqlRow& row) {
    HistoryAlias alias;
    alias.old_id = row_text(row, "old_id");
    // A NULL stays an absent optional, since absent has its own meaning: no owner for new_id, no
    // upper bound for last_snapshot_id.
    if (row.contains("new_id") && row["new_id"].is_string()) alias.new_id = row_text(row, "new_id");
    if (row.contains("last_snapshot_id") && row["last_snapshot_id"].is_number_integer())
        alias.last_snapshot_id = row_int64(row, "last_snapshot_id");
    return alias;
}

bool alias_applies(const HistoryAlias& alias, std::string_view result_id, std::int64_t snapshot_id) {
    return alias.old_id == result_id && (!alias.last_snapshot_id || snapshot_id <= *alias.last_snapshot_id);
}

std::string close_open_aliases_sql(std::string_view id) {
    return "UPDATE history_aliases SET last_snapshot_id = " + std::string(kNewestSnapshot) +
           " WHERE old_id = " + sql_quote(id) + " AND last_snapshot_id IS NULL;\n";
}

}  // namespace

Result<HistoryAliases> load_history_aliases(const std::string& database_path) {
    return query_records(database_path,
                         "SELECT old_id, new_id, last_snapshot_id FROM history_aliases ORDER BY alias_id;",
                         read_alias_row);
}

std::optional<std::string> history_owner(const HistoryAliases& aliases, std::string_view result_id,
                                         std::int64_t snapshot_id) {
    const auto found = std::find_if(aliases.begin(), aliases.end(), [&](const HistoryAlias& alias) {
        return alias_applies(alias, result_id, snapshot_id);
    });
    if (found == aliases.end()) return std::string(result_id);
    return found->new_id;
}

std::vector<std::string> history_names_of(const HistoryAliases& aliases, const std::string& check_id) {
    std::vector<std::string> names = {check_id};
    // A monitor renamed from a to b and back to a has an alias from a to a, so the list is checked
    // for names it already holds.
    for (const HistoryAlias& alias : aliases)
        if (alias.new_id == check_id && std::find(names.begin(), names.end(), alias.old_id) == names.end())
            names.push_back(alias.old_id);
    return names;
}

void attribute_results(const HistoryAliases& aliases, std::int64_t snapshot_id, std::vector<CheckResult>& results) {
    if (aliases.empty()) return;
    std::erase_if(results, [&](CheckResult& result) {
        auto owner = history_owner(aliases, result.id, snapshot_id);
        if (!owner) return true;
        result.id = std::move(*owner);
        return false;
    });
}

Result<std::vector<CheckResult>> read_attributed_results(const HistoryAliases& aliases, std::int64_t snapshot_id,
                                                         std::string_view results_json) {
    auto results = parse_check_results_json(results_json);
    if (results) attribute_results(aliases, snapshot_id, *results);
    return results;
}

// Aliases are kept one step deep: whatever pointed at the old id points at the new one, so a
// result needs one alias to find its monitor however often it was renamed.
std::string rename_history_sql(std::string_view old_id, std::string_view new_id) {
    const std::string old_quoted = sql_quote(old_id);
    const std::string new_quoted = sql_quote(new_id);
    // The order matters: aliases leading to new_id are cut off before those of old_id are pointed
    // at it, or the cut would take the renamed monitor's history too. Renaming a to b at snapshot
    // 10 stores (b, nobody, 10) and then (a, b, open): a result under b in snapshot 10 has no
    // owner, while one in snapshot 11 matches no alias and stays with b.
    return close_open_aliases_sql(new_id) +
           "UPDATE history_aliases SET new_id = NULL WHERE new_id = " + new_quoted + ";\n"
           "INSERT INTO history_aliases (old_id, new_id, last_snapshot_id) VALUES (" + new_quoted + ", NULL, " +
           std::string(kNewestSnapshot) + ");\n"
           "UPDATE history_aliases SET new_id = " + new_quoted + " WHERE new_id = " + old_quoted + ";\n"
           "INSERT INTO history_aliases (old_id, new_id, last_snapshot_id) VALUES (" + old_quoted + ", " +
           new_quoted + ", NULL);\n";
}

std::string claim_history_id_sql(std::string_view check_id) { return close_open_aliases_sql(check_id); }

}  // namespace castellavor
