/*
 * Checks how status texts stored in English are turned into Persian for display, and that English
 * pages get them back unchanged. Most cases go through one helper, which compares both languages
 * and asks whether the text holds a known sentence. Some inputs are literal texts, while others
 * are produced by calling the validators, probes and tunnel, backup and service code, so a
 * rewording there that the translations don't follow fails here. Values and other programs' words
 * must come through unaltered, wrapped in Unicode isolates. One test walks the whole table of
 * sentence pairs to show that no entry is shadowed by another.
 */
#include "views/node_sentences.hpp"

#include "app/run_dir_claims.hpp"
#include "app/service_control.hpp"
#include "backups/backup_addresses.hpp"
#include "diagnostics/iperf_summary.hpp"
#include "model/check_save_rules.hpp"
#include "network_controls/port_forwarding.hpp"
#include "network_controls/source_ip_engine.hpp"
#include "network_controls/speed_limits.hpp"
#include "network_controls/tcp_conn_limit.hpp"
#include "network_controls/traffic_watchers.hpp"
#include "probes/curl_output.hpp"
#include "probes/ping_probe.hpp"
#include "probes/probe_network.hpp"
#include "probes/web_probe.hpp"
#include "proxy/proxy_backed_probe.hpp"
#include "tunnels/inner_addressing.hpp"
#include "tunnels/managed_tunnel.hpp"
#include "tunnels/tun_transport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

