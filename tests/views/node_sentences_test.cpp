#include "views/node_sentences.hpp"

#include <gtest/gtest.h>

#include <string>

namespace castellavor {
namespace {

TEST(NodeSentences, PersianPagesReadTheNodesSentencesInPersian) {
    struct Case {
        std::string english;
        std::string persian;
    };
    const Case cases[] = {
        // A count stays a number before its sentence.
        {"170 package update(s) are waiting.", "170 به\u200cروزرسانی بسته در انتظار است."},
        {"all ping samples failed", "همه\u200cی نمونه\u200cهای پینگ ناموفق بودند"},
        // A program's own words after the node's keep their direction, isolated.
        {"iperf3 upload test failed: unable to connect to server: Network is unreachable",
         "آزمون آپلود iperf3 انجام نشد: \u2068unable to connect to server: Network is unreachable\u2069"},
        {"TCP port 5201 is held by another account (uid 65534), not by an iperf3 server of this node",
         "پورت TCP \u20685201\u2069 را حساب دیگری (uid \u206865534\u2069) گرفته است، نه سرور iperf3 این نود"},
        {"the inner probe target 10.0.0.1 is delivered to this node itself, not through the tunnel to its peer",
         "مقصد کاوش داخلی \u206810.0.0.1\u2069 به خود همین نود می\u200cرسد، نه از راه تونل به طرف مقابل"},
        // A reason that is itself the node's sentence reads in Persian too, the program's words kept.
        {"could not tell whether the inner probe target 10.88.1.77 is this node itself: the route query failed: "
         "RTNETLINK answers: Operation not permitted",
         "معلوم نشد که مقصد کاوش داخلی \u206810.88.1.77\u2069 خود همین نود است یا نه: \u2068پرسش مسیر از کرنل انجام "
         "نشد: \u2068RTNETLINK answers: Operation not permitted\u2069\u2069"},
        {"the route query gave no answer within 1000 ms",
         "پرسش مسیر از کرنل در \u20681000\u2069 میلی\u200cثانیه پاسخی نگرفت"},
        // One per line; a sentence with a value only where it starts a line.
        {"monitor a was not found\nmonitor b was not found",
         "مانیتور \u2068a\u2069 پیدا نشد\nمانیتور \u2068b\u2069 پیدا نشد"},
        {"the monitor x was not found", "the monitor x was not found"},
        {"Ping: timed out", "Ping: timed out"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(localize_node_sentences(c.english, UiLanguage::Persian), c.persian) << c.english;
        EXPECT_EQ(localize_node_sentences(c.english, UiLanguage::English), c.english) << c.english;
        EXPECT_EQ(holds_node_sentence(c.english), c.english != c.persian) << c.english;
    }
}

// Result messages as the probes write them: the node's words in Persian, the system's and the
// programs' words (curl's, ping's, the resolver's) kept as they came, isolated; a failure passed
// up with its cause reads in Persian through the cause.
TEST(NodeSentences, ProbeResultMessagesReadInPersian) {
    struct Case {
        std::string english;
        std::string persian;
    };
    const Case cases[] = {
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
        {"interface wg0 is down", "اینترفیس \u2068wg0\u2069 در وضعیت \u2068down\u2069 است"},
        {"interface tun7 is ready and inner probe succeeded", "اینترفیس \u2068tun7\u2069 آماده است و کاوش داخلی موفق بود"},
        {"interface is up but traffic deltas are below threshold (rx_delta=0, tx_delta=3)",
         "اینترفیس روشن است اما تغییر ترافیک از آستانه کمتر است (دریافت: \u20680\u2069، ارسال: \u20683\u2069)"},
        {"WireGuard interface wg0 is down", "اینترفیس WireGuard \u2068wg0\u2069 خاموش است"},
        {"proxy simulation failed: curl: (97) Can't complete SOCKS5 connection to 192.0.2.1:80. (1)",
         "شبیه\u200cسازی پراکسی انجام نشد: \u2068curl: (97) Can't complete SOCKS5 connection to 192.0.2.1:80. (1)\u2069"},
        {"local socks5 entry is not reachable at 127.0.0.1:1080: Connection refused. Start the local Xray/V2Ray/Sing-box "
         "client on this server, update the local entry host and port, or switch Local Entry Type to Direct listener "
         "only if you only want a listener reachability check.",
         "ورودی محلی \u2068socks5\u2069 در \u2068127.0.0.1:1080\u2069 در دسترس نیست: \u2068Connection refused\u2069. کلاینت "
         "محلی Xray/V2Ray/Sing-box را روی این سرور راه بیندازید، میزبان و پورت ورودی محلی را درست کنید، یا اگر فقط "
         "بررسی دسترس\u200cپذیری لیسنر را می\u200cخواهید، \u00abنوع ورودی محلی\u00bb را به \u00abفقط لیسنر مستقیم\u00bb "
         "تغییر دهید."},
        // A program's words alone are no sentence of the node's.
        {"curl: (6) Could not resolve host: nowhere.invalid", "curl: (6) Could not resolve host: nowhere.invalid"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(localize_node_sentences(c.english, UiLanguage::Persian), c.persian) << c.english;
        EXPECT_EQ(localize_node_sentences(c.english, UiLanguage::English), c.english) << c.english;
        EXPECT_EQ(holds_node_sentence(c.english), c.english != c.persian) << c.english;
    }
}

}  // namespace
}  // namespace castellavor
