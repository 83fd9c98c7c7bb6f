// The radar envelope and signatures: sealing and opening, the opening faults in their order,
// the secret's source, and a cross-check against the radar side written with python3-cryptography.

#include "fake_radar.hpp"
#include "radar_client/radar_envelope.hpp"
#include "util/base64.hpp"
#include "util/digest.hpp"
#include "util/random.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::kRadarTestSecret;
using testing::radar_test_script;
using testing::ScopedEnvironment;

// Checks the sealed JSON envelope by sending plaintext through encrypt_radar_payload,
// serialize_radar_envelope and decrypt_radar_response, and comparing the bytes or the exact fault
// that comes out. One secret, held here, feeds the sealing helper, the opening helper and the
// Python script, so a mismatch points at the format and not at the key. Fault cases start from an
// envelope that opens and spoil one part of it, or hand over JSON that is no envelope. The last
// test exchanges envelopes and signatures with a separate implementation, which catches errors
// that sealing and opening here would share.
const std::string kSecret = kRadarTestSecret;

// A valid answer sealed here, in pieces the cases below can change.
EncryptedEnvelope sealed(std::string_view plaintext) { return encrypt_radar_payload(kSecret, plaintext).value(); }

// Folds the result into one string, so that a failed expectation prints the fault code instead of
// a bare false.
std::string open_error_code(std::string_view answer) {
    const auto opened = decrypt_radar_response(kSecret, answer);
    return opened ? "opened" : opened.error().code;
}

// Runs the script with the system Python: the script path goes first, then the command and its
// arguments. The payload travels on standard input and the secret in the environment, so neither
// is part of the argument list.
ProcessOutcome run_radar_crypto(const std::vector<std::string>& args, std::string stdin_text) {
    std::vector<std::string> full{radar_test_script("radar_crypto.py")};
    full.insert(full.end(), args.begin(), args.end());
    return testing::run_checked(testing::kSystemPython, full, std::move(stdin_text),
                                {{"CASTELLAVOR_RADAR_SHARED_SECRET", kSecret}});
}

// The same plaintext is sealed twice because a repeated IV under one key breaks AES-GCM; both the
// IV and the ciphertext must differ between the two.
TEST(RadarEnvelope, SealsAndOpensAndNeverRepeatsAnIv) {
    const EncryptedEnvelope first = sealed("{\"action\":\"status\"}");
    const EncryptedEnvelope second = sealed("{\"action\":\"status\"}");
    EXPECT_EQ(first.alg, "AES-256-GCM");
    EXPECT_EQ(decode_base64_strict(first.iv).value().size(), 12u);
    EXPECT_EQ(decode_base64_strict(first.tag).value().size(), 16u);
    // GCM adds no padding: the 19 bytes of {"action":"status"} give 19 bytes of ciphertext, and
    // the 16-byte tag is kept in its own member.
    EXPECT_EQ(decode_base64_strict(first.ciphertext).value().size(), 19u);
    EXPECT_NE(first.iv, second.iv);
    EXPECT_NE(first.ciphertext, second.ciphertext);
    EXPECT_EQ(decrypt_radar_response(kSecret, serialize_radar_envelope(first)).value(), "{\"action\":\"status\"}");

    // Empty plaintext is valid. It leaves an empty ciphertext, but the tag is still there: 16
    // bytes make 24 base64 characters, padding included.
    const EncryptedEnvelope empty = sealed("");
    EXPECT_EQ(empty.ciphertext, "");
    EXPECT_EQ(empty.tag.size(), 24u);
    EXPECT_EQ(decrypt_radar_response(kSecret, serialize_radar_envelope(empty)).value(), "");

    // The members are placeholders, base64 of "iv", "tag" and "ct", which shows that serializing
    // copies them unchecked and in a fixed order.
    const std::string json = serialize_radar_envelope({"AES-256-GCM", "aXY=", "dGFn", "Y3Q="});
    EXPECT_EQ(json, R"({"alg":"AES-256-GCM","iv":"aXY=","tag":"dGFn","ciphertext":"Y3Q="})");
    // Another secret derives another key.
    EXPECT_EQ(decrypt_radar_response(kSecret + " ", serialize_radar_envelope(first)).error().code,
              "aes_gcm_decrypt_failed");
}

