#include "util/path_guard.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace castellavor
