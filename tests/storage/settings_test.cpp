/*
 * Pins how the settings record goes to and from the key and value rows of the settings table, and
 * how the changes of a form are merged with what is stored. The database tests start from a fresh
 * schema, put rows in with raw SQL or save_settings, and compare the loaded record with the
 * expected one. Loading is lenient: missing rows and unusable texts give some value by the rule of
 * their field, and only a failed query is an error. Saving is strict and takes effect as a whole
 * or not at all. The last two tests need no database.
 */
#include "storage/schema.hpp"
#include "storage/settings.hpp"
#include "storage_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::StorageTest;

class SettingsTest : public StorageTest {
protected:
    // The tests need the settings table. A fatal failure in SetUp makes GoogleTest skip the test
    // body, so no test runs against a file without a schema.
    void SetUp() override { ASSERT_TRUE(init_schema(db)); }

    AppSettings load() const {
        auto loaded = load_settings(db);
        // The ASSERT macros return without a value and cannot be used in a function that has a
        // result. The failure is recorded here, and the test goes on with an empty record.
        EXPECT_TRUE(loaded) << loaded.error();
        return loaded.value_or(AppSettings{});
    }
};

TEST_F(SettingsTest, EmptyTableLoadsTheDefaults) {
    const AppSettings loaded = load();
    EXPECT_EQ(loaded, default_settings());
    EXPECT_EQ(loaded.app_name, "Castellavor Node");
    EXPECT_EQ(loaded.bind_addr, "0.0.0.0:6060");
    EXPECT_EQ(loaded.interval_secs, 60u);
    EXPECT_EQ(loaded.default_language, UiLanguage::Persian);
    EXPECT_EQ(loaded.public_title, "وضعیت شبکه Castellavor");
    // size() counts UTF-8 bytes, not characters: 32 letters of two bytes, 7 blanks, and one
    // zero-width non-joiner of three bytes make 64 + 7 + 3 = 74. That joiner is invisible, so the
    // next line writes it as escapes.
    EXPECT_EQ(loaded.public_subtitle.size(), 74u);
    EXPECT_EQ(loaded.public_subtitle, "نمای زنده از وضعیت سرویس\xE2\x80\x8Cها و سلامت شبکه");
    EXPECT_TRUE(loaded.public_share_enabled);
    EXPECT_TRUE(loaded.dark_mode_default);
    EXPECT_EQ(loaded.public_history_points, 48u);
    EXPECT_EQ(loaded.telegram_failure_threshold, 3u);
    EXPECT_EQ(loaded.telegram_socks5_port, 1080u);
    EXPECT_EQ(loaded.public_base_url, "http://127.0.0.1:6060/");
    EXPECT_EQ(loaded.admin_base_url, "http://127.0.0.1:6060/admin");
    EXPECT_EQ(loaded.ssl_mode, "reverse_proxy");
    EXPECT_TRUE(loaded.contact_telegram.starts_with("@"));
    EXPECT_NE(loaded.contact_email.find('@'), std::string::npos);
    EXPECT_TRUE(loaded.free_report_websites.starts_with("https://"));
    // The addresses are separated by a bare comma, with no blank anywhere in the text.
    EXPECT_NE(loaded.free_report_websites.find(",https://"), std::string::npos);
    EXPECT_EQ(loaded.free_report_websites.find(' '), std::string::npos);
}

