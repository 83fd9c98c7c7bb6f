/*
 * Checks how an operating system name is chosen: first the parsing of os-release text, then the
 * fallback from the os-release file to the uname program and at last to the plain word "Linux". In
 * the second test a shell script plays uname, and both it and the os-release file stay in force
 * from one step to the next until a step rewrites them.
 */
#include "diagnostics/operating_system_name.hpp"
#include "support/program_stand_ins.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace castellavor {
namespace {

using testing::TempDir;

struct OsReleaseCase {
    std::string text;
    std::optional<std::string> name;
};

TEST(OperatingSystemName, FromOsRelease) {
    // The last duplicate key wins, an indented or lower-case key is not matched, and only double
    // quotes are stripped. Without a usable PRETTY_NAME, NAME is joined to VERSION, so "Debian
    // GNU/Linux" and "12 (bookworm)" become one string; a version alone names nothing.
    const OsReleaseCase cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n", "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME=\"\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"VERSION=\"9\"\nVERSION_ID=9\n", std::nullopt},
        {"PRETTY_NAME=\"First\"\r\nPRETTY_NAME=\"Second\"\r\n", "Second"},
        {"  PRETTY_NAME=\"Indented\"\nNAME='Quoted Linux'\n", "'Quoted Linux'"},
        {"NAME=\"\"\"Alpine\"\"\"\nVERSION=\n", "Alpine"},
        {"pretty_name=lower\nNAME = spaced\n", std::nullopt},
        {"NAME= Arch Linux \n", " Arch Linux "},
        {"", std::nullopt},
    };
    for (const OsReleaseCase& c : cases) EXPECT_EQ(os_name_from_os_release(c.text), c.name) << c.text;
}

TEST(OperatingSystemName, FallsBackToUnameThenLinux) {
    const TempDir dir;
    const std::string os_release = dir.file("os-release");
    const testing::StandInDir programs;
    const std::string uname = programs.file("uname");
    auto stand_in_uname = [&](const std::string& body) { programs.add("uname", "#!/bin/sh\n" + body + "\n"); };

    testing::write_text_file(os_release, "NAME=\"Stand-in OS\"\nVERSION=\"3 (test)\"\n");
    stand_in_uname("echo 'should not run'");
    EXPECT_EQ(operating_system_name(os_release, uname), "Stand-in OS 3 (test)");

    // Only a version line: uname's answer, only when it asks for the system and release.
    testing::write_text_file(os_release, "VERSION=\"3\"\n");
    // Any arguments other than -sr print "wrong", and the padding and blank line around the right
    // answer must be trimmed away.
    stand_in_uname("[ \"$*\" = \"-sr\" ] && printf '  Linux 6.1.0-test\\n\\n' || echo wrong");
    EXPECT_EQ(operating_system_name(os_release, uname), "Linux 6.1.0-test");

    // Not UTF-8 counts as unreadable.
    testing::write_text_file(os_release, "PRETTY_NAME=\"Bad \xff\"\n");
    EXPECT_EQ(operating_system_name(os_release, uname), "Linux 6.1.0-test");

    // Blank output, output from a failing program and a program that cannot be started all end in
    // "Linux".
    stand_in_uname("printf '  \\n'");
    EXPECT_EQ(operating_system_name(dir.file("missing"), uname), "Linux");
    stand_in_uname("echo 'Linux 6.1'; exit 1");
    EXPECT_EQ(operating_system_name(dir.file("missing"), uname), "Linux");
    EXPECT_EQ(operating_system_name(dir.file("missing"), dir.file("no-uname")), "Linux");

    // The real uname of this machine.
    const std::string real = operating_system_name(dir.file("missing"), "uname");
    EXPECT_TRUE(real.starts_with("Linux ")) << real;
}

}  // namespace
}  // namespace castellavor
