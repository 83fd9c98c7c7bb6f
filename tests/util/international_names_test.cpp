#include "util/international_names.hpp"

#include <gtest/gtest.h>

namespace castellavor {
namespace {

// What curl and ping send for a name under a UTF-8 locale, whatever locale the node runs in.
TEST(InternationalNames, NamesTakeTheirAsciiForm) {
    EXPECT_EQ(ascii_host_name("example.test"), "example.test");
    EXPECT_EQ(ascii_host_name("Under_Score.example"), "Under_Score.example");  // ASCII is left as typed
    EXPECT_EQ(ascii_host_name("fe80::1%lo"), "fe80::1%lo");
    EXPECT_EQ(ascii_host_name("مثال.ایران"), "xn--mgbh0fb.xn--mgba3a4f16a");
    EXPECT_EQ(ascii_host_name("bücher.example."), "xn--bcher-kva.example.");
    EXPECT_EQ(ascii_host_name("BÜCHER.example"), "xn--bcher-kva.example");
    std::string long_label;
    for (int i = 0; i < 70; ++i) long_label += "ش";
    EXPECT_FALSE(ascii_host_name(long_label + ".ایران"));  // a label beyond 63 bytes in its ASCII form
    EXPECT_EQ(ascii_host_or_as_typed(long_label + ".ایران"), long_label + ".ایران");
    EXPECT_EQ(ascii_host_or_as_typed("bücher.example"), "xn--bcher-kva.example");
}

}  // namespace
}  // namespace castellavor
