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
        {"the inner probe target 10.0.0.1 is delivered to this node itself, not through the tunnel to its peer",
         "مقصد کاوش داخلی \u206810.0.0.1\u2069 به خود همین نود می\u200cرسد، نه از راه تونل به طرف مقابل"},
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

}  // namespace
}  // namespace castellavor
