/*
 * Checks the public status page, its monitor cards and its timeline cells by rendering small
 * models and searching the HTML for exact fragments in English and Persian. Models are built by
 * the helpers at the top, which derive the summary counts from the items, or by hand where a test
 * needs an empty or uneven one. Whole pages are rendered against a fixed current time, so the ages
 * they show never depend on when the tests run. Cards and single cells are also rendered directly,
 * where the exact attributes matter more than the page around them.
 */
#include "views/public_status_page.hpp"

#include "support/text_checks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace castellavor {
namespace {

using testing::contains;
using testing::count_of;

// The present for every page rendered here; observation times are written as offsets from it.
constexpr std::uint64_t kNow = 1'700'000'000;

// Builds a monitor with a single point, 30 seconds old and 12 ms long, in the same state as the
// monitor itself. The label serves as the id too, and has to be copied there before the next line
// moves it away. Tests overwrite the fields they care about.
PublicMonitorItem item(std::string label, CheckStatus status, std::string group = "") {
    PublicMonitorItem result;
    result.id = label;
    result.label = std::move(label);
    result.kind = "https";
    result.status = status;
    result.message = "ok";
    result.observed_at_unix = kNow - 30;
    result.group_name = std::move(group);
    result.points.push_back({kNow - 30, status, 12, "ok"});
    return result;
}

// Counts the items by status so that headline, tiles and cards describe the same data. The loop
// has to finish before the items are moved into the model, as the moved-from vector can no longer
// be relied on.
PublicStatusModel model_of(std::vector<PublicMonitorItem> items) {
    PublicStatusModel model;
    model.branding.public_title = "Status";
    model.summary.observed_at_unix = kNow - 30;
    for (const PublicMonitorItem& entry : items) {
        ++model.summary.total_checks;
        if (entry.status == CheckStatus::up) ++model.summary.up_checks;
        if (entry.status == CheckStatus::degraded) ++model.summary.degraded_checks;
        if (entry.status == CheckStatus::down) ++model.summary.down_checks;
    }
    model.latest_results = std::move(items);
    return model;
}

// Renders with the fixed time. Tests that need the Persian page call the renderer themselves with
// the same time.
std::string english(const PublicStatusModel& model) {
    return render_public_status_page_at(model, UiLanguage::English, kNow);
}

// With no items, no history and no observation time, each section has to show its own sentence for
// the empty state instead of an empty box.
TEST(PublicStatusPage, EmptyModelInEnglish) {
    PublicStatusModel model;
    model.branding.public_title = "Edge <Status>";
    model.branding.public_subtitle = "Fast & calm";
    const std::string page = english(model);
    EXPECT_TRUE(contains(page, "<html lang=\"en\" dir=\"ltr\">"));
    EXPECT_TRUE(contains(page, "<title>Edge &lt;Status&gt;</title>"));
    EXPECT_TRUE(contains(page, "<h1><bdi>Edge &lt;Status&gt;</bdi></h1><p><bdi>Fast &amp; calm</bdi></p>"));
    EXPECT_TRUE(contains(page, "<span class=\"overall-pill overall-pill--neutral\">No data</span>"
                               "<h2>No public monitors are available yet.</h2>"));
    EXPECT_TRUE(contains(page, "<p>No updates have been recorded yet.</p>"));
    for (const char* tile : {"<span>Monitors</span><strong>0</strong>", "<span>Up</span><strong>0</strong>",
                             "<span>Degraded</span><strong>0</strong>", "<span>Down</span><strong>0</strong>"}) {
        EXPECT_TRUE(contains(page, tile)) << tile;
    }
    EXPECT_TRUE(contains(page, "<span class=\"public-simple-count\">No history</span>"));
    EXPECT_TRUE(contains(page, "No historical availability timeline has been captured yet."));
    EXPECT_TRUE(contains(page, "<span class=\"public-simple-count\">0 services</span>"));
    EXPECT_TRUE(contains(page, "There is no public data to display yet."));
    EXPECT_TRUE(contains(page, "id=\"themeToggle\">Dark mode</button>"));
    EXPECT_TRUE(contains(page, "<a class=\"ghost ghost--subtle\" href=\"/?lang=fa\">فارسی</a>"));
    EXPECT_TRUE(contains(page, "<a class=\"ghost ghost--subtle\" href=\"/?lang=en\">English</a>"));
    // The footer and the logo frame are left out altogether when the branding has nothing for
    // them. The searches use the opening of the element, since a class name on its own could also
    // occur elsewhere in the page, such as in its styles.
    EXPECT_FALSE(contains(page, "<section class=\"public-footer"));
    EXPECT_FALSE(contains(page, "<span class=\"brand-logo-frame"));
    EXPECT_EQ(count_of(page, "<script>"), 1u);
}

TEST(PublicStatusPage, EmptyModelInPersian) {
    PublicStatusModel model;
    model.branding.dark_mode_default = true;
    const std::string page = render_public_status_page_at(model, UiLanguage::Persian, kNow);
    EXPECT_TRUE(contains(page, "<html lang=\"fa\" dir=\"rtl\">"));
    EXPECT_TRUE(contains(page, "<body class=\"dark public-page\">"));
    EXPECT_TRUE(contains(page, "<span class=\"overall-pill overall-pill--neutral\">بدون داده</span>"
                               "<h2>هنوز مانیتور عمومی\u200cای ثبت نشده است.</h2>"));
    EXPECT_TRUE(contains(page, "<p>هنوز به\u200cروزرسانی\u200cای ثبت نشده است.</p>"));
    // The sentence for no services is written with a Persian zero, while the tile below prints its
    // count with an ASCII digit; both forms are expected.
    EXPECT_TRUE(contains(page, "<span class=\"public-simple-count\">۰ سرویس</span>"));
    EXPECT_TRUE(contains(page, "<span class=\"public-simple-count\">بدون تاریخچه</span>"));
    EXPECT_TRUE(contains(page, "داده\u200cای برای نمایش عمومی موجود نیست."));
    EXPECT_TRUE(contains(page, "<h2>سرویس\u200cها</h2>"));
    // The button names the theme a click would switch to, not the current one: a page that starts
    // dark offers light mode.
    EXPECT_TRUE(contains(page, "id=\"themeToggle\">حالت روشن</button>"));
    EXPECT_TRUE(contains(page, "<span>مانیتورها</span><strong>0</strong>"));
}

// The colour and the word of the headline are decided separately. The colour follows the share of
// monitors that are up, the word follows which states occur, so a green pill can still say Issues.
TEST(PublicStatusPage, HeadlineBandAndWord) {
    struct Case {
        std::vector<CheckStatus> statuses;
        std::string tone;
        std::string word;
        std::string sentence;
    };
    // Makes a status list in the order up, degraded, down from three counts.
    const auto many = [](std::size_t up, std::size_t degraded, std::size_t down) {
        std::vector<CheckStatus> out(up, CheckStatus::up);
        out.insert(out.end(), degraded, CheckStatus::degraded);
        out.insert(out.end(), down, CheckStatus::down);
        return out;
    };
    // Only up counts towards the share: 9 of 10 is 90% and still green, 3 of 4 is 75% and lime, 1
    // of 3 is about 33% and red, 1 of 10 is 10% and brown even though the other nine are merely
    // degraded. Black with Major outage needs nothing up; with one of three up and two down the
    // word is still Issues.
    const Case cases[] = {
        {many(10, 0, 0), "availability-green", "Operational", "All public services are operational."},
        {many(9, 1, 0), "availability-green", "Issues", "Some public services are experiencing issues."},
        {many(0, 0, 3), "availability-black", "Major outage",
         "A large share of public services are currently unreachable."},
        {many(1, 0, 2), "availability-red", "Issues", "Some public services are experiencing issues."},
        {many(3, 1, 0), "availability-lime", "Issues", "Some public services are experiencing issues."},
        {many(1, 9, 0), "availability-brown", "Issues", "Some public services are experiencing issues."},
    };
    for (const Case& c : cases) {
        std::vector<PublicMonitorItem> items;
        // Each monitor gets its own label, m0, m1 and so on, and therefore its own id.
        for (std::size_t i = 0; i < c.statuses.size(); ++i) items.push_back(item("m" + std::to_string(i), c.statuses[i]));
        const std::string page = english(model_of(items));
        EXPECT_TRUE(contains(page, "<span class=\"overall-pill overall-pill--" + c.tone + "\">" + c.word +
                                       "</span><h2>" + c.sentence + "</h2>"))
            << c.tone << " " << c.word;
    }
    // Three copies of one item, same id included; the headline depends on the counts alone.
    std::vector<PublicMonitorItem> down(3, item("d", CheckStatus::down));
    EXPECT_TRUE(contains(render_public_status_page_at(model_of(down), UiLanguage::Persian, kNow),
                         ">قطع گسترده</span><h2>بخش زیادی از سرویس\u200cها در دسترس نیستند.</h2>"));
}

TEST(AvailabilityBand, Boundaries) {
    EXPECT_EQ(availability_band(100), "availability-green");
    EXPECT_EQ(availability_band(90), "availability-green");
    EXPECT_EQ(availability_band(89.9), "availability-lime");
    EXPECT_EQ(availability_band(75), "availability-lime");
    EXPECT_EQ(availability_band(74.9), "availability-yellow");
    EXPECT_EQ(availability_band(60), "availability-yellow");
    EXPECT_EQ(availability_band(40), "availability-orange");
    EXPECT_EQ(availability_band(20), "availability-red");
    EXPECT_EQ(availability_band(19.9), "availability-brown");
    EXPECT_EQ(availability_band(0.01), "availability-brown");
    EXPECT_EQ(availability_band(0), "availability-black");
}

TEST(PublicStatusPage, UpdatedLineByAge) {
    struct Case {
        std::uint64_t observed;
        std::string english;
        std::string persian;
    };
    // Ages are cut down to whole units, not rounded: 61 seconds is 1 minute, 3599 seconds is 59
    // minutes, 3600 seconds moves on to hours, and three days and five seconds is 3 days. The unit
    // keeps its plural even for 1.
    const Case cases[] = {
        {kNow - 59, "Updated less than a minute ago", "آخرین به\u200cروزرسانی کمتر از یک دقیقه پیش"},
        {kNow + 500, "Updated less than a minute ago", "آخرین به\u200cروزرسانی کمتر از یک دقیقه پیش"},
        {kNow - 61, "Updated 1 minutes ago", "آخرین به\u200cروزرسانی 1 دقیقه پیش"},
        {kNow - 3599, "Updated 59 minutes ago", "آخرین به\u200cروزرسانی 59 دقیقه پیش"},
        {kNow - 3600, "Updated 1 hours ago", "آخرین به\u200cروزرسانی 1 ساعت پیش"},
        {kNow - 86400 * 3 - 5, "Updated 3 days ago", "آخرین به\u200cروزرسانی 3 روز پیش"},
    };
    for (const Case& c : cases) {
        // The model holds no monitors, so the line is shown to depend on the summary's time and
        // not on the items.
        PublicStatusModel model;
        model.summary.observed_at_unix = c.observed;
        EXPECT_TRUE(contains(english(model), "<p>" + c.english + "</p>")) << c.english;
        EXPECT_TRUE(contains(render_public_status_page_at(model, UiLanguage::Persian, kNow), "<p>" + c.persian + "</p>"))
            << c.persian;
    }
}

TEST(PublicStatusPage, OverallStripCells) {
    PublicStatusModel model;
    // The first entry is 39 up out of 40 checks, 39 / 40 = 97.5%. The second has no checks at all,
    // so it has no share to compute.
    model.history = {{kNow - 600, 39, 1, 0}, {kNow - 300, 0, 0, 0}};
    const std::string page = english(model);
    EXPECT_TRUE(contains(page, "<span class=\"public-simple-count\">2 recent checks</span>"));
    // A history cell carries its texts in full: the accessible label joins the value and the
    // detail, and the script's tip attributes repeat them separately, next to the raw Unix time.
    EXPECT_TRUE(contains(page,
                         "<span class=\"timeline-cell timeline-cell--availability-green\" tabindex=\"0\" "
                         "aria-label=\"97.5% availability - 39 up \u2022 1 degraded \u2022 0 down\" data-tip-ts=\"" +
                             std::to_string(kNow - 600) +
                             "\" data-tip-status=\"availability-green\" data-tip-value=\"97.5% availability\" "
                             "data-tip-meta=\"\" data-tip-detail=\"39 up \u2022 1 degraded \u2022 0 down\"></span>"));
    // No checks must read as neutral and No data. Treating it as 0% would paint it black and
    // announce an outage that nobody measured.
    EXPECT_TRUE(contains(page, "timeline-cell timeline-cell--neutral\" tabindex=\"0\" aria-label=\"No data - 0 up"));
    const std::string persian = render_public_status_page_at(model, UiLanguage::Persian, kNow);
    EXPECT_TRUE(contains(persian, "<span class=\"public-simple-count\">2 بازه اخیر</span>"));
    EXPECT_TRUE(contains(persian, "data-tip-value=\"97.5% سلامت\""));
    EXPECT_TRUE(contains(persian, "data-tip-detail=\"39 سالم \u2022 1 اختلال \u2022 0 قطع\""));
}

// Group names are trimmed and then compared exactly, case included. Edge with and without
// surrounding spaces is therefore one folder, and lower-case edge another: two folders from three
// grouped monitors.
TEST(PublicStatusPage, FoldersByTrimmedExactNameThenUngroupedCards) {
    PublicStatusModel model = model_of({item("a", CheckStatus::up, "Edge"), item("b", CheckStatus::up, ""),
                                        item("c", CheckStatus::down, "  Edge "), item("d", CheckStatus::up, "edge")});
    const std::string page = english(model);
    EXPECT_EQ(count_of(page, "data-folder>"), 2u);
    const auto edge = page.find("<strong><bdi>Edge</bdi></strong>");
    const auto lower = page.find("<strong><bdi>edge</bdi></strong>");
    const auto ungrouped = page.find("<strong><bdi>b</bdi></strong>");
    // The order checks below compare positions in the page and mean nothing if a folder was not
    // found, so the test stops here in that case.
    ASSERT_NE(edge, std::string::npos);
    ASSERT_NE(lower, std::string::npos);
    // The expected order is the first folder with a and c inside it, then the second folder, and
    // the ungrouped b last, although b came second in the model.
    EXPECT_LT(edge, page.find("<strong><bdi>a</bdi></strong>"));
    EXPECT_LT(page.find("<strong><bdi>c</bdi></strong>"), lower);
    EXPECT_LT(lower, ungrouped);
    // One monitor up and one down make the folder degraded: down is kept for a folder where
    // nothing works, as the next test shows.
    EXPECT_TRUE(contains(page, "<article class=\"public-folder public-folder--degraded\" data-folder>"));
    EXPECT_TRUE(contains(page, "<small>2 monitors \u2022 1 up \u2022 0 degraded \u2022 1 down</small>"));
    EXPECT_TRUE(contains(page, "<span class=\"status-chip degraded\">Issues</span><span class=\"public-folder__chevron\""));
    EXPECT_TRUE(contains(page, "<article class=\"public-folder public-folder--up\" data-folder>"));
    // Folders start closed, and aria-expanded says so to assistive technology before the script
    // has run.
    EXPECT_TRUE(contains(page, "<button type=\"button\" class=\"public-folder__toggle\" data-folder-toggle "
                               "aria-expanded=\"false\">"));
    // The count covers all monitors, the grouped three and the single one.
    EXPECT_TRUE(contains(page, "<span class=\"public-simple-count\">4 services</span>"));
}

TEST(PublicStatusPage, FolderToneWordsAndLogos) {
    PublicMonitorItem first = item("x", CheckStatus::down, "asia pacific cloud");
    // The first monitor of this group sets no logo shape and the second asks for a circle; the
    // shared folder has to pick that up. Neither has a logo address, so the folder shows letters
    // instead: the first letters of the first two words, ap, in the case they were written.
    PublicMonitorItem second = item("y", CheckStatus::down, "asia pacific cloud");
    second.group_logo_shape = "circle";
    PublicMonitorItem logo = item("z", CheckStatus::up, "Logos");
    // Address and shape are given with stray spaces, and the shape in capitals, to show that both
    // are normalised before use.
    logo.group_logo_url = " logos/a.png ";
    logo.group_logo_shape = " RECT ";
    PublicMonitorItem remote = item("r", CheckStatus::up, "Remote");
    remote.group_logo_url = "https://cdn.example/l.png";
    const std::string page = english(model_of({first, second, logo, remote}));
    EXPECT_TRUE(contains(page, "<span class=\"public-folder__logo public-folder__logo--circle\"><span><bdi>ap</bdi></span></span>"));
    EXPECT_TRUE(contains(page, "<span class=\"status-chip down\">Major outage</span>"));
    // A relative logo path is not used as the image source itself; it is passed to the asset route
    // as a query value, with its slash percent-encoded.
    EXPECT_TRUE(contains(page, "<span class=\"public-folder__logo public-folder__logo--rect\" data-auto-aspect-frame>"
                               "<img src=\"/assets/group-logo?src=logos%2Fa.png\" alt=\"Logos\" loading=\"lazy\" "
                               "data-auto-aspect></span>"));
    // An absolute https address goes into the image unchanged.
    EXPECT_TRUE(contains(page, "<img src=\"https://cdn.example/l.png\" alt=\"Remote\""));
    EXPECT_TRUE(contains(page, "<span class=\"status-chip up\">Operational</span>"));
    const std::string persian = render_public_status_page_at(model_of({first}), UiLanguage::Persian, kNow);
    EXPECT_TRUE(contains(persian, "<small>1 مانیتور \u2022 0 سالم \u2022 0 اختلال \u2022 1 قطع</small>"));
    EXPECT_TRUE(contains(persian, "<span class=\"status-chip down\">قطع گسترده</span>"));
}

// A pending monitor keeps the degraded tone in its card and cell, while its words change: the chip
// says Pending, and the uptime line gives way to a note that the first result is awaited.
TEST(PublicStatusPage, PendingPlaceholderCard) {
    PublicMonitorItem pending = item("new", CheckStatus::degraded);
    pending.is_pending = true;
    pending.message = "waiting for the first probe result";
    pending.points = {{kNow - 10, CheckStatus::degraded, std::nullopt, "waiting for the first probe result"}};
    PublicStatusModel model = model_of({pending});
    const std::string page = english(model);
    EXPECT_TRUE(contains(page, "<article class=\"public-status-card public-status-card--degraded\">"));
    // The card shows the page's own sentence for this state, whereas the cell's tip further down
    // keeps the message stored with the point.
    EXPECT_TRUE(contains(page, "<p><bdi>Waiting for the first monitor result.</bdi></p>"));
    EXPECT_TRUE(contains(page, "<span class=\"status-chip degraded\">Pending</span><small>Waiting for first result</small>"));
    // Every cell of a pending monitor reads "Pending": said once, on the strip.
    EXPECT_TRUE(contains(page, "<div class=\"radar-strip radar-strip--service\" data-tip-detail=\"\u2068new\u2069 \u2022 "
                               "\u2068HTTPS\u2069\" data-tip-value=\"Pending\"><span class=\"timeline-cell "
                               "timeline-cell--degraded timeline-cell--mini\" tabindex=\"0\" data-tip-ts=\"" +
                                   std::to_string(kNow - 10) +
                                   "\" data-tip-message=\"\u2068waiting for the first probe result\u2069\"></span></div>"));
    // The tile counts by status, so a pending monitor is included among the degraded ones.
    EXPECT_TRUE(contains(page, "<span>Degraded</span><strong>1</strong>"));
}

// What every cell of a card shares (the monitor, its kind) is written once, on the strip; a cell
// carries its time, its latency and its message where that differs from the cell before it.
TEST(PublicStatusPage, CardTimelineAndUptime) {
    PublicMonitorItem monitor = item("<api>", CheckStatus::up);
    monitor.kind = "V2RAY_SIMULATION";
    monitor.message = "200 <OK>";
    // The four points cover the cases of a cell's attributes. The second repeats the message
    // before it and leaves it out. The third has no latency, and its blank message is trimmed to
    // nothing, which differs from fine and so is written as an empty attribute. The fourth must
    // state fine again, because the cell before it said something else.
    monitor.points = {{kNow - 120, CheckStatus::up, 15, "fine"},
                      {kNow - 90, CheckStatus::up, 14, "fine"},
                      {kNow - 60, CheckStatus::down, std::nullopt, "   "},
                      {kNow - 30, CheckStatus::up, 9, "fine"}};
    const std::string card = render_public_status_card(monitor, UiLanguage::English);
    EXPECT_TRUE(contains(card, "<strong><bdi>&lt;api&gt;</bdi></strong><span><bdi>V2Ray</bdi></span></div><p><bdi>200 &lt;OK&gt;</bdi></p>"));
    // Three of the four points are up: 3 / 4 = 75.0%.
    EXPECT_TRUE(contains(card, "<span class=\"status-chip up\">Operational</span><small>75.0% uptime</small>"));
    // Builds the expected markup of one card cell. What varies comes after the timestamp, which
    // fixes the order of the attributes.
    const auto cell = [](std::string_view tone, std::uint64_t at, std::string_view rest) {
        return "<span class=\"timeline-cell timeline-cell--" + std::string(tone) +
               " timeline-cell--mini\" tabindex=\"0\" data-tip-ts=\"" + std::to_string(at) + "\"" + std::string(rest) +
               "></span>";
    };
    EXPECT_TRUE(contains(card, "<div class=\"public-monitor-strip\"><div class=\"radar-strip radar-strip--service\" "
                               "data-tip-detail=\"\u2068&lt;api&gt;\u2069 \u2022 \u2068V2Ray\u2069\">" +
                                   cell("up", kNow - 120, " data-tip-ms=\"15\" data-tip-message=\"\u2068fine\u2069\"") +
                                   cell("up", kNow - 90, " data-tip-ms=\"14\"") +
                                   cell("down", kNow - 60, " data-tip-message=\"\"") +
                                   cell("up", kNow - 30, " data-tip-ms=\"9\" data-tip-message=\"\u2068fine\u2069\"") +
                                   "</div></div>"))
        << card;
    // The label is in the title and on the strip, however many points the timeline has.
    EXPECT_EQ(count_of(card, "&lt;api&gt;"), 2u);
    // Adds 44 copies of the last point, 48 in all. The label may still occur only twice, so the
    // size of a card does not grow with the label's length times the number of points.
    for (int i = 0; i < 44; ++i) monitor.points.push_back(monitor.points.back());
    EXPECT_EQ(count_of(render_public_status_card(monitor, UiLanguage::English), "&lt;api&gt;"), 2u);

    monitor.points.clear();
    const std::string empty = render_public_status_card(monitor, UiLanguage::Persian);
    EXPECT_TRUE(contains(empty, "<small>بدون تاریخچه</small>"));
    EXPECT_TRUE(contains(empty, "<div class=\"public-monitor-strip__empty\">هنوز تاریخچه\u200cای برای این مانیتور ثبت نشده است.</div>"));

    // A degraded point does not count as up, so a timeline with that one point has an uptime of
    // 0.0%.
    PublicMonitorItem persian = item("p", CheckStatus::degraded);
    const std::string persian_card = render_public_status_card(persian, UiLanguage::Persian);
    EXPECT_TRUE(contains(persian_card, "<span class=\"status-chip degraded\">اختلال</span><small>0.0% آپتایم</small>"));
    EXPECT_TRUE(contains(persian_card, "data-tip-ms=\"12\""));
}

// The script composes a card cell's tip from the strip and the cell, with the page's own words.
TEST(PublicStatusPage, ScriptHasTheWordsOfTheCardCells) {
    const PublicStatusModel model = model_of({item("a", CheckStatus::up)});
    // The searched text runs across a line break and its indentation, so the two declarations must
    // stay next to each other in the script.
    EXPECT_TRUE(contains(english(model), "var words = { up: \"Operational\", degraded: \"Issues\", down: \"Down\" };\n"
                                         "  var latencySuffix = \" ms latency\";"));
    EXPECT_TRUE(contains(render_public_status_page_at(model, UiLanguage::Persian, kNow),
                         "var words = { up: \"سالم\", degraded: \"اختلال\", down: \"قطع\" };\n"
                         "  var latencySuffix = \" ms تاخیر\";"));
}

// The card's message and a cell's tooltip read the node's sentence in the page's language, the
// program's words inside it as they came.
TEST(PublicStatusPage, ResultMessagesInThePagesLanguage) {
    PublicMonitorItem monitor = item("web", CheckStatus::down);
    monitor.message = "unexpected http status: 503";
    // The card's message and the point's message differ on purpose, which lets the test tell the
    // paragraph from the tooltip.
    monitor.points = {{kNow - 30, CheckStatus::down, std::nullopt, "tcp connect failed: Connection refused"}};
    const std::string persian = render_public_status_card(monitor, UiLanguage::Persian);
    EXPECT_TRUE(contains(persian, "<p><bdi>وضعیت HTTP غیرمنتظره: \u2068503\u2069</bdi></p>")) << persian;
    // Two closing marks follow each other: the inner isolate holds the program's own words within
    // the translated sentence, the outer one holds the whole message within the tip.
    EXPECT_TRUE(contains(persian, "\u2068اتصال TCP برقرار نشد: \u2068Connection refused\u2069\u2069\"")) << persian;
    // From here on the name english means this string and hides the rendering helper for the rest
    // of the test.
    const std::string english = render_public_status_card(monitor, UiLanguage::English);
    EXPECT_TRUE(contains(english, "<p><bdi>unexpected http status: 503</bdi></p>")) << english;
    // Nothing is translated here, so only the outer isolate remains.
    EXPECT_TRUE(contains(english, "\u2068tcp connect failed: Connection refused\u2069\"")) << english;
}

TEST(TimelineCell, EscapesEveryAttribute) {
    // Compares the whole element instead of a fragment, since each argument needs to be seen
    // escaped everywhere it lands: the tone goes into both the class and the status, the value
    // into both the label and the tip.
    EXPECT_EQ(render_timeline_cell("up\"", 5, "v<", std::string_view("m&"), "", false),
              "<span class=\"timeline-cell timeline-cell--up&quot;\" tabindex=\"0\" aria-label=\"v&lt;\" "
              "data-tip-ts=\"5\" data-tip-status=\"up&quot;\" data-tip-value=\"v&lt;\" data-tip-meta=\"m&amp;\" "
              "data-tip-detail=\"\"></span>");
}

TEST(PublicStatusPage, FooterListsTheContactsThatAreSet) {
    PublicStatusModel model;
    model.branding.contact_phone = "+98 21 <1234>";
    // A contact made only of spaces counts as not set and leaves no empty entry behind.
    model.branding.contact_email = "   ";
    std::string page = english(model);
    EXPECT_TRUE(contains(page, "<section class=\"public-footer fade-up\"><div class=\"public-footer__items\">"
                               "<span>Phone: <bdi>+98 21 &lt;1234&gt;</bdi></span></div></section>"));
    // Telegram and email are set after the phone number, yet the footer lists email, Telegram,
    // phone: the order is the page's own.
    model.branding.contact_email = "ops@example.org";
    model.branding.contact_telegram = "@ops";
    page = render_public_status_page_at(model, UiLanguage::Persian, kNow);
    EXPECT_TRUE(contains(page, "<span>ایمیل تماس: <bdi>ops@example.org</bdi></span><span>تلگرام: <bdi>@ops</bdi></span>"
                               "<span>تلفن: <bdi>+98 21 &lt;1234&gt;</bdi></span>"));
}

TEST(PublicStatusPage, LogoAndScriptLabels) {
    PublicStatusModel model;
    model.branding.public_title = "T\"";
    // The file name does not appear in the expected source; the image is requested from the asset
    // route by its kind. The title serves as the alternative text, with its quote escaped so that
    // it cannot end the attribute.
    model.branding.logo_url = "brand.png";
    model.branding.dark_mode_default = true;
    const std::string page = english(model);
    EXPECT_TRUE(contains(page, "<div class=\"brand-line brand-line--large\"><span class=\"brand-logo-frame\" "
                               "data-auto-aspect-frame><img src=\"/assets/custom?kind=logo\" alt=\"T&quot;\""));
    // The keys are the current theme and the values the button's text, so the dark entry reads
    // Light mode, in step with the button as it is first rendered.
    EXPECT_TRUE(contains(page, "var labels = { dark: \"Light mode\", light: \"Dark mode\" };"));
    EXPECT_TRUE(contains(page, "'castellavor-public-theme'"));
    EXPECT_TRUE(contains(page, "id=\"themeToggle\">Light mode</button>"));
}

}  // namespace
}  // namespace castellavor
