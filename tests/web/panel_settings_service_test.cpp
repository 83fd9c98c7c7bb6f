// Settings, access, branding uploads and socket control through the real service in its own
// namespace.
#include "web/panel_forms_service.hpp"
#include "util/base64.hpp"

#include "support/text_checks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace castellavor {
namespace {

using testing::contains;
using testing::count_of;

using testing::PanelFormsService;
using testing::TempDir;

// A 100x50 opaque red PNG, drawn with Pillow.
std::string make_png(const TempDir& dir) {
    // The script reads its output path from sys.argv[1], because with -c Python puts "-c" itself
    // in argv[0].
    const std::string path = dir.file("source.png");
    const auto made = testing::run_checked(
        testing::kSystemPython,
        {"-c", "import sys\nfrom PIL import Image\nImage.new('RGBA', (100, 50), (255, 0, 0, 255)).save(sys.argv[1])\n", path});
    // EXPECT is used here and not ASSERT, since googletest's fatal checks only compile in
    // functions that return void. After a failed run the read below still happens.
    EXPECT_TRUE(made.succeeded()) << made.stderr_bytes;
    return testing::read_text_file(path);
}

// Pillow's view of an image file: "FORMAT WxH" and, per format, the ICO sizes or the box that
// is not transparent.
std::string describe_image(const std::string& path) {
    // The format comes from Pillow's reading of the file's content, so the path needs no
    // extension. print ends its output with a newline, which is why the expected strings of the
    // callers end in "\n" too.
    const auto seen = testing::run_checked(
        testing::kSystemPython,
        {"-c",
         "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n"
         "extra = sorted(im.info['sizes']) if im.format == 'ICO' else im.convert('RGBA').getbbox()\n"
         "print(im.format, '%dx%d' % im.size, extra)\n",
         path});
    EXPECT_TRUE(seen.succeeded()) << seen.stderr_bytes;
    return seen.stdout_bytes;
}

// Fixture for the tests below: googletest builds a new one for each test, so each starts with its
// own node and its own signed-in session, and no settings carry over through the fixture object.
class PanelSettingsService : public PanelFormsService {
protected:
    // The node has to run before sign_in can reach it. A fatal failure here makes googletest skip
    // the test body, so the tests may rely on a session that is not empty.
    void SetUp() override {
        start_node();
        session = sign_in(username, password);
        ASSERT_FALSE(session.empty());
    }
    // Passed as the last argument of get and post to act as the signed-in administrator; an empty
    // string in its place sends the request as a visitor.
    std::string session;
};

TEST_F(PanelSettingsService, SavedSettingsShowOnTheNextRequestAndPartialPostsKeepTheRest) {
    // Several values are posted in a form that differs from what gets stored: the title loses its
    // outer spaces, "EN" becomes "en", and the colour of the ocean_night preset, #38bdf8, wins
    // over the posted #000000.
    const auto saved = post("/admin/settings",
                            {{"return_to", "/admin/panel-settings?lang=en"},
                             {"public_title", "  Lab Status  "},
                             {"public_subtitle", "Edge nodes"},
                             {"theme_preset", "ocean_night"},
                             {"primary_color", "#000000"},
                             {"default_language", "EN"},
                             {"dark_mode_default", "0"},
                             {"contact_email", "ops@example.org"}},
                            session);
    EXPECT_EQ(saved.status, 302);
    // return_to already carries a query, so the flash is joined with "&". Where the target has no
    // query, as after the access form below, it is joined with "?".
    EXPECT_EQ(saved.location, node.base_url() + "/admin/panel-settings?lang=en&flash=settings_saved");

    // Requested without a session and without a lang parameter, so the English page has to come
    // from the default_language just saved.
    const auto [status, page] = get("/", "");
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(contains(page, "Lab Status")) << page.substr(0, 2000);
    EXPECT_TRUE(contains(page, "<html lang=\"en\" dir=\"ltr\">"));
    EXPECT_TRUE(contains(page, "#38bdf8"));
    // The check for "Lab Status" above would also pass on an untrimmed title; only this one shows
    // that the leading spaces are gone.
    EXPECT_FALSE(contains(page, "  Lab Status"));

    // The notifications form sends only its own fields.
    const auto telegram = post("/admin/settings",
                               {{"return_to", "/admin/notifications?lang=en"},
                                {"telegram_bot_token", "123:SECRET-TOKEN"},
                                {"telegram_admin_chat_id", "111\n222"},
                                {"telegram_failure_threshold", "+5"},
                                {"telegram_socks5_port", ""},
                                {"telegram_socks5_password", ""}},
                               session);
    EXPECT_EQ(telegram.location, node.base_url() + "/admin/notifications?lang=en&flash=settings_saved");
    // This and the next three checks read fields the notifications post did not send: an absent
    // field keeps its stored value and is not reset to empty.
    EXPECT_EQ(setting("public_title"), "Lab Status");
    EXPECT_EQ(setting("primary_color"), "#38bdf8");
    EXPECT_EQ(setting("default_language"), "en");
    EXPECT_EQ(setting("contact_email"), "ops@example.org");
    // The number is stored in plain form, so the posted "+5" reads back as "5".
    EXPECT_EQ(setting("telegram_failure_threshold"), "5");
    EXPECT_EQ(setting("telegram_bot_token"), "123:SECRET-TOKEN");

    // A blank token keeps the stored one, and the page never shows it.
    post("/admin/settings", {{"telegram_bot_token", " "}, {"telegram_failure_threshold", "abc"}}, session);
    EXPECT_EQ(setting("telegram_bot_token"), "123:SECRET-TOKEN");
    // "abc" is not a number, so the threshold keeps the 5 from the post before.
    EXPECT_EQ(setting("telegram_failure_threshold"), "5");
    const auto [_, notifications] = get("/admin/notifications?lang=en", session);
    EXPECT_FALSE(contains(notifications, "SECRET-TOKEN"));
    // The line break between the two chat ids survives both storage and the page, so the
    // administrator sees one id per line again.
    EXPECT_TRUE(contains(notifications, "111\n222</textarea>"));
    EXPECT_TRUE(contains(notifications, "name=\"telegram_failure_threshold\" min=\"1\" value=\"5\""));
}

// Each post changes one field; sent all at once, none of them may undo another's change.
TEST_F(PanelSettingsService, TenSavesAtOnceEachKeepTheirOwnField) {
    // The keys are all different, so no two posts compete for one field. If a save wrote back a
    // stale copy of the other settings, it would show as a key without its new value.
    const std::vector<std::string> keys = {"public_title",  "public_subtitle", "contact_email",
                                           "contact_telegram", "contact_phone", "notes",
                                           "ssl_cert_path", "ssl_key_path",    "reverse_proxy_server_name",
                                           "telegram_admin_chat_id"};
    // Each a value its field accepts.
    const auto value_for = [&](std::size_t i) {
        if (keys[i] == "contact_email") return "changed-" + std::to_string(i) + "@example.com";
        if (keys[i] == "telegram_admin_chat_id") return std::to_string(1000 + i);
        return "changed-" + std::to_string(i);
    };
    // Sized before the threads start, so each thread writes only its own element and the vector
    // never reallocates under them; no lock is needed. The lambda takes i by value because the
    // loop goes on changing it.
    std::vector<std::string> flashes(keys.size());
    std::vector<std::thread> posts;
    for (std::size_t i = 0; i < keys.size(); ++i)
        posts.emplace_back([&, i] { flashes[i] = flash_of(post("/admin/settings", {{keys[i], value_for(i)}}, session).location); });
    // Joining first makes the flashes safe to read, and means every save has been answered before
    // the settings are compared.
    for (std::thread& each : posts) each.join();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // Both checks are needed: a post can be answered with settings_saved and still have its
        // field undone by a later save.
        EXPECT_EQ(flashes[i], "settings_saved") << keys[i];
        EXPECT_EQ(setting(keys[i]), value_for(i)) << keys[i];
    }
}

