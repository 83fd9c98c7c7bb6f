// `serve` start-up against the real binary, each run in a network namespace of its own: which
// address the panel listens on, and what is kept for later starts.
#include "storage/schema.hpp"
#include "storage/sql_runner.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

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

    // The permission bits of a path.
    static mode_t mode_of(const std::string& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    }

    // Waits up to `limit` for the service to end; whether it did.
    static bool ends_within(BackgroundProcess& service, std::chrono::milliseconds limit) {
        const auto give_up = std::chrono::steady_clock::now() + limit;
        while (service.running()) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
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
        ASSERT_TRUE(testing::wait_for_tcp_port("127.0.0.1", port, std::chrono::seconds(60), &ns)) << service->output();
        EXPECT_FALSE(answers(6060)) << "the default address was used";
        EXPECT_EQ(stored_bind_addr(), "127.0.0.1:" + std::to_string(port));
        service.reset();

        // A later start with another listen option keeps the stored address.
        auto again = serve("127.0.0.1:" + std::to_string(port + 1));
        EXPECT_TRUE(testing::wait_for_tcp_port("127.0.0.1", port, std::chrono::seconds(60), &ns)) << again->output();
        EXPECT_FALSE(answers(port + 1));
    }
}

// An earlier version stored a listen address whose host reads as a number and listened where the
// resolver reads it: the update listens there too, stores it as it is read and says so.
TEST_F(ServeStart, AStoredListenAddressThatReadsAsANumberIsStoredAsItIsRead) {
    ASSERT_TRUE(init_schema(db));
    const uint16_t port = testing::free_tcp_port();
    const std::string stored = "0177.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(execute_sql(db, "INSERT INTO settings (key, value) VALUES ('bind_addr', " + sql_quote(stored) + ");"));
    auto service = serve("127.0.0.1:" + std::to_string(port + 1));
    ASSERT_TRUE(testing::wait_for_tcp_port("127.0.0.1", port, std::chrono::seconds(60), &ns)) << service->output();
    const std::string as_read = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(stored_bind_addr(), as_read);
    EXPECT_NE(service->output().find("the stored listen address " + stored +
                                     " reads as a number, which the listener takes for " + as_read),
              std::string::npos)
        << service->output();
}

// A device or a pipe in the state file's place would be read until memory runs out or waited on
// for ever: start-up stops at once with a line that names the file.
TEST_F(ServeStart, AStateFileThatIsNotARegularFileStopsStartUpAtOnce) {
    ASSERT_TRUE(init_schema(db));
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    const std::string state = data + "/monitor_state.json";
    struct Case {
        const char* name;
        std::function<int()> make;
    };
    const Case cases[] = {{"link to /dev/zero", [&] { return ::symlink("/dev/zero", state.c_str()); }},
                          {"FIFO", [&] { return ::mkfifo(state.c_str(), 0600); }}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(state.c_str());
        ASSERT_EQ(c.make(), 0);
        auto service = serve("127.0.0.1:" + std::to_string(testing::free_tcp_port()));
        EXPECT_TRUE(ends_within(*service, std::chrono::seconds(60))) << service->output();
        EXPECT_NE(service->output().find("error: failed to read persisted state " + state + ": not a regular file"),
                  std::string::npos)
            << service->output();
    }
}

// A data directory made by hand with looser modes is made private before anything is read from
// it, and a temporary state file left by a crash during a save is removed.
TEST_F(ServeStart, LooseDataDirectoryIsTightenedAndLeftoverStateTemporariesAreRemoved) {
    ASSERT_TRUE(init_schema(db));
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
    const std::string kept = data + "/operator_notes.txt";
    const std::string leftover = data + "/monitor_state.json.tmpAb3xZ9";
    testing::write_text_file(kept, "notes");
    testing::write_text_file(leftover, "{\"half\":");
    ASSERT_EQ(::chmod(kept.c_str(), 0644), 0);

    const uint16_t port = testing::free_tcp_port();
    auto service = serve("127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(testing::wait_for_tcp_port("127.0.0.1", port, std::chrono::seconds(60), &ns)) << service->output();
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(kept), 0600u);
    EXPECT_FALSE(std::filesystem::exists(leftover));
    EXPECT_NE(service->output().find("data directory " + data +
                                     " was open to others (mode 0755): set to 0700, and its files to 0600"),
              std::string::npos)
        << service->output();
    service.reset();

    // Already private: nothing is said the next time.
    auto again = serve("127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(testing::wait_for_tcp_port("127.0.0.1", port, std::chrono::seconds(60), &ns)) << again->output();
    EXPECT_EQ(again->output().find("was open to others"), std::string::npos) << again->output();
}

}  // namespace
}  // namespace castellavor
