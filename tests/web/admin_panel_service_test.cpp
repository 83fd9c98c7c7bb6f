// The admin panel of the real binary in its own network namespace, driven with curl.
#include "support/node_instance.hpp"
#include "util/text_split.hpp"
#include "views/html.hpp"

#include "support/text_checks.hpp"

#include "admin_section_paths.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <tuple>
#include <vector>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::contains;

using testing::NetworkNamespace;
using testing::NodeInstance;

// Starts a fresh node for each test and keeps the credentials and session that the helpers share.
// A test calls sign_in first, which fills token, and then get, which sends it; before that the
// session cookie would be empty.
class AdminPanelService : public ::testing::Test {
protected:
    void SetUp() override {
        // The credentials exist only in the JSON that init prints, so they are picked up here,
        // before the node starts.
        const nlohmann::json summary = node.init();
        username = summary["username"];
        password = summary["password"];
        // The namespace has no way out; the release marker is refused at once.
        node.start({{"CASTELLAVOR_RELEASE_BASE_URL", "http://127.0.0.1:1"}});
    }

    // The status line's code and the body of one GET with the session and a language cookie.
    std::pair<int, std::string> get(const std::string& path, const std::string& language = "en",
                                    bool with_session = true) {
        // curl writes the status code on a line of its own after the body. Splitting at the last
        // newline keeps the body's own line breaks: \"a\\nb\" with status 200 arrives as
        // \"a\\nb\\n200\" and gives back 200 and \"a\\nb\".
        std::vector<std::string> args{"-w", "\n%{http_code}", "-b",
                                      "vt_lang=" + language + (with_session ? "; vt_admin_session=" + token : "")};
        const ProcessOutcome outcome = node.curl(args, path);
        // curl exits with 0 for an HTTP error such as 401 unless told otherwise, so this checks
        // the transfer and leaves the status to the caller.
        EXPECT_TRUE(outcome.succeeded()) << outcome.stderr_bytes;
        const std::string& text = outcome.stdout_bytes;
        const std::size_t split = text.rfind('\n');
        return {std::stoi(text.substr(split + 1)), text.substr(0, split)};
    }

    // Signs in on the sign-in page of `language` with the printed password, as a browser does: the
    // page's own form, no language cookie, the redirect followed. The final URL and page.
    std::pair<std::string, std::string> sign_in(const std::string& language, const std::string& typed = "") {
        // The cookie jar lives only as long as this call; what later requests need is copied into
        // token.
        testing::TempDir jar;
        const ProcessOutcome login_page = node.curl({}, "/admin/login?lang=" + language);
        std::smatch action;
        // The form's address is taken from the page instead of being assumed, because it is what
        // carries the chosen language into the sign-in. If no form matches, the test is marked
        // failed and the plain path is used.
        EXPECT_TRUE(std::regex_search(login_page.stdout_bytes, action,
                                      std::regex("<form method=\"post\" action=\"([^\"]+)\" class=\"stack-form\">")))
            << login_page.stdout_bytes;
        // URL encoding lets a password with characters such as & or + arrive unchanged. An empty
        // typed stands for the real password, so an empty password cannot be tried through this
        // helper.
        const ProcessOutcome outcome = node.curl(
            {"-L", "-c", jar.file("cookies"), "-w", "\n%{url_effective}", "--data-urlencode", "username=" + username,
             "--data-urlencode", "password=" + (typed.empty() ? password : typed)},
            action.empty() ? "/admin/login" : action[1].str());
        EXPECT_TRUE(outcome.succeeded()) << outcome.stderr_bytes;
        const std::string cookies = testing::read_text_file(jar.file("cookies"));
        // The jar separates name and value with a tab. The name has 16 characters, so the value
        // begins 17 after the match, and 48 characters are taken. A refused sign-in leaves no such
        // cookie, and token then keeps its earlier value.
        const std::size_t at = cookies.find("vt_admin_session\t");
        if (at != std::string::npos) token = cookies.substr(at + 17, 48);
        const std::string& text = outcome.stdout_bytes;
        const std::size_t split = text.rfind('\n');
        return {text.substr(split + 1), text.substr(0, split)};
    }