TEST_F(SettingsTest, StoredTextsConvertByTheirFieldsRules) {
    // One row of the table as stored, and a test of the field it should lead to. The expectation
    // text serves only the failure message.
    struct Case {
        std::string key;
        std::string stored;
        std::function<bool(const AppSettings&)> holds;
        std::string expectation;
    };
    using S = const AppSettings&;
    const uint64_t max64 = std::numeric_limits<uint64_t>::max();
    // Numbers must be digits throughout, with a leading plus or zeros allowed; anything else, or a
    // value too large for the field, gives the default, as 65536 does for the port with 1080. The
    // failure threshold is also raised to at least 1, so "0" gives 1 but "abc" gives 3. Booleans
    // do not fall back to their default: "on" makes dark_mode_default false although it defaults
    // to true. For the language, only "en" in any case means English.
    const std::vector<Case> cases = {
        {"interval_secs", "+30", [](S s) { return s.interval_secs == 30; }, "30"},
        {"interval_secs", "007", [](S s) { return s.interval_secs == 7; }, "7"},
        {"interval_secs", "18446744073709551615", [&](S s) { return s.interval_secs == max64; }, "max"},
        {"interval_secs", "30s", [](S s) { return s.interval_secs == 60; }, "60"},
        {"interval_secs", " 30", [](S s) { return s.interval_secs == 60; }, "60"},
        {"interval_secs", "-30", [](S s) { return s.interval_secs == 60; }, "60"},
        {"interval_secs", "2.5", [](S s) { return s.interval_secs == 60; }, "60"},
        {"interval_secs", "", [](S s) { return s.interval_secs == 60; }, "60"},
        {"interval_secs", "18446744073709551616", [](S s) { return s.interval_secs == 60; }, "60"},
        {"public_history_points", "100", [](S s) { return s.public_history_points == 100; }, "100"},
        {"public_history_points", "many", [](S s) { return s.public_history_points == 48; }, "48"},
        {"telegram_failure_threshold", "0", [](S s) { return s.telegram_failure_threshold == 1; }, "1"},
        {"telegram_failure_threshold", "1", [](S s) { return s.telegram_failure_threshold == 1; }, "1"},
        {"telegram_failure_threshold", "2", [](S s) { return s.telegram_failure_threshold == 2; }, "2"},
        {"telegram_failure_threshold", "4294967295",
         [](S s) { return s.telegram_failure_threshold == 4294967295u; }, "max"},
        {"telegram_failure_threshold", "4294967296", [](S s) { return s.telegram_failure_threshold == 3; }, "3"},
        {"telegram_failure_threshold", "abc", [](S s) { return s.telegram_failure_threshold == 3; }, "3"},
        {"telegram_socks5_port", "65535", [](S s) { return s.telegram_socks5_port == 65535; }, "65535"},
        {"telegram_socks5_port", "65536", [](S s) { return s.telegram_socks5_port == 1080; }, "1080"},
        {"telegram_socks5_port", "0", [](S s) { return s.telegram_socks5_port == 0; }, "0"},
        {"default_language", "en", [](S s) { return s.default_language == UiLanguage::English; }, "English"},
        {"default_language", "EN", [](S s) { return s.default_language == UiLanguage::English; }, "English"},
        {"default_language", "eN", [](S s) { return s.default_language == UiLanguage::English; }, "English"},
        {"default_language", "en-US", [](S s) { return s.default_language == UiLanguage::Persian; }, "Persian"},
        {"default_language", "english", [](S s) { return s.default_language == UiLanguage::Persian; }, "Persian"},
        {"default_language", "", [](S s) { return s.default_language == UiLanguage::Persian; }, "Persian"},
        {"default_language", "fa", [](S s) { return s.default_language == UiLanguage::Persian; }, "Persian"},
        {"public_share_enabled", "YES", [](S s) { return s.public_share_enabled; }, "true"},
        {"public_share_enabled", "True", [](S s) { return s.public_share_enabled; }, "true"},
        {"public_share_enabled", "1", [](S s) { return s.public_share_enabled; }, "true"},
        {"public_share_enabled", " 1", [](S s) { return !s.public_share_enabled; }, "false"},
        {"public_share_enabled", "y", [](S s) { return !s.public_share_enabled; }, "false"},
        {"public_share_enabled", "", [](S s) { return !s.public_share_enabled; }, "false"},
        {"dark_mode_default", "on", [](S s) { return !s.dark_mode_default; }, "false"},
        {"reverse_proxy_enabled", "yes", [](S s) { return s.reverse_proxy_enabled; }, "true"},
        {"free_report_enabled", "TRUE", [](S s) { return s.free_report_enabled; }, "true"},
        {"notes", "  kept as is\n", [](S s) { return s.notes == "  kept as is\n"; }, "unchanged"},
    };
    for (const auto& c : cases) {
        // Emptying the table first leaves one row per case, so the other fields keep their
        // defaults. The text is put into the statement as it is, so a stored value in the list
        // must not contain a single quote.
        raw_sql("DELETE FROM settings; INSERT INTO settings VALUES ('" + c.key + "', '" + c.stored + "');");
        const AppSettings loaded = load();
        EXPECT_TRUE(c.holds(loaded)) << c.key << " stored as \"" << c.stored << "\" should load as " << c.expectation;
    }
}