TEST_F(PanelSettingsService, ANewPasswordSignsOutOtherBrowsersButNotThisOne) {
    // A second sign-in with the same credentials stands for another browser. The two sessions must
    // differ, or the checks that one survives and the other ends would contradict each other.
    const std::string other = sign_in(username, password);
    ASSERT_FALSE(other.empty());
    ASSERT_NE(other, session);
    // The node's present port is sent with the access forms so that they change the credentials
    // without also moving the panel.
    const std::string port = std::to_string(node.port());

    // The confirmation differs only by a trailing space. Passwords are compared exactly, unlike
    // the user name, which is trimmed. The refused form leaves the other session signed in.
    const auto mismatch = post("/admin/access",
                               {{"admin_username", "operator"}, {"current_password", password},
                                {"new_password", "n3w secret"}, {"confirm_password", "n3w secret "}, {"listen_port", port}},
                               session);
    EXPECT_EQ(flash_of(mismatch.location), "new password and confirmation do not match");
    EXPECT_EQ(get("/admin", other).first, 200);

    const auto changed = post("/admin/access",
                              {{"admin_username", " operator "}, {"current_password", password},
                               {"new_password", "n3w secret"}, {"confirm_password", "n3w secret"}, {"listen_port", port}},
                              session);
    // The form sent no return_to, so the answer goes to the panel settings page.
    EXPECT_EQ(changed.location, node.base_url() + "/admin/panel-settings?flash=access_saved");
    // The session that made the change still gets the page with 200, while the other one is
    // redirected with 302, as a request without a valid session.
    EXPECT_EQ(get("/admin", session).first, 200);
    EXPECT_EQ(get("/admin", other).first, 302);
    EXPECT_TRUE(sign_in(username, password).empty());
    // Signing in as "operator" works although " operator " was posted, which shows that the name
    // was trimmed before it was stored.
    EXPECT_FALSE(sign_in("operator", "n3w secret").empty());

    // A name change alone keeps every session.
    const std::string third = sign_in("operator", "n3w secret");
    // Neither the current nor a new password is sent: changing the name alone needs neither and
    // leaves the third session valid.
    post("/admin/access", {{"admin_username", "operator2"}, {"listen_port", port}}, session);
    EXPECT_EQ(get("/admin", third).first, 200);
    // The name is trimmed before the check for emptiness, so a single space counts as empty.
    EXPECT_EQ(flash_of(post("/admin/access", {{"admin_username", " "}}, session).location), "username cannot be empty");
}

