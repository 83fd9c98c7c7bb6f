/*
 * Builds the HTML pieces that pages reuse: section headers, metric cards, and the preview and
 * framed logo for stored branding images. Both image functions go through custom_asset_url, which
 * decides from the stored value what the browser loads, and its empty result selects their empty
 * output. Titles, values and URLs are escaped here, while the side markup of a section header must
 * arrive as finished HTML.
 */
#include "views/fragments.hpp"

#include "util/decimal_text.hpp"
#include "util/text.hpp"
#include "views/html.hpp"
#include "views/localized.hpp"

#include <algorithm>
#include <cmath>

namespace castellavor {
namespace {

bool starts_with_remote_scheme(std::string_view value) {
    return value.starts_with("http://") || value.starts_with("https://");
}


}  // namespace

// For a local image the stored value only shows that one exists; the URL names just the kind, so
// "logo.png" with kind "logo" gives "/assets/custom?kind=logo". The kind is appended without URL
// encoding, and the result is not HTML-escaped, which both callers here do when writing src.
std::optional<std::string> custom_asset_url(std::string_view value, std::string_view kind) {
    const std::string_view trimmed = trim(value);
    if (trimmed.empty()) return std::nullopt;
    if (starts_with_remote_scheme(trimmed) || trimmed.starts_with("data:")) return std::string(trimmed);
    return "/assets/custom?kind=" + std::string(kind);
}

std::string render_section_header(std::string_view title, std::string_view subtitle, std::string_view side_markup) {
    std::string out = "<div class=\"section-header\">\n<div>\n<h2>" + escape_html(title) + "</h2>\n";
    if (!is_blank(subtitle)) out += "<p>" + escape_html(subtitle) + "</p>\n";
    // The side container is written even when its markup is empty, so the header keeps the same
    // structure.
    out += "</div>\n<div class=\"section-header__side\">";
    out += side_markup;
    out += "</div>\n</div>\n";
    return out;
}

std::string render_metric_card(std::string_view eyebrow, std::string_view value, std::string_view meta,
                               double bar_percent) {
    std::string bar;
    // NaN lets a caller say there is no percentage. It must not reach std::clamp, which needs
    // values that can be ordered. Otherwise 130 draws a full bar at 100, and -5 becomes 0 and
    // draws none.
    if (!std::isnan(bar_percent)) {
        const double clamped = std::clamp(bar_percent, 0.0, 100.0);
        if (clamped > 0.0) {
            bar = "<div class=\"metric-bar\"><span style=\"width:" + format_fixed(clamped, 1) + "%\"></span></div>";
        }
    }
    return "<article class=\"metric-card\">\n<div class=\"metric-card__eyebrow\">" + escape_html(eyebrow) +
           "</div>\n<div class=\"metric-card__value\">" + escape_html(value) +
           "</div>\n<div class=\"metric-card__meta\">" + escape_html(meta) + "</div>\n" + bar + "</article>\n";
}

std::string render_branding_asset_preview(std::string_view value, std::string_view kind, UiLanguage language) {
    const std::string_view trimmed = trim(value);
    const std::string_view title = localized(language, "پیش‌نمایش دارایی", "Asset Preview");
    const auto url = custom_asset_url(trimmed, kind);
    // This return must stay ahead of the image markup, which dereferences url.
    if (!url) {
        return "<div class=\"branding-asset-preview branding-asset-preview--empty\">\n"
               "<div class=\"branding-asset-preview__meta\"><strong>" +
               std::string(title) + "</strong><span class=\"small\">" +
               std::string(localized(language, "هنوز تصویری برای این بخش ثبت نشده است.",
                                "No image has been saved for this field yet.")) +
               "</span></div>\n</div>\n";
    }
    // Only "favicon" has its own frame; every other kind is shown in the logo frame.
    const std::string_view frame_class = kind == "favicon"
                                             ? "branding-asset-preview__frame branding-asset-preview__frame--favicon"
                                             : "branding-asset-preview__frame branding-asset-preview__frame--logo";
    const std::string_view source = starts_with_remote_scheme(trimmed)
                                        ? localized(language, "منبع: آدرس خارجی", "Source: remote URL")
                                        : localized(language, "منبع: فایل محلی مدیریت‌شده", "Source: managed local file");
    std::string out = "<div class=\"branding-asset-preview\">\n<div class=\"" + std::string(frame_class) +
                      "\"><img src=\"" + escape_html(*url) + "\" alt=\"" +
                      std::string(localized(language, "پیش‌نمایش دارایی", "Asset preview")) + "\"></div>\n";
    // The stored value is shown next to the image, not the URL built from it, so a local image
    // shows what was saved rather than its "/assets/custom" route.
    out += "<div class=\"branding-asset-preview__meta\"><strong>" + std::string(title) + "</strong><span class=\"small\">" +
           std::string(source) + "</span><code>" + isolated_html(trimmed) + "</code></div>\n</div>\n";
    return out;
}

std::string render_brand_logo_frame(std::string_view logo_value, std::string_view alternative_text) {
    const auto url = custom_asset_url(logo_value, "logo");
    // The empty string lets a caller test for a logo and leave out its surrounding markup, as the
    // login page does.
    if (!url) return {};
    return "<span class=\"brand-logo-frame\" data-auto-aspect-frame><img src=\"" + escape_html(*url) + "\" alt=\"" +
           escape_html(alternative_text) + "\" loading=\"lazy\" data-auto-aspect></span>";
}

}  // namespace castellavor
