#include "util/path_guard.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

TEST(PathLiesUnder, NeedsAWholeComponentBoundary) {
    const struct {
        const char* path;
        const char* directory;
        bool inside;
    } cases[] = {
        {"/var/www/logo.png", "/var/www", true},
        {"/var/www/logo.png", "/var/www/", true},
        {"/var/www/a/b.png", "/var/www", true},
        {"/var/www2/logo.png", "/var/www", false},  // a sibling sharing the name's start
        {"/var/www", "/var/www", false},            // the directory itself
        {"/var/www/", "/var/www", false},
        {"/etc/passwd", "/", true},
        {"/", "/", false},
        {"/var/www/logo.png", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(path_lies_under(c.path, c.directory), c.inside) << c.path << " in " << c.directory;
}

// A NUL ends the path where the system reads it: the text that was checked is not what would
// be opened, so such a path is refused whole.
TEST(PathGuard, APathHoldingANulIsRefused) {
    testing::TempDir dir;
    testing::write_text_file(dir.file("logo.svg"), "<svg/>");
    const std::string cut = dir.file("logo.svg") + std::string(1, '\0') + ".png";
    EXPECT_EQ(resolve_real_path(cut).error(), "Invalid argument (os error 22)");
    EXPECT_EQ(read_regular_file_at_most(cut, 100).error(), "Invalid argument (os error 22)");
    EXPECT_EQ(resolve_real_path(dir.file("logo.svg")).value(), dir.file("logo.svg"));
}

TEST(PathGuard, ReadsOnlyRegularFilesFollowingAFinalLinkOnlyWhenAsked) {
    testing::TempDir dir;
    testing::write_text_file(dir.file("state.json"), "{}");
    ASSERT_EQ(::symlink(dir.file("state.json").c_str(), dir.file("link.json").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/zero", dir.file("zero.json").c_str()), 0);
    ASSERT_EQ(::mkfifo(dir.file("pipe.json").c_str(), 0600), 0);
    testing::write_text_file(dir.file("large.json"), std::string(101, 'x'));

    EXPECT_EQ(read_regular_file_at_most(dir.file("state.json"), 100).value(), "{}");
    EXPECT_EQ(read_regular_file_at_most(dir.file("link.json"), 100).error(), "Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(read_regular_file_at_most(dir.file("link.json"), 100, FinalLink::follow).value(), "{}");
    // Following a link never lets a device or a pipe be read.
    EXPECT_EQ(read_regular_file_at_most(dir.file("zero.json"), 100, FinalLink::follow).error(), "not a regular file");
    EXPECT_EQ(read_regular_file_at_most(dir.file("pipe.json"), 100, FinalLink::follow).error(), "not a regular file");
    EXPECT_EQ(read_regular_file_at_most(dir.file("large.json"), 100, FinalLink::follow).error(), "file is too large");
}

}  // namespace
}  // namespace castellavor
