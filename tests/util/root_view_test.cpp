#include "util/root_view.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace castellavor {
namespace {

using testing::TempDir;

// Another root's paths resolve within it: an absolute link, "..", and a path named from the
// root all reach the root's own files, never this process's at the same path; from this
// process's own view the same paths are its own.
TEST(RootView, PathsResolveWithinTheRoot) {
    TempDir dir;
    const std::string root = dir.file("root");
    std::filesystem::create_directories(root + "/etc");
    std::filesystem::create_directories(dir.file("etc"));
    testing::write_text_file(root + "/etc/unit", "inside");
    // The same name outside the root, reached if a link or ".." led out of it.
    testing::write_text_file(dir.file("etc/unit"), "outside");
    std::filesystem::create_symlink(root + "/etc/unit", root + "/etc/host-path");   // absolute, this process's
    std::filesystem::create_symlink("/etc/unit", root + "/etc/absolute");            // absolute, the root's
    std::filesystem::create_symlink("../../../etc/unit", root + "/etc/climbing");  // leads out from here
    ::mkfifo((root + "/etc/fifo").c_str(), 0600);
    const auto view = RootView::of_root(root);
    ASSERT_TRUE(view);

    struct Case {
        const char* path;
        const char* read;  // "" when nothing is read
    };
    const Case cases[] = {
        {"/etc/unit", "inside"},     {"etc/unit", "inside"},          {"/etc/absolute", "inside"},
        {"/etc/climbing", "inside"}, {"/../../etc/unit", "inside"},  {"/etc/missing", ""},
        {"/etc/fifo", ""},           {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto text = view->read_file(c.path, 1024);
        EXPECT_EQ(text.value_or(""), c.read);
        EXPECT_EQ(view->exists(c.path), std::string(c.path) != "/etc/missing" && std::string(c.path) != "");
    }
    // A link this process would follow to the root's file leads nowhere inside it.
    EXPECT_FALSE(view->exists("/etc/host-path"));
    EXPECT_TRUE(S_ISLNK(view->stat("/etc/absolute", false)->st_mode));
    EXPECT_TRUE(same_file(*view->stat("/etc/absolute"), *RootView().stat(root + "/etc/unit")));
    EXPECT_EQ(RootView().read_file(dir.file("etc/unit"), 1024).value_or(""), "outside");
    EXPECT_EQ(view->read_file("/etc/unit", 3).error(), "file is too large");
}

}  // namespace
}  // namespace castellavor