TEST_F(PanelSettingsService, APortChangeMovesOnlyTheAddressesOfThePanelPort) {
    const std::string old_port = std::to_string(node.port());
    // The next port up, except that 65535 wraps to 1024 because 65536 is not a port. A node on
    // 40000 moves to 40001.
    const std::string new_port = std::to_string(node.port() == 65535 ? 1024 : node.port() + 1);
    // Neither address names the node's port: the public one has no port and the other has 8443.
    // Both should therefore survive the move below unchanged.
    post("/admin/settings",
         {{"public_base_url", "https://status.example.org"}, {"admin_base_url", "https://panel.example.org:8443/admin"},
          {"current_password", password}},
         session);

    // The same port: nothing moves and nothing restarts.
    const auto same = post("/admin/access", {{"admin_username", username}, {"listen_port", old_port}}, session);
    // Posting the present port is an ordinary save, answered by a redirect with a flash.
    EXPECT_EQ(flash_of(same.location), "access_saved");
    EXPECT_EQ(setting("admin_base_url"), "https://panel.example.org:8443/admin");

    const auto moved = post("/admin/access", {{"admin_username", username}, {"listen_port", new_port}}, session);
    // A real move is answered with a page and not a redirect. The page links to the stored admin
    // address, with the "&" of the query escaped as "&amp;" for HTML.
    EXPECT_EQ(moved.status, 200);
    EXPECT_TRUE(contains(moved.body, "https://panel.example.org:8443/admin?lang=fa&amp;flash=access_saved")) << moved.body;
    // Only the port of the bind address is replaced; the host part stays 127.0.0.1.
    EXPECT_EQ(setting("bind_addr"), "127.0.0.1:" + new_port);
    EXPECT_EQ(setting("public_base_url"), "https://status.example.org");
    EXPECT_EQ(setting("admin_base_url"), "https://panel.example.org:8443/admin");

    // An address that named the panel's own port follows it.
    post("/admin/settings", {{"public_base_url", "http://127.0.0.1:" + new_port + "/"}}, session);
    post("/admin/access", {{"admin_username", username}, {"listen_port", old_port}}, session);
    EXPECT_EQ(setting("public_base_url"), "http://127.0.0.1:" + old_port + "/");
    EXPECT_EQ(setting("admin_base_url"), "https://panel.example.org:8443/admin");
}

