#include "storage/sql_runner.hpp"

#include "util/process.hpp"
#include "util/text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

constexpr std::string_view kProgram = "sqlite3";
constexpr std::string_view kExecuteFailure = "failed to execute sqlite3: ";
constexpr std::string_view kQueryFailure = "failed to execute sqlite3 json query: ";

// The database holds password hashes, session digests and credentials: it is created for its
// owner alone before sqlite3 first opens it, and SQLite gives its -wal and -shm files the same mode.
void create_private_database_file(const std::string& database_path) {
    if (database_path.empty() || database_path == ":memory:") return;
    const int fd = ::open(database_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
    // Any other outcome (it exists, its directory is missing) is left for sqlite3 to report.
}

// The SQL goes on standard input, never on the command line: it carries secrets that any local
// user could read from a process's arguments, and scripts may exceed the argument size limit.
// -bail stops at the first failing statement, so an uncommitted transaction is discarded.
Result<ProcessOutcome> run_sqlite(const std::string& database_path, std::string_view sql, bool json,
                                  std::string_view failure_prefix) {
    if (sql.find('\0') != std::string_view::npos)
        return fail(std::string(failure_prefix) + "nul byte found in provided data");
    ProcessRequest request;
    request.program = std::string(kProgram);
    request.args = {"-cmd", ".timeout 15000", "-cmd", "PRAGMA synchronous=NORMAL;"};
    if (json) request.args.push_back("-json");
    request.args.push_back("-bail");
    // sqlite3 takes no "--": a relative path that begins with "-" is spelt from the current
    // directory, so it can never read as an option.
    request.args.push_back(database_path.starts_with('-') ? "./" + database_path : database_path);
    request.stdin_text = std::string(sql);
    create_private_database_file(database_path);
    auto outcome = run_process(request);
    if (!outcome) {
        // run_process says "failed to execute sqlite3: <cause>"; the query runner names itself.
        std::string message = outcome.error();
        if (message.starts_with(kExecuteFailure)) message = message.substr(kExecuteFailure.size());
        return fail(std::string(failure_prefix) + message);
    }
    return outcome;
}

std::string parse_failure(std::string_view reason) {
    return "failed to parse sqlite json output: " + std::string(reason);
}

// sqlite3 prints one JSON array per result-producing statement, nothing when no row matched.
Result<SqlRows> parse_rows(std::string_view output) {
    const std::string_view text = trim(output);
    if (text.empty()) return SqlRows{};
    if (text.front() != '[') return fail(parse_failure("invalid type: expected an array at line 1 column 1"));
    try {
        nlohmann::json array = nlohmann::json::parse(text);
        SqlRows rows;
        rows.reserve(array.size());
        for (auto& row : array) rows.push_back(std::move(row));
        return rows;
    } catch (const nlohmann::json::exception& error) {
        return fail(parse_failure(error.what()));
    }
}

}  // namespace

Status execute_sql(const std::string& database_path, std::string_view sql) {
    auto outcome = run_sqlite(database_path, sql, false, kExecuteFailure);
    if (!outcome) return fail(outcome.error());
    if (!outcome->succeeded()) return fail(outcome->stderr_trimmed());
    return ok();
}

Result<SqlRows> query_sql_rows(const std::string& database_path, std::string_view sql) {
    auto outcome = run_sqlite(database_path, sql, true, kQueryFailure);
    if (!outcome) return fail(outcome.error());
    if (!outcome->succeeded()) return fail(outcome->stderr_trimmed());
    return parse_rows(outcome->stdout_text());
}

std::string sql_quote(std::string_view text) {
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += '\'';
    for (char c : text) {
        if (c == '\'') quoted += '\'';
        quoted += c;
    }
    quoted += '\'';
    return quoted;
}

std::string sql_real(double value) {
    if (!std::isfinite(value)) return "0";
    char buffer[400];  // the longest fixed form of a double is about 330 characters
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (error != std::errc()) return "0";
    return std::string(buffer, end);
}

Result<bool> row_id_exists(const std::string& database_path, std::string_view table, std::int64_t id) {
    auto rows = query_sql_rows(database_path, "SELECT 1 AS found FROM " + std::string(table) +
                                                  " WHERE id = " + std::to_string(id) + " LIMIT 1;");
    if (!rows) return fail(rows.error());
    return !rows->empty();
}

}  // namespace castellavor
