#include "handlers/public_assets.hpp"

#include "support/test_support.hpp"
#include "util/files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::TempDir;
using testing::write_text_file;

// Every asset answer, served or refused, carries these and nothing else of its own.
const std::vector<std::pair<std::string, std::string>> kAssetGuards{
    {"X-Content-Type-Options", "nosniff"},
    {"Content-Security-Policy", "sandbox"},
};

bool is_refused(const HttpResponse& response) {
    return response.status == 404 && response.body == "asset not found" &&
           response.content_type == "text/plain; charset=utf-8" && response.headers == kAssetGuards;
}

// An allowed web root holding a data directory (as on an install under an allowed root), and a
// directory outside every allowed one.
class GroupLogoAssets : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* dir : {"www", "www/html", "www/data", "opt", "outside"}) ASSERT_TRUE(ensure_dir(root.file(dir)));
        write_text_file(www("html/logo.png"), "png bytes");
        write_text_file(www("html/logo.jpeg"), "jpeg bytes");
        write_text_file(www("html/logo.PNG"), "upper-case ending");
        write_text_file(www("html/notes.txt"), "not an image");
        write_text_file(www("data/castellavor.db"), "SQLite format 3");
        write_text_file(www("data/leak.png"), "inside the data directory");
        write_text_file(root.file("outside/secret.png"), "outside the allowed roots");
        write_text_file(root.file("opt/mark.svg"), "<svg/>");
        write_text_file(www("html/mark.svg"), "<svg/>");
        link(root.file("outside/secret.png"), www("html/escape.png"));
        link(www("data/castellavor.db"), www("html/db.png"));
        link(www("html/logo.png"), www("html/alias.png"));
        link(root.file("outside"), www("html/elsewhere"));
        write_text_file(www("html/large.png"), std::string(kMaxAssetFileBytes + 1, 'x'));
        ASSERT_EQ(::mkfifo(www("html/pipe.png").c_str(), 0600), 0);
    }

    std::string www(const std::string& name) const { return root.file("www/" + name); }

    static void link(const std::string& target, const std::string& path) {
        ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
    }

    HttpResponse get(const std::string& src) const {
        return serve_group_logo_asset({{"src", src}}, sources);
    }

    TempDir root;
    GroupLogoSources sources{{root.file("www/"), root.file("opt/")}, {root.file("www/data")}};
};

TEST_F(GroupLogoAssets, ServesImagesUnderTheAllowedDirectories) {
    const struct {
        std::string src;
        std::string type;
        std::string body;
    } cases[] = {
        {www("html/logo.png"), "image/png", "png bytes"},
        {"  " + www("html/logo.jpeg") + " ", "image/jpeg", "jpeg bytes"},
        {root.file("opt/mark.svg"), "image/svg+xml", "<svg/>"},
        {www("html/../html/logo.png"), "image/png", "png bytes"},  // ".." that stays inside
        {www("html/alias.png"), "image/png", "png bytes"},         // a link that stays inside
    };
    for (const auto& c : cases) {
        const HttpResponse response = get(c.src);
        EXPECT_EQ(response.status, 200) << c.src;
        EXPECT_EQ(response.content_type, c.type) << c.src;
        EXPECT_EQ(response.body, c.body) << c.src;
        EXPECT_EQ(response.headers, kAssetGuards) << c.src;
    }
}

TEST_F(GroupLogoAssets, RefusesEverythingElseAlike) {
    const std::vector<std::string> refused{
             www("data/castellavor.db"),               // the database
             www("data/leak.png"),                     // an image inside the data directory
             www("html/db.png"),                       // a link to the database
             www("html/../../outside/secret.png"),     // "../" out of the allowed directory
             www("html/escape.png"),                   // a link out of the allowed directory
             www("html/elsewhere/secret.png"),         // through a linked directory
             www("html/notes.txt"),                    // not an image
             www("html/logo.PNG"),                     // endings compare case-sensitively
             www("html/missing.png"),                  // does not exist: same answer
             www("html/"),                             // a directory
             www("html/large.png"),                    // over the size cap
             www("html/pipe.png"),                     // not a regular file (and must not hang)
             root.file("outside/secret.png"),          // not under an allowed directory at all
             root.file("www"),                         // the root without its "/"
             "html/logo.png",                          // relative
             "https://example.org/logo.png",
             "",
             // A NUL would cut the path to the SVG beside the checked name.
             www("html/mark.svg") + std::string(1, '\0') + ".png",
             www("html/logo.png") + std::string(1, '\0'),
    };
    for (const std::string& src : refused) EXPECT_TRUE(is_refused(get(src))) << src;
    EXPECT_TRUE(is_refused(serve_group_logo_asset({}, sources)));
}