TEST_F(PanelSettingsService, UploadedImagesBecomeTheLogoAndFavicon) {
    TempDir dir;
    // One image serves both uploads, so the two results differ only by what the service makes of
    // each kind.
    const std::string data_url = "data:image/png;base64," + encode_base64(make_png(dir));
    const auto saved = post("/admin/settings",
                            {{"logo_upload_data", data_url}, {"logo_upload_name", "lab.png"},
                             {"favicon_upload_data", data_url}, {"favicon_upload_name", "lab.png"}},
                            session);
    EXPECT_EQ(flash_of(saved.location), "settings_saved");
    // The stored file names come from the kind of image and not from the upload's name: "lab.png"
    // becomes logo.png and favicon.ico.
    EXPECT_EQ(setting("logo_url"), node.data_dir() + "/branding/logo.png");
    EXPECT_EQ(setting("favicon_url"), node.data_dir() + "/branding/favicon.ico");

    // The 100x50 source keeps its proportions on a square canvas. For the logo it is scaled by
    // 5.12 to 512x256 and centred, which leaves 128 transparent rows above and below, hence the
    // box (0, 128, 512, 384). The favicon holds four sizes in one ICO file.
    for (const auto& [kind, expected] :
         {std::pair<std::string, std::string>{"logo", "PNG 512x512 (0, 128, 512, 384)\n"},
          {"favicon", "ICO 64x64 [(16, 16), (32, 32), (48, 48), (64, 64)]\n"}}) {
        const std::string file = dir.file(kind);
        // With -f curl fails on an HTTP error status, so an error page is reported here and not
        // handed to Pillow as an image.
        const auto fetched = node.curl({"-f", "-o", file}, "/assets/custom?kind=" + kind);
        ASSERT_TRUE(fetched.succeeded()) << kind << " " << fetched.stderr_bytes;
        EXPECT_EQ(describe_image(file), expected) << kind;
    }
    const auto [status, page] = get("/admin/panel-settings?lang=en", session);
    EXPECT_TRUE(contains(page, "<img src=\"/assets/custom?kind=logo\"")) << status;

    // A well-formed data URL whose content is not an image. The flash names the uploaded file, and
    // the title sent in the same form is not stored either: one refused field refuses the whole
    // post.
    const auto text = post("/admin/settings",
                           {{"public_title", "Not Saved"},
                            {"logo_upload_data", "data:text/plain;base64," + encode_base64("just words")},
                            {"logo_upload_name", "notes.txt"}},
                           session);
    EXPECT_EQ(flash_of(text.location), "image_unreadable:notes.txt");
    EXPECT_NE(setting("public_title"), "Not Saved");

    // Bare base64 without the "data:" prefix is turned down with a message of its own.
    const auto plain = post("/admin/settings", {{"logo_upload_data", encode_base64("x")}}, session);
    EXPECT_EQ(flash_of(plain.location), "uploaded image must be submitted as a data URL");
}

// Returns a data URL, not a path or raw bytes, so the result can go straight into the
// logo_upload_data field. The colour is a name that Pillow resolves, such as "red".
std::string solid_png(const TempDir& dir, const std::string& name, const std::string& colour) {
    const std::string path = dir.file(name);
    const auto made = testing::run_checked(
        testing::kSystemPython,
        {"-c", "import sys\nfrom PIL import Image\nImage.new('RGBA', (300, 200), sys.argv[2]).save(sys.argv[1])\n", path,
         colour});
    EXPECT_TRUE(made.succeeded()) << made.stderr_bytes;
    return "data:image/png;base64," + encode_base64(testing::read_text_file(path));
}