// Each form here must open to the end, so the leniency covers the JSON around the values and
// blanks around the algorithm and the tag, not only the parsing step.
TEST(RadarEnvelope, OpeningAcceptsTheLenientFormsItShould) {
    const EncryptedEnvelope envelope = sealed("hello");
    const std::string iv = envelope.iv, tag = envelope.tag, ct = envelope.ciphertext;
    // Lower-case algorithm with blanks, extra members, any order, whitespace around the value.
    EXPECT_EQ(open_error_code(" \n{\"extra\":[1,{\"a\":null}],\"ciphertext\":\"" + ct + "\",\"tag\":\" " + tag +
                              " \",\"iv\":\"" + iv + "\",\"alg\":\"  aes-256-gcm \"}\t"),
              "opened");
    // The array form: algorithm, IV, tag, ciphertext.
    EXPECT_EQ(open_error_code("[\"AES-256-GCM\",\"" + iv + "\",\"" + tag + "\",\"" + ct + "\"]"), "opened");
    // The tag moved to the end of the ciphertext: only the joined bytes are opened.
    const std::string joined = encode_base64(decode_base64_strict(ct).value() + decode_base64_strict(tag).value());
    EXPECT_EQ(open_error_code(serialize_radar_envelope({"AES-256-GCM", iv, "", joined})), "opened");
}

