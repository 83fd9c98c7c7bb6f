/*
 * Feeds share links and WireGuard configurations to the profile import and checks the fields,
 * notes and error texts that come out. import_profile_text() turns text into an ImportedProfile or
 * an error, and the helpers imported() and error_of() unwrap one side or the other. The later
 * tests cover apply_profile_import(), which merges an imported profile into a form and stores the
 * text, and strip_wireguard_secrets(), which removes key lines from a configuration. The tests
 * share no state beyond the constant sample configuration.
 */
#include "proxy/profile_import.hpp"
#include "util/base64.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

// A successful import gives "no error", so a case that should have failed shows up as a plain text
// difference.
std::string error_of(const Result<ImportedProfile>& imported) { return imported ? "no error" : imported.error(); }

// An import that fails is recorded with its text and error, and the empty profile returned lets
// the remaining expectations run. The streamed operands are evaluated only on failure, so error()
// is not called on a good result.
ImportedProfile imported(std::string_view text) {
    auto profile = import_profile_text(text);
    EXPECT_TRUE(profile) << text << ": " << profile.error();
    return profile.value_or(ImportedProfile{});
}

TEST(ProfileImport, EachFormFillsItsFields) {
    {
        // White space around the link is dropped, the brackets come off the IPv6 host and the tag
        // is percent-decoded. The notes keep an order of their own: type comes before security
        // although the link has them the other way round.
        const auto p = imported("\n\n  vless://id@[2001:db8::1]:443?security=tls&type=ws&sni=a&flow=f&serviceName=s"
                                "&path=/p&mode=m#My%20Node  \n");
        EXPECT_EQ(p.proxy_type, ProxyType::vless);
        EXPECT_EQ(p.server_host, "2001:db8::1");
        EXPECT_EQ(p.server_port, 443);
        EXPECT_EQ(p.server_name, "a");
        EXPECT_EQ(p.notes, "type=ws; security=tls; flow=f; service=s; path=/p; mode=m; tag=My Node");
        // The link describes a remote server and says nothing about a local entry, so those fields
        // stay unset and not merely empty.
        EXPECT_EQ(p.local_entry_type, std::nullopt);
        EXPECT_EQ(p.proxy_host, std::nullopt);
    }
    // The value is decoded and trimmed, and host is preferred to servername.
    EXPECT_EQ(imported("vless://id@h:1?host=%20hh%20&servername=sn").server_name, "hh");
    EXPECT_EQ(imported("vless://id@h:1?peer=pp").server_name, "pp");
    EXPECT_EQ(imported("VLESS://id@h:1").proxy_type, ProxyType::vless);
    {
        const auto p = imported("trojan://pw@t.example:8443?security=reality#t");
        EXPECT_EQ(p.proxy_type, ProxyType::trojan);
        EXPECT_EQ(p.notes, "security=reality; tag=t");
    }
    {
        // The payload is JSON in base64. A blank "add" gives way to "address", and the port may be
        // a string, as here, or a number, as in the short case below.
        const auto p = imported("vmess://" + encode_base64(R"({"add":" ","address":"v.example","port":"443","id":"u",
            "net":"ws","tls":"tls","type":"none","scy":"auto","path":"/w","ps":"Node 1","host":"h.example","sni":""})"));
        EXPECT_EQ(p.proxy_type, ProxyType::vmess);
        EXPECT_EQ(p.server_host, "v.example");
        EXPECT_EQ(p.server_port, 443);
        EXPECT_EQ(p.server_name, "h.example");
        EXPECT_EQ(p.notes, "network=ws; security=tls; header=none; cipher=auto; path=/w; tag=Node 1");
    }
    EXPECT_EQ(imported("vmess://" + encode_base64(R"({"add":"a","port":443})")).server_port, 443);
    {
        // Only the user part is in base64. The method goes into the notes and the password does
        // not; %2B in the tag becomes a plus sign.
        const auto p = imported("ss://" + encode_base64("aes-256-gcm:pw") + "@s.example:8388?plugin=obfs-local#Tag%2B1");
        EXPECT_EQ(p.proxy_type, ProxyType::shadowsocks);
        EXPECT_EQ(p.server_host, "s.example");
        EXPECT_EQ(p.server_port, 8388);
        EXPECT_EQ(p.notes, "method=aes-256-gcm; plugin=obfs-local; tag=Tag+1");
    }
    EXPECT_EQ(imported("ss://m:p@h:2").notes, "method=m");
    // "YWVzLTI1Ni1nY206cCt3PWQ=" with its padding percent-encoded.
    EXPECT_EQ(imported("ss://YWVzLTI1Ni1nY206cCt3PWQ%3D@h.example:8388").notes, "method=aes-256-gcm");
    // Here everything after the scheme is in base64, host and port included.
    EXPECT_EQ(imported("ss://" + encode_base64("m:p@h:3")).server_port, 3);
    {
        // The user part splits at its first colon, so the password keeps the later one. A plus
        // sign in the name becomes a space and %40 an at sign, while the query and fragment leave
        // no notes.
        const auto p = imported("socks5://us+er:p%40ss:w@127.0.0.1:1080?x=1#frag");
        EXPECT_EQ(p.proxy_type, ProxyType::socks5);
        EXPECT_EQ(p.local_entry_type, LocalEntryType::socks5);
        EXPECT_EQ(p.proxy_host, "127.0.0.1");
        EXPECT_EQ(p.proxy_port, 1080);
        EXPECT_EQ(p.username, "us er");
        EXPECT_EQ(p.password, "p@ss:w");
        EXPECT_EQ(p.notes, "scheme=socks5");
        EXPECT_EQ(p.server_host, std::nullopt);
    }
    {
        // The short scheme maps to the same proxy type, but the note keeps the scheme from the
        // link.
        const auto p = imported("socks://proxy.example:1080");
        EXPECT_EQ(p.proxy_type, ProxyType::socks5);
        EXPECT_EQ(p.username, std::nullopt);
        EXPECT_EQ(p.password, std::nullopt);
        EXPECT_EQ(p.notes, "scheme=socks");
    }
    EXPECT_EQ(imported("http://only-user@h:3128").username, "only-user");
    EXPECT_EQ(imported("http://only-user@h:3128").password, std::nullopt);
    EXPECT_EQ(imported("HTTP://h:3128").local_entry_type, LocalEntryType::http);
    EXPECT_EQ(imported("https://h:443").local_entry_type, LocalEntryType::https);
    {
        // A scheme with no form of its own is still imported, as other_v2ray, with the scheme as
        // the first note.
        const auto p = imported("hysteria2://pw@hy.example:443?sni=s&type=t&security=x&path=/y#n");
        EXPECT_EQ(p.proxy_type, ProxyType::other_v2ray);
        EXPECT_EQ(p.server_host, "hy.example");
        EXPECT_EQ(p.server_name, "s");
        EXPECT_EQ(p.notes, "scheme=hysteria2; type=t; security=x; path=/y; tag=n");
    }
    EXPECT_EQ(imported("Tuic://h:9?peer=p").notes, "scheme=tuic");
    EXPECT_EQ(imported("Tuic://h:9?peer=p").server_name, "p");
}