namespace castellavor {
namespace {

// U+2068 (first strong isolate) opens a run whose direction is taken from its own first strong
// character, and U+2069 closes it. Without the pair, an address or an English message inside a
// right-to-left sentence could be displayed with its parts reordered.
constexpr std::string_view kOpen = "\u2068";
constexpr std::string_view kClose = "\u2069";

// Expected texts either call this or spell the two characters out in the literal; both give the
// same bytes. isolated("170") is the three digits with one mark on each side.
std::string isolated(std::string_view value) { return std::string(kOpen) + std::string(value) + std::string(kClose); }

// Only the inner probe varies between calls. The other fields are fixed to plain values, so that a
// refusal of the stored check can be traced to the probe target.
TunnelCheck tunnel_probing(std::string inner_probe) {
    TunnelCheck tunnel;
    tunnel.id = "t";
    tunnel.interface = "gre1";
    tunnel.inner_probe = std::move(inner_probe);
    return tunnel;
}

// The first field is both the input and the expected English output. Giving both fields the same
// text states that it is not one of the node's sentences and must pass through untouched.
struct Case {
    std::string english;
    std::string persian;
};

// Runs three checks on each case and prints the English text on failure. A text that changes
// without holding a node sentence, such as a framed curl message, can't be listed here, because
// the third check ties the two together; such texts are tested separately.
void expect_read_in_persian(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        EXPECT_EQ(localize_node_sentences(c.english, UiLanguage::Persian), c.persian) << c.english;
        EXPECT_EQ(localize_node_sentences(c.english, UiLanguage::English), c.english) << c.english;
        // The expectation is derived from the case itself: "disabled" has a different Persian
        // text, so it must count as a sentence, while "disabled by the operator" is unchanged and
        // must not.
        EXPECT_EQ(holds_node_sentence(c.english), c.english != c.persian) << c.english;
    }
}

TEST(NodeSentences, PersianPagesReadTheNodesSentencesInPersian) {
    expect_read_in_persian({
        // A count stays a number before its sentence.
        {"170 package update(s) are waiting.", isolated("170") + " به\u200cروزرسانی بسته در انتظار است."},
        {"all ping samples failed", "همه\u200cی نمونه\u200cهای پینگ ناموفق بودند"},
        // A program's own words after the node's keep their direction, isolated.
        {"iperf3 upload test failed: unable to connect to server: Network is unreachable",
         "آزمون آپلود iperf3 انجام نشد: \u2068unable to connect to server: Network is unreachable\u2069"},
        {"the inner probe target 10.0.0.1 is delivered to this node itself, not through the tunnel to its peer",
         "مقصد کاوش داخلی \u206810.0.0.1\u2069 به خود همین نود می\u200cرسد، نه از راه تونل به طرف مقابل"},
        {"TCP port 5201 is held by another account (uid 65534), not by an iperf3 server of this node",
         "پورت TCP \u20685201\u2069 را حساب دیگری (uid \u206865534\u2069) گرفته است، نه سرور iperf3 این نود"},
        // A reason that is itself the node's sentence reads in Persian too, the program's words kept.
        {"could not tell whether the inner probe target 10.88.1.77 is this node itself: the route query failed: "
         "RTNETLINK answers: Operation not permitted",
         "معلوم نشد که مقصد کاوش داخلی \u206810.88.1.77\u2069 خود همین نود است یا نه: \u2068پرسش مسیر از کرنل انجام "
         "نشد: \u2068RTNETLINK answers: Operation not permitted\u2069\u2069"},
        {"the route query gave no answer within 1000 ms",
         "پرسش مسیر از کرنل در \u20681000\u2069 میلی\u200cثانیه پاسخی نگرفت"},
        // One per line; a sentence only where a clause starts.
        {"monitor a was not found\nmonitor b was not found",
         "مانیتور \u2068a\u2069 پیدا نشد\nمانیتور \u2068b\u2069 پیدا نشد"},
        {"the monitor x was not found", "the monitor x was not found"},
        {"Ping: timed out", "Ping: timed out"},
        // A sentence that ends in words ends its clause: more words after it are someone else's.
        {"disabled by the operator", "disabled by the operator"},
        {"disabled", "غیرفعال"},
    });
}

// Outcomes listed in one text: each clause after "; " or " | " reads on its own, a name before
// ": " stays as it is, and what a clause does not know stays too.
TEST(NodeSentences, ListsOfOutcomesReadClauseByClause) {
    expect_read_in_persian({
        {"uploaded; retention failed: server busy",
         "آپلود شد\u061b پاک کردن نسخه\u200cهای قدیمی انجام نشد: " + isolated("server busy")},
        {"Offsite archive: sftp host key cannot be checked: /root/.ssh/known_hosts is missing | Object store: aws cli is "
         "required for s3 backup targets",
         isolated("Offsite archive") + ": کلید میزبان SFTP بررسی نمی\u200cشود: " + isolated("/root/.ssh/known_hosts") +
             " وجود ندارد | " + isolated("Object store") + ": مقصدهای S3 برنامه\u200cی \u2068aws\u2069 را لازم دارند"},
        {"backup uploaded to 1 target(s); changed while read: /etc/a, /etc/b and 3 more",
         "بکاپ در " + isolated("1") + " مقصد آپلود شد\u061b هنگام خواندن تغییر کرد: " +
             isolated("/etc/a, /etc/b and 3 more")},
        {"nightly: something the node never said | pending", "nightly: something the node never said | در انتظار"},
        // A sentence that starts with its value.
        {"socks5 proxy is not reachable at 127.0.0.1:1080: Connection refused (os error 111)",
         "پراکسی " + isolated("socks5") + " در " + isolated("127.0.0.1:1080") + " در دسترس نیست: " +
             isolated("Connection refused (os error 111)")},
    });
}

// What a program says, stored as it came, gets a frame of its own where it stands alone; inside a
// sentence of the node's it is a value, isolated already. Either way it is no sentence of the
// node's.
TEST(NodeSentences, AProgramsOwnWordsGetAFrameWhereTheyStandAlone) {
    // The leading "curl: " is what gets the text recognised. Standing alone, it is replaced by a
    // Persian phrase naming the program, and only the part from "(6)" onwards is isolated.
    const std::string said = "curl: (6) Could not resolve host: nowhere.invalid";
    EXPECT_EQ(localize_node_sentences(said, UiLanguage::Persian),
              "پیام curl: " + isolated("(6) Could not resolve host: nowhere.invalid"));
    // This text changes on a Persian page and still holds no node sentence, so a caller can't take
    // a changed text as proof of one.
    EXPECT_FALSE(holds_node_sentence(said));
    // A name in front doesn't prevent the frame: the name is isolated and the message after it is
    // treated as if it stood alone.
    EXPECT_EQ(localize_node_sentences("Offsite: " + said, UiLanguage::Persian),
              isolated("Offsite") + ": پیام curl: " + isolated("(6) Could not resolve host: nowhere.invalid"));
    // Here the message is the value of a node sentence, so it is isolated whole with its "curl: "
    // prefix and gets no second frame.
    EXPECT_EQ(localize_node_sentences("curl request failed: " + said, UiLanguage::Persian),
              "درخواست curl انجام نشد: " + isolated(said));
    EXPECT_EQ(localize_node_sentences(said, UiLanguage::English), said);
}

// Every sentence reads as itself: none is hidden by one tried before it, and each carries its
// values, isolated, in its translation.
TEST(NodeSentences, EverySentenceReadsAsItself) {
    // The pairs are templates in which "{}" marks a value. Both are copied, because the loop below
    // fills the placeholders in place.
    for (const auto& [english, persian] : node_sentence_pairs()) {
        std::string text(english), expected(persian);
        // Fills the first remaining placeholder on both sides in each round, so values must come
        // in the same order in both languages. "tunnel {} is {}" would become "tunnel V1v is V2v".
        // The closing "v" keeps V1v from being the beginning of V10v. The loop ends when the
        // English side has no placeholder left.
        for (int value = 1; text.find("{}") != std::string::npos; ++value) {
            const std::string token = "V" + std::to_string(value) + "v";
            text.replace(text.find("{}"), 2, token);
            // If the translation has fewer placeholders than the English, find returns npos and
            // replace throws std::out_of_range, so a dropped value fails the test instead of going
            // unnoticed.
            expected.replace(expected.find("{}"), 2, isolated(token));
        }
        // The filled text goes through the ordinary lookup. If a broader pattern tried earlier
        // also matches it, the result is that pattern's translation, and the comparison prints the
        // English template that was hidden.
        EXPECT_EQ(localize_node_sentences(text, UiLanguage::Persian), expected) << english;
        EXPECT_TRUE(holds_node_sentence(text)) << english;
    }
}

// Result messages as the probes write them: the node's words in Persian, the system's and the
// programs' words (curl's, ping's, the resolver's) kept as they came, isolated; a failure passed
// up with its cause reads in Persian through the cause.
TEST(NodeSentences, ProbeResultMessagesReadInPersian) {
    // A cause adds one isolate for each level. In the lane case the value of "ping failed: " runs
    // to the end of the text, so the refused lane sits inside it: its words are translated there,
    // the "; " before it stays as written, and three isolates close together at the end. Similar
    // sentences must also stay apart: "interface wg0 is down" carries the state as a value and
    // isolates it, while the WireGuard form has it as part of the sentence.
    expect_read_in_persian({
        {"tcp connect failed: Connection refused", "اتصال TCP برقرار نشد: \u2068Connection refused\u2069"},
        {"tcp connect succeeded", "اتصال TCP برقرار شد"},
        {"connect failed: Connection timed out", "اتصال برقرار نشد: \u2068Connection timed out\u2069"},
        {"failed to resolve nowhere.invalid:443: Name or service not known",
         "نشانی \u2068nowhere.invalid:443\u2069 پیدا نشد: \u2068Name or service not known\u2069"},
        {"curl request failed: curl: (28) Connection timed out after 5001 milliseconds",
         "درخواست curl انجام نشد: \u2068curl: (28) Connection timed out after 5001 milliseconds\u2069"},
        {"unexpected http status: 503", "وضعیت HTTP غیرمنتظره: \u2068503\u2069"},
        {"http request succeeded", "درخواست HTTP موفق بود"},
        {"failed to receive dns response: Resource temporarily unavailable",
         "پاسخ DNS دریافت نشد: \u2068Resource temporarily unavailable\u2069"},
        {"dns query returned too few answers: expected at least 2, got 1",
         "پرسش DNS پاسخ\u200cهای کمتری برگرداند: دست\u200cکم \u20682\u2069 پاسخ انتظار می\u200cرفت و \u20681\u2069 پاسخ رسید"},
        {"dns query succeeded with 3 answers", "پرسش DNS با \u20683\u2069 پاسخ موفق بود"},
        {"ping failed: From 10.0.0.1 icmp_seq=1 Destination Host Unreachable",
         "پینگ انجام نشد: \u2068From 10.0.0.1 icmp_seq=1 Destination Host Unreachable\u2069"},
        {"ping failed: invalid target -x", "پینگ انجام نشد: مقصد نامعتبر \u2068-x\u2069"},
        {"icmp echo succeeded", "پاسخ پینگ ICMP رسید"},
        {"ftp login succeeded without password", "ورود به FTP بدون گذرواژه انجام شد"},
        {"interface exists but inner probe failed: ping failed: 1 packets transmitted, 0 received, 100% packet loss",
         "اینترفیس وجود دارد اما کاوش داخلی انجام نشد: \u2068پینگ انجام نشد: \u20681 packets transmitted, 0 received, "
         "100% packet loss\u2069\u2069"},
        // A tunnel whose peer proved another key, and a forward port another program took.
        {"interface exists but inner probe failed: ping failed: 1 packets transmitted, 0 received, 100% packet loss; "
         "tunnel lane refused: the lane's far end proved another tunnel key than this end's",
         "اینترفیس وجود دارد اما کاوش داخلی انجام نشد: \u2068پینگ انجام نشد: \u20681 packets transmitted, 0 received, "
         "100% packet loss; مسیر تونل پذیرفته نشد: \u2068سر دیگر مسیر، کلید تونلی جز کلید این سر را ثابت "
         "کرد\u2069\u2069\u2069"},
        {"local tunnel forward 127.0.0.1:7200 did not become ready before the timeout; another program listens on "
         "127.0.0.1:7200",
         "فوروارد محلی تونل روی 127.0.0.1:\u20687200\u2069 تا پایان مهلت آماده نشد؛ برنامه\u200cی دیگری روی "
         "127.0.0.1:\u20687200\u2069 گوش می\u200cدهد"},
        {"interface wg0 is down", "اینترفیس \u2068wg0\u2069 در وضعیت \u2068down\u2069 است"},
        {"interface tun7 is ready and inner probe succeeded", "اینترفیس \u2068tun7\u2069 آماده است و کاوش داخلی موفق بود"},
        {"interface is up but traffic deltas are below threshold (rx_delta=0, tx_delta=3)",
         "اینترفیس روشن است اما تغییر ترافیک از آستانه کمتر است (دریافت: \u20680\u2069، ارسال: \u20683\u2069)"},
        {"WireGuard interface wg0 is down", "اینترفیس WireGuard \u2068wg0\u2069 خاموش است"},
        // An embedded proxy client whose port another program listens on too.
        {"embedded local Xray did not become ready on 127.0.0.1:4080; another program listens on port 4080 | log: "
         "stand-in listening on 127.0.0.1:4080",
         "Xray محلی داخلی روی \u2068127.0.0.1:4080\u2069 آماده نشد؛ برنامه\u200cی دیگری روی پورت \u20684080\u2069 "
         "گوش می\u200cدهد | گزارش: \u2068stand-in listening on 127.0.0.1:4080\u2069"},
        {"proxy simulation failed: curl: (97) Can't complete SOCKS5 connection to 192.0.2.1:80. (1)",
         "شبیه\u200cسازی پراکسی انجام نشد: \u2068curl: (97) Can't complete SOCKS5 connection to 192.0.2.1:80. (1)\u2069"},
        {"local socks5 entry is not reachable at 127.0.0.1:1080: Connection refused. Start the local Xray/V2Ray/Sing-box "
         "client on this server, update the local entry host and port, or switch Local Entry Type to Direct listener "
         "only if you only want a listener reachability check.",
         "ورودی محلی \u2068socks5\u2069 در \u2068127.0.0.1:1080\u2069 در دسترس نیست: \u2068Connection refused\u2069. کلاینت "
         "محلی Xray/V2Ray/Sing-box را روی این سرور راه بیندازید، میزبان و پورت ورودی محلی را درست کنید، یا اگر فقط "
         "بررسی دسترس\u200cپذیری لیسنر را می\u200cخواهید، \u00abنوع ورودی محلی\u00bb را به \u00abفقط لیسنر مستقیم\u00bb "
         "تغییر دهید."},
        // A tunnel that could not be built, with the kernel's words.
        {"failed to create managed tunnel interface gre-edge7: add tunnel \"gre0\" failed: No such device",
         "اینترفیس تونل مدیریت\u200cشده\u200cی \u2068gre-edge7\u2069 ساخته نشد: \u2068add tunnel \"gre0\" failed: No such "
         "device\u2069"},
    });
}

// Texts the engines write for pages to show later, made by the engines themselves: each reads in
// Persian.
// Every reason a stored value is refused for reads in Persian, not only as a value.
TEST(NodeSentences, EveryStoredValueRefusalReadsInPersian) {
    // Each definition spoils a single value, for example port 0, a target with a space, status 700
    // or a prefix written 030. Parsing has to accept them all, because the refusal under test
    // comes only from the later check of stored values.
    for (const char* json : {
             R"({"kind":"tcp","id":"a","target":"h","port":0})",
             R"({"kind":"icmp","id":"a","target":"two words"})",
             R"({"kind":"http","id":"w","host":"h:8080"})",
             R"({"kind":"tunnel","id":"t","protocol":"gre","interface":"a b"})",
             R"({"kind":"tunnel","id":"t","protocol":"gre","inner_local_cidr":"10.0.0.1/030"})",
             R"({"kind":"tunnel","id":"t","protocol":"gre","tunnel_key":"010"})",
             R"({"kind":"v2ray","id":"v","proxy_type":"socks5","proxy_host":"h","proxy_port":1,"test_url":"ftp://h"})",
             R"({"kind":"http","id":"w","host":"h","expected_status":[700]})",
             R"({"kind":"v2ray","id":"v","proxy_type":"socks5","proxy_host":"h","proxy_port":1,"test_url":"http://010.1.1.1/"})",
             R"({"kind":"tunnel","id":"t","protocol":"gre","outer_remote":"10.1"})",
         }) {
        // An accepted value yields an empty string here, which the next assertion rejects while
        // printing the JSON.
        const std::string refusal = stored_value_refusal(parse_check_definition(json).value()).value_or("");
        // Fatal, because the lines below cut the text by its fixed English wording and would
        // compare meaningless pieces of anything else.
        ASSERT_TRUE(refusal.starts_with("the stored ")) << json;
        const std::string persian = localize_node_sentences(refusal, UiLanguage::Persian);
        // 13 is the length of " is refused: ", so the reason begins right after it.
        const std::string reason = refusal.substr(refusal.find(" is refused: ") + 13);
        EXPECT_TRUE(persian.starts_with("مقدار ذخیره\u200cشده\u200cی ")) << persian;
        // Looks for the English reason inside the Persian text. That catches a reason which was
        // merely isolated as a value while the sentence around it was translated. The reason is
        // cut at its first ";", and without one substr takes all of it. An empty reason fails too,
        // since an empty string is found at position 0.
        EXPECT_EQ(persian.find(reason.substr(0, reason.find(';'))), std::string::npos) << persian;
        // The advice after the ";" was cut off above, so it needs its own check that no English is
        // left.
        EXPECT_EQ(persian.find("edit the monitor"), std::string::npos) << persian;
    }
}

// Asks only that each text is recognised and changes in Persian; exact translations are compared
// in the second half. Taking the texts from the functions ties the translations to the wording in
// use.
TEST(NodeSentences, TheEnginesStoredTextsReadInPersian) {
    // Fixed messages and functions that return a text go straight into the list. The entry
    // failures are made both with a proxy type that differs from the local entry type and with the
    // two alike. The rules that need fields filled in are appended below.
    std::vector<std::string> texts = {
        std::string(kIcmpKeyMissing),
        std::string(kTcpKeyMissing),
        iperf_time_limit_error(false, std::chrono::seconds(30)),
        iperf_time_limit_error(true, std::chrono::seconds(30)),
        answer_too_large_text("update bundle", 64 * 1024 * 1024),
        answer_too_large_text("Check-Host result payload", 2 * 1024 * 1024),
        describe_entry_connect_failure(ProxyType::vless, LocalEntryType::socks5, "127.0.0.1:1080", "Connection refused"),
        describe_entry_resolve_failure(ProxyType::vless, LocalEntryType::http, "proxy.invalid:8080", "no address"),
        describe_entry_connect_failure(ProxyType::socks5, LocalEntryType::socks5, "127.0.0.1:1080", "Connection refused"),
        restart_service(std::vector<ServiceUnitFile>{}).error(),
        speed_limit_waiting_text("wg7"),
    };
    // From here on each rule is built to get one particular outcome. Where error() is read the
    // check must refuse the rule, and where value() is read it must accept it, so a change in what
    // a check accepts breaks this setup as well.
    SpeedLimitRule speed;
    speed.interface_name = "eth0";
    speed.protocol = "sctp";
    texts.push_back(check_speed_limit_rule(speed).error());
    TrafficWatcher watcher;
    watcher.family = "ipv4";
    watcher.direction = "input";
    watcher.protocol = "tcp";
    // Family, direction and protocol are filled with ordinary values, which leaves the source
    // address as the field that is plainly wrong.
    watcher.source_ip = "not an address";
    texts.push_back(check_traffic_watcher(watcher).error());
    TcpConnLimit limit;
    limit.target_port = 0;
    texts.push_back(check_tcp_conn_limit(limit).error());
    // One rule is changed step by step through the following cases, so their order matters: each
    // step relies on the fields left by the one before.
    PortForwardRule forward;
    forward.label = "web";
    forward.family = "ipv4";
    forward.protocol = "tcp";
    // A loopback target is refused, although the label, family, protocol and both ports are filled
    // in.
    forward.target_host = "127.0.0.1";
    forward.listen_port = 8080;
    forward.target_port = 80;
    texts.push_back(validate_forward_rule(forward, {}).error());
    // With a target on another host the same rule passes, and the text comes from value(): an
    // accepted rule has a message to show too.
    forward.target_host = "10.0.0.2";
    texts.push_back(validate_forward_rule(forward, {}).value());
    // The target stays acceptable from the step above, so each refusal is due to the source: the
    // unspecified address, loopback, limited broadcast and a multicast address.
    for (const char* source : {"0.0.0.0", "127.0.0.1", "255.255.255.255", "224.0.0.1"}) {
        forward.source_ip = source;
        texts.push_back(validate_forward_rule(forward, {}).error());
    }
    // Family and target move to IPv6 together, leaving the IPv4-mapped source (::ffff: followed by
    // an IPv4 address) as the value at fault.
    forward.family = "ipv6";
    forward.target_host = "2001:db8::2";
    forward.source_ip = "::ffff:192.0.2.1";
    texts.push_back(validate_forward_rule(forward, {}).error());
    // The mapped source has to go before the target is tried in the same form; otherwise the
    // refusal could still be about the source.
    forward.source_ip.clear();
    forward.target_host = "::ffff:10.81.2.2";
    texts.push_back(validate_forward_rule(forward, {}).error());
    // A source rule that is accepted, read through value() like the accepted forward above.
    SourceIpRule source;
    source.label = "egress";
    source.destination_ip = "203.0.113.9";
    source.source_ip = "198.51.100.4";
    texts.push_back(check_source_ip_rule(source).value());
    for (const std::string& text : texts) {
        EXPECT_TRUE(holds_node_sentence(text)) << text;
        EXPECT_NE(localize_node_sentences(text, UiLanguage::Persian), text) << text;
    }

    // Refusals of a value the program would read otherwise than it is shown, as the probes, the
    // tunnels and the backups word them: the reason reads in Persian too, not as a value.
    const std::string number_host = "010.1.1.1";
    WebCheck web;
    web.host = "0x7f.1";
    // Three tunnels, each with one bad value. This one has the outer remote that reads as a
    // number, and the copies below repair it before spoiling something else.
    TunnelCheck tunnel;
    tunnel.protocol = TunnelProtocol::gre;
    tunnel.interface = "gre7";
    tunnel.outer_remote = number_host;
    // The remote is repaired first, so that the plan is refused for the key. The expected sentence
    // must not contain "010" in either language.
    TunnelCheck keyed = tunnel;
    keyed.outer_remote = "198.51.100.2";
    keyed.tunnel_key = "010";
    // Copied from the keyed tunnel with the key removed, which leaves the prefix length: 030 is 24
    // when read as octal and 30 when read as decimal.
    TunnelCheck octal_prefix = keyed;
    octal_prefix.tunnel_key.reset();
    octal_prefix.inner_local_cidr = "10.0.0.1/030";
    // Starts from an S3 target with a bucket, lets the caller spoil it and returns the refusal.
    // The callback gets the local target by reference, so its edits are what the check sees. It
    // must leave the target invalid, because error() is read without a test.
    const auto backup_refusal = [](auto&& change) {
        BackupTarget target;
        target.protocol = "s3";
        target.s3_bucket = "archive";
        change(target);
        return check_backup_target(target).error();
    };
    // open_run_dir needs a stream to write to; nothing put in it is read here. The path passed to
    // it lies under a /proc entry that doesn't exist, which gives the ENOENT text (os error 2)
    // expected below.
    std::ostringstream ignored;
    // Where the English side is a call, its result serves as input and as expected English output,
    // and an empty result fails against the Persian text. Descriptor -1 makes the lock claim fail
    // with EBADF, os error 9. In the unfinished copy case the first curl message runs to the end
    // of the text, so the second sentence is translated inside that value and the "; " between
    // them stays.
    expect_read_in_persian({
        {ping_arguments(number_host, IpVersion::any, 1000, std::nullopt).error(),
         "پینگ انجام نشد: مقصد نامعتبر " + isolated(number_host) +
             ": به شکل عدد خوانده می\u200cشود و برنامه\u200cی پینگ آن را نشانی دیگری می\u200cگیرد"},
        {resolve_probe_address(number_host, 80, IpVersion::any).error(),
         "نشانی " + isolated("010.1.1.1:80") +
             " پیدا نشد: این نام به شکل عدد خوانده می\u200cشود و نام\u200cیابی سیستم آن را نشانی دیگری می\u200cگیرد؛ "
             "نشانی IPv4 را با چهار عدد دهدهی بدون صفر ابتدایی بنویسید"},
        {run_web_probe(web, false).message,
         "میزبان " + isolated("0x7f.1") + " به شکل عددی خوانده می\u200cشود که curl آن را نشانی دیگری می\u200cگیرد"},
        {managed_tunnel_creation_plan(tunnel).error(),
         "«ریموت بیرونی» تونل مدیریت\u200cشده، " + isolated(number_host) +
             "، به شکل عدد خوانده می\u200cشود و \u2068ip\u2069 آن را نشانی دیگری می\u200cگیرد"},
        // The key is a secret: neither language quotes it.
        {managed_tunnel_creation_plan(keyed).error(),
         "کلید GRE تونل مدیریت\u200cشده آن\u200cطور که \u2068ip\u2069 می\u200cخواند کلید نیست: باید عدد دهدهی بدون صفر "
         "ابتدایی، 0x با رقم\u200cهای هگز، یا نشانی IPv4 باشد"},
        {resolve_managed_inner_cidr(octal_prefix).error(),
         "نشانی تونل مدیریت\u200cشده، " + isolated("10.0.0.1/030") +
             "، آن\u200cطور که \u2068ip\u2069 می\u200cخواند نشانی یا شبکه\u200cی IP نیست: طول پیشوند را با عدد "
             "دهدهی ساده بنویسید"},
        // A stored value the save refuses now, as a monitor's result and a diagnostics job give it.
        {stored_value_refusal(CheckDefinition{tunnel_probing("012.77.1.2")}).value_or(""),
         "مقدار ذخیره\u200cشده\u200cی " + isolated("inner_probe") + " (" + isolated("012.77.1.2") +
             ") به کار نمی\u200cرود: " +
             isolated("به شکل عدد خوانده می\u200cشود و ping، curl و نام\u200cیابی سیستم آن را نشانی دیگری "
                      "می\u200cگیرند (صفر ابتدایی مبنای هشت است: 010 یعنی 8)؛ مانیتور را ویرایش و ذخیره کنید تا "
                      "دوباره به کار رود")},
        {stored_value_refusal(parse_check_definition(R"({"kind":"tunnel","id":"t","protocol":"gre","tunnel_key":"010"})")
                                  .value())
             .value_or(""),
         "مقدار ذخیره\u200cشده\u200cی " + isolated("tunnel_key") + " به کار نمی\u200cرود: " +
             isolated("کلید GRE به شکلی که ip می\u200cخواند نیست (عدد دهدهی بدون صفر ابتدایی، 0x با رقم\u200cهای هگز، یا "
                      "آدرس IPv4)؛ مانیتور را ویرایش و ذخیره کنید تا دوباره به کار رود")},
        {"SOCKS5 host 010.1.1.1 is refused: it is no host name or IP address as curl reads it (a leading 0 is octal); "
         "correct it in the notification settings",
         "هاست SOCKS5 یعنی " + isolated("010.1.1.1") +
             " به کار نمی\u200cرود: آن\u200cطور که curl می\u200cخواند نام هاست یا آدرس IP نیست (صفر ابتدایی مبنای هشت "
             "است)؛ آن را در تنظیمات اعلان\u200cها درست کنید"},
        {"backup compression format tar.bz2 is refused: an archive is made as tar.gz, tar.xz or zip; add the job again "
         "with one of them",
         "قالب فشرده\u200cسازی " + isolated("tar.bz2") +
             " به کار نمی\u200cرود: آرشیو به شکل tar.gz، tar.xz یا zip ساخته می\u200cشود؛ کار را با یکی از آن\u200cها "
             "دوباره بسازید"},
        // Inside the failure that passes it up.
        {"failed to configure WireGuard interface wg7: wg setconf did not finish within 30 s",
         "اینترفیس WireGuard " + isolated("wg7") + " پیکربندی نشد: " +
             isolated("فرمان \u2068wg setconf\u2069 در " + isolated("30") + " ثانیه تمام نشد")},
        // A backup target's last status: its checks run before every transfer too.
        {backup_refusal([](BackupTarget& target) {
             // Moves the target off S3, so the address rule for a host is the one applied; a space
             // can't be part of a host name or an IP address.
             target.protocol = "sftp";
             target.endpoint = "two words";
         }),
         "نشانی مقصد بکاپ باید نام میزبان یا نشانی IP باشد و پورت در فیلد خودش بیاید"},
        {backup_refusal([](BackupTarget& target) {
             // The address is well formed here. The refusal comes from the two ports disagreeing,
             // 22 in the address and 2222 in the field.
             target.protocol = "sftp";
             target.endpoint = "backup.example.net:22";
             target.port = 2222;
         }),
         "نشانی مقصد بکاپ پورتی جز پورت فیلد «پورت» دارد"},
        {backup_refusal([](BackupTarget& target) { target.s3_bucket = "a!b/c"; }),
         "باکت S3 باید نام باکت (حرف، رقم، «.»، «-» و «_») یا ARN یک access point باشد و هر پیشوند کلید پس از «/» بیاید"},
        {backup_refusal([](BackupTarget& target) { target.s3_region = "us east"; }),
         "منطقه\u200cی S3 باید یک واژه باشد، مانند us-east-1"},
        {"Offsite: " + backup_refusal([](BackupTarget& target) { target.s3_endpoint = "ftp://objects.example.net"; }),
         isolated("Offsite") +
             ": نقطه\u200cی پایانی S3 باید نشانی http:// یا https:// با نام میزبان یا نشانی IP باشد (IPv6 درون کروشه)"},
        // What a run cut by a stop left on its target (the scheduler's wording), a program's words kept.
        {"the unfinished copy of nightly-1.tar.gz on Offsite FTP was not removed: curl: (7) Failed to connect; the copy "
         "of nightly-1.tar.gz on Offsite FTP could not be looked for: curl: (7) Failed to connect",
         "نسخه\u200cی نیمه\u200cکاره\u200cی " + isolated("nightly-1.tar.gz") + " روی " + isolated("Offsite FTP") +
             " پاک نشد: " +
             isolated("curl: (7) Failed to connect; نسخه\u200cی " + isolated("nightly-1.tar.gz") + " روی " +
                      isolated("Offsite FTP") + " جست\u200cوجو نشد: " + isolated("curl: (7) Failed to connect"))},
        // The last self-update's failure to claim its place, and the restart after a new port.
        {try_claim_file(-1, "update-1-2.lock").error(),
         "فایل قفل " + isolated("update-1-2.lock") + " باز نشد: " + isolated("Bad file descriptor (os error 9)")},
        {open_run_dir("/proc/no-such-process/run", ignored).error(),
         "پوشه\u200cی اجرایی " + isolated("/proc/no-such-process/run") + " ساخته نشد: " +
             isolated("No such file or directory (os error 2)")},
        {schedule_service_restart(std::vector<ServiceUnitFile>{}).value_or(""),
         "دسترسی ذخیره شد، اما واحد سرویس Vantorel پیدا نشد"},
        {"access saved, but automatic panel restart could not be scheduled: systemd-run did not provide an error message",
         "دسترسی ذخیره شد، اما راه\u200cاندازی دوباره\u200cی خودکار پنل زمان\u200cبندی نشد: " +
             isolated("\u2068systemd-run\u2069 پیام خطایی نداد")},
    });
}

}  // namespace
}  // namespace castellavor