// Reads of the logo while new logos are uploaded: each read is one whole converted image.
TEST_F(PanelSettingsService, TheLogoIsNeverServedHalfWritten) {
    TempDir dir;
    const std::vector<std::string> uploads = {solid_png(dir, "red.png", "red"), solid_png(dir, "blue.png", "blue")};
    std::vector<std::string> served;
    // Each upload is first stored and read back with nothing else going on. The two results are
    // the only byte strings accepted later, which relies on the same upload being converted to the
    // same bytes every time.
    for (const std::string& upload : uploads) {
        ASSERT_EQ(flash_of(post("/admin/settings", {{"logo_upload_data", upload}}, session).location), "settings_saved");
        const auto fetched = node.curl({"-f", "-o", dir.file("whole")}, "/assets/custom?kind=logo");
        ASSERT_TRUE(fetched.succeeded()) << fetched.stderr_bytes;
        served.push_back(testing::read_text_file(dir.file("whole")));
    }
    // Were the two logos equal, a read could not show that the file was being replaced at all.
    ASSERT_NE(served[0], served[1]);

    // Written by the uploader thread and read by the loop below, hence atomic.
    std::atomic<bool> uploading{true};
    std::thread uploader([&] {
        // The blue logo is in place after the loop above, so starting with red (round 0) and
        // alternating makes each of the eight uploads replace the file with different content.
        for (int round = 0; round < 8; ++round)
            EXPECT_EQ(flash_of(post("/admin/settings", {{"logo_upload_data", uploads[round % 2]}}, session).location),
                      "settings_saved");
        uploading = false;
    });
    std::size_t reads = 0;
    // Reads go on as long as uploads do, and at least 20 times even if the uploads finish early.
    while (uploading || reads < 20) {
        const std::string file = dir.file("read");
        const auto fetched = node.curl({"-f", "-o", file}, "/assets/custom?kind=logo");
        ASSERT_TRUE(fetched.succeeded()) << fetched.stderr_bytes;
        const std::string bytes = testing::read_text_file(file);
        // A truncated file, or one mixing old and new content, would equal neither stored result.
        // The size is printed because it tells a short read from a mixed one.
        EXPECT_TRUE(bytes == served[0] || bytes == served[1]) << "read " << reads << ": " << bytes.size() << " bytes";
        ++reads;
    }
    // Joined before the directory is counted, so no upload can still be writing there.
    uploader.join();
    // Nothing is left beside the logo by the replacing writes.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(node.data_dir() + "/branding")) ++entries;
    // Only a logo was uploaded in this test, so the one entry is the logo itself; a leftover
    // temporary file would make it two.
    EXPECT_EQ(entries, 1u);
}

TEST_F(PanelSettingsService, AnImageOfTooManyPixelsIsRefusedBeforeDecoding) {
    TempDir dir;
    // 12000x12000 of one colour compresses to a small file.
    const std::string path = dir.file("huge.png");
    // 12000 x 12000 is 144 million pixels, well above the 40 megapixels the message gives as the
    // limit, though the upload itself stays small.
    const auto made = testing::run_checked(
        testing::kSystemPython,
        {"-c", "import sys\nfrom PIL import Image\nImage.new('L', (12000, 12000), 0).save(sys.argv[1])\n", path});
    ASSERT_TRUE(made.succeeded()) << made.stderr_bytes;
    const auto refused = post("/admin/settings",
                              {{"public_title", "Not Saved"},
                               {"logo_upload_data", "data:image/png;base64," + encode_base64(testing::read_text_file(path))},
                               {"logo_upload_name", "huge.png"}},
                              session);
    const std::string flash = flash_of(refused.location);
    EXPECT_EQ(flash, "image_too_many_pixels:huge.png");
    // As with unreadable images, nothing else from the refused form is stored, and the logo
    // setting stays empty.
    EXPECT_NE(setting("public_title"), "Not Saved");
    EXPECT_EQ(setting("logo_url"), "");
    // The page says the reason first, in its language.
    for (const auto& [language, reason] : std::vector<std::pair<std::string, std::string>>{
             {"en", "The image \u201chuge.png\u201d has more than 40 megapixels; choose a smaller one."},
             {"fa", "تصویر \u00abhuge.png\u00bb بیش از ۴۰ مگاپیکسل دارد؛ تصویر کوچک\u200cتری انتخاب کنید."}}) {
        // The flash holds a code and a file name joined by a colon, so it is form-encoded to pass
        // through the query. The page turns the code into a sentence in the requested language, in
        // Persian with Persian digits.
        const auto [status, page] =
            get("/admin/panel-settings?lang=" + language + "&flash=" + form_url_encode(flash), session);
        EXPECT_EQ(status, 200);
        EXPECT_TRUE(contains(page, reason)) << language;
    }
}