// The second peer is written in lower case and partly indented, to show that neither matters. Both
// secret values begin with the same three characters, which occur nowhere else in the text, so a
// later test can search for them.
constexpr std::string_view kWireGuardConfig = R"([Interface]
# a comment
PrivateKey = cHJpdmF0ZS1rZXktb2YtdGhlLXRlc3QtaW50ZXJmYWNlPQ==
Address = 10.8.0.2/32, fd00::2/128
DNS = 1.1.1.1
MTU = 1380

[Peer]
PublicKey = first-peer-key
PresharedKey = cHJlc2hhcmVkLWtleS1vZi10aGUtdGVzdC1wZWVyLT0=
Endpoint = 198.51.100.1:51820
AllowedIPs = 0.0.0.0/0

[peer]
publickey = second-peer-key
  endpoint = [2001:db8::9]:51821
)";

TEST(ProfileImport, WireGuardConfiguration) {
    const auto p = imported(kWireGuardConfig);
    EXPECT_EQ(p.proxy_type, ProxyType::wireguard);
    // Of the two peers the later one wins: its endpoint and key replace the first peer's. It has
    // no allowed addresses, so that note still comes from the first, and only the first of the
    // interface's two addresses is noted.
    EXPECT_EQ(p.server_host, "2001:db8::9");
    EXPECT_EQ(p.server_port, 51821);
    EXPECT_EQ(p.wireguard_peer, "second-peer-key");
    EXPECT_EQ(p.notes, "transport=udp; address=10.8.0.2/32; dns=1.1.1.1; mtu=1380; allowed=0.0.0.0/0");
    // Recognised by its keys, but lines before the first section are not read.
    EXPECT_EQ(error_of(import_profile_text("PrivateKey = k\nEndpoint = h:1")), "wireguard config did not contain an Endpoint");
    // An endpoint counts in a peer section, not in the interface section.
    EXPECT_EQ(error_of(import_profile_text("[Interface]\nPrivateKey = k\nEndpoint = h:1")),
              "wireguard config did not contain an Endpoint");
    EXPECT_EQ(error_of(import_profile_text("[Peer]\nPublicKey = k\n")), "wireguard config did not contain an Endpoint");
    // An endpoint that is present but malformed gets an error of its own, different from a missing
    // one.
    EXPECT_EQ(error_of(import_profile_text("[Peer]\nEndpoint = h\n")), "missing port in h");
}

