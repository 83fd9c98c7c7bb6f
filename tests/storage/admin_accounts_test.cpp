/*
 * Checks how admin accounts are created, read and changed in a database with the full schema. The
 * tests write through the storage functions and read back through load_first_admin or raw SQL, so
 * that names with quotes, repeated names and unknown ids show their effect on the rows themselves.
 * Two tests replace or drop the table to see how odd values and failed statements are reported.
 */
#include "storage/admin_accounts.hpp"
#include "storage/schema.hpp"
#include "storage_fixture.hpp"
#include "util/clock.hpp"

#include <gtest/gtest.h>

namespace castellavor {
namespace {

using testing::StorageTest;

class AdminAccountsTest : public StorageTest {
protected:
    void SetUp() override { ASSERT_TRUE(init_schema(db)); }

    // A failed load is recorded as a test failure and then returned as nullopt, so the caller can
    // go on without handling the error itself.
    std::optional<AdminUser> first_admin() const {
        auto loaded = load_first_admin(db);
        EXPECT_TRUE(loaded) << loaded.error();
        return loaded.value_or(std::nullopt);
    }
};

TEST_F(AdminAccountsTest, FirstAccountIsCreatedOnceByName) {
    EXPECT_EQ(first_admin(), std::nullopt);

    const uint64_t before = unix_now();
    auto created = create_initial_admin(db, "admin", "hash-one");
    ASSERT_TRUE(created) << created.error();
    EXPECT_TRUE(*created);
    const auto admin = first_admin();
    ASSERT_TRUE(admin);
    EXPECT_EQ(admin->id, 1);
    EXPECT_EQ(admin->username, "admin");
    EXPECT_EQ(admin->password_hash, "hash-one");
    EXPECT_GE(admin->created_at_unix, before);
    EXPECT_LE(admin->created_at_unix, unix_now());

    // A name that exists is a success with the value false, and the stored hash stays. Creating
    // the initial account again therefore can't reset a password that is already set.
    auto again = create_initial_admin(db, "admin", "hash-two");
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(*again);
    EXPECT_EQ(first_admin()->password_hash, "hash-one");

    auto other = create_initial_admin(db, "o'brien", "hash-three");
    ASSERT_TRUE(other) << other.error();
    EXPECT_TRUE(*other);
    EXPECT_EQ(first_admin()->username, "admin");
    EXPECT_EQ(raw_scalar("SELECT COUNT(*) FROM admin_users WHERE username = 'o''brien' AND password_hash = 'hash-three';"), "1");
}

TEST_F(AdminAccountsTest, CredentialsChangeInPlace) {
    ASSERT_TRUE(create_initial_admin(db, "admin", "old-hash"));
    ASSERT_TRUE(create_initial_admin(db, "taken", "other-hash"));

    ASSERT_TRUE(update_admin_credentials(db, 1, "root's", "new-hash"));
    auto admin = first_admin();
    ASSERT_TRUE(admin);
    EXPECT_EQ(admin->username, "root's");
    EXPECT_EQ(admin->password_hash, "new-hash");

    auto clash = update_admin_credentials(db, 1, "taken", "clash-hash");
    ASSERT_FALSE(clash);
    EXPECT_NE(clash.error().find("UNIQUE constraint failed: admin_users.username"), std::string::npos)
        << clash.error();
    // The update is one whole: when the new name clashes, the new hash isn't stored either.
    EXPECT_EQ(first_admin(), admin);

    const std::string before = raw_sql("SELECT * FROM admin_users;");
    // An id without a row is no error; the update simply changes nothing.
    EXPECT_TRUE(update_admin_credentials(db, 99, "nobody", "x"));
    EXPECT_EQ(raw_sql("SELECT * FROM admin_users;"), before);
}

TEST_F(AdminAccountsTest, OddValuesReadAsFallBacks) {
    // The columns have no type, so SQLite keeps the integer, the NULL and the negative time as
    // given. A username of 5 and a NULL hash read as empty text and the time -1 as 0, while the
    // signed id keeps its -4.
    raw_sql("DROP TABLE admin_users; CREATE TABLE admin_users (id, username, password_hash, created_at_unix);"
            "INSERT INTO admin_users VALUES (-4, 5, NULL, -1), (3, 'later', 'h', 2);");
    const auto admin = first_admin();
    ASSERT_TRUE(admin);
    EXPECT_EQ(*admin, (AdminUser{-4, "", "", 0}));
}

// Reading and writing both pass on SQLite's own message, so a caller can tell which table was at
// fault.
TEST_F(AdminAccountsTest, FailuresAreTheRunnersText) {
    raw_sql("DROP TABLE admin_users;");
    auto created = create_initial_admin(db, "admin", "h");
    ASSERT_FALSE(created);
    EXPECT_NE(created.error().find("no such table: admin_users"), std::string::npos) << created.error();
    auto loaded = load_first_admin(db);
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().find("no such table: admin_users"), std::string::npos) << loaded.error();
}

}  // namespace
}  // namespace castellavor