    NetworkNamespace ns;
    // The node holds a pointer to ns, so ns must stay declared above it: it is then built first
    // and destroyed last.
    NodeInstance node{&ns};
    std::string username;
    std::string password;
    std::string token;
};

// The language chosen on the sign-in page is the panel's after signing in, and the page of a failed
// sign-in's is the same.
TEST_F(AdminPanelService, LoginLandsOnTheOverviewInTheLanguageOfTheSignInPage) {
    // The refused attempt comes first, while no session exists yet, and the message appears at the
    // sign-in address itself.
    const auto [refused_url, refused] = sign_in("en", "not the password");
    EXPECT_EQ(refused_url, node.base_url() + "/admin/login?lang=en");
    EXPECT_TRUE(contains(refused, "<html lang=\"en\" dir=\"ltr\">"));
    EXPECT_TRUE(contains(refused, "invalid username or password")) << refused;

    const auto [english_url, english] = sign_in("en");
    EXPECT_EQ(english_url, node.base_url() + "/admin?flash=login_ok&lang=en");
    EXPECT_TRUE(contains(english, "<div class=\"alert alert--success\" role=\"status\">Login successful.</div>")) << english;
    EXPECT_TRUE(contains(english, "<html lang=\"en\" dir=\"ltr\">"));
    EXPECT_TRUE(contains(english, "class=\"admin-sidebar__link is-active\"><span class=\"admin-sidebar__dot\"></span>"
                                  "<span>Overview</span>"));
    EXPECT_TRUE(contains(english, "id=\"systemMetricsPanel\""));
    // Signing out leads back to the sign-in page in the same language.
    EXPECT_TRUE(contains(english, "<a href=\"/admin/logout?lang=en\""));
    // Only the session cookie is sent, with no language cookie, so the language of the final page
    // can come only from the link's query. The final URL is printed after the page, which is why
    // the output is checked by its ending.
    const ProcessOutcome signed_out =
        node.curl({"-L", "-b", "vt_admin_session=" + token, "-w", "\n%{url_effective}"}, "/admin/logout?lang=en");
    EXPECT_TRUE(signed_out.stdout_bytes.ends_with("/admin/login?flash=logout_ok&lang=en")) << signed_out.stdout_bytes;
    EXPECT_TRUE(contains(signed_out.stdout_bytes, "<html lang=\"en\" dir=\"ltr\">"));

    // Signs in again on the same node after signing out, which replaces token. The language must
    // change the text direction and the labels too, not just the query.
    const auto [persian_url, persian] = sign_in("fa");
    EXPECT_EQ(persian_url, node.base_url() + "/admin?flash=login_ok&lang=fa");
    EXPECT_TRUE(contains(persian, "<html lang=\"fa\" dir=\"rtl\">"));
    EXPECT_TRUE(contains(persian, "<div class=\"alert alert--success\" role=\"status\">ورود با موفقیت انجام شد.</div>"));
    EXPECT_TRUE(contains(persian, "<span>نمای کلی</span>"));
}

// PRETTY_NAME of the machine's os-release, as the report reads it.
std::string host_os_pretty_name() {
    const std::string os_release = testing::read_text_file("/etc/os-release");
    for (std::string_view line : split_lines(os_release)) {
        if (!line.starts_with("PRETTY_NAME=")) continue;
        // \"PRETTY_NAME=\" is 12 characters long. One surrounding pair of double quotes is
        // dropped, so PRETTY_NAME=\"Debian\" gives Debian, and an unquoted value is returned as it
        // is. The first matching line wins.
        std::string value(line.substr(12));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return value;
    }
    return "(no PRETTY_NAME)";
}