// A listener in the node's namespace: python binds the port, then becomes `sleep`.
class SleepListener {
public:
    // Python opens sockets that close on exec, so the descriptor must be made inheritable or the
    // port would be closed when `sleep` takes over. exec keeps the process id, so the pid known
    // here is also that of the listener. `sleep 120` bounds how long a leftover process could
    // live.
    SleepListener(const testing::NetworkNamespace& ns, uint16_t port)
        : process_("ip", ns.wrap(testing::kSystemPython,
                                 {"-c", "import os, socket\ns = socket.socket()\ns.bind(('127.0.0.1', " +
                                            std::to_string(port) +
                                            "))\ns.listen()\nos.set_inheritable(s.fileno(), True)\n"
                                            "os.execvp('sleep', ['sleep', '120'])\n"})) {
        EXPECT_TRUE(testing::wait_for_tcp_port("127.0.0.1", port, std::chrono::seconds(60), &ns)) << process_.output();
        // The port listens before python becomes `sleep`.
        const std::string comm = "/proc/" + std::to_string(process_.pid()) + "/comm";
        // comm holds the process name and a newline. Without this wait the sockets page could
        // still list the process under Python's name, and the test looking for "sleep" would fail
        // by chance.
        EXPECT_TRUE(testing::wait_until([&] { return testing::read_text_file(comm) == "sleep\n"; }, std::chrono::seconds(60)))
            << process_.output();
    }
    // As text, ready for the pid field of the form and for comparing with the page.
    std::string pid() const { return std::to_string(process_.pid()); }
    bool running() { return process_.running(); }

private:
    testing::BackgroundProcess process_;
};

TEST_F(PanelSettingsService, SocketsPageListsListenersAndRefusesTheNodeItself) {
    SleepListener listener(ns, 4201);
    const auto [status, page] = get("/admin/sockets?lang=en", session);
    ASSERT_EQ(status, 200);
    EXPECT_TRUE(contains(page, "<div class=\"table-primary\"><bdi>sleep</bdi></div>")) << page;
    EXPECT_TRUE(contains(page, "<input type=\"hidden\" name=\"pid\" value=\"" + listener.pid() + "\">"));
    // The node's own listener is listed too, but in a row marked as protected.
    EXPECT_TRUE(contains(page, "socket-row socket-row--protected"));
    EXPECT_TRUE(contains(page, "127.0.0.1:" + std::to_string(node.port())));

    // The node's own pid, from its row in the namespace's inventory.
    const auto ss = node.run("ss", {"-tlnpH"});
    // Only the start of the name is searched, because Linux keeps at most 15 characters of a
    // process name.
    const std::size_t own = ss.stdout_bytes.find("\"castellavor_no");
    ASSERT_NE(own, std::string::npos) << ss.stdout_bytes;
    // The 4 skips "pid=" and the number ends at the next comma: from "pid=812,fd=7" this takes
    // "812".
    const std::size_t pid_at = ss.stdout_bytes.find("pid=", own) + 4;
    const std::string node_pid = ss.stdout_bytes.substr(pid_at, ss.stdout_bytes.find(',', pid_at) - pid_at);

    // -1 and 1 are refused for their value alone. 4194303 is the highest process id Linux can hand
    // out, so it is well formed but not among the listeners. The node's own pid is refused as
    // protected although the form claims is_protected=0: the service decides that itself.
    for (const auto& [pid, expected] : std::vector<std::pair<std::string, std::string>>{
             {"-1", "socket_pid_invalid:-1"},
             {"1", "socket_pid_invalid:1"},
             {"4194303", "socket_not_listed"},
             {node_pid, "socket_protected"}}) {
        const auto refused = post("/admin/socket-control",
                                  {{"action", "stop"}, {"pid", pid}, {"is_protected", "0"},
                                   {"return_to", "/admin/sockets?lang=en"}},
                                  session);
        // rfind with position 0 can only match at the start, so this is a prefix test.
        EXPECT_EQ(refused.location.rfind(node.base_url() + "/admin/sockets?lang=en&flash=", 0), 0u) << refused.location;
        EXPECT_EQ(flash_of(refused.location), expected) << pid;
    }
    EXPECT_EQ(flash_of(post("/admin/socket-control", {{"pid", listener.pid()}}, session).location),
              "socket action is required");
    // The refusals above, including the one without an action, must have left the listener alone;
    // it also has to be alive for the stop below to mean anything.
    EXPECT_TRUE(listener.running());

    // The claim is_protected=1 is ignored just as 0 was, so an ordinary listener can still be
    // stopped.
    const auto done = post("/admin/socket-control",
                           {{"action", "stop"}, {"pid", listener.pid()}, {"service_unit", ""}, {"is_protected", "1"}},
                           session);
    EXPECT_EQ(flash_of(done.location), "socket_stop_requested");
    // The flash only says that the stop was requested, so the end of the process is waited for
    // separately.
    EXPECT_TRUE(testing::wait_until([&] { return !listener.running(); }, std::chrono::seconds(60)));
}

