/*
 * Renders the public status page: a hero with the overall state, a history strip, the services
 * card with its folders, and a contact footer. The page is made in two parts, cut where the
 * "updated" line goes, because that line is the only piece given the current time;
 * render_public_status_page_at joins them around it. For the services, group_items sorts pointers
 * to the model's monitors into folders, and append_card writes each monitor with its timeline. All
 * cards of a page share one CardTexts, which keeps the message texts already made.
 */
#include "views/public_status_page.hpp"

#include "util/url_coding.hpp"
#include "util/clock.hpp"
#include "util/decimal_text.hpp"
#include "util/text.hpp"
#include "util/text_split.hpp"
#include "views/document.hpp"
#include "views/formatters.hpp"
#include "views/fragments.hpp"
#include "views/html.hpp"
#include "views/localized.hpp"
#include "views/node_sentences.hpp"
#include "views/public_status_script.hpp"
#include "views/texts.hpp"

#include <map>
#include <unordered_map>
#include <vector>

namespace castellavor {
namespace {

constexpr std::string_view kBullet = " \u2022 ";


// The status word of one monitor.
std::string_view status_word(CheckStatus status, UiLanguage language) {
    // There is no default label, so a compiler can warn when a status is added to the enum.
    // Degraded leaves the switch and takes the return below, which also ensures that every path
    // returns a word.
    switch (status) {
        case CheckStatus::up: return localized(language, "سالم", "Operational");
        case CheckStatus::down: return localized(language, "قطع", "Down");
        case CheckStatus::degraded: break;
    }
    return localized(language, "اختلال", "Issues");
}

std::string_view pending_word(UiLanguage language) { return localized(language, "در انتظار", "Pending"); }

std::string_view major_outage_word(UiLanguage language) { return localized(language, "قطع گسترده", "Major outage"); }

std::string_view no_data_word(UiLanguage language) { return localized(language, "بدون داده", "No data"); }

std::string to_text(std::uint64_t value) { return std::to_string(value); }

// The bytes of the first code point of a UTF-8 text.
std::string_view first_code_point(std::string_view text) {
    // Bytes of the form 10xxxxxx continue a code point, and the mask tests for them. The Persian
    // letter "س" is D8 B3: B3 masked with C0 gives 80, so the length grows to 2, and the next
    // letter's first byte, D8, gives C0 and stops the loop.
    std::size_t length = 1;
    while (length < text.size() && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) ++length;
    // An empty text skips the loop and yields an empty view, since substr cuts the length to what
    // is there.
    return text.substr(0, length);
}

// "3 up • 1 degraded • 0 down" in the page's language.
std::string status_counts_text(std::uint64_t up, std::uint64_t degraded, std::uint64_t down, UiLanguage language) {
    return to_text(up) + std::string(localized(language, " سالم", " up")) + std::string(kBullet) + to_text(degraded) +
           std::string(localized(language, " اختلال", " degraded")) + std::string(kBullet) + to_text(down) +
           std::string(localized(language, " قطع", " down"));
}

// Holds views only, so the texts put in must outlive it; headline_for fills it with fixed texts.
// The tone becomes the ending of a CSS class.
struct Headline {
    std::string_view tone;
    std::string_view word;
    std::string_view sentence;
};

// The tone follows the share of monitors that are up, while the word and sentence follow the
// counts. With 8 of 10 up and 2 degraded, the share is 80, which gives the lime tone, and the word
// is the one for issues.
Headline headline_for(const SnapshotSummary& summary, UiLanguage language) {
    // Has to come first: with no checks the division below would be zero by zero.
    if (summary.total_checks == 0) {
        return {"neutral", no_data_word(language),
                localized(language, "هنوز مانیتور عمومی\u200cای ثبت نشده است.", "No public monitors are available yet.")};
    }
    const double percent =
        static_cast<double>(summary.up_checks) / static_cast<double>(summary.total_checks) * 100.0;
    const std::string_view tone = availability_band(percent);
    if (summary.degraded_checks == 0 && summary.down_checks == 0) {
        return {tone, status_word(CheckStatus::up, language),
                localized(language, "همه سرویس\u200cهای عمومی پایدار هستند.", "All public services are operational.")};
    }
    // Needs every check to be down. With 9 of 10 down, or with one degraded and the rest down, the
    // result is the mixed case below.
    if (summary.down_checks == summary.total_checks) {
        return {tone, major_outage_word(language),
                localized(language, "بخش زیادی از سرویس\u200cها در دسترس نیستند.",
                     "A large share of public services are currently unreachable.")};
    }
    return {tone, status_word(CheckStatus::degraded, language),
            localized(language, "بخشی از سرویس\u200cها با اختلال روبه\u200cرو هستند.",
                 "Some public services are experiencing issues.")};
}

// A time of zero stands for no update so far. Otherwise the age picks the largest unit that fits
// and is rounded down: 150 seconds give 2 minutes, 7300 seconds give 2 hours, and 200000 seconds
// give 2 days.
std::string updated_line(std::uint64_t observed_at_unix, std::uint64_t now_unix, UiLanguage language) {
    if (observed_at_unix == 0) {
        return std::string(
            localized(language, "هنوز به\u200cروزرسانی\u200cای ثبت نشده است.", "No updates have been recorded yet."));
    }
    // The times are unsigned, so an observation later than now would wrap to a huge age. It counts
    // as age zero and gets the line for less than a minute.
    const std::uint64_t age = now_unix > observed_at_unix ? now_unix - observed_at_unix : 0;
    if (age < 60) {
        return std::string(localized(language, "آخرین به\u200cروزرسانی کمتر از یک دقیقه پیش",
                                "Updated less than a minute ago"));
    }
    // The two languages order the words differently, so the whole sentence is built per language
    // and not from shared pieces. The callers below pass counts of at least 1, because smaller
    // ages have returned already.
    const auto line = [&](std::uint64_t count, std::string_view persian_unit, std::string_view english_unit) {
        if (language != UiLanguage::Persian) return "Updated " + to_text(count) + " " + std::string(english_unit) + " ago";
        return "آخرین به\u200cروزرسانی " + to_text(count) + " " + std::string(persian_unit) + " پیش";
    };
    if (age < 3600) return line(age / 60, "دقیقه", "minutes");
    if (age < 86400) return line(age / 3600, "ساعت", "hours");
    return line(age / 86400, "روز", "days");
}

std::string summary_tile(std::string_view label, std::uint64_t value) {
    return "<article class=\"public-summary-tile\"><span>" + escape_html(label) + "</span><strong>" +
           escape_html(to_text(value)) + "</strong></article>";
}

// The hero up to its "updated … ago" line, and from there on (the line itself goes between).
std::string hero_before_updated_line(const PublicStatusModel& model, UiLanguage language) {
    // Ends inside an open paragraph on purpose: the updated line comes next, and
    // hero_after_updated_line starts by closing that paragraph. The two functions have to change
    // together.
    const PageBranding& branding = model.branding;
    const SnapshotSummary& summary = model.summary;
    const Headline headline = headline_for(summary, language);
    // The button names the mode it leads to, not the current one, so a page that is dark by
    // default offers the light mode. The script gets the same two texts in
    // render_public_status_page_parts.
    const std::string_view toggle_label = branding.dark_mode_default ? localized(language, "حالت روشن", "Light mode")
                                                                     : localized(language, "حالت تاریک", "Dark mode");

    std::string out = "<section class=\"public-simple-hero fade-up\">\n<div class=\"public-simple-top\">\n";
    out += "<div class=\"public-simple-brand\"><div class=\"brand-line brand-line--large\">";
    out += render_brand_logo_frame(branding.logo_url, branding.public_title);
    out += "<div><h1>" + isolated_html(branding.public_title) + "</h1><p>" + isolated_html(branding.public_subtitle) +
           "</p></div></div></div>\n";
    out += "<div class=\"hero-actions hero-actions--simple\">";
    out += "<button type=\"button\" class=\"ghost ghost--subtle theme-toggle\" id=\"themeToggle\">" +
           escape_html(toggle_label) + "</button>";
    out += "<a class=\"ghost ghost--subtle\" href=\"/?lang=fa\">فارسی</a>";
    out += "<a class=\"ghost ghost--subtle\" href=\"/?lang=en\">English</a></div>\n</div>\n";

    out += "<div class=\"public-simple-headline\"><span class=\"overall-pill overall-pill--" +
           std::string(headline.tone) + "\">" + std::string(headline.word) + "</span><h2>" +
           std::string(headline.sentence) + "</h2><p>";
    return out;
}

// Starts with the end tags for the paragraph and headline left open by hero_before_updated_line,
// and ends the hero section itself.
std::string hero_after_updated_line(const SnapshotSummary& summary, UiLanguage language) {
    std::string out = "</p></div>\n";
    out += "<div class=\"public-summary-grid\">";
    out += summary_tile(localized(language, "مانیتورها", "Monitors"), summary.total_checks);
    out += summary_tile(localized(language, "سالم", "Up"), summary.up_checks);
    out += summary_tile(localized(language, "اختلال", "Degraded"), summary.degraded_checks);
    out += summary_tile(localized(language, "قطع", "Down"), summary.down_checks);
    out += "</div>\n</section>\n";
    return out;
}

// Title and text go in as markup and must be fixed texts; only the count is escaped.
std::string section_head(std::string_view title, std::string_view text, std::string_view count) {
    return "<div class=\"public-simple-section__head\"><div><h2>" + std::string(title) + "</h2><p>" +
           std::string(text) + "</p></div><span class=\"public-simple-count\">" + escape_html(count) +
           "</span></div>\n";
}

std::string overall_cell(const StatusHistoryPoint& point, UiLanguage language) {
    // The total is the sum of the three counts. With 7 up, 2 degraded and 1 down it is 10, so the
    // cell reads 70.0% availability in the yellow tone.
    const std::uint64_t total = point.up_checks + point.degraded_checks + point.down_checks;
    std::string_view tone = "neutral";
    std::string value(no_data_word(language));
    // A point without checks keeps the neutral tone and the no-data text, which also avoids
    // dividing by zero.
    if (total > 0) {
        const double percent = static_cast<double>(point.up_checks) / static_cast<double>(total) * 100.0;
        tone = availability_band(percent);
        value = format_fixed(percent, 1) + std::string(localized(language, "% سلامت", "% availability"));
    }
    return render_timeline_cell(tone, point.observed_at_unix, value, std::nullopt,
                                status_counts_text(point.up_checks, point.degraded_checks, point.down_checks, language),
                                false);
}

// An empty history still gets the full card with its heading and legend; only the strip and the
// count are replaced by texts. The cells follow the order of model.history, with no sorting here.
std::string history_card(const PublicStatusModel& model, UiLanguage language) {
    std::string strip;
    std::string count;
    if (model.history.empty()) {
        strip = "<div class=\"empty-state\">" +
                std::string(localized(language, "هنوز تاریخچه\u200cای برای نمایش ثبت نشده است.",
                                 "No historical availability timeline has been captured yet.")) +
                "</div>";
        count = localized(language, "بدون تاریخچه", "No history");
    } else {
        for (const StatusHistoryPoint& point : model.history) strip += overall_cell(point, language);
        count = to_text(model.history.size()) + std::string(localized(language, " بازه اخیر", " recent checks"));
    }
    std::string out = "<div class=\"card section-card fade-up public-simple-section\">\n";
    out += section_head(localized(language, "وضعیت کلی", "Overall status"),
                        localized(language, "روند اخیر همه مانیتورها.", "Recent history across all public monitors."), count);
    out += "<div class=\"radar-strip-shell radar-strip-shell--simple\"><div class=\"radar-strip radar-strip--overview\">" +
           strip + "</div></div>\n";
    out += "<div class=\"radar-legend\">";
    out += "<span><i class=\"legend-dot legend-dot--up\"></i>" + std::string(localized(language, "سالم", "Healthy")) + "</span>";
    out += "<span><i class=\"legend-dot legend-dot--degraded\"></i>" + std::string(localized(language, "اختلال", "Degraded")) +
           "</span>";
    out += "<span><i class=\"legend-dot legend-dot--down\"></i>" + std::string(localized(language, "قطع", "Down")) + "</span>";
    out += "</div>\n</div>\n";
    return out;
}

// The texts a page's cards repeat, each made once for the page: a thousand monitors' timelines
// hold a handful of distinct messages, and every node sentence costs a walk of the sentence table.
class CardTexts {
public:
    // The language is fixed for the object's life because it is not part of the map keys; a second
    // language needs a second object.
    explicit CardTexts(UiLanguage language) : language_(language) {}