TEST_F(AdminPanelService, EverySectionPathAnswersTheShellWithItsActiveLink) {
    sign_in("en");
    // Stops the test if signing in gave no complete token, since otherwise each section below
    // would fail for that one reason.
    ASSERT_EQ(token.size(), 48u);
    // The path requested and the href of the sidebar link are listed separately, so a path may
    // differ from the link that must be marked active for it.
    for (const auto& [path, href, label] : testing::admin_section_paths()) {
        const auto [status, body] = get(path);
        EXPECT_EQ(status, 200) << path;
        EXPECT_TRUE(contains(body, "<section class=\"admin-shell fade-up\" dir=\"ltr\">")) << path;
        EXPECT_TRUE(contains(body, "<a href=\"" + href + "?lang=en\" class=\"admin-sidebar__link is-active\">"
                                   "<span class=\"admin-sidebar__dot\"></span><span>" + label + "</span></a>"))
            << path;
        // The node cannot reach a release marker, so the version shown as latest is the running
        // one.
        EXPECT_TRUE(contains(body, "<span class=\"pill pill--success\">v1.2.2</span><span class=\"table-secondary\">"
                                   "Latest version</span>"))
            << path;
    }
    // The host's name is escaped before it is compared, as the page prints it escaped. The match
    // ends right after the name, so whatever follows it in the element does not matter.
    const auto [health_status, health] = get("/admin/server-health");
    EXPECT_TRUE(contains(health, "<svg class=\"server-health-map\"")) << health;
    EXPECT_TRUE(contains(health, "No successful regional path was recorded yet."));
    // The real report, not the empty one: the operating system's name is the host's.
    EXPECT_TRUE(contains(health, "<span>Operating System</span><strong><bdi>" + escape_html(host_os_pretty_name())))
        << health;
}

TEST_F(AdminPanelService, LiveFragmentWithASessionAnd401Without) {
    sign_in("en");
    const auto [status, fragment] = get("/admin/live/system?lang=en");
    EXPECT_EQ(status, 200);
    // Checking the start of the body shows that the answer is the bare fragment, without the page
    // around it.
    EXPECT_TRUE(fragment.starts_with("<div class=\"metrics-live-grid\">")) << fragment;
    EXPECT_TRUE(contains(fragment, "<div class=\"metric-card__eyebrow\">CPU</div>"));
    // Leaves out the session cookie but keeps the language one. The answer must be a 401 with a
    // message, not a redirect to the sign-in page.
    const auto [denied_status, denied] = get("/admin/live/system", "en", false);
    EXPECT_EQ(denied_status, 401);
    EXPECT_TRUE(contains(denied, "authentication required"));
}

TEST_F(AdminPanelService, FlashCodesAndOtherFlashTexts) {
    sign_in("en");
    // A known code is turned into a success sentence in the language of the cookie, so the raw
    // code never has to appear on the page.
    EXPECT_TRUE(contains(get("/admin/monitors?flash=check_saved").second,
                         "<div class=\"alert alert--success\" role=\"status\">Monitor saved.</div>"));
    EXPECT_TRUE(contains(get("/admin/folders?flash=folder_saved", "fa").second,
                         "<div class=\"alert alert--success\" role=\"status\">پوشه ذخیره شد.</div>"));
    // The query decodes to <script>alert(1)</script> & \"q\", with + read as a blank. As it is not
    // a known code, it is shown as a failure text, with its markup characters and quotes escaped.
    EXPECT_TRUE(contains(get("/admin/sockets?flash=%3Cscript%3Ealert(1)%3C%2Fscript%3E+%26+%22q%22").second,
                         "<div class=\"alert alert--error\" role=\"alert\">Failed: <bdi>&lt;script&gt;alert(1)&lt;/script&gt; &amp; "
                         "&quot;q&quot;</bdi></div>"));
    // An empty flash value counts as none: no alert box is drawn at all, not an empty one.
    EXPECT_FALSE(contains(get("/admin/sockets?flash=").second, "class=\"alert alert--"));
    // A link from elsewhere cannot dress its own sentence as the panel's success.
    const std::string crafted = get("/admin/?flash=Your+licence+expired%2C+call+us&flash_kind=success").second;
    // The flash_kind parameter in the query has no say in this: a text that is no known code is
    // shown as an error.
    EXPECT_TRUE(contains(crafted, "<div class=\"alert alert--error\" role=\"alert\">Failed: <bdi>Your licence expired, "
                                  "call us</bdi></div>"));
    EXPECT_FALSE(contains(crafted, "class=\"alert alert--success"));
}

}  // namespace
}  // namespace castellavor