// Runs one table of bad answers through the opening and compares code, message and kind. Columns
// count from 1 and point at the last character read: in the second case the missing ciphertext is
// noticed at the closing brace, column 40. That case also has an IV that is not valid base64, yet
// the JSON fault is the one reported, since parsing comes first.
TEST(RadarEnvelope, OpeningFaultsGiveTheirCodesAndMessages) {
    const EncryptedEnvelope good = sealed("hello");
    // Each call changes a fresh copy of the good envelope, so no case inherits the damage of an
    // earlier one.
    const auto with = [&](auto change) {
        EncryptedEnvelope envelope = good;
        change(envelope);
        return serialize_radar_envelope(envelope);
    };
    struct Case {
        std::string answer;
        std::string code;
        std::string message;  // the whole message, or its start when it ends in "..."
    };
    // The order of the table follows the opening: JSON shape, algorithm, base64 of the parts, IV
    // length, then decryption. The base64 cases pin the strict alphabet and length: a 12-byte IV
    // is 16 characters, so dropping one gives length 15, and the URL-safe "-" is refused at offset
    // 14.
    const std::vector<Case> cases = {
        {"null", "response_not_encrypted_json",
         "radar server did not return a valid encrypted JSON envelope: invalid type: null, expected struct "
         "EncryptedEnvelope at line 1 column 4"},
        {R"({"alg":"AES-256-GCM","iv":"a","tag":"b"})", "response_not_encrypted_json",
         "radar server did not return a valid encrypted JSON envelope: missing field `ciphertext` at line 1 column "
         "40"},
        {R"({"alg":"x","alg":"y","iv":"","tag":"","ciphertext":""})", "response_not_encrypted_json",
         "radar server did not return a valid encrypted JSON envelope: duplicate field `alg` at line 1 column 16"},
        {R"({"alg":"AES-256-GCM","iv":1,"tag":"","ciphertext":""})", "response_not_encrypted_json",
         "radar server did not return a valid encrypted JSON envelope: invalid type: integer `1`, expected a string "
         "at line 1 column 27"},
        {R"(["AES-256-GCM","",""])", "response_not_encrypted_json",
         "radar server did not return a valid encrypted JSON envelope: invalid length 3, expected struct "
         "EncryptedEnvelope with 4 elements at line 1 column 21"},
        {serialize_radar_envelope(good) + "x", "response_not_encrypted_json",
         "radar server did not return a valid encrypted JSON envelope: trailing characters at line 1 column ..."},
        {with([](auto& e) { e.alg = "AES-128-GCM "; }), "unexpected_algorithm",
         "unsupported response encryption algorithm: AES-128-GCM "},
        {with([](auto& e) { e.iv = e.iv.substr(0, e.iv.size() - 1); }), "response_iv_invalid",
         "invalid response IV base64: invalid base64 length 15"},
        {with([](auto& e) { e.iv = "AAAAAAAAAAAAAA-_"; }), "response_iv_invalid",
         "invalid response IV base64: invalid base64 character - at offset 14"},
        {with([](auto& e) { e.ciphertext = "aGVsbG8"; }), "response_ciphertext_invalid",
         "invalid response ciphertext base64: invalid base64 length 7"},
        {with([](auto& e) { e.tag = "*" + e.tag.substr(1); }), "response_tag_invalid",
         "invalid response tag base64: invalid base64 character * at offset 0"},
        // The IV is decoded first, so a bad IV wins over a bad tag.
        {with([](auto& e) {
             e.iv = "x";
             e.tag = "y";
         }),
         "response_iv_invalid", "invalid response IV base64: ..."},
        {with([](auto& e) { e.iv = encode_base64(std::string(16, 'i')); }), "invalid_iv_length",
         "AES-256-GCM IV must be 12 bytes, got 16"},
        {with([](auto& e) { e.tag = encode_base64(std::string(16, 't')); }), "aes_gcm_decrypt_failed",
         "failed to decrypt the radar server response"},
        {with([](auto& e) {
             // With no tag, the joined bytes are just the 3 that "AAAA" decodes to, fewer than a
             // 16-byte tag needs. This must end as an ordinary decryption fault.
             e.tag = "";
             e.ciphertext = "AAAA";
         }),
         "aes_gcm_decrypt_failed", "failed to decrypt the radar server response"},
    };
    for (const Case& c : cases) {
        const auto opened = decrypt_radar_response(kSecret, c.answer);
        // Stops the test here if an answer opens, because error() may not be read on a result that
        // holds a value.
        ASSERT_FALSE(opened.has_value()) << c.answer;
        EXPECT_EQ(opened.error().code, c.code) << c.answer;
        // A message ending in "..." is compared as a prefix, after its last 3 characters are cut
        // off.
        if (c.message.ends_with("..."))
            EXPECT_TRUE(opened.error().message.starts_with(c.message.substr(0, c.message.size() - 3)))
                << opened.error().message;
        else
            EXPECT_EQ(opened.error().message, c.message) << c.answer;
        // Only a failed decryption counts as a crypto fault; a wrong algorithm, bad base64 or a
        // wrong IV length is still a protocol fault.
        const bool crypto = c.code == "aes_gcm_decrypt_failed";
        EXPECT_EQ(opened.error().kind, crypto ? RadarErrorKind::crypto : RadarErrorKind::protocol) << c.code;
    }
}

