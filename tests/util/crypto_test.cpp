// Known-answer tests of the cryptographic primitives: SHA-256 (FIPS 180-2 examples), HMAC-SHA256
// (RFC 4231), AES-256-GCM (the published GCM AES-256 test cases 13 to 16), and the strict
// base64 reader.

#include "util/aes_gcm.hpp"
#include "util/base64.hpp"
#include "util/digest.hpp"
#include "util/random.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace castellavor {
namespace {

// Reads two digits at a time, so "cafe" gives two bytes and an empty string gives none. The bound
// i + 1 < size drops a last odd digit instead of reading past the end, and std::stoi throws on a
// pair that does not start with a number.
std::string from_hex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return bytes;
}

TEST(Sha256, KnownAnswers) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // This message is 56 bytes long: with the one padding byte and the 8-byte length it needs 65,
    // one more than a 64-byte block, so the padding must spill into a second block.
    EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // A million bytes are exactly 15625 blocks of 64, so the padding makes up a block of its own
    // after a long run of full ones.
    EXPECT_EQ(sha256_hex(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // The same digest as raw bytes, 32 of them, where sha256_hex gives 64 digits.
    EXPECT_EQ(sha256_bytes("abc"), from_hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(HmacSha256, Rfc4231TestCases) {
    struct Case {
        std::string key;
        std::string data;
        std::string mac;  // hex; test case 5 compares the first 128 bits only
    };
    // The bytes 1 to 25 in order, built in a loop because they are mostly control characters.
    std::string key4;
    for (int i = 1; i <= 25; ++i) key4 += static_cast<char>(i);
    // The 20-byte and shorter keys are padded up to the 64-byte block of SHA-256, while the
    // 131-byte ones are longer than a block and take the other path, where the key is hashed
    // first.
    const std::vector<Case> cases = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {key4, std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string mac = hex_lower(hmac_sha256(cases[i].key, cases[i].data));
        // The full length is checked first, because the next line compares only as many digits as
        // the case lists: 32 for the truncated one, 64 for the others.
        ASSERT_EQ(mac.size(), 64u);
        EXPECT_EQ(mac.substr(0, cases[i].mac.size()), cases[i].mac) << "test case " << i + 1;
    }
    // An empty key and empty data are valid HMAC inputs too.
    EXPECT_EQ(hex_lower(hmac_sha256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// Apart from the name, the fields hold raw bytes and not hex, as the seal and open calls take
// them.
struct GcmCase {
    const char* name;
    std::string key, iv, plaintext, aad, ciphertext, tag;
};

// The order matters to AnyChangedByteFailsToOpen, which picks the last case by its index.
std::vector<GcmCase> gcm_cases() {
    const std::string key = from_hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    const std::string iv = from_hex("cafebabefacedbaddecaf888");
    const std::string plaintext = from_hex(
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
        "ba637b391aafd255");
    const std::string ciphertext = from_hex(
        "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
        "bcc9f662898015ad");
    // Zero bytes come from the count constructor, since a literal converted to a string would end
    // at its first zero. Case 16 cuts the text to 60 bytes, three blocks of 16 and a partial one
    // of 12. GCM encrypts with a key stream, so its ciphertext is simply the first 60 bytes of
    // case 15's, but the tag differs.
    return {
        {"13", std::string(32, '\0'), std::string(12, '\0'), "", "", "", from_hex("530f8afbc74536b9a963b4f1c4cb738b")},
        {"14", std::string(32, '\0'), std::string(12, '\0'), std::string(16, '\0'), "",
         from_hex("cea7403d4d606b6e074ec5d3baf39d18"), from_hex("d0d1c8a799996bf0265b98b5d48ab919")},
        {"15", key, iv, plaintext, "", ciphertext, from_hex("b094dac5d93471bdec1a502270e3cc6c")},
        {"16", key, iv, plaintext.substr(0, 60), from_hex("feedfacedeadbeeffeedfacedeadbeefabaddad2"),
         ciphertext.substr(0, 60), from_hex("76fc6ece0f4e1768cddf8853bb2d551b")},
    };
}

TEST(Aes256Gcm, NistTestCasesSealAndOpen) {
    for (const GcmCase& c : gcm_cases()) {
        const auto sealed = aes256_gcm_seal(c.key, c.iv, c.plaintext, c.aad);
        ASSERT_TRUE(sealed.has_value()) << c.name << ": " << sealed.error();
        EXPECT_EQ(hex_lower(sealed->ciphertext), hex_lower(c.ciphertext)) << c.name;
        EXPECT_EQ(hex_lower(sealed->tag), hex_lower(c.tag)) << c.name;
        // Opens the published ciphertext and tag, not the ones just sealed, so a mistake shared by
        // both directions cannot cancel itself out.
        const auto opened = aes256_gcm_open(c.key, c.iv, c.ciphertext, c.tag, c.aad);
        ASSERT_TRUE(opened.has_value()) << c.name << ": " << opened.error();
        EXPECT_EQ(*opened, c.plaintext) << c.name;
    }
}

TEST(Aes256Gcm, AnyChangedByteFailsToOpen) {
    // Index 3 is case 16, the one case with additional data, so there is a byte of it to flip
    // below.
    const GcmCase c = gcm_cases()[3];
    // Takes the text by value, which leaves the case itself unchanged for the next check. The XOR
    // with 1 changes the byte whatever its value was.
    auto flipped = [](std::string text, std::size_t at) {
        text[at] = static_cast<char>(text[at] ^ 0x01);
        return text;
    };
    EXPECT_FALSE(aes256_gcm_open(c.key, c.iv, flipped(c.ciphertext, 7), c.tag, c.aad).has_value());
    EXPECT_FALSE(aes256_gcm_open(c.key, c.iv, c.ciphertext, flipped(c.tag, 15), c.aad).has_value());
    EXPECT_FALSE(aes256_gcm_open(c.key, c.iv, c.ciphertext, c.tag, flipped(c.aad, 0)).has_value());
    EXPECT_FALSE(aes256_gcm_open(c.key, flipped(c.iv, 0), c.ciphertext, c.tag, c.aad).has_value());
    EXPECT_FALSE(aes256_gcm_open(flipped(c.key, 31), c.iv, c.ciphertext, c.tag, c.aad).has_value());
    // These 12 bytes are a correct prefix of the tag, yet a tag shorter than 16 is refused.
    EXPECT_FALSE(aes256_gcm_open(c.key, c.iv, c.ciphertext, c.tag.substr(0, 12), c.aad).has_value());
    // A 16-byte key would fit AES-128, but sealing takes only 32-byte keys and reports an error.
    EXPECT_FALSE(aes256_gcm_seal(c.key.substr(0, 16), c.iv, c.plaintext).has_value());
}

TEST(Base64Strict, AcceptsOnlyTheCanonicalText) {
    struct Case {
        std::string text;
        std::string bytes;
    };
    const std::vector<Case> accepted = {
        {"", ""}, {"QQ==", "A"}, {"QUI=", "AB"}, {"QUJD", "ABC"}, {"+/8=", std::string("\xfb\xff", 2)},
    };
    for (const auto& c : accepted) EXPECT_EQ(decode_base64_strict(c.text).value(), c.bytes) << c.text;
    // Lengths 0, 5 and 31 leave 0, 2 and 1 bytes over after groups of three, so the round trip
    // meets no padding, one "=" and two.
    for (const std::string& bytes : {std::string(""), std::string("\x00\x01\x02\x03\xff", 5), std::string(31, 'x')})
        EXPECT_EQ(decode_base64_strict(encode_base64(bytes)).value(), bytes);

    // The length is judged before the characters, so "QUJD\n" fails for its 5 characters and not
    // for the newline. Offsets count from 0. In "QR==" R stands for 17, binary 010001, and its low
    // four bits belong to no byte: they must be zero, as in Q (16, 010000), or two texts would
    // decode to the same "A".
    const std::vector<std::pair<std::string, std::string>> rejected = {
        {"QQ", "invalid base64 length 2"},
        {"QQ=", "invalid base64 length 3"},
        {"QUJD\n", "invalid base64 length 5"},
        {"-_8=", "invalid base64 character - at offset 0"},
        {"QU J", "invalid base64 character   at offset 2"},
        {"Q===", "invalid base64 padding at offset 1"},
        {"QQ=A", "invalid base64 padding at offset 2"},
        {"QR==", "invalid last base64 character R at offset 1"},
        {"QUJ=QUJD", "invalid base64 padding at offset 3"},
    };
    for (const auto& [text, error] : rejected) {
        const auto decoded = decode_base64_strict(text);
        ASSERT_FALSE(decoded.has_value()) << text;
        EXPECT_EQ(decoded.error(), error) << text;
    }
}

}  // namespace
}  // namespace castellavor