// These columns have no type, so SQLite keeps 7 and 1 as integers; the TEXT columns of the real
// table would turn them into '7' and '1'. Without a primary key the same key can also occur twice.
TEST_F(SettingsTest, OddRowsAreIgnoredOrReadAsEmptyText) {
    // A table without constraints, as another program might leave it.
    raw_sql("DROP TABLE settings; CREATE TABLE settings (key, value);"
            "INSERT INTO settings VALUES ('other_version_key', 'x'), (5, 'five'), ('app_name', 7),"
            " ('interval_secs', NULL), ('dark_mode_default', 1), ('public_history_points', '10'),"
            " ('public_history_points', '20');");
    const AppSettings loaded = load();
    // Starting from the defaults also checks the rows that must have no effect: the unknown key
    // and the key that is a number.
    AppSettings expected = default_settings();
    expected.app_name = "";
    expected.interval_secs = 60;
    expected.dark_mode_default = false;  // a number is not a text: the empty text's conversion
    expected.public_history_points = 20;  // the later row wins
    EXPECT_EQ(loaded, expected);
}

TEST_F(SettingsTest, SaveThenLoadGivesTheSameRecord) {
    AppSettings settings = default_settings();
    // The quotes and the semicolon would end the SQL literal early if saving did not escape them.
    // The notes further down hold a line that looks like a command of the sqlite3 shell, and must
    // come back as text too.
    settings.app_name = "it's a 'node'; DROP TABLE settings; --";
    settings.bind_addr = "127.0.0.1:7000";
    settings.interval_secs = 15;
    settings.default_language = UiLanguage::English;
    settings.public_title = "عنوان\nline two";
    settings.public_share_enabled = false;
    settings.public_history_points = 0;
    settings.dark_mode_default = false;
    settings.telegram_bot_token = "1:abc";
    settings.telegram_failure_threshold = 7;
    settings.telegram_socks5_port = 0;
    settings.reverse_proxy_enabled = true;
    settings.free_report_enabled = true;
    settings.notes = "\n.shell echo\n";
    ASSERT_TRUE(save_settings(db, settings));
    EXPECT_EQ(load(), settings);

    // A save writes one row for each of the 37 settings, including those that still have their
    // default.
    EXPECT_EQ(raw_scalar("SELECT COUNT(*) FROM settings;"), "37");
    const auto stored = raw_rows("SELECT key, value FROM settings WHERE key IN ('default_language',"
                                 " 'public_share_enabled', 'reverse_proxy_enabled', 'interval_secs') ORDER BY key;");
    EXPECT_EQ(stored, nlohmann::json::parse(R"([{"key":"default_language","value":"en"},
                                                {"key":"interval_secs","value":"15"},
                                                {"key":"public_share_enabled","value":"0"},
                                                {"key":"reverse_proxy_enabled","value":"1"}])"));

    settings.default_language = UiLanguage::Persian;
    // The minimum of 1 belongs to loading, not to saving: the row holds "0", and the loaded record
    // says 1. This value therefore does not survive the round trip, which is why the comparison
    // above uses 7.
    settings.telegram_failure_threshold = 0;
    ASSERT_TRUE(save_settings(db, settings));
    EXPECT_EQ(raw_scalar("SELECT value FROM settings WHERE key = 'default_language';"), "fa");
    EXPECT_EQ(raw_scalar("SELECT value FROM settings WHERE key = 'telegram_failure_threshold';"), "0");
    EXPECT_EQ(load().telegram_failure_threshold, 1u);
}

// Saving replaces rows by key and does not clear the table first, so a key this program does not
// know stays: 37 + 1 = 38 rows.
TEST_F(SettingsTest, SaveKeepsRowsOfOtherKeys) {
    raw_sql("INSERT INTO settings VALUES ('future_key', 'kept');");
    ASSERT_TRUE(save_settings(db, default_settings()));
    EXPECT_EQ(raw_scalar("SELECT value FROM settings WHERE key = 'future_key';"), "kept");
    EXPECT_EQ(raw_scalar("SELECT COUNT(*) FROM settings;"), "38");
}