TEST(RadarEnvelope, SignaturesNonceAndIvLength) {
    // The same HMAC computed by hand over the documented texts.
    EXPECT_EQ(sign_radar_timestamp(kSecret, 0, "n1"),
              hex_lower(hmac_sha256(kSecret, "0|n1|" + std::string(kRadarClientTag))));
    // The request signature puts the whole body before the timestamp, so changing a byte of the
    // body changes the text being signed. The parts are joined with "|" and end in the client tag.
    EXPECT_EQ(sign_radar_request(kSecret, "{\"b\":1}", 1700000000, "n2"),
              hex_lower(hmac_sha256(kSecret, "{\"b\":1}|1700000000|n2|" + std::string(kRadarClientTag))));
    EXPECT_NE(sign_radar_timestamp(kSecret, 7, "n"), sign_radar_timestamp(kSecret + " ", 7, "n"));
    // The length is given because the string starts with a zero byte, which would otherwise end it
    // at once. The expected "00ab" shows that leading zeros are kept.
    EXPECT_EQ(hex_lower(std::string("\x00\xab", 2)), "00ab");

    const std::string nonce = new_radar_nonce().value();
    // 32 lower-case hex digits stand for 16 bytes.
    EXPECT_EQ(nonce.size(), 32u);
    EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(nonce, new_radar_nonce().value());

    EXPECT_TRUE(check_radar_iv_length(std::string(12, 'x')).has_value());
    // The length check can be called without an envelope and gives the same code and wording as
    // the opening does for a 16-byte IV.
    const auto short_iv = check_radar_iv_length("abc");
    ASSERT_FALSE(short_iv.has_value());
    EXPECT_EQ(short_iv.error().code, "invalid_iv_length");
    EXPECT_EQ(short_iv.error().message, "AES-256-GCM IV must be 12 bytes, got 3");
}

// Blanks matter only in deciding whether the variable is blank. A usable value comes back
// untrimmed, because a secret with one more space derives another key.
TEST(RadarEnvelope, SharedSecretComesOnlyFromANonBlankVariable) {
    {
        ScopedEnvironment environment;
        environment.set("CASTELLAVOR_RADAR_SHARED_SECRET", " secret with blanks ");
        EXPECT_EQ(radar_shared_secret(), " secret with blanks ");
    }
    // The last value ends in 0xff, a byte that never occurs in valid UTF-8; it yields no secret,
    // just as an empty or blank variable does.
    for (const std::string& unusable : {std::string(""), std::string(" \t "), std::string("bad\xff")}) {
        ScopedEnvironment environment;
        environment.set("CASTELLAVOR_RADAR_SHARED_SECRET", unusable);
        EXPECT_EQ(radar_shared_secret(), std::nullopt) << unusable;
    }
    ScopedEnvironment environment;
    environment.unset("CASTELLAVOR_RADAR_SHARED_SECRET");
    EXPECT_EQ(radar_shared_secret(), std::nullopt);
}

TEST(RadarEnvelope, CrossCheckedWithTheRadarSideInPython) {
    // The literal is split after \xb6 because a hex escape takes every hex digit that follows, and
    // "de" would be read as part of it. The two-byte character shows that both sides agree on
    // bytes beyond ASCII.
    const std::string plaintext = "{\"action\":\"report\",\"device_label\":\"n\xc3\xb6" "de\",\"results\":[]}";
    // Sealed here, opened there.
    const std::string body = serialize_radar_envelope(sealed(plaintext));
    const auto opened_there = run_radar_crypto({"open"}, body);
    ASSERT_TRUE(opened_there.succeeded()) << opened_there.stderr_bytes;
    EXPECT_EQ(opened_there.stdout_bytes, plaintext);
    // Sealed there, opened here.
    const auto sealed_there = run_radar_crypto({"seal"}, plaintext);
    // Checked before the output is used, so a script failure shows its standard error and not a
    // puzzling JSON fault.
    ASSERT_TRUE(sealed_there.succeeded()) << sealed_there.stderr_bytes;
    EXPECT_EQ(decrypt_radar_response(kSecret, sealed_there.stdout_bytes).value(), plaintext);
    // The two signatures agree with the radar side's.
    const auto hash_there = run_radar_crypto({"sign-timestamp", "1700000123", "00ff", std::string(kRadarClientTag)}, "");
    EXPECT_EQ(hash_there.stdout_bytes, sign_radar_timestamp(kSecret, 1700000123, "00ff"));
    // The body being signed is the serialized envelope, not the plaintext, and it reaches the
    // script on standard input.
    const auto signature_there =
        run_radar_crypto({"sign-request", "1700000123", "00ff", std::string(kRadarClientTag)}, body);
    EXPECT_EQ(signature_there.stdout_bytes, sign_radar_request(kSecret, body, 1700000123, "00ff"));
}

}  // namespace
}  // namespace castellavor
