/*
 * Builds the database a network-control test runs against and fills it row by row. Constructing
 * the fixture creates the schema; the insert helpers then turn their arguments into SQL literals,
 * send one INSERT through a shared private helper and hand back the new row's id. Those rows skip
 * the form handlers' checks, so a test can store a row that a save would refuse. A counter shared
 * by the helpers stamps creation times. Failures are recorded as non-fatal expectations, so a test
 * goes on after one.
 */
#pragma once

// A database with the schema in a temporary directory, and the network-control rows a test
// needs, inserted as the panel's save forms insert them.

#include <nlohmann/json.hpp>
#include "storage/network_control_tables.hpp"
#include "storage/schema.hpp"
#include "storage/sql_runner.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace castellavor::testing {

class ControlRows {
public:
    ControlRows() : ControlRows(std::string()) {}
    // An empty path, which the default constructor passes, becomes node.db inside this object's
    // own temporary directory; another path is used as given. The initialiser calls dir_.file(),
    // so dir_ has to be constructed before db_.
    explicit ControlRows(std::string db_path) : db_(db_path.empty() ? dir_.file("node.db") : std::move(db_path)) {
        auto schema = init_schema(db_);
        // An expectation and not an ASSERT: fatal assertions return from the enclosing function
        // and cannot be used in a constructor.
        EXPECT_TRUE(schema) << schema.error();
    }

    const std::string& db() const { return db_; }

    // For statements whose rows do not matter, such as a DELETE between two steps. The statement
    // text is printed with the error.
    void sql(const std::string& statements) const {
        auto done = execute_sql(db_, statements);
        EXPECT_TRUE(done) << statements << "\n" << done.error();
    }

    // Each insert gives the row a later creation time than the one before, so lists come in the
    // reverse order of insertion; the value is the new row's id.
    std::int64_t watcher(const std::string& family, const std::string& direction, const std::string& protocol,
                         uint16_t port, const std::string& source = "", bool enabled = true) {
        return insert("INSERT INTO traffic_watchers (label, family, direction, protocol, source_ip, target_port, enabled,"
                      " last_packets, last_bytes, total_packets, total_bytes, current_bps, created_at_unix,"
                      " updated_at_unix) VALUES ('w', " + q(family) + ", " + q(direction) + ", " + q(protocol) + ", " +
                      q(source) + ", " + n(port) + ", " + flag(enabled) + ", 0, 0, 0, 0, 0, " + stamp() + ", 0);");
    }

    std::int64_t speed_limit(const std::string& interface, const std::string& protocol, uint16_t port,
                             uint64_t rate, const std::string& unit, std::int64_t id = 0) {
        // With id 0 the column is left out and SQLite picks the id. With id 7 the statement begins
        // "(id, interface_name, ..." and "VALUES (7, ...", so a test can fix the id it expects to
        // see again.
        const std::string id_column = id ? "id, " : "";
        const std::string id_value = id ? n(id) + ", " : "";
        return insert("INSERT INTO speed_limits (" + id_column + "interface_name, protocol, port, rate_value, rate_unit,"
                      " enabled, applied, last_status, created_at_unix, updated_at_unix) VALUES (" + id_value +
                      q(interface) + ", " + q(protocol) + ", " + n(port) + ", " + n(rate) + ", " + q(unit) +
                      ", 1, 0, 'pending', " + stamp() + ", 0);");
    }

    std::int64_t forward(const std::string& label, const std::string& family, const std::string& protocol,
                         uint16_t listen_port, const std::string& target, uint16_t target_port,
                         const std::string& interface = "", const std::string& source = "", bool enabled = true) {
        return insert("INSERT INTO port_forward_rules (label, family, protocol, interface_name, source_ip, listen_port,"
                      " target_host, target_port, enabled, last_status, created_at_unix, updated_at_unix) VALUES (" +
                      q(label) + ", " + q(family) + ", " + q(protocol) + ", " + q(interface) + ", " + q(source) + ", " +
                      n(listen_port) + ", " + q(target) + ", " + n(target_port) + ", " + flag(enabled) +
                      ", 'pending', " + stamp() + ", 0);");
    }

    std::int64_t source_rule(const std::string& label, const std::string& family, const std::string& destination,
                             const std::string& source, const std::string& translate = "", bool enabled = true,
                             const std::string& interface = "", const std::string& protocol = "all",
                             uint16_t match_port = 0) {
        return insert("INSERT INTO source_ip_rules (label, family, protocol, match_port, interface_name, destination_ip,"
                      " source_ip, translate_ip, enabled, last_status, created_at_unix, updated_at_unix) VALUES (" +
                      q(label) + ", " + q(family) + ", " + q(protocol) + ", " + n(match_port) + ", " + q(interface) +
                      ", " + q(destination) + ", " + q(source) + ", " + q(translate) + ", " + flag(enabled) +
                      ", 'pending', " + stamp() + ", 0);");
    }

    void tcp_limit(bool enabled, uint16_t port, uint32_t limit) {
        // Goes through the storage function instead of an INSERT, so it takes no creation stamp
        // and returns no id.
        TcpConnLimit row;
        row.enabled = enabled;
        row.target_port = port;
        row.limit_per_ip = limit;
        auto saved = save_tcp_conn_limit(db_, row);
        EXPECT_TRUE(saved) << saved.error();
    }

    nlohmann::json rows(const std::string& query) const {
        // A failed query is recorded and then yields an empty array. A caller that expects no rows
        // therefore still fails, through the expectation here.
        auto rows = query_sql_rows(db_, query);
        EXPECT_TRUE(rows) << rows.error();
        return rows ? nlohmann::json(*rows) : nlohmann::json::array();
    }

private:
    // Text has to pass through here before it enters a statement: labels such as "it's web" hold
    // quotes that would otherwise end the literal.
    static std::string q(const std::string& text) { return sql_quote(text); }
    template <class Number>
    static std::string n(Number value) { return std::to_string(value); }
    static std::string flag(bool on) { return on ? "1" : "0"; }
    // Increments before use, so the first stamp is 1001 and the next 1002. Calling it twice for
    // one row would skip a value but keep the order.
    std::string stamp() { return std::to_string(++created_); }

    std::int64_t insert(const std::string& statement) {
        // last_insert_rowid() belongs to a connection, so the SELECT travels in the same call as
        // the INSERT; a separate call could open another connection and read 0.
        auto rows = query_sql_rows(db_, statement + " SELECT last_insert_rowid() AS id;");
        EXPECT_TRUE(rows && rows->size() == 1) << statement << (rows ? "" : "\n" + rows.error());
        // Returns 0 when the insert failed, an id SQLite does not hand out by itself, so later
        // lookups by it find nothing.
        return rows && rows->size() == 1 ? (*rows)[0]["id"].get<std::int64_t>() : 0;
    }

    // Keep this above db_: members are constructed in declaration order, and db_'s initialiser
    // asks this directory for its path.
    TempDir dir_;
    std::string db_;
    std::uint64_t created_ = 1000;
};

}  // namespace castellavor::testing