TEST(GroupLogoSourcesFor, AllowsTheWebRootsAndExcludesTheDataDirectory) {
    AppContext context;
    context.db_path = "/opt/castellavor-node/runtime/castellavor.db";
    context.state_path = "/var/lib/castellavor/monitor_state.json";
    const GroupLogoSources sources = group_logo_sources_for(context);
    EXPECT_EQ(sources.allowed_dirs, (std::vector<std::string>{"/var/www/", "/opt/castellavor-node/"}));
    EXPECT_EQ(sources.excluded_dirs,
              (std::vector<std::string>{"/opt/castellavor-node/runtime", "/var/lib/castellavor"}));
}

TEST(AssetContentType, FollowsTheEnding) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/a/b.ico", "image/x-icon"},  {"/a/b.svg", "image/svg+xml"}, {"/a/b.png", "image/png"},
        {"/a/b.jpg", "image/jpeg"},    {"/a/b.jpeg", "image/jpeg"},   {"/a/b.webp", "image/webp"},
        {"/a/b.gif", "image/gif"},     {"/a/b.PNG", "application/octet-stream"},
        {"/a/b.db", "application/octet-stream"}, {"png", "application/octet-stream"},
        {".gif", "image/gif"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(asset_content_type(path), type) << path;
}

class CustomAssets : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ensure_dir(branding));
        write_text_file(join_path(branding, "logo.png"), "logo bytes");
        write_text_file(join_path(branding, "favicon.ico"), "icon bytes");
        write_text_file(join_path(branding, "other.png"), "not managed");
        write_text_file(dir.file("data/castellavor.db"), "SQLite format 3");
        settings.logo_url = join_path(branding, "logo.png");
        settings.favicon_url = join_path(branding, "favicon.ico");
    }

    HttpResponse get(const std::string& target_query) const {
        HttpRequest request;
        request.method = "GET";
        request.path = "/assets/custom";
        request.query = parse_urlencoded_form(target_query);
        return serve_custom_asset(settings, request, branding);
    }

    TempDir dir;
    std::string branding = dir.file("data/branding");
    AppSettings settings;
};

TEST_F(CustomAssets, ServesTheManagedLogoAndFavicon) {
    EXPECT_EQ(get("").body, "logo bytes");
    EXPECT_EQ(get("").content_type, "image/png");
    EXPECT_EQ(get("kind=FAVICON").body, "logo bytes");
    const HttpResponse icon = get("kind=favicon");
    EXPECT_EQ(icon.status, 200);
    EXPECT_EQ(icon.content_type, "image/x-icon");
    EXPECT_EQ(icon.body, "icon bytes");
    EXPECT_EQ(icon.headers, kAssetGuards);
    settings.logo_url = " " + settings.logo_url + "\t";
    EXPECT_EQ(get("kind=logo").body, "logo bytes");
}

TEST_F(CustomAssets, RefusesAnythingButTheManagedFileOfTheKind) {
    const std::string logo = settings.logo_url;
    const std::vector<std::string> refused{
        "", "  ", "https://cdn.example.org/logo.png", dir.file("data/castellavor.db"),
        join_path(branding, "other.png"), join_path(branding, "favicon.ico"), join_path(branding, "../castellavor.db"),
        "/etc/passwd",
    };
    for (const std::string& value : refused) {
        settings.logo_url = value;
        EXPECT_TRUE(is_refused(get(""))) << value;
    }
    // A link put in place of the managed file is not followed.
    settings.logo_url = logo;
    ASSERT_EQ(::unlink(logo.c_str()), 0);
    ASSERT_EQ(::symlink(join_path(branding, "other.png").c_str(), logo.c_str()), 0);
    EXPECT_TRUE(is_refused(get("")));
    ASSERT_EQ(::unlink(logo.c_str()), 0);
    EXPECT_TRUE(is_refused(get("")));  // missing: same answer
}

}  // namespace
}  // namespace castellavor
