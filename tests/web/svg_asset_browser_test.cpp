// An SVG with a script, served by the real binary's folder-logo route in a network namespace and
// opened in Chromium (tests/browser/svg_asset.mjs): its script must not run in the panel's origin.
#include "support/node_instance.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace castellavor {
namespace {

using testing::NetworkNamespace;
using testing::NodeInstance;

// The route serves only from its fixed web roots: a directory of its own under /var/www, made
// (with /var/www itself when missing) for the test and removed after it.
class WebRootDir {
public:
    WebRootDir() {
        made_root_ = ::mkdir(kRoot, 0755) == 0;
        std::string name = std::string(kRoot) + "/castellavor-test-XXXXXX";
        if (::mkdtemp(name.data())) path_ = name;
    }
    ~WebRootDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
        if (made_root_) ::rmdir(kRoot);
    }
    WebRootDir(const WebRootDir&) = delete;
    WebRootDir& operator=(const WebRootDir&) = delete;
    const std::string& path() const { return path_; }

private:
    static constexpr const char* kRoot = "/var/www";
    bool made_root_ = false;
    std::string path_;
};

// Marks its document and asks the node for a page with the visitor's cookies when it runs.
constexpr std::string_view kScriptedSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40" viewBox="0 0 40 40">)"
    R"(<rect width="40" height="40" fill="#2a7"/>)"
    R"(<script>document.documentElement.setAttribute('data-script-ran', 'yes');)"
    R"(fetch('/admin/login?ran=svg-script', {credentials: 'include'});</script></svg>)";

TEST(SvgAssetBrowser, ScriptInAServedSvgDoesNotRunButTheImageStillShows) {
    WebRootDir web_root;
    ASSERT_FALSE(web_root.path().empty()) << "no directory under /var/www";
    const std::string svg_path = web_root.path() + "/logo.svg";
    testing::write_text_file(svg_path, std::string(kScriptedSvg));
    ASSERT_EQ(::chmod(web_root.path().c_str(), 0755), 0);

    NetworkNamespace ns;
    NodeInstance node(&ns);
    node.init();
    node.start();
    const ProcessOutcome outcome =
        ns.run("node", {testing::test_source_dir() + "/browser/svg_asset.mjs", node.base_url(), svg_path});
    EXPECT_TRUE(outcome.succeeded()) << outcome.stdout_text() << outcome.stderr_trimmed();
    EXPECT_NE(outcome.stdout_text().find(" passed, 0 failed"), std::string::npos) << outcome.stdout_text();
}

}  // namespace
}  // namespace castellavor
