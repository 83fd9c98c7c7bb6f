/*
 * Checks the helpers for random tokens, password hashes, encodings, text, files, limits, ports and
 * network names one group at a time. Many tests are tables: a loop runs rows of input and expected
 * output through one function and prints the input when a row fails, so a new case is usually one
 * new row. The file tests each work inside their own TempDir. The open-file limit is a setting of
 * the whole process, so its test puts the old value back at its end.
 */
#include "support/test_support.hpp"
#include "util/base64.hpp"
#include "util/clock.hpp"
#include "util/drawn_field.hpp"
#include "util/files.hpp"
#include "util/json_text.hpp"
#include "util/net.hpp"
#include "util/open_file_limit.hpp"
#include "util/password_hash.hpp"
#include "util/random.hpp"
#include "util/text.hpp"
#include "util/url_coding.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <limits>
#include <set>
#include <regex>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::TempDir;

TEST(Random, HexTokenHasTwoDigitsPerByte) {
    const auto token = random_hex_token(10).value();
    EXPECT_EQ(token.size(), 20u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Two draws of ten random bytes agree with a chance of one in 2 to the 80th, so equal tokens
    // would mean that the source repeats itself.
    EXPECT_NE(token, random_hex_token(10).value());
    // A byte below 0x10 keeps its leading zero, and 0xff must not be widened as a negative char:
    // two digits for each byte.
    EXPECT_EQ(hex_lower(std::string("\x0a\xff", 2)), "0aff");
}

TEST(PasswordHash, PhcStringVerifiesWithArgon2) {
    const auto first = hash_admin_password("correct horse").value();
    const auto second = hash_admin_password("correct horse").value();
    // Argon2 gives the same output for the same input, so two hashes of one password differ only
    // when each call takes its own salt.
    EXPECT_NE(first, second);
    for (const auto& hash : {first, second}) {
        EXPECT_EQ(hash.size(), 97u);
        // The prefix pins the stored parameters: version 19, 19456 KiB of memory, two passes and
        // one lane. Changing the cost in the code must fail here.
        EXPECT_TRUE(hash.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << hash;
        // The library reads salt and parameters from the string itself, so this proves that the
        // hash is complete and well formed. The numbers 13 and 11 are the password lengths in
        // bytes and must follow the literals.
        EXPECT_EQ(argon2id_verify(hash.c_str(), "correct horse", 13), ARGON2_OK);
        EXPECT_NE(argon2id_verify(hash.c_str(), "wrong horse", 11), ARGON2_OK);
    }
}

// The one rule of init, console and panel: eight code points, blanks at the ends not counted.
TEST(PasswordHash, ANewPasswordNeedsEightCharactersBesidesTheBlanksAtItsEnds) {
    const std::string refusal = "the password must be at least 8 characters long, not counting blanks at its ends";
    // The last refused text is seven code points in 14 bytes, so a count of bytes would let it
    // through. The no-break and ideographic spaces would make nine characters if only ASCII blanks
    // were taken off.
    for (const std::string refused : {"", "abc", "seven77", "       a", " seven77 ", "\tseven77\n",
                                      "\u00a0seven77\u3000", "\u0631\u0645\u0632\u06f1\u06f2\u06f3\u06f4"})
        EXPECT_EQ(check_new_admin_password(refused).error(), refusal) << refused;
    for (const std::string accepted : {"eight888", " eight888 ", "two  words", "\u0631\u0645\u0632\u06f1\u06f2\u06f3\u06f4\u06f5"})
        EXPECT_TRUE(check_new_admin_password(accepted)) << accepted;
}

TEST(Base64Lenient, Cases) {
    struct Case {
        std::string input;
        std::string bytes;
    };
    // Six bits come from each character, and bits that fill no whole byte are dropped. "QQ" is
    // 010000 010000, whose first eight bits are 0x41, "A"; a single "Q" has too few for a byte and
    // gives nothing. Both alphabets are read, so "-_" and "+/" agree. Reading stops at the
    // padding, which is why the text after "==" raises no error.
    const std::vector<Case> cases = {
        {"aGVs\nbG8=", "hello"}, {"-_", "\xFB"},   {"QQ", "A"},    {"QQ==garbage!", "A"},
        {"Q", ""},                {"  \t\r\n", ""}, {"+/", "\xFB"}, {"aGVsbG8", "hello"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_base64_lenient(c.input).value(), c.bytes) << c.input;
    EXPECT_EQ(decode_base64_lenient("ab*c").error(), "invalid base64 character: *");
    // The refused byte 0xE9 is shown as the character U+00E9, in two bytes, so the message itself
    // stays valid UTF-8.
    EXPECT_EQ(decode_base64_lenient("ab\xE9").error(), "invalid base64 character: \xC3\xA9");
    // Only space, tab, carriage return and line feed are skipped in the cases above; a vertical
    // tab is an error.
    EXPECT_EQ(decode_base64_lenient("a\vb").error(), "invalid base64 character: \v");
    EXPECT_EQ(encode_base64("hello"), "aGVsbG8=");
}

// A field's fate by the value stored now, the one its page was drawn with and the one posted.
TEST(DrawnFieldFate, WhatThePageChangedIsStoredAndWhatChangedElsewhereIsKept) {
    using Text = std::optional<std::string>;
    struct Case {
        std::string stored;
        Text drawn, posted;
        FieldFate fate;
    };
    // A row without a drawn value has nothing to tell a change elsewhere from one made here, so
    // the posted text is compared with the stored one alone. KeptNewer therefore needs all three
    // values, with the stored one differing from both others.
    for (const Case& c : std::vector<Case>{
             {"a", "a", "a", FieldFate::Untouched},   // sent back as drawn
             {"b", "a", "a", FieldFate::Untouched},   // changed elsewhere only
             {"a", "a", "c", FieldFate::Changed},     // changed here only
             {"b", "a", "c", FieldFate::KeptNewer},   // changed here and elsewhere
             {"c", "a", "c", FieldFate::Untouched},   // both to the same value
             {"a", "a", {}, FieldFate::Untouched},    // not posted
             {"a", {}, "c", FieldFate::Changed},      // a script names it
             {"a", {}, "a", FieldFate::Untouched},
         })
        EXPECT_EQ(drawn_field_fate(c.stored, c.drawn, c.posted), c.fate)
            << c.stored << " " << c.drawn.value_or("-") << " " << c.posted.value_or("-");
}

// What a percent-decoding reader gets back is exactly the text, whatever its bytes.
TEST(UrlCoding, PercentEncodingIsReadBackExactly) {
    struct Case {
        std::string text, also_kept, encoded;
    };
    // The percent sign is escaped like the rest: "%41" in the text becomes "%2541", or a reader
    // would turn it into "A". The second column names characters left as they are, so the slashes
    // of a path survive in the third row.
    const Case cases[] = {
        {"plain-text_1.~", "", "plain-text_1.~"},
        {"us:er@%41 +", "", "us%3Aer%40%2541%20%2B"},
        {"/a b/\xD9\x81", "/", "/a%20b/%D9%81"},
        {std::string("\n\0\x7F\xFF", 4), "", "%0A%00%7F%FF"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(percent_encode(c.text, c.also_kept), c.encoded) << c.encoded;
        // The way back is checked only for texts without NUL and 0xFF, which leaves out the last
        // row.
        if (c.text.find('\0') == std::string::npos && c.text.find('\xFF') == std::string::npos) {
            EXPECT_EQ(percent_decode_component(c.encoded), c.text) << c.encoded;
        }
    }
    // In a form a space is written "+", so a real plus must become "%2B"; percent_encode writes
    // the space as "%20" instead.
    EXPECT_EQ(form_url_encode("a b+c/\xD9\x81"), "a+b%2Bc%2F%D9%81");
}

TEST(TruncateChars, Cases) {
    // The limit counts the characters kept, and the three dots come on top of it: limit 3 gives
    // six characters.
    EXPECT_EQ(truncate_chars("abcdef", 3), "abc...");
    EXPECT_EQ(truncate_chars("abcdef", 6), "abcdef");
    // Five code points in ten bytes fit a limit of five. Counting bytes would shorten this text,
    // and could cut a character in half.
    EXPECT_EQ(truncate_chars("\u0633\u0644\u0627\u0645\u0645", 5), "\u0633\u0644\u0627\u0645\u0645");
    EXPECT_EQ(truncate_chars("\u0633\u0644\u0627\u0645\u0645", 2), "\u0633\u0644...");
    EXPECT_EQ(truncate_chars("x", 0), "...");
}

TEST(Slugify, Cases) {
    struct Case {
        std::string text, fallback, slug;
    };
    // A run of separators becomes one hyphen, and none stays at the ends. The fallback is used,
    // and slugified as well, only when the text is blank: "!!!" is not blank, so its slug is empty
    // although a fallback is given. The é and the vertical tab vanish without leaving a hyphen;
    // the one in "caf-bar" comes from the space.
    const std::vector<Case> cases = {
        {"  Hello, World!  ", "x", "hello-world"}, {"a--b__c..d", "x", "a-b-c-d"}, {"-x-", "x", "x"},
        {"!!!", "item", ""},                       {"   ", "My Item", "my-item"},   {"caf\u00e9 bar", "", "caf-bar"},
        {"a\vb", "", "ab"},
    };
    for (const auto& c : cases) EXPECT_EQ(slugify(c.text, c.fallback), c.slug) << c.text;
}

TEST(Text, TrimsUnicodeWhiteSpaceAndRepairsUtf8) {
    EXPECT_EQ(trim("\u3000\t x y \u00a0\n"), "x y");
    EXPECT_EQ(trim("\u200cx\u200c"), "\u200cx\u200c");  // a zero-width non-joiner is not white space
    // A sequence cut short by the end of the text becomes one replacement character, however many
    // bytes of it are there.
    EXPECT_EQ(sanitize_utf8("a\xC3"), "a\xEF\xBF\xBD");
    // These bytes would encode the surrogate U+D800, which UTF-8 forbids. ED may not be followed
    // by A0, so each of the three bytes is bad by itself and is replaced separately.
    EXPECT_EQ(sanitize_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_TRUE(is_valid_utf8("\u0633\u0644\u0627\u0645"));
    // C0 AF is an overlong spelling of "/", which must not pass as text.
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));
    // An ordinary space counts as unseen too, and it is found before the non-joiner that follows
    // later.
    EXPECT_EQ(first_unseen_character("eth0 \u0633\u200cx"), U' ');
    EXPECT_EQ(first_unseen_character("\u0633\u200cx"), U'\u200c');
    // U+3164, the Hangul filler, is a letter by its Unicode category but shows as blank, so a test
    // for white space or control characters would miss it.
    EXPECT_EQ(first_unseen_character("a\u3164"), U'\u3164');
    EXPECT_EQ(first_unseen_character("a\xC3"), U'\uFFFD');
    EXPECT_EQ(first_unseen_character("\u0645\u062b\u0627\u0644-1"), std::nullopt);
}

TEST(Text, Utf8ErrorPositions) {
    // The wording depends on what ends the sequence: "incomplete" when the text stops while more
    // bytes could still complete it, "invalid" when a byte that does not fit comes next. The count
    // covers the bytes that were good until then: E2 82 before "x" gives 2. After E0 the byte 80
    // is already out of range, so only E0 counts and the answer is 1.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"plain \u0633", std::nullopt},
        {"\xff", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"ab\xC3", "incomplete utf-8 byte sequence from index 2"},
        {"ab\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
        {"ab\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 2"},
        {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"x\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 1"},
        {"x\xF0\x9F\x98y", "invalid utf-8 sequence of 3 bytes from index 1"},
        {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},
    };
    for (const auto& [bytes, expected] : cases) EXPECT_EQ(describe_utf8_error(bytes), expected);
}

TEST(Text, CodePointsOneByOne) {
    // Invalid bytes read as U+FFFD over the same spans sanitize_utf8 replaces.
    const std::string text = "a\xD8\xB3\xFF\xF0\x9F\x98\x80\xE2\x82";
    std::vector<std::pair<char32_t, std::string>> seen;
    // The views point into the text; the copies let the pairs be compared by content with the
    // expected ones.
    for_each_code_point(text, [&seen](char32_t code_point, std::string_view bytes) {
        seen.emplace_back(code_point, std::string(bytes));
    });
    // The spans joined together give back the whole input, bad bytes included. The unfinished E2
    // 82 at the end is one visit with both bytes, which matches the single replacement character
    // in the sanitized text.
    const std::vector<std::pair<char32_t, std::string>> expected = {
        {U'a', "a"}, {0x633, "\xD8\xB3"}, {0xFFFD, "\xFF"}, {0x1F600, "\xF0\x9F\x98\x80"}, {0xFFFD, "\xE2\x82"}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(sanitize_utf8(text), "a\xD8\xB3\xEF\xBF\xBD\xF0\x9F\x98\x80\xEF\xBF\xBD");
    // Empty text must not call the function at all, so the callback itself reports the failure.
    for_each_code_point("", [](char32_t, std::string_view) { ADD_FAILURE() << "nothing to visit"; });
}

TEST(Text, UnsignedTextWithReasons) {
    EXPECT_EQ(parse_unsigned_text<uint16_t>("65535").value(), 65535);
    // One leading plus and any leading zeros are accepted; a second plus is not, as the failures
    // below show.
    EXPECT_EQ(parse_unsigned_text<uint16_t>("+0080").value(), 80);
    EXPECT_EQ(parse_unsigned_text<uint64_t>("18446744073709551615").value(), UINT64_MAX);
    // The first problem from the left decides the reason. In "99999x" the fifth digit already
    // passes 65535, so the "x" is never reached; in "9x99999" the letter comes before the number
    // is too large.
    const std::pair<std::string, std::string> failures[] = {
        {"", "cannot parse integer from empty string"},
        {"+", "invalid digit found in string"},
        {"++1", "invalid digit found in string"},
        {" 1", "invalid digit found in string"},
        {"-1", "invalid digit found in string"},
        {"65536", "number too large to fit in target type"},
        {"99999x", "number too large to fit in target type"},
        {"9x99999", "invalid digit found in string"},
    };
    for (const auto& [text, reason] : failures) EXPECT_EQ(parse_unsigned_text<uint16_t>(text).error(), reason) << text;
}

TEST(JsonText, FloatsAndStrings) {
    // Plain notation from 1e-5 up to, not including, 1e16; exponent form outside.
    struct Case {
        double value;
        std::string_view text;
    };
    // Several rows sit on either side of a limit: 1e-5 is written out and 9.5e-6 is not,
    // 9999999999999998, the largest double below 1e16, is written out and 1e16 is not. Whole
    // numbers in plain notation keep ".0", so they still read as floats, and negative zero keeps
    // its sign.
    const Case cases[] = {
        {60.0, "60.0"},
        {1.5, "1.5"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {100000.0, "100000.0"},
        {0.0001, "0.0001"},
        {-2.5e7, "-25000000.0"},
        {1e-5, "0.00001"},
        {1.5e-5, "0.000015"},
        {9.5e-6, "9.5e-6"},
        {1.5e-6, "1.5e-6"},
        {-1e-6, "-1e-6"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {-1.5e16, "-1.5e16"},
        {1e20, "1e20"},
        {1.5e-7, "1.5e-7"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_json_float(c.value), c.text) << c.text;
    // JSON has no spelling for infinity or NaN, so both become null.
    EXPECT_EQ(json_number_or_null(std::numeric_limits<double>::infinity()), "null");
    EXPECT_EQ(json_number_or_null(std::nan("")), "null");
    // Quote, backslash and control characters are escaped; the slash and the Arabic letter go
    // through as they are.
    EXPECT_EQ(json_quote("a\"b\\c\n\x01/\u0633"), "\"a\\\"b\\\\c\\n\\u0001/\u0633\"");
    EXPECT_EQ(json_quote("bad\xFF"), "\"bad\xEF\xBF\xBD\"");
    // Plain texts take the short way; the answer is the same as the JSON value's.
    for (const std::string text : {"", "tcp-20000", "127.0.0.1:443 ok ~", "tab\there", "del\x7F", "q\"", "b\\"})
        EXPECT_EQ(json_quote(text), nlohmann::json(text).dump()) << text;
}

TEST(Files, EnsureDirectoriesAndParents) {
    TempDir temp;
    const std::string nested = temp.file("a/b/c");
    ASSERT_TRUE(ensure_dir(nested, 0700).has_value());
    struct stat info;
    ASSERT_EQ(::stat(nested.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // A directory that already exists is a success, so callers may ask again.
    EXPECT_TRUE(ensure_dir(nested).has_value());

    ASSERT_TRUE(ensure_parent_dir(temp.file("x/y/state.json")).has_value());
    EXPECT_EQ(::stat(temp.file("x/y").c_str(), &info), 0);
    // A bare file name has no directory part, so there is nothing to create and nothing to fail.
    EXPECT_TRUE(ensure_parent_dir("monitor_state.json").has_value());

    testing::write_text_file(temp.file("plain"), "file");
    // A regular file stands where a directory is needed, which fails whatever the user's rights,
    // root included. The system's own text follows the colon and is not compared.
    EXPECT_TRUE(ensure_dir(temp.file("plain/sub")).error().starts_with("failed to create directory " +
                                                                       temp.file("plain/sub") + ": "));
    // The message names the parent that could not be made, not the file that was asked for.
    EXPECT_TRUE(ensure_parent_dir(temp.file("plain/sub/f")).error().starts_with(
        "failed to create parent directory " + temp.file("plain/sub") + ": "));
    EXPECT_EQ(join_path("/data", "x.json"), "/data/x.json");
    EXPECT_EQ(join_path("/data/", "x.json"), "/data/x.json");
}

TEST(Files, CreateDirectoriesGivesTheSystemTextAlone) {
    TempDir temp;
    ASSERT_TRUE(create_directories(temp.file("a/b"), 0700).has_value());
    struct stat info;
    ASSERT_EQ(::stat(temp.file("a/b").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    testing::write_text_file(temp.file("plain"), "file");
    // Unlike ensure_dir, this gives no path, so a caller that wants one in its message has to add
    // it.
    EXPECT_EQ(create_directories(temp.file("plain/sub")).error(), "Not a directory (os error 20)");
}

TEST(Files, TemporaryDirectoryIsPrivateAndGoesWithItsContents) {
    TempDir temp;
    std::string first_path;
    {
        auto first = TemporaryDirectory::create(temp.file("work-XXXXXX"));
        ASSERT_TRUE(first) << first.error();
        auto second = TemporaryDirectory::create(temp.file("work-XXXXXX"));
        ASSERT_TRUE(second) << second.error();
        first_path = first->path();
        EXPECT_NE(first_path, second->path());
        EXPECT_TRUE(std::regex_match(first_path, std::regex(temp.file("work-") + "[A-Za-z0-9]{6}")));
        struct stat info;
        ASSERT_EQ(::stat(first_path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        // Nested contents show that the removal at the end goes down the whole tree; removing only
        // an empty directory would fail.
        ASSERT_TRUE(ensure_dir(join_path(first_path, "deep/er")).has_value());
        testing::write_text_file(join_path(first_path, "deep/er/file"), "x");

        // A moved-from object removes nothing; the new owner does.
        TemporaryDirectory moved = std::move(*first);
        EXPECT_EQ(moved.path(), first_path);
        // Assigning the failure destroys the moved-from object. Had it kept its claim on the path,
        // the directory would be deleted here under its new owner.
        first = fail("gone");
        EXPECT_TRUE(std::filesystem::exists(join_path(first_path, "deep/er/file")));
    }
    // The end of the block destroyed the new owner and the second directory, so the parent must be
    // empty again.
    EXPECT_FALSE(std::filesystem::exists(first_path));
    EXPECT_TRUE(std::filesystem::is_empty(temp.path()));

    // The parent directory must exist beforehand; it is not created on the way.
    auto missing = TemporaryDirectory::create(temp.file("missing/work-XXXXXX"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(Files, AtomicWriteReplacesWholeFileWithMode) {
    TempDir temp;
    const std::string path = temp.file("state.json");
    ASSERT_TRUE(write_file_atomically(path, "first", 0600).has_value());
    // The second write goes over an existing file and must leave neither a mix of both texts nor
    // another mode.
    ASSERT_TRUE(write_file_atomically(path, "second", 0600).has_value());
    EXPECT_EQ(testing::read_text_file(path), "second");
    struct stat info;
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // A missing directory is an error here as well; ensure_parent_dir is the call that would make
    // it.
    EXPECT_FALSE(write_file_atomically(temp.file("missing/state.json"), "x", 0600).has_value());
}

// What a crash between creating and renaming a temporary leaves is removed; nothing else is.
TEST(Files, AtomicWriteLeftoversAreRemovedAndNothingElse) {
    TempDir temp;
    const std::string path = temp.file("monitor_state.json");
    // Only the exact file name followed by ".tmp" and six letters or digits counts as a leftover.
    // The other names each miss by one thing: no suffix, five characters, a seventh one, a hyphen,
    // or a different name in front.
    for (const char* name : {"monitor_state.json", "monitor_state.json.tmpAb3xZ9", "monitor_state.json.tmp000000",
                             "monitor_state.json.tmp", "monitor_state.json.tmpAb3xZ", "monitor_state.json.tmpAb3xZ9.",
                             "monitor_state.json.tmpAb-xZ9", "other.json.tmpAb3xZ9", "xmonitor_state.json.tmpAb3xZ9"})
        testing::write_text_file(temp.file(name), "x");
    // "Direct" and "Linked" are six letters each, so these names fit the pattern; they stay
    // because one is a directory and the other a symbolic link, not regular files.
    ASSERT_EQ(::mkdir(temp.file("monitor_state.json.tmpDirect").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(temp.file("other.json.tmpAb3xZ9").c_str(), temp.file("monitor_state.json.tmpLinked").c_str()), 0);

    // The two removed are the ones ending in "Ab3xZ9" and "000000".
    EXPECT_EQ(remove_atomic_write_leftovers(path).value(), 2u);
    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(temp.path())) left.insert(entry.path().filename());
    EXPECT_EQ(left, (std::set<std::string>{"monitor_state.json", "monitor_state.json.tmp", "monitor_state.json.tmpAb3xZ",
                                           "monitor_state.json.tmpAb3xZ9.", "monitor_state.json.tmpAb-xZ9",
                                           "other.json.tmpAb3xZ9", "xmonitor_state.json.tmpAb3xZ9",
                                           "monitor_state.json.tmpDirect", "monitor_state.json.tmpLinked"}));
    // A directory that cannot be read is reported as an error, not as zero files removed.
    EXPECT_FALSE(remove_atomic_write_leftovers(temp.file("missing/monitor_state.json")).has_value());
}

TEST(OpenFileLimit, SoftLimitIsRaisedToTheHardLimit) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    // The soft limit may not exceed the hard one, and at exactly 256 there would be no gap left to
    // raise.
    if (before.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to lower the soft one";
    rlimit lowered = before;
    // Only the soft limit is lowered. An unprivileged process could not raise a lowered hard limit
    // again, which would spoil both the check and the restoring at the end.
    lowered.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    EXPECT_EQ(raise_open_file_limit().value(), static_cast<std::uint64_t>(before.rlim_max));
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
    EXPECT_EQ(after.rlim_max, before.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &before);
}

TEST(FreeLocalPort, StaysInRangeAndReportsExhaustion) {
    // The port is one of many, so several calls are made; both ends of the range, 50000 and 60000,
    // are allowed.
    for (int i = 0; i < 5; ++i) {
        const auto port = find_free_local_port().value();
        EXPECT_GE(port, 50000);
        EXPECT_LE(port, 60000);
    }
    // Hold a small range completely, then ask for a port in it.
    const uint16_t first = testing::free_tcp_port();
    std::vector<int> held;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(first);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // As every listener of the node: a connection of an earlier test program left in TIME_WAIT on
    // this port does not keep it from being held.
    const int yes = 1;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes), 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    // The range holds just the port that is taken, so all three tries must fail and the error
    // names the range.
    EXPECT_EQ(find_free_local_port_in(first, first, 3).error(),
              "could not find a free tcp port on 127.0.0.1 in range " + std::to_string(first) + "-" +
                  std::to_string(first));
    ::close(fd);
    // With the listener closed the same range has a free port again. No connection was ever
    // accepted on it, so nothing lingers to keep it busy.
    EXPECT_EQ(find_free_local_port_in(first, first, 3).value(), first);
}

// Any local account may connect from every loopback address: all of them are one client, and
// what borders on loopback is not.
TEST(ClientNetworkKey, LoopbackIsOneClientAndIPv6CountsByItsSlash64) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2::5", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
        {"2001:DB8:0:0:1::1", "2001:db8::/64"},
        {"127.0.0.1", "loopback"},
        {"127.0.0.2", "loopback"},
        {"127.255.255.255", "loopback"},
        {"::1", "loopback"},
        {"0:0:0:0:0:0:0:1", "loopback"},
        {"::ffff:127.3.0.9", "loopback"},
        {"loopback", "loopback"},
        {"126.255.255.255", "126.255.255.255"},
        {"128.0.0.1", "128.0.0.1"},
        {"::2", "::/64"},
        {"::127.0.0.1", "::/64"},
        {"::ffff:203.0.113.9", "203.0.113.9"},
        {"fe80::1%eth0", "fe80::1%eth0"},
        {"", ""},
        {"not an address", "not an address"},
    };
    for (const auto& [address, key] : cases) EXPECT_EQ(client_network_key(address), key) << address;
}

// What the kernel makes of an address as a host: 0.0.0.0/8 and 127.0.0.0/8 are martians to its
// route lookup; 240.0.0.0/4 and link-local addresses it routes.
TEST(NoHostAddresses, OneRowPerKind) {
    const std::pair<std::string, NoHostAddress> cases[] = {
        {"0.0.0.0", NoHostAddress::unspecified},       {"::", NoHostAddress::unspecified},
        {"0.0.0.1", NoHostAddress::this_network},      {"0.255.255.255", NoHostAddress::this_network},
        {"::ffff:0.0.0.1", NoHostAddress::this_network}, {"127.0.0.5", NoHostAddress::loopback},
        {"::1", NoHostAddress::loopback},              {"255.255.255.255", NoHostAddress::limited_broadcast},
        {"224.0.0.1", NoHostAddress::multicast},       {"ff02::1", NoHostAddress::multicast},
        {"1.0.0.0", NoHostAddress::none},              {"240.0.0.1", NoHostAddress::none},
        {"169.254.1.1", NoHostAddress::none},          {"fe80::1", NoHostAddress::none},
        {"::10.0.0.1", NoHostAddress::none},           {"host.example", NoHostAddress::none},
    };
    for (const auto& [address, kind] : cases) EXPECT_EQ(no_host_address_kind(address), kind) << address;
}

// The IPv4 host an IPv4-mapped IPv6 literal stands for, in whatever form IPv6 writes it; nothing
// for any other text, the IPv4-compatible form ::a.b.c.d included.
TEST(MappedIpv4Address, OnlyTheMappedFormStandsForAnIpv4Host) {
    // In hexadecimal the last 32 bits are the same host: 0a51:0202 is 10, 81, 2, 2. The row
    // starting 2001:db8 has the ffff group in place but not the zeros before it. The last text is
    // 16 characters and a NUL; a C parser would stop at the NUL and accept it, so the whole length
    // has to count.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"::ffff:10.81.2.2", "10.81.2.2"},   {"::FFFF:0a51:0202", "10.81.2.2"}, {"0:0:0:0:0:ffff:7f00:1", "127.0.0.1"},
        {"::ffff:0.0.0.0", "0.0.0.0"},       {"::10.81.2.2", std::nullopt},     {"10.81.2.2", std::nullopt},
        {"[::ffff:10.81.2.2]", std::nullopt}, {"::ffff:10.81.2.2%eth0", std::nullopt},
        {"2001:db8::ffff:a51:202", std::nullopt}, {std::string("::ffff:10.81.2.2\0", 17), std::nullopt},
    };
    for (const auto& [text, ipv4] : cases) EXPECT_EQ(mapped_ipv4_address(text), ipv4) << text;
}

// Each value as the programs that get it read it: a name, a number, a network or a host.
TEST(ProgramValues, EachKindIsTakenOnlyInTheFormItsProgramsRead) {
    // The column node is the answer of is_interface_name, kernel that of is_kernel_interface_name.
    // In these rows the first is the stricter: it takes no name the second refuses, and also
    // refuses blanks, invisible characters and broken UTF-8 that the kernel lets pass. The last
    // name is 16 bytes, one more than Linux can store beside its closing NUL.
    const struct {
        std::string name;
        bool node, kernel;
    } interfaces[] = {
        {"eth0", true, true},
        {"e'0\"#", true, true},
        {"ج0", true, true},             // letters of any script
        {"e\u00a0x", false, false},     // no-break space: its byte 0xA0 is a blank to the kernel
        {"a\u2020b", false, false},     // a dagger, and an Arabic-Indic zero: their UTF-8 holds 0xA0 too
        {"x\u0660", false, false},
        {"x\u0661", true, true},         // D9 A1: no byte the kernel reads as a blank
        {"e\u3000x", false, true},      // ideographic space
        {"e\u2009x", false, true},      // thin space
        {"e\u0085x", false, true},      // next line, a C1 control
        {"e\u2028x", false, true},      // line separator
        {"e\u200bx", false, true},      // zero-width space: shows as nothing
        {"e\u200ex", false, true},      // a direction mark
        {"e\xffx", false, true},        // no UTF-8
        {"e x", false, false},
        {"e\tx", false, false},
        {"-e", false, false},
        {"sixteen-bytes-xx", false, false},
    };
    for (const auto& c : interfaces) {
        EXPECT_EQ(is_interface_name(c.name), c.node) << c.name;
        EXPECT_EQ(is_kernel_interface_name(c.name), c.kernel) << c.name;
    }

    const struct {
        std::string text;
        std::optional<std::string> canonical;
    } networks[] = {
        {"10.61.1.0/10", "10.0.0.0/10"},  {"10.61.1.5/24", "10.61.1.0/24"},
        {"192.0.2.9", "192.0.2.9"},       {"192.0.2.9/32", "192.0.2.9/32"},
        {"0.0.0.0/0", "0.0.0.0/0"},       {"FD61:0001::9/64", "fd61:1::/64"},
        {"fd61:1::/128", "fd61:1::/128"}, {"10.61.1.0/010", std::nullopt},
        {"fd61:1::/064", std::nullopt},   {"10.0.0.0/0x8", std::nullopt},
        {"10.0.0.0/+8", std::nullopt},    {"10.0.0.0/33", std::nullopt},
        {"fd61::/129", std::nullopt},     {"10.0.0.0/", std::nullopt},
        {"010.0.0.0/8", std::nullopt},    {"10.0.0.0/255.0.0.0", std::nullopt},
    };
    for (const auto& c : networks) {
        EXPECT_EQ(canonical_address_or_network(c.text), c.canonical) << c.text;
        // The family must be known for exactly the texts that have a canonical form, so either
        // call can serve as the check.
        EXPECT_EQ(address_or_network_family(c.text).has_value(), c.canonical.has_value()) << c.text;
    }

    // As glibc's inet_aton and curl read them (both were asked): every label a number, at most four.
    for (const char* number : {"010.1.1.1", "0177.1", "2130706433", "1.2.3", "0x7f.1", "0x1f", "1.0x1f", "123", "0X1F.1"})
        EXPECT_TRUE(host_reads_as_number(number)) << number;
    // Names the resolver and curl look up as names (from /etc/hosts, say), and texts no reader takes
    // for a number: a label of letters, five labels, a byte beyond 255, a trailing dot, "0x" alone.
    for (const char* name : {"10.1.1.1", "fd88::1", "h1.example", "123.example", "1a", "0xg", "example.0x1g", "web.123",
                             "srv.0x1f", "a.0x10", "h.123.", "1.2.3.4.5", "1.2.3.256", "0x1f.", "0x", "", "1.2.3.4 x"})
        EXPECT_FALSE(host_reads_as_number(name)) << name;
    // What the programs take such a number for, and whether a label the page shows as decimal is
    // octal to them ("07" is seven either way).
    const struct {
        const char* host;
        // The last label fills all the bytes that remain: in 127.0.521 it covers two, and 521 is 2
        // * 256 + 9, giving 127.0.2.9. There is no address for a name, for ordinary dotted
        // decimal, or for 0009.1.1.1, where 9 is no octal digit.
        std::optional<std::string> address;
        // True when a leading zero changes the value: 0177 is 127 in octal but looks like 177.
        // Hexadecimal is not counted, because "0x" already shows that the label is not decimal.
        bool misread;
    } numbers[] = {
        {"0x7f.0.2.8", "127.0.2.8", false}, {"127.0.521", "127.0.2.9", false},  {"2130706954", "127.0.2.10", false},
        {"07.0.0.1", "7.0.0.1", false},     {"0177.1", "127.0.0.1", true},      {"010.1.1.1", "8.1.1.1", true},
        {"127.0.3.010", "127.0.3.8", true}, {"0x7f.010", "127.0.0.8", true},    {"web.123", std::nullopt, false},
        {"10.1.1.1", std::nullopt, false},  {"0009.1.1.1", std::nullopt, false},
    };
    for (const auto& n : numbers) {
        EXPECT_EQ(number_host_address(n.host), n.address) << n.host;
        EXPECT_EQ(number_host_misread(n.host), n.misread) << n.host;
    }

    // In a URL the "%" of a zone is written "%25": curl reads "%25x0" between brackets as "x0".
    // A program that reads no URL gets the zone as written.
    const struct {
        // The column in_url is for url_host, bracketed for bracketed_host. Only the percent sign
        // that starts the zone is escaped, so the zone "25x0" gives "%2525x0". Text already in
        // brackets is returned as it is, which keeps a second call from escaping twice. A name
        // with a percent sign is no IPv6 address and stays untouched.
        std::string host, in_url, bracketed;
    } hosts[] = {
        {"fd88::1", "[fd88::1]", "[fd88::1]"},
        {"fe80::1%eth0", "[fe80::1%25eth0]", "[fe80::1%eth0]"},
        {"fe80::1%25x0", "[fe80::1%2525x0]", "[fe80::1%25x0]"},
        {"fe80::1%3", "[fe80::1%253]", "[fe80::1%3]"},
        {"[fd88::1]", "[fd88::1]", "[fd88::1]"},
        {"[fe80::1%25eth0]", "[fe80::1%25eth0]", "[fe80::1%25eth0]"},
        {"192.0.2.1", "192.0.2.1", "192.0.2.1"},
        {"files.example", "files.example", "files.example"},
        {"peer.example%eth0", "peer.example%eth0", "peer.example%eth0"},
    };
    for (const auto& c : hosts) {
        EXPECT_EQ(url_host(c.host), c.in_url) << c.host;
        EXPECT_EQ(bracketed_host(c.host), c.bracketed) << c.host;
    }
    EXPECT_EQ(without_url_brackets("[fd88::1]"), "fd88::1");
    // Brackets come off only around an IPv6 address; around a name they are part of the text and
    // stay.
    EXPECT_EQ(without_url_brackets("[files.example]"), "[files.example]");

    for (const char* plain : {"0", "8", "65535"}) EXPECT_TRUE(is_plain_decimal(plain)) << plain;
    // Zero itself is fine, but a leading zero, a sign or a blank is not, so a number has just one
    // accepted spelling.
    for (const char* other : {"", "08", "+8", "0x8", "8 ", "-1"}) EXPECT_FALSE(is_plain_decimal(other)) << other;
}

// A link-local address names a host only with its link: the zone is split off as written.
TEST(ProgramValues, ZonedAndLinkLocalAddresses) {
    const auto zoned = split_zoned_ipv6("fe80::1%gre1");
    ASSERT_TRUE(zoned);
    EXPECT_EQ(zoned->address, "fe80::1");
    EXPECT_EQ(zoned->zone, "gre1");
    // Refused are an address without a zone, an empty zone, a zone on IPv4 or on a name, and an
    // address still in brackets, which have to be taken off first.
    for (const char* other : {"fe80::1", "fe80::1%", "10.0.0.1%eth0", "peer.example%eth0", "[fe80::1%eth0]"})
        EXPECT_FALSE(split_zoned_ipv6(other)) << other;
    // The link-local block fe80::/10 reaches up to febf, and fec0 is the first group beyond it. A
    // zoned address is refused below, so the zone must be split off before asking.
    for (const char* link_local : {"fe80::1", "FE80::a:b", "febf::1"}) EXPECT_TRUE(is_link_local_ipv6(link_local)) << link_local;
    for (const char* other : {"fec0::1", "fd00::1", "fe80::1%eth0", "169.254.0.1", "ff02::1"})
        EXPECT_FALSE(is_link_local_ipv6(other)) << other;
}

TEST(Clock, UnixNowIsCurrent) {
    const auto expected = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    // The second may turn between the two readings of the clock, so an exact match would fail now
    // and then; two seconds leave room for that.
    EXPECT_NEAR(static_cast<double>(unix_now()), static_cast<double>(expected), 2.0);
}

}  // namespace
}  // namespace castellavor
