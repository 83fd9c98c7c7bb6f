/*
 * Runs ensure_reverse_proxy_key on a temporary directory and compares the key and reason it
 * returns with the file on disk. The cases share one path and run in order, each spoiling the good
 * file that the call before it left. Giving the file to another account needs root privileges.
 */
#include "http/reverse_proxy_key.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace castellavor {
namespace {

using testing::TempDir;

// Returns the 64 hex digits, or an empty string when the text has another form: the directive must
// follow an earlier line and end the file with a newline.
std::string key_in_file(const std::string& path) {
    std::smatch found;
    const std::string text = testing::read_text_file(path);
    return std::regex_search(text, found, std::regex("\nproxy_set_header X-Castellavor-Proxy-Key \"([0-9a-f]{64})\";\n$"))
               ? found[1].str()
               : "";
}

// The key file is made once, for root alone, and kept; one another account owns or may read, a
// link, or one in another form is written anew (the link's target left alone), and says why.
TEST(ReverseProxyKey, TheNodeKeepsItsOwnKeyAndReplacesAnyOther) {
    TempDir dir;
    const std::string path = dir.file("nginx_proxy_key.conf");
    EXPECT_EQ(reverse_proxy_key_path(dir.path() + "/./"), path);
    const auto made = ensure_reverse_proxy_key(dir.path());
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->replaced, "");
    EXPECT_EQ(key_in_file(path), made->key);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(ensure_reverse_proxy_key(dir.path())->key, made->key);

    const std::string elsewhere = dir.file("elsewhere");
    testing::write_text_file(elsewhere, "kept\n");
    struct Case {
        std::string what;
        std::function<void()> change;
        std::string reason;
    };
    // Each change spoils one thing, so the reason is unambiguous. The short key is set back to
    // mode 0600, for example, so that only its form is wrong.
    const std::vector<Case> cases = {
        {"opened to others", [&] { ::chmod(path.c_str(), 0644); }, "other accounts could read or change it"},
        {"another owner", [&] { ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0); }, "another account owned it (uid 65534)"},
        {"another form", [&] { testing::write_text_file(path, "proxy_set_header X-Castellavor-Proxy-Key \"short\";\n"); ::chmod(path.c_str(), 0600); },
         "it did not hold a key in the form the node writes"},
        {"a link", [&] { ::unlink(path.c_str()); ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0); },
         "it could not be opened: Too many levels of symbolic links (os error 40)"},
    };
    for (const Case& tried : cases) {
        // Read before the change, while the file still holds a valid key to compare the new one
        // with.
        const std::string before = key_in_file(path);
        tried.change();
        const auto replaced = ensure_reverse_proxy_key(dir.path());
        ASSERT_TRUE(replaced) << tried.what << ": " << replaced.error();
        EXPECT_EQ(replaced->replaced, tried.reason) << tried.what;
        EXPECT_NE(replaced->key, before) << tried.what;
        EXPECT_EQ(key_in_file(path), replaced->key) << tried.what;
        // lstat describes the path itself, so a link left in place would fail the regular-file
        // check, where stat would follow it to its target.
        ASSERT_EQ(::lstat(path.c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode) && (status.st_mode & 0777) == 0600 && status.st_uid == ::geteuid()) << tried.what;
    }
    EXPECT_EQ(testing::read_text_file(elsewhere), "kept\n");
}

}  // namespace
}  // namespace castellavor