    UiLanguage language() const { return language_; }

    // A result message as the card's paragraph shows it (markup).
    const std::string& paragraph(const std::string& message) {
        // Adds an empty string if the message is new, and otherwise finds the finished text, with
        // one lookup for both. The returned reference stays valid while more messages are added,
        // since std::unordered_map does not move its elements when it grows.
        auto [found, added] = paragraphs_.try_emplace(message);
        if (added) found->second = isolated_html(localize_node_sentences(message, language_));
        return found->second;
    }

    // A point's message as its tooltip shows it, escaped for an attribute; empty when blank.
    const std::string& tip(const std::string& message) {
        auto [found, added] = tips_.try_emplace(message);
        // A blank message keeps the empty string just added, so it reaches the page as an empty
        // attribute value and not as isolated white space.
        if (added && !is_blank(message)) {
            found->second = escape_html(isolated_text(localize_node_sentences(message, language_)));
        }
        return found->second;
    }

private:
    UiLanguage language_;
    // Two maps because one message needs two forms: markup for the paragraph, and isolated plain
    // text escaped for an attribute in the tip.
    std::unordered_map<std::string, std::string> paragraphs_;
    std::unordered_map<std::string, std::string> tips_;
};

// A card's mini timeline. What every cell of it shares is written once, on the strip: the
// monitor and its kind (data-tip-detail) and, for a pending monitor, the value (data-tip-value);
// the page's script reads them there. A cell carries its time, its latency and, where it differs
// from the cell before, its message; the script names a cell (aria-label) when it shows its tip.
void append_timeline(const PublicMonitorItem& item, std::string_view kind_label, CardTexts& texts, std::string& out) {
    const UiLanguage language = texts.language();
    // Without points there is no strip for the script to read, only the text, and the function is
    // done.
    if (item.points.empty()) {
        out += "<div class=\"radar-strip radar-strip--service\"><div class=\"public-monitor-strip__empty\">";
        out += localized(language, "هنوز تاریخچه\u200cای برای این مانیتور ثبت نشده است.",
                         "No public history has been captured for this monitor yet.");
        out += "</div></div>";
        return;
    }
    out += "<div class=\"radar-strip radar-strip--service\" data-tip-detail=\"";
    out += escape_html(isolated_text(item.label) + std::string(kBullet) + isolated_text(kind_label));
    out += "\"";
    if (item.is_pending) {
        out += " data-tip-value=\"";
        out += escape_html(pending_word(language));
        out += "\"";
    }
    out += ">";
    // Null means that no cell has been written yet. The first cell therefore always writes its
    // message, even an empty one.
    const std::string* previous_message = nullptr;
    for (const MonitorHistoryPoint& point : item.points) {
        out += "<span class=\"timeline-cell timeline-cell--";
        out += status_tone(point.status);
        out += " timeline-cell--mini\" tabindex=\"0\" data-tip-ts=\"";
        out += to_text(point.observed_at_unix);
        out += "\"";
        // Tests whether a latency is present, not its size, so a measured 0 ms is still written.
        if (point.latency_ms) {
            out += " data-tip-ms=\"";
            out += to_text(*point.latency_ms);
            out += "\"";
        }
        const std::string& message = texts.tip(point.message);
        // Compares the finished texts. For messages A, A, B, A the attribute appears on the first,
        // third and fourth cell, and a reader carries the last one seen forward. A change to an
        // empty message is written as well; without that, the older message would seem to go on.
        if (previous_message == nullptr || *previous_message != message) {
            out += " data-tip-message=\"";
            out += message;
            out += "\"";
            // Keeping the address is sound because the string lives in the map of CardTexts, which
            // outlives this loop and does not move its elements.
            previous_message = &message;
        }
        out += "></span>";
    }
    out += "</div>";
}

// A pending monitor has no result to show, so that flag is tested before the status for the tone,
// the chip, the uptime and the message. Everything is appended to out, which spares a temporary
// string per card.
void append_card(const PublicMonitorItem& item, CardTexts& texts, std::string& out) {
    const UiLanguage language = texts.language();
    // Pending borrows the degraded tone, so the card needs no style of its own for it; the chip's
    // word tells the two apart.
    const std::string_view tone = item.is_pending ? "degraded" : status_tone(item.status);
    const std::string_view chip_word = item.is_pending ? pending_word(language) : status_word(item.status, language);
    const std::string_view kind_label = check_kind_label(item.kind, language);

    std::string uptime;
    // The order of these tests matters: pending first, then no points, so the division in the last
    // branch always has at least one point.
    if (item.is_pending) {
        uptime = localized(language, "در انتظار اولین نتیجه", "Waiting for first result");
    } else if (item.points.empty()) {
        uptime = localized(language, "بدون تاریخچه", "No history");
    } else {
        std::size_t up = 0;
        // Only up counts towards uptime; a degraded point weighs the same as a down one. With 47
        // of 48 points up the text is 97.9% uptime.
        for (const MonitorHistoryPoint& point : item.points) up += point.status == CheckStatus::up ? 1 : 0;
        const double percent = static_cast<double>(up) / static_cast<double>(item.points.size()) * 100.0;
        uptime = format_fixed(percent, 1) + std::string(localized(language, "% آپتایم", "% uptime"));
    }

    out += "<article class=\"public-status-card public-status-card--" + escape_html(tone) + "\">\n";
    out += "<div class=\"public-status-row\"><div class=\"public-status-row__main\"><div "
           "class=\"public-status-row__title\"><strong>" +
           isolated_html(item.label) + "</strong><span>" + isolated_html(kind_label) + "</span></div><p>";
    if (item.is_pending) {
        out += isolated_html(
            localized(language, "در انتظار اولین نتیجه مانیتور.", "Waiting for the first monitor result."));
    } else {
        // Comes from the shared cache as finished markup, so it must not be escaped again.
        out += texts.paragraph(item.message);
    }
    out += "</p></div>";
    out += "<div class=\"public-status-row__meta\"><span class=\"status-chip " + escape_html(tone) + "\">" +
           escape_html(chip_word) + "</span><small>" + escape_html(uptime) + "</small></div></div>\n";
    out += "<div class=\"public-monitor-strip\">";
    // Receives the same kind label as the title row, so the tip and the card name the kind alike.
    append_timeline(item, kind_label, texts, out);
    out += "</div>\n</article>\n";
}

// A folder of the services card, collected while walking the items.
struct PublicFolder {
    // Trimmed name, which is also what monitors are matched by; case counts, so "Web" and "web"
    // are two folders.
    std::string name;
    std::string logo;
    std::string shape;
    // Points into the vector given to group_items, which must outlive the folder and must not
    // change while the folder is in use.
    std::vector<const PublicMonitorItem*> items;
};

struct ServiceGroups {
    // In the order in which each name first appears among the monitors.
    std::vector<PublicFolder> folders;
    std::vector<const PublicMonitorItem*> ungrouped;
};

ServiceGroups group_items(const std::vector<PublicMonitorItem>& items) {
    ServiceGroups groups;
    // Maps a folder's name to its index. An index stays right when the vector grows and moves its
    // folders, where a pointer would not. The transparent std::less lets find take a string_view
    // without making a string.
    std::map<std::string, std::size_t, std::less<>> folder_positions;
    for (const PublicMonitorItem& item : items) {
        const std::string_view name = trim(item.group_name);
        // A monitor whose group name is empty or only white space belongs to no folder.
        if (name.empty()) {
            groups.ungrouped.push_back(&item);
            continue;
        }
        const std::string_view logo = trim(item.group_logo_url);
        auto found = folder_positions.find(name);
        if (found == folder_positions.end()) {
            // The size is read before the new folder is pushed, so it is exactly the index the
            // folder will get. For the names A, B, A the map holds A at 0 and B at 1, and the
            // third monitor joins folder 0.
            found = folder_positions.emplace(std::string(name), groups.folders.size()).first;
            groups.folders.push_back({std::string(name), std::string(logo),
                                      std::string(normalize_logo_shape(item.group_logo_shape)), {}});
        } else {
            PublicFolder& folder = groups.folders[found->second];
            // The first logo that is not blank wins; later monitors can fill a gap but not replace
            // it.
            if (trim(folder.logo).empty() && !logo.empty()) folder.logo = std::string(logo);
            // The shape "rounded" counts as still open, so a later monitor that states a shape may
            // replace it. Once the folder has another shape, it stays.
            if (folder.shape == "rounded" && !is_blank(item.group_logo_shape)) {
                folder.shape = std::string(normalize_logo_shape(item.group_logo_shape));
            }
        }
        // Runs for new and known folders alike, so a folder never exists without at least one
        // monitor; render_folder relies on that.
        groups.folders[found->second].items.push_back(&item);
    }
    return groups;
}

// Takes at most two words and the first code point of each, so "Core Network Edge" gives "CN" and
// "Mail" gives "M". A name without words falls back to "M".
std::string folder_initials(std::string_view name) {
    std::string initials;
    const std::vector<std::string_view> words = split_white_space(name);
    for (std::size_t i = 0; i < words.size() && i < 2; ++i) initials += first_code_point(words[i]);
    return initials.empty() ? "M" : initials;
}

std::string folder_logo(const PublicFolder& folder) {
    const std::string classes = "public-folder__logo public-folder__logo--" + escape_html(folder.shape);
    if (trim(folder.logo).empty()) {
        return "<span class=\"" + classes + "\"><span>" + isolated_html(folder_initials(folder.name)) + "</span></span>";
    }
    // A full web address or a data URL is used directly, and anything else, such as
    // "logos/core.png", goes through the group-logo route. The prefix test is case-sensitive.
    const bool linked_as_is = folder.logo.starts_with("http://") || folder.logo.starts_with("https://") ||
                              folder.logo.starts_with("data:");
    // Two encodings for two layers: the stored value is encoded first to fit in a query, and the
    // whole address is then escaped for the attribute.
    const std::string url = linked_as_is ? folder.logo : "/assets/group-logo?src=" + form_url_encode(folder.logo);
    return "<span class=\"" + classes + "\" data-auto-aspect-frame><img src=\"" + escape_html(url) + "\" alt=\"" +
           escape_html(folder.name) + "\" loading=\"lazy\" data-auto-aspect></span>";
}

// The folder's state comes from counting its monitors, and the cards inside share the caller's
// CardTexts.
std::string render_folder(const PublicFolder& folder, CardTexts& texts) {
    const UiLanguage language = texts.language();
    std::uint64_t up = 0, degraded = 0, down = 0;
    for (const PublicMonitorItem* item : folder.items) {
        if (item->status == CheckStatus::down) {
            ++down;
        } else if (item->status == CheckStatus::degraded) {
            ++degraded;
        } else {
            ++up;
        }
    }
    // Starts with the mixed case, which the two tests below replace. Of three monitors, two up and
    // one down stay at issues; three down give the major outage.
    std::string_view tone = "degraded";
    std::string_view word = status_word(CheckStatus::degraded, language);
    // An empty folder would also pass this test, but group_items makes none.
    if (down == 0 && degraded == 0) {
        tone = "up";
        word = status_word(CheckStatus::up, language);
    } else if (down == folder.items.size()) {
        tone = "down";
        word = major_outage_word(language);
    }
    const std::string counts = to_text(folder.items.size()) + std::string(localized(language, " مانیتور", " monitors")) +
                               std::string(kBullet) + status_counts_text(up, degraded, down, language);

    std::string out = "<article class=\"public-folder public-folder--" + escape_html(tone) + "\" data-folder>\n";
    // The markup declares the folder closed; the data attributes mark the folder and its toggle
    // for a script to find.
    out += "<button type=\"button\" class=\"public-folder__toggle\" data-folder-toggle aria-expanded=\"false\">";
    out += "<div class=\"public-folder__brand\">" + folder_logo(folder) + "<div class=\"public-folder__copy\"><strong>" +
           isolated_html(folder.name) + "</strong><small>" + escape_html(counts) + "</small></div></div>";
    out += "<div class=\"public-folder__meta\">" + render_status_chip(tone, word) +
           "<span class=\"public-folder__chevron\" aria-hidden=\"true\"></span></div>";
    out += "</button>\n<div class=\"public-folder__panel\"><div class=\"public-folder__panel-inner\"><div "
           "class=\"public-status-stack\">";
    for (const PublicMonitorItem* item : folder.items) append_card(*item, texts, out);
    out += "</div></div></div>\n</article>\n";
    return out;
}

std::string services_card(const PublicStatusModel& model, UiLanguage language) {
    const std::size_t count = model.latest_results.size();
    // Zero has a text of its own because the Persian one uses a Persian digit, while to_text
    // writes ASCII digits.
    const std::string count_text = count == 0 ? std::string(localized(language, "۰ سرویس", "0 services"))
                                              : to_text(count) + std::string(localized(language, " سرویس", " services"));
    std::string stack;
    if (count == 0) {
        stack = "<div class=\"empty-state\">" +
                std::string(localized(language, "داده\u200cای برای نمایش عمومی موجود نیست.",
                                 "There is no public data to display yet.")) +
                "</div>";
    } else {
        // The groups point into model.latest_results, which the caller keeps alive for the whole
        // call.
        const ServiceGroups groups = group_items(model.latest_results);
        // One cache for every folder and every loose card, so a message repeated across the page
        // is localized once per form.
        CardTexts texts(language);
        // Folders come first and loose monitors after them, whatever their order in the model.
        for (const PublicFolder& folder : groups.folders) stack += render_folder(folder, texts);
        for (const PublicMonitorItem* item : groups.ungrouped) append_card(*item, texts, stack);
    }
    std::string out = "<div class=\"card section-card fade-up public-simple-section\">\n";
    out += section_head(localized(language, "سرویس\u200cها", "Services"),
                        localized(language, "وضعیت فعلی هر مانیتور عمومی.", "Current status for each public monitor."),
                        count_text);
    out += "<div class=\"public-status-stack\">" + stack + "</div>\n</div>\n";
    return out;
}

std::string footer(const PageBranding& branding, UiLanguage language) {
    // The value is a reference into the branding, which spares a copy; the array lives only within
    // this call.
    struct Contact {
        std::string_view key;
        const std::string& value;
    };
    const Contact contacts[] = {
        {"contact_email", branding.contact_email},
        {"contact_telegram", branding.contact_telegram},
        {"contact_phone", branding.contact_phone},
    };
    std::string items;
    for (const Contact& contact : contacts) {
        // A contact left blank gets no entry, so no label appears without a value.
        if (is_blank(contact.value)) continue;
        items += "<span>" + escape_html(ui_text(language, contact.key)) + ": " + isolated_html(contact.value) + "</span>";
    }
    // With all contacts blank the whole section is left out, so the page shows no empty footer.
    if (items.empty()) return {};
    return "<section class=\"public-footer fade-up\"><div class=\"public-footer__items\">" + items + "</div></section>\n";
}

}  // namespace

// Tests from the top down, so each limit belongs to the better band: 90.0 is green and 89.9 is
// lime. The result is the ending of a CSS class and has to match the style sheet.
std::string_view availability_band(double percent) {
    if (percent >= 90.0) return "availability-green";
    if (percent >= 75.0) return "availability-lime";
    if (percent >= 60.0) return "availability-yellow";
    if (percent >= 40.0) return "availability-orange";
    if (percent >= 20.0) return "availability-red";
    // Strictly above zero, so even 0.5 differs from a plain 0, which takes the last band.
    if (percent > 0.0) return "availability-brown";
    return "availability-black";
}

// The returned words serve as CSS class endings, not as text for readers; status_word gives the
// visible word.
std::string_view status_tone(CheckStatus status) {
    switch (status) {
        case CheckStatus::up: return "up";
        case CheckStatus::down: return "down";
        case CheckStatus::degraded: break;
    }
    return "degraded";
}

// A cell that carries all its texts itself, unlike those of append_timeline, which share some
// through the strip. A missing meta and an empty one both give an empty attribute.
std::string render_timeline_cell(std::string_view tone, std::uint64_t unix_time, std::string_view value,
                                 std::optional<std::string_view> meta, std::string_view detail, bool mini) {
    // The detail joins the label only if there is one, so no dangling dash is read out. A history
    // cell reads like "70.0% availability - 7 up • 2 degraded • 1 down".
    const std::string aria = detail.empty() ? std::string(value) : std::string(value) + " - " + std::string(detail);
    std::string out = "<span class=\"timeline-cell timeline-cell--" + escape_html(tone);
    if (mini) out += " timeline-cell--mini";
    out += "\" tabindex=\"0\" aria-label=\"" + escape_html(aria) + "\" data-tip-ts=\"" + to_text(unix_time) +
           "\" data-tip-status=\"" + escape_html(tone) + "\" data-tip-value=\"" + escape_html(value) +
           "\" data-tip-meta=\"" + escape_html(meta.value_or("")) + "\" data-tip-detail=\"" + escape_html(detail) +
           "\"></span>";
    return out;
}

// Makes a cache for this single card, which still pays off when its points repeat a message.
std::string render_public_status_card(const PublicMonitorItem& item, UiLanguage language) {
    CardTexts texts(language);
    std::string out;
    append_card(item, texts, out);
    return out;
}

// Neither part is complete markup alone: the first stops inside the hero's paragraph and the
// second begins by closing it. No time is passed in, so the two parts can serve again with a newer
// updated line as long as the model and the language stay the same.
PublicStatusPageParts render_public_status_page_parts(const PublicStatusModel& model, UiLanguage language) {
    PublicStatusPageParts parts;
    parts.before_updated_line = render_document_head(model.branding, language, model.branding.public_title, PageKind::Public);
    parts.before_updated_line += hero_before_updated_line(model, language);
    std::string& after = parts.after_updated_line;
    // The calls append in page order. The grid section opened next has to close before the footer,
    // which stands outside it.
    after = hero_after_updated_line(model.summary, language);
    after += "<section class=\"page-grid public-grid public-grid--simple\">\n";
    after += history_card(model, language);
    after += services_card(model, language);
    after += "</section>\n";
    after += footer(model.branding, language);
    // The labels and words come from the same texts as the markup, so what the script writes later
    // reads like what the page showed at first.
    after += render_public_status_script({
        .label_when_dark = localized(language, "حالت روشن", "Light mode"),
        .label_when_light = localized(language, "حالت تاریک", "Dark mode"),
        .up_word = status_word(CheckStatus::up, language),
        .degraded_word = status_word(CheckStatus::degraded, language),
        .down_word = status_word(CheckStatus::down, language),
        .latency_suffix = localized(language, " ms تاخیر", " ms latency"),
    });
    after += kDocumentTail;
    return parts;
}

// Returns escaped text without a surrounding element, because the paragraph around it is already
// in the two parts.
std::string render_public_status_updated_line(const PublicStatusModel& model, UiLanguage language,
                                              std::uint64_t now_unix) {
    return escape_html(updated_line(model.summary.observed_at_unix, now_unix, language));
}

// Takes the time as an argument, so the same model, language and time can be rendered without
// reading the clock.
std::string render_public_status_page_at(const PublicStatusModel& model, UiLanguage language,
                                         std::uint64_t now_unix) {
    const PublicStatusPageParts parts = render_public_status_page_parts(model, language);
    return parts.before_updated_line + render_public_status_updated_line(model, language, now_unix) +
           parts.after_updated_line;
}

// Reads the clock once and leaves the rest to render_public_status_page_at.
std::string render_public_status_page(const PublicStatusModel& model, UiLanguage language) {
    return render_public_status_page_at(model, language, unix_now());
}

}  // namespace castellavor