// Established connections are listed by `ss` before the IPv6 listeners; none of them may push a
// listener off the page, and a listener shown can be stopped.
TEST_F(PanelSettingsService, SocketsPageKeepsEveryListenerBesideManyConnections) {
    SleepListener listener(ns, 4202);
    // Handed out like the node's own port, so neither can take the other's.
    const std::string dual_stack_port = std::to_string(testing::free_tcp_port());
    const std::string held_port = std::to_string(testing::free_tcp_port());
    // The script holds an IPv6 listener, an IPv4 listener and 60 connections to the latter. One
    // thread makes all the connections before accepting any, so the backlog of 128 has to hold the
    // 60 in the meantime.
    testing::BackgroundProcess busy(
        "ip", ns.wrap(testing::kSystemPython,
                      {"-c",
                       "import socket, sys, time\n"
                       "v6 = socket.socket(socket.AF_INET6)\nv6.bind(('::', int(sys.argv[1])))\nv6.listen()\n"
                       "server = socket.socket()\nserver.bind(('127.0.0.1', int(sys.argv[2])))\nserver.listen(128)\n"
                       "held = [socket.create_connection(('127.0.0.1', int(sys.argv[2]))) for _ in range(60)]\n"
                       "accepted = [server.accept() for _ in range(60)]\n"
                       "print('holding every connection', flush=True)\ntime.sleep(120)\n",
                       dual_stack_port, held_port}));
    // The line is printed only after all 60 connections are accepted, and flushed at once because
    // Python buffers output that does not go to a terminal.
    ASSERT_TRUE(testing::wait_until([&] { return contains(busy.output(), "holding every connection"); },
                                    std::chrono::seconds(60)))
        << busy.output();
    const auto ss = node.run("ss", {"-tanH"});
    // Both ends of each connection are in this namespace, so 60 connections give 120 established
    // rows. This makes sure the page is really tested against that many.
    ASSERT_GE(count_of(ss.stdout_bytes, "ESTAB"), 120u) << ss.stdout_bytes;

    const auto [status, page] = get("/admin/sockets?lang=en", session);
    ASSERT_EQ(status, 200);
    // ss shows the dual-stack listener as "*:PORT".
    for (const std::string& listening : {":" + dual_stack_port, "127.0.0.1:" + held_port,
                                         std::string("127.0.0.1:4202"), "127.0.0.1:" + std::to_string(node.port())})
        EXPECT_TRUE(contains(page, listening)) << listening;
    // The connections are left out of the page altogether, not merely listed after the listeners.
    EXPECT_FALSE(contains(page, "ESTAB"));

    // Stopping is tried on the process that owns all those connections: its listeners must be
    // found among them, or the answer would be socket_not_listed.
    const auto done = post("/admin/socket-control",
                           {{"action", "stop"}, {"pid", std::to_string(busy.pid())}, {"service_unit", ""}}, session);
    EXPECT_EQ(flash_of(done.location), "socket_stop_requested") << done.location;
}

TEST_F(PanelSettingsService, PlanAndSelfUpdateAnswerWithRedirects) {
    // The plan form ignores return_to and leads to the panel settings page without a flash.
    EXPECT_EQ(post("/admin/plan", {{"return_to", "/admin/sockets"}}, session).location,
              node.base_url() + "/admin/panel-settings");
    // Without a session this post is answered with 401, unlike the GET of /admin, which redirects.
    EXPECT_EQ(post("/admin/plan", {}, "").status, 401);
    // The release server is out of reach here, so the update fails in the background.
    EXPECT_EQ(post("/admin/self-update", {{"return_to", "/admin/sockets?lang=en"}}, session).location,
              node.base_url() + "/admin/sockets?lang=en&flash=update_started");
}

}  // namespace
}  // namespace castellavor
