// `serve` start-up against the real binary, each run in a network namespace of its own: which
// address the panel listens on, and what is kept for later starts.
#include "storage/schema.hpp"
#include "storage/sql_runner.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace castellavor {
namespace {

using testing::BackgroundProcess;
using testing::NetworkNamespace;
using testing::TempDir;

class ServeStart : public ::testing::Test {
protected:
    TempDir dir;
    std::string data = dir.file("data");
    std::string db = dir.file("node.db");
    NetworkNamespace ns;

    std::unique_ptr<BackgroundProcess> serve(const std::string& listen) {
        return std::make_unique<BackgroundProcess>(
            "ip", ns.wrap(testing::node_binary(), {"serve", "--db", db, "--data-dir", data, "--listen", listen}));
    }

    std::optional<std::string> stored_bind_addr() {
        auto rows = query_sql_rows(db, "SELECT value FROM settings WHERE key = 'bind_addr';");
        EXPECT_TRUE(rows) << rows.error();
        if (!rows || rows->empty()) return std::nullopt;
        return (*rows)[0]["value"].get<std::string>();
    }

    bool answers(uint16_t port) {
        return testing::wait_for_tcp_port("127.0.0.1", port, std::chrono::milliseconds(300), &ns);
    }
};

// A missing row counts as blank, like a row of blanks: the command line's address is used and kept.
TEST_F(ServeStart, ListenAddressIsUsedAndKeptWhenNoneIsStored) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
    };
    const Case cases[] = {{"fresh database", std::nullopt}, {"blank row", " \t "}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(db);
        ASSERT_TRUE(init_schema(db));
        if (c.stored) {
            ASSERT_TRUE(execute_sql(db, "INSERT INTO settings (key, value) VALUES ('bind_addr', " + sql_quote(*c.stored) +
                                            ");"));
        }
        const uint16_t port = testing::free_tcp_port();
        auto service = serve("127.0.0.1:" + std::to_string(port));
        ASSERT_TRUE(testing::wait_for_tcp_port("127.0.0.1", port, std::chrono::seconds(20), &ns)) << service->output();
        EXPECT_FALSE(answers(6060)) << "the default address was used";
        EXPECT_EQ(stored_bind_addr(), "127.0.0.1:" + std::to_string(port));
        service.reset();

        // A later start with another listen option keeps the stored address.
        auto again = serve("127.0.0.1:" + std::to_string(port + 1));
        EXPECT_TRUE(testing::wait_for_tcp_port("127.0.0.1", port, std::chrono::seconds(20), &ns)) << again->output();
        EXPECT_FALSE(answers(port + 1));
    }
}

}  // namespace
}  // namespace castellavor