TEST(ProfileImport, ErrorTexts) {
    // Pairs of input and exact message. Upper-case VMESS and SS are recognised but then refused by
    // a check of the exact prefix, while Vless passes and is quoted as typed. Port 0 is not valid,
    // and 99999 is above 65535, the largest port number. Cases wrapped in encode_base64 get past
    // the decoding and fail on what is inside.
    const std::pair<std::string, std::string> cases[] = {
        {" \n\t", "imported profile text is empty"},
        {"hello", "unsupported import format; paste a vmess/vless/trojan/ss link or a WireGuard config"},
        {"://h:1", "import uri must contain a scheme"},
        {" ://h:1", "import uri must contain a scheme"},
        {"VMESS://abc", "vmess import must start with vmess://"},
        {"vmess://", "failed to parse vmess json payload: EOF while parsing a value at line 1 column 0"},
        {"SS://m:p@h:1", "shadowsocks import must start with ss://"},
        {"trojan://h:1", "trojan import must contain user@host:port"},
        {"Vless://h:1", "Vless import must contain user@host:port"},
        {"vmess://" + encode_base64(R"({"add":"a","port":0})"), "vmess import did not contain a valid port"},
        {"vmess://" + encode_base64(R"({"port":1})"), "vmess import did not contain an address"},
        {"vmess://" + encode_base64("nope"), "failed to parse vmess json payload: expected ident at line 1 column 2"},
        {"ss://" + encode_base64("mp@h:1"), "shadowsocks credentials must look like method:password"},
        {"ss://" + encode_base64("m:p"), "shadowsocks import must contain method:password@host:port"},
        {"socks5://u:p@", "host:port value was empty"},
        {"http://h", "missing port in h"},
        {"https://[::1", "invalid bracketed host: [::1"},
        {"other://h:99999", "invalid port in h:99999: number too large to fit in target type"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(error_of(import_profile_text(text)), expected) << text;
}

// A missing value and one of blanks add nothing, and joining no notes gives no value instead of an
// empty text. " v " is trimmed to "v".
TEST(ProfileImport, NotesSkipBlankValues) {
    std::vector<std::string> notes;
    push_import_note(notes, "a", std::nullopt);
    push_import_note(notes, "b", std::string("  "));
    EXPECT_EQ(join_import_notes(notes), std::nullopt);
    push_import_note(notes, "c", std::string(" v "));
    push_import_note(notes, "d", std::string("w"));
    EXPECT_EQ(join_import_notes(notes), "c=v; d=w");
}

// What was typed into the form wins over the import, field by field, and blank fields count as not
// typed. The proxy type is the exception and is taken from the import.
TEST(ProfileImport, SaveMergesUnderTheFormAndStoresNoWireGuardSecrets) {
    V2raySimulationCheck form;
    form.id = "m";
    form.proxy_type = ProxyType::socks5;
    // A single space is blank, so the imported host replaces it, while the typed server name below
    // stays.
    form.server_host = " ";
    form.server_port = std::nullopt;
    form.server_name = "typed.example";
    form.transport = "";
    ASSERT_TRUE(apply_profile_import(form, kWireGuardConfig));
    EXPECT_EQ(form.proxy_type, ProxyType::wireguard);
    EXPECT_EQ(form.local_entry_type, LocalEntryType::direct);
    EXPECT_EQ(form.server_host, "2001:db8::9");
    EXPECT_EQ(form.server_port, 51821);
    EXPECT_EQ(form.server_name, "typed.example");
    EXPECT_EQ(form.wireguard_peer, "second-peer-key");
    EXPECT_EQ(form.transport, "transport=udp; address=10.8.0.2/32; dns=1.1.1.1; mtu=1380; allowed=0.0.0.0/0");
    // ASSERT, because the lines below dereference the optional.
    ASSERT_TRUE(form.profile_import);
    EXPECT_EQ(form.profile_import->find("PrivateKey"), std::string::npos);
    EXPECT_EQ(form.profile_import->find("PresharedKey"), std::string::npos);
    // Looks for the start of the secret values themselves, in case a value were left behind
    // without its key name.
    EXPECT_EQ(form.profile_import->find("cHJ"), std::string::npos);
    EXPECT_NE(form.profile_import->find("PublicKey = first-peer-key\n"), std::string::npos);
    // The lines that remain keep their spelling and indentation.
    EXPECT_NE(form.profile_import->find("  endpoint = [2001:db8::9]:51821\n"), std::string::npos);
    // What is left still imports the same way.
    EXPECT_EQ(imported(*form.profile_import), imported(kWireGuardConfig));

    // The same merge with a link: the port, user name and transport were filled in and stay, while
    // host and password come from the link. The result may therefore mix both sources, here the
    // link's host with port 9050.
    V2raySimulationCheck proxy_form;
    proxy_form.proxy_type = ProxyType::vless;
    proxy_form.proxy_port = 9050;
    proxy_form.username = "kept";
    proxy_form.transport = "hand written";
    const std::string link = "socks5://u:p@127.0.0.1:1080";
    ASSERT_TRUE(apply_profile_import(proxy_form, link));
    EXPECT_EQ(proxy_form.proxy_type, ProxyType::socks5);
    EXPECT_EQ(proxy_form.local_entry_type, LocalEntryType::socks5);
    EXPECT_EQ(proxy_form.proxy_host, "127.0.0.1");
    EXPECT_EQ(proxy_form.proxy_port, 9050);
    EXPECT_EQ(proxy_form.username, "kept");
    EXPECT_EQ(proxy_form.password, "p");
    EXPECT_EQ(proxy_form.transport, "hand written");
    // A link, unlike a WireGuard configuration, is stored exactly as given.
    EXPECT_EQ(proxy_form.profile_import, link);

    // A refused import must leave the form as it was, with no field half merged, so the whole
    // object is compared with its copy.
    V2raySimulationCheck untouched = proxy_form;
    auto refused = apply_profile_import(untouched, "hello");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "unsupported import format; paste a vmess/vless/trojan/ss link or a WireGuard config");
    EXPECT_EQ(untouched, proxy_form);
}

TEST(ProfileImport, StrippingKeepsEverythingButTheSecretLines) {
    // Key names match in any case, with leading space and without spaces around the equals sign. A
    // removed line takes its own line ending with it, and the others keep theirs, CRLF or LF.
    EXPECT_EQ(strip_wireguard_secrets("[Interface]\r\n privatekey=abc\r\nAddress = 1\r\n[Peer]\nPresharedKey = x"),
              "[Interface]\r\nAddress = 1\r\n[Peer]\n");
    // A comment that mentions a key name is not a key line and stays.
    EXPECT_EQ(strip_wireguard_secrets("# PrivateKey is set elsewhere\nPublicKey = a"),
              "# PrivateKey is set elsewhere\nPublicKey = a");
}

}  // namespace
}  // namespace castellavor