TEST_F(SettingsTest, FailedSaveLeavesThePreviousSettingsWhole) {
    AppSettings first = default_settings();
    first.app_name = "first";
    ASSERT_TRUE(save_settings(db, first));
    // RAISE(ABORT) undoes only the statement that set it off, so the other changes of the save
    // vanish only if the save rolls back as a whole. The trigger reacts to UPDATE alone: the first
    // save has to create the row, and the second must change it in place. INSERT OR REPLACE would
    // not set it off.
    raw_sql("CREATE TRIGGER refuse_contact BEFORE UPDATE ON settings WHEN NEW.key = 'contact_email'"
            " BEGIN SELECT RAISE(ABORT, 'contact change refused'); END;");
    AppSettings second = first;
    second.app_name = "second";
    second.contact_email = "other@example.org";
    second.notes = "second";
    auto status = save_settings(db, second);
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().find("contact change refused"), std::string::npos) << status.error();
    EXPECT_EQ(load(), first);
}

// The result has two layers: an error if the query fails, and inside it an empty optional if there
// is no such row. A stored text comes back unconverted, even a single blank.
TEST_F(SettingsTest, OneStoredKeyTellsAMissingRowFromADefault) {
    EXPECT_EQ(load_stored_setting(db, "bind_addr").value(), std::nullopt);
    raw_sql("INSERT INTO settings (key, value) VALUES ('bind_addr', ' '), ('it''s', 'x');");
    EXPECT_EQ(load_stored_setting(db, "bind_addr").value(), " ");
    EXPECT_EQ(load_stored_setting(db, "it's").value(), "x");
    // The directory does not exist, so the file cannot be opened. That has to arrive as an error
    // and not as a missing row.
    EXPECT_FALSE(load_stored_setting(dir.file("missing/node.db"), "bind_addr").has_value());
}

TEST_F(SettingsTest, LoadFailsOnlyWhenTheQueryFails) {
    raw_sql("DROP TABLE settings;");
    auto loaded = load_settings(db);
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().find("no such table: settings"), std::string::npos) << loaded.error();
}

// The whole text must be one of the three words, in any case. Nothing is trimmed, cut off or read
// as a number, so "yes ", "truee" and "01" are all false.
TEST(SettingBool, AcceptsOnlyTheThreeWords) {
    for (const char* yes : {"1", "true", "TRUE", "tRuE", "yes", "YES", "Yes"}) EXPECT_TRUE(parse_setting_bool(yes)) << yes;
    for (const char* no : {"", "0", "01", "y", "on", " true", "yes ", "truee", "2"})
        EXPECT_FALSE(parse_setting_bool(no)) << no;
}

// A page drawn from one state and saved after another page's save: what each key becomes.
TEST(SettingsMerge, APageChangesWhatItChangedAndKeepsWhatChangedElsewhere) {
    struct Case {
        std::string stored, drawn, posted;  // public_title in each record
        std::string merged;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"A", "A", "A", "A", false},  // nothing changed
        {"A", "A", "B", "B", false},  // changed on this page only
        {"B", "A", "A", "B", false},  // changed elsewhere only: stays
        {"B", "A", "C", "B", true},   // changed in both places: the other change stays, and is named
        {"B", "A", "B", "B", false},  // both to the same value
    };
    for (const Case& c : cases) {
        // All three records start out equal, so the merge can only find differences in the two
        // fields set below.
        AppSettings stored = default_settings();
        AppSettings drawn = stored;
        AppSettings posted = stored;
        stored.public_title = c.stored;
        drawn.public_title = c.drawn;
        posted.public_title = c.posted;
        // Another key changed only on this page, in every case.
        posted.contact_phone = "+98 21 0000";
        const SettingsMerge merge = merge_form_changes(stored, drawn, posted);
        EXPECT_EQ(merge.merged.public_title, c.merged) << c.stored << c.drawn << c.posted;
        EXPECT_EQ(merge.merged.contact_phone, "+98 21 0000");
        // A key is listed only if all three values differ. In the last case both sides arrived at
        // "B", so nothing was lost and nothing is reported.
        EXPECT_EQ(merge.kept, c.kept ? std::vector<std::string>{"public_title"} : std::vector<std::string>{});
        // contact_phone always counts as one change against the stored record. The title adds a
        // second only where the merge took it from the page, as in A, A, B: there the count is 2,
        // and in the other cases 1.
        EXPECT_EQ(changed_setting_keys(stored, merge.merged).size(), (c.merged != c.stored) + 1u);
    }
}

}  // namespace
}  // namespace castellavor
