/*
 * Builds a page's style sheet as one string from three branding colours and a page kind. The
 * colour texts are parsed first, with fallbacks for those that cannot be read, and the rule blocks
 * are then joined: colour properties, page frame, components, status tones, narrow-screen rules
 * and animations. Components read most of their colours through custom properties, so a new value
 * in the property blocks reaches them without a change of their own. Several blocks repeat a
 * selector of an earlier block at equal weight, which makes the order of joining part of the
 * result. The functions share constants but no mutable state.
 */
#include "views/theme.hpp"

#include "util/decimal_text.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <cmath>

namespace castellavor {
namespace {

// White and black are the end points for mix_rgb: the dark palette lightens its surfaces towards
// white, the light one starts from white and tints it, and black darkens colours and serves as the
// shadow colour.
constexpr RgbColor kWhite{255, 255, 255};
constexpr RgbColor kBlack{0, 0, 0};

// Two hex digits, or "+" and one digit ("+f" is 15).
std::optional<std::uint8_t> parse_hex_pair(char first, char second) {
    // The second character is read first because both accepted forms need it as a digit. A
    // negative value from hex_digit_value means the character is no hex digit.
    const int low = hex_digit_value(second);
    if (low < 0) return std::nullopt;
    // The plus sign stands where the high digit would be, so the result is the low digit alone, 0
    // to 15. This test has to come before the first character is read as a digit, where a plus
    // sign would be rejected.
    if (first == '+') return static_cast<std::uint8_t>(low);
    const int high = hex_digit_value(first);
    if (high < 0) return std::nullopt;
    // Two digits give at most 15 * 16 + 15 = 255, so the cast loses nothing; "4a" gives 4 * 16 +
    // 10 = 74.
    return static_cast<std::uint8_t>(high * 16 + low);
}

double clamp_opacity(double opacity) {
    // NaN has to be caught first. Ordering comparisons with it are false, so std::clamp would hand
    // it back unchanged and it would end up as a word in the sheet.
    if (std::isnan(opacity)) return 0.0;
    return std::clamp(opacity, 0.0, 1.0);
}

// Writes the CSS rgba() form with decimal channels. The channels are not checked for range here,
// as color_rgba passes bytes; the opacity may be anything and is clamped on the way.
std::string rgba_text(int red, int green, int blue, double opacity) {
    return "rgba(" + std::to_string(red) + ", " + std::to_string(green) + ", " + std::to_string(blue) + ", " +
           format_fixed(clamp_opacity(opacity), 3) + ")";
}

// Gives a usable colour for whatever text is stored. An empty text, "red" and "#fff" all yield the
// fallback, because parse_hex_color insists on six digits.
RgbColor parsed_or(std::string_view text, RgbColor fallback) {
    return parse_hex_color(text).value_or(fallback);
}

// The ten custom properties that follow the branding colours on public pages.
struct DerivedPalette {
    // The one surface colour that both palettes write without opacity. It is the bottom layer of
    // the page background, and the action cells of tables lay their translucent panel colour over
    // it so that the cell comes out opaque.
    std::string bg_app;
    // This and the three surfaces after it are translucent, with opacities from 0.94 to 0.99, so a
    // little of the page's glow shows through the panels.
    std::string bg_elevated;
    std::string bg_panel;
    std::string bg_panel_soft;
    std::string bg_input;
    // The primary colour at low opacity in both palettes, so the edges take on the branding hue;
    // border_strong is the same colour with a higher opacity.
    std::string border;
    std::string border_strong;
    // Written opaque, like text_soft, so the letters do not change with the surface behind them.
    std::string text_main;
    std::string text_soft;
    // A whole box-shadow value, offsets and blur included, not a colour alone: the component rules
    // use it as box-shadow: var(--shadow).
    std::string shadow;
};

// Surfaces are the branding background moved towards white in small steps, 8% for panels, 10% for
// inputs and 12% for soft panels, while the page itself goes 8% towards black. With a background
// of (12, 23, 17) the page becomes (11, 21, 16) and a panel (31, 42, 36), so panels stand out.
// Text is white tinted with the primary colour, 8% for main text and 42% for soft text.
DerivedPalette dark_public_palette(RgbColor primary, RgbColor background) {
    // Designated initialisers have to follow the order in which DerivedPalette declares its
    // fields. A field added there and left out here would still compile, as an empty string.
    return {
        .bg_app = color_hex(mix_rgb(background, kBlack, 0.08)),
        .bg_elevated = color_rgba(mix_rgb(background, kWhite, 0.08), 0.94),
        .bg_panel = color_rgba(mix_rgb(background, kWhite, 0.08), 0.96),
        .bg_panel_soft = color_rgba(mix_rgb(background, kWhite, 0.12), 0.98),
        .bg_input = color_rgba(mix_rgb(background, kWhite, 0.10), 0.98),
        .border = color_rgba(primary, 0.18),
        .border_strong = color_rgba(primary, 0.28),
        .text_main = color_hex(mix_rgb(kWhite, primary, 0.08)),
        .text_soft = color_hex(mix_rgb(kWhite, primary, 0.42)),
        .shadow = "0 24px 56px " + color_rgba(kBlack, 0.3),
    };
}

// Surfaces start from white here and, apart from the plain white bg_elevated, take a trace of the
// primary colour, from 1% for inputs to 7% for the page. With a primary of (74, 222, 128) the page
// becomes (242, 253, 246), written #f2fdf6. The branding background has a different part than in
// the dark palette: it is the source of the text colour.
DerivedPalette light_public_palette(RgbColor primary, RgbColor background) {
    // The background moved 18% towards black: (12, 23, 17) becomes (10, 19, 14). Main text uses
    // this as it is, and soft text goes 34% from it towards white, here to (93, 99, 96), so a dark
    // branding background gives dark text on the near-white panels.
    const RgbColor ink = mix_rgb(background, kBlack, 0.18);
    return {
        .bg_app = color_hex(mix_rgb(kWhite, primary, 0.07)),
        .bg_elevated = color_rgba(kWhite, 0.96),
        .bg_panel = color_rgba(mix_rgb(kWhite, primary, 0.02), 0.98),
        .bg_panel_soft = color_rgba(mix_rgb(kWhite, primary, 0.04), 0.99),
        .bg_input = color_rgba(mix_rgb(kWhite, primary, 0.01), 0.99),
        .border = color_rgba(primary, 0.16),
        .border_strong = color_rgba(primary, 0.24),
        .text_main = color_hex(ink),
        .text_soft = color_hex(mix_rgb(ink, kWhite, 0.34)),
        .shadow = "0 18px 42px " + color_rgba(kBlack, 0.08),
    };
}

// Writes one rule that redefines the ten colour properties for pages matched by the selector. The
// names have to stay the ones that the component rules read through var(). With a name spelt
// differently, those rules would silently keep the value that root_rules set. A field added to
// DerivedPalette needs its own line here to reach the sheet.
std::string palette_rule(std::string_view selector, const DerivedPalette& palette) {
    std::string out(selector);
    out += " {\n";
    // Captures out by reference, so the calls below append in the order they are made. Values are
    // written as they come; both palette functions build them from color_hex, color_rgba and fixed
    // text.
    const auto property = [&](std::string_view name, const std::string& value) {
        out += "  ";
        out += name;
        out += ": ";
        out += value;
        out += ";\n";
    };
    property("--bg-app", palette.bg_app);
    property("--bg-elevated", palette.bg_elevated);
    property("--bg-panel", palette.bg_panel);
    property("--bg-panel-soft", palette.bg_panel_soft);
    property("--bg-input", palette.bg_input);
    property("--border", palette.border);
    property("--border-strong", palette.border_strong);
    property("--text-main", palette.text_main);
    property("--text-soft", palette.text_soft);
    property("--shadow", palette.shadow);
    out += "}\n";
    return out;
}

// Builds a single background declaration to be placed inside a rule that the caller has opened and
// will close. Its layers are listed front to back, as CSS paints them: primary glow at the top
// left, secondary glow at the top right, a vertical veil, then the page colour. A glow fades from
// its colour at the corner to transparent at its stop, so a stop of "26%" sets how far it reaches.
std::string layered_background(const std::string& primary_glow, std::string_view primary_stop,
                               const std::string& secondary_glow, std::string_view secondary_stop,
                               std::string_view veil_top, std::string_view veil_bottom) {
    std::string out = "  background:\n    radial-gradient(circle at top left, ";
    out += primary_glow;
    out += ", transparent ";
    out += primary_stop;
    out += "),\n    radial-gradient(circle at top right, ";
    out += secondary_glow;
    out += ", transparent ";
    out += secondary_stop;
    out += "),\n    linear-gradient(180deg, ";
    out += veil_top;
    out += ", ";
    out += veil_bottom;
    // CSS accepts a plain colour in the last background layer only, so var(--bg-app) has to close
    // the list; in an earlier place the whole declaration would be invalid.
    out += "),\n    var(--bg-app);\n";
    return out;
}

// Sets the default properties in three steps: :root holds the dark look, body.light replaces part
// of it, and the light admin pages get deeper status colours on top. Custom properties are
// inherited, so a value set on body reaches the page content in place of the one from :root,
// however much the two selectors weigh.
std::string root_rules(RgbColor primary, RgbColor secondary, RgbColor background) {
    // The three branding colours enter the sheet only as parsed values, so a stored text can
    // never add declarations of its own.
    std::string out = ":root {\n";
    out += "  --primary: " + color_hex(primary) + ";\n";
    out += "  --secondary: " + color_hex(secondary) + ";\n";
    // The dark look shows the branding background exactly as given, where the public palettes
    // shift or replace it. Under body.light a fixed colour takes its place, so the branding
    // background does not affect --bg-app on light pages outside the public palette.
    out += "  --bg-app: " + color_hex(background) + ";\n";
    // From here on the values are constants that do not follow the branding. The literal begins in
    // the middle of the :root block opened above and closes that block itself, so text added
    // between the two has to be a declaration, not a rule.
    out += R"CSS(  --bg-elevated: rgba(9, 18, 13, 0.84);
  --bg-panel: rgba(12, 23, 17, 0.94);
  --bg-panel-soft: rgba(18, 32, 24, 0.94);
  --bg-input: rgba(17, 30, 23, 0.95);
  --border: rgba(120, 160, 136, 0.22);
  --border-strong: rgba(140, 190, 162, 0.32);
  --text-main: #ecfdf5;
  --text-soft: #9fb2aa;
  --success: #4ade80;
  --warn: #fbbf24;
  --danger: #fb7185;
  --shadow: 0 30px 80px rgba(0, 0, 0, 0.35);
  --radius-xl: 28px;
  --radius-lg: 22px;
  --radius-md: 16px;
  --radius-sm: 12px;
  --font-fa: Vazirmatn, Tahoma, sans-serif;
  --font-en: "Google Sans Code", ui-monospace, SFMono-Regular, Menlo, Consolas, monospace;
}
body.light {
  --bg-app: #f3fbf6;
  --bg-elevated: rgba(255, 255, 255, 0.92);
  --bg-panel: rgba(255, 255, 255, 0.95);
  --bg-panel-soft: rgba(247, 252, 249, 0.97);
  --bg-input: rgba(248, 252, 250, 0.98);
  --border: rgba(20, 72, 48, 0.10);
  --border-strong: rgba(20, 72, 48, 0.16);
  --text-main: #102317;
  --text-soft: #4f6b5b;
  --shadow: 0 26px 70px rgba(10, 30, 18, 0.10);
}
/* The bright tones of the dark theme fade into light panels: the light admin theme takes deeper
   ones, so toned text (version pill, Update, Log Out, Delete) keeps 4.5:1. */
body.admin-page.light {
  --success: #166534;
  --warn: #92400e;
  --danger: #9f1239;
}
)CSS";
    return out;
}

// Holds the defaults for plain elements. The two colours arrive as stored texts rather than parsed
// values, and hex_color_to_rgba parses them before they reach the sheet.
std::string base_rules(std::string_view primary_text, std::string_view secondary_text) {
    std::string out = R"CSS(*, *::before, *::after { box-sizing: border-box; }
html { scroll-behavior: smooth; }
body {
  margin: 0;
  color: var(--text-main);
  font-family: var(--font-en);
  min-height: 100vh;
  line-height: 1.55;
)CSS";
    // The body rule is still open here: the literal above stops before its closing brace and the
    // next one begins with it, so the background lands inside the rule. It is the default
    // background; the heavier body.public-page.dark and body.public-page.light rules from
    // frame_rules replace it on public pages.
    out += layered_background(hex_color_to_rgba(primary_text, 0.15), "26%", hex_color_to_rgba(secondary_text, 0.1),
                              "24%", "rgba(255, 255, 255, 0.02)", "rgba(255, 255, 255, 0)");
    // The leading brace closes the body rule. The font selectors for right-to-left pages carry
    // html[dir="rtl"], which makes them heavier than the plain body rule above and than the font:
    // inherit that the component rules later give to form controls, so the order does not matter
    // for them.
    out += R"CSS(}
html[dir="rtl"] body, html[dir="rtl"] input, html[dir="rtl"] select, html[dir="rtl"] textarea, html[dir="rtl"] button { font-family: var(--font-fa); }
a { color: inherit; text-decoration: none; }
img { display: block; max-width: 100%; }
)CSS";
    return out;
}

// Sets the width of the page frame and the public backgrounds. min() takes the smaller of the cap
// and the viewport less 32px: at 1280px an admin frame is 1248px wide, with 16px free on either
// side, and at 1920px it stops at 1540px.
std::string frame_rules(PageKind kind, RgbColor primary, RgbColor secondary) {
    // breakpoint_rules makes the same choice with the same two widths, so a change has to be made
    // in both places.
    const std::string frame_width = kind == PageKind::Admin ? "1540px" : "1220px";
    std::string out = "main.frame { width: min(" + frame_width +
                      ", calc(100vw - 32px)); margin: 0 auto; padding: 28px 0 40px; }\n";
    // This selector outweighs the plain main.frame rule above, so a page whose body has the class
    // public-page gets the 1040px cap, whichever width the kind chose.
    out += "body.public-page main.frame { width: min(1040px, calc(100vw - 32px)); padding: 32px 0 44px; }\n";
    out += "body.public-page { transition: background 0.2s ease, color 0.2s ease; }\n";
    out += "body.public-page.dark {\n";
    // The glows are stronger than in the body rule, 0.2 and 0.14 against 0.15 and 0.1, and the
    // veil is white at no more than 0.02, so it barely lifts the dark page colour.
    out += layered_background(color_rgba(primary, 0.2), "28%", color_rgba(secondary, 0.14), "26%",
                              "rgba(255, 255, 255, 0.02)", "rgba(255, 255, 255, 0)");
    out += "}\nbody.public-page.light {\n";
    // The veil is close to opaque white here, 0.96 at the top and 0.88 at the bottom. It lies
    // between the glows and the page colour, so it mutes --bg-app and leaves the glows alone;
    // their own lower opacities, 0.11 and 0.08, are what keeps them pale.
    out += layered_background(color_rgba(primary, 0.11), "28%", color_rgba(secondary, 0.08), "26%",
                              "rgba(255, 255, 255, 0.96)", "rgba(255, 255, 255, 0.88)");
    out += "}\n";
    return out;
}

// The entrance animation fills backwards only: a transform kept after it (even a zero one) would
// make the admin shell the frame of the fixed dialogs inside it, placing them mid-page.
constexpr std::string_view kComponentRules = R"CSS(
h1, h2, h3 { margin: 0 0 8px; line-height: 1.25; }
h1 { font-size: 30px; }
h2 { font-size: 21px; }
h3 { font-size: 17px; }
p { margin: 0 0 10px; }
code, pre { font-family: var(--font-en); }
.muted, .small, .tiny, .field-hint { color: var(--text-soft); }
.small { font-size: 13px; }
.tiny { font-size: 11px; }
.field-hint { font-size: 12px; margin-top: 4px; }
.card, .hero-card, .auth-card, .section-card {
  background: var(--bg-panel);
  border: 1px solid var(--border);
  border-radius: var(--radius-xl);
  box-shadow: var(--shadow);
  padding: 24px;
  backdrop-filter: blur(10px);
}
.hero-card { background: var(--bg-elevated); }
.narrow { max-width: 720px; margin: 40px auto; }
.page-grid { display: grid; gap: 20px; margin-top: 20px; }
.auth-shell { min-height: calc(100vh - 120px); display: grid; place-items: center; }
.auth-card { width: min(460px, 100%); }
.section-divider { height: 1px; background: var(--border); margin: 18px 0; }
.lang-links { display: flex; gap: 12px; justify-content: center; margin-top: 16px; color: var(--text-soft); }
.section-header { display: flex; justify-content: space-between; align-items: flex-start; gap: 16px; margin-bottom: 18px; }
.section-header p { color: var(--text-soft); margin: 0; }
.section-header__side { display: flex; gap: 8px; align-items: center; flex-wrap: wrap; }
.metrics-live-grid { display: grid; grid-template-columns: repeat(auto-fit, minmax(180px, 1fr)); gap: 14px; }
.metric-card { background: var(--bg-panel-soft); border: 1px solid var(--border); border-radius: var(--radius-lg); padding: 16px; }
.metric-card__eyebrow { font-size: 12px; letter-spacing: 0.08em; text-transform: uppercase; color: var(--text-soft); }
.metric-card__value { font-size: 26px; font-weight: 700; margin: 6px 0; }
.metric-card__meta { font-size: 12px; color: var(--text-soft); }
.metric-bar { height: 6px; border-radius: 999px; background: var(--bg-input); margin-top: 10px; overflow: hidden; }
.metric-bar span { display: block; height: 100%; border-radius: inherit; background: linear-gradient(90deg, var(--primary), var(--secondary)); }
.branding-asset-preview { display: flex; gap: 14px; align-items: center; padding: 12px; border: 1px dashed var(--border-strong); border-radius: var(--radius-md); background: var(--bg-panel-soft); }
.branding-asset-preview--empty { color: var(--text-soft); }
.branding-asset-preview__frame { display: grid; place-items: center; background: var(--bg-input); border: 1px solid var(--border); border-radius: var(--radius-sm); overflow: hidden; }
.branding-asset-preview__frame--logo { width: 120px; height: 72px; }
.branding-asset-preview__frame--favicon { width: 48px; height: 48px; }
.branding-asset-preview__frame img { max-height: 100%; object-fit: contain; }
.branding-asset-preview__meta { display: grid; gap: 4px; min-width: 0; }
.branding-asset-preview__meta code { font-size: 11px; overflow-wrap: anywhere; color: var(--text-soft); }
.brand-line { display: flex; align-items: center; gap: 14px; }
.brand-line--large h1 { font-size: 32px; }
.brand-logo-frame { display: inline-flex; align-items: center; justify-content: center; height: 56px; max-width: 180px; aspect-ratio: 1 / 1; border-radius: var(--radius-md); overflow: hidden; background: var(--bg-panel-soft); border: 1px solid var(--border); flex: none; }
.brand-logo-frame img { width: 100%; height: 100%; object-fit: contain; }
.pill, .status-chip, .overall-pill { display: inline-flex; align-items: center; gap: 6px; border-radius: 999px; padding: 4px 12px; font-size: 12px; font-weight: 600; border: 1px solid var(--border); white-space: nowrap; }
.overall-pill { font-size: 13px; padding: 6px 14px; }
button, .button {
  font: inherit; cursor: pointer; border: none; border-radius: var(--radius-sm); padding: 10px 18px; font-weight: 600;
  color: #04140a; background: linear-gradient(135deg, var(--primary), var(--secondary));
  transition: transform 0.15s ease, opacity 0.15s ease;
}
button:hover, .button:hover { transform: translateY(-1px); }
.ghost { display: inline-flex; align-items: center; justify-content: center; gap: 6px; background: transparent; color: var(--text-main); border: 1px solid var(--border-strong); border-radius: var(--radius-sm); padding: 8px 14px; font-weight: 600; }
.ghost--subtle { border-color: var(--border); background: var(--bg-panel-soft); }
.ghost--danger { color: var(--danger); border-color: rgba(251, 113, 133, 0.4); }
.ghost--success { color: var(--success); border-color: rgba(74, 222, 128, 0.4); }
.ghost--warn { color: var(--warn); border-color: rgba(251, 191, 36, 0.4); }
.ghost--icon { padding: 8px; min-width: 36px; }
input, select, textarea { font: inherit; color: var(--text-main); background: var(--bg-input); border: 1px solid var(--border); border-radius: var(--radius-sm); padding: 10px 12px; width: 100%; }
/* The browser's own placeholder grey is too faint on the dark inputs; the hint colour reads at 4.5:1 on both. */
input::placeholder, textarea::placeholder { color: var(--text-soft); opacity: 1; }
input:focus, select:focus, textarea:focus { outline: 2px solid var(--border-strong); }
label { display: block; font-size: 13px; color: var(--text-soft); margin-bottom: 6px; }
.alert, .inline-alert { border-radius: var(--radius-md); padding: 12px 16px; border: 1px solid var(--border); margin: 12px 0; background: var(--bg-panel-soft); }
.alert--success, .inline-alert--success { border-color: rgba(74, 222, 128, 0.45); background: rgba(74, 222, 128, 0.10); }
.alert--warn, .inline-alert--warn { border-color: rgba(251, 191, 36, 0.45); background: rgba(251, 191, 36, 0.10); }
.alert--danger, .alert--error, .inline-alert--danger { border-color: rgba(251, 113, 133, 0.45); background: rgba(251, 113, 133, 0.10); }
.inline-alert { font-size: 13px; }
.empty-state { padding: 20px; border: 1px dashed var(--border-strong); border-radius: var(--radius-md); color: var(--text-soft); text-align: center; }
.code-block { font-family: var(--font-en); font-size: 12px; white-space: pre-wrap; overflow-wrap: anywhere; background: var(--bg-input); border: 1px solid var(--border); border-radius: var(--radius-sm); padding: 12px; direction: ltr; text-align: left; }
.table-shell { overflow-x: auto; border: 1px solid var(--border); border-radius: var(--radius-md); }
.table-shell table { width: 100%; border-collapse: collapse; }
.table-shell th, .table-shell td { padding: 10px 12px; border-bottom: 1px solid var(--border); text-align: start; font-size: 14px; }
.table-shell th { color: var(--text-soft); font-weight: 600; background: var(--bg-panel-soft); }
.inline-form { display: flex; gap: 10px; flex-wrap: wrap; }
.inline-form--stretch > * { flex: 1; }
.stack-form { display: grid; gap: 14px; }
.form-grid { display: grid; grid-template-columns: repeat(auto-fit, minmax(220px, 1fr)); gap: 14px; }
form [hidden] { display: none !important; }
.split-columns { display: grid; grid-template-columns: 1fr 1fr; gap: 20px; }
/* A side of a split page: its rows keep their own height, and a wide table scrolls in its frame. */
.subpanel { min-width: 0; align-content: start; }
.actions-cell { white-space: nowrap; }
.socket-action-form { display: inline-flex; margin: 2px; }
.socket-action-form button { padding: 6px 10px; font-size: 12px; }
.subpanel { display: grid; gap: 12px; align-content: start; min-width: 0; padding: 18px; border: 1px solid var(--border); border-radius: var(--radius-lg); background: var(--bg-panel-soft); }
.subpanel h3, .subpanel p { margin: 0; }
.section-card > .split-columns + .split-columns, .section-card > .split-columns + .subpanel { margin-top: 20px; }
.chip-cloud { display: flex; flex-wrap: wrap; gap: 8px; }
.choice-chip { display: inline-flex; align-items: center; gap: 8px; margin: 0; padding: 6px 12px; border: 1px solid var(--border); border-radius: 999px; background: var(--bg-input); color: var(--text-main); font-size: 13px; cursor: pointer; }
.choice-chip input { width: auto; margin: 0; }
.table-shell td.empty-cell { text-align: center; color: var(--text-soft); }
.actions-cell { white-space: nowrap; }
.table-shell td.path-cell { overflow-wrap: anywhere; min-width: 9em; }
.backup-browser-bar input { flex: 3 1 180px; }
.backup-browser-bar button { flex: 0 0 auto; }
.actions-cell .inline-form, .actions-cell > button { display: inline-flex; margin: 2px; }
.actions-cell button { padding: 6px 10px; font-size: 12px; }
.span-2 { grid-column: 1 / -1; }
.mt-3 { margin-top: 14px; }
.button-row { display: flex; flex-wrap: wrap; gap: 10px; }
.subpanel--soft { display: grid; gap: 10px; align-content: start; }
.split-columns--tight { gap: 14px; }
.stat-stack { display: grid; gap: 8px; }
.metric-inline { display: flex; justify-content: space-between; align-items: center; gap: 12px; flex-wrap: wrap; }
.metric-inline code { direction: ltr; overflow-wrap: anywhere; }
.soft-details summary { cursor: pointer; color: var(--text-soft); }
.soft-details--spaced { margin-top: 10px; }
.soft-details--spaced .code-block { margin-top: 10px; }
.preset-shell { display: grid; gap: 12px; }
.palette-grid { display: grid; grid-template-columns: repeat(auto-fill, minmax(150px, 1fr)); gap: 10px; }
.palette-card { display: grid; gap: 8px; padding: 10px; border: 1px solid var(--border); border-radius: var(--radius-sm); }
.palette-card.is-active { border-color: var(--primary); box-shadow: 0 0 0 1px var(--primary); }
.palette-swatches { display: flex; gap: 6px; }
.palette-swatches span { width: 24px; height: 24px; border-radius: 999px; border: 1px solid var(--border); }
.palette-meta { display: grid; gap: 2px; }
.palette-meta small { color: var(--text-soft); direction: ltr; text-align: start; }
.color-picker-grid { display: grid; grid-template-columns: repeat(auto-fit, minmax(180px, 1fr)); gap: 12px; }
.branding-upload-grid { display: grid; grid-template-columns: repeat(auto-fit, minmax(260px, 1fr)); gap: 14px; }
.empty-cell { text-align: center; color: var(--text-soft); padding: 18px; }
.socket-row--protected td { background: var(--bg-input); }
.socket-badge-row { display: flex; flex-wrap: wrap; gap: 6px; margin-top: 6px; }
.socket-action-bar { display: flex; flex-wrap: wrap; gap: 4px; }
.socket-actions-note { color: var(--text-soft); font-size: 13px; white-space: normal; max-width: 320px; }

.public-simple-hero { padding: 28px; border-radius: var(--radius-xl); background: var(--bg-elevated); border: 1px solid var(--border); box-shadow: var(--shadow); display: grid; gap: 22px; }
.public-simple-top { display: flex; justify-content: space-between; align-items: flex-start; gap: 18px; }
.public-simple-brand p { color: var(--text-soft); margin: 0; }
.hero-actions { display: flex; gap: 8px; flex-wrap: wrap; align-items: center; }
.theme-toggle { min-width: 120px; }
.public-simple-headline { display: grid; gap: 6px; justify-items: start; }
.public-simple-headline h2 { font-size: 24px; margin: 4px 0 0; }
.public-simple-headline p { color: var(--text-soft); margin: 0; }
.public-summary-grid { display: grid; grid-template-columns: repeat(4, minmax(0, 1fr)); gap: 12px; }
.public-summary-tile { background: var(--bg-panel-soft); border: 1px solid var(--border); border-radius: var(--radius-lg); padding: 14px 16px; display: grid; gap: 4px; }
.public-summary-tile span { font-size: 13px; color: var(--text-soft); }
.public-summary-tile strong { font-size: 26px; }
.public-grid--simple { grid-template-columns: 1fr; }
.public-simple-section__head { display: flex; justify-content: space-between; align-items: flex-start; gap: 12px; margin-bottom: 16px; }
.public-simple-section__head p { color: var(--text-soft); margin: 0; }
.public-simple-count { font-size: 12px; color: var(--text-soft); border: 1px solid var(--border); border-radius: 999px; padding: 4px 10px; white-space: nowrap; }
.radar-strip-shell { overflow-x: auto; padding: 4px 0 8px; }
.radar-strip { display: flex; gap: 3px; align-items: stretch; direction: ltr; }
.radar-legend { display: flex; gap: 16px; flex-wrap: wrap; font-size: 12px; color: var(--text-soft); margin-top: 10px; }
.radar-legend span { display: inline-flex; align-items: center; gap: 6px; }
.legend-dot { display: inline-block; width: 10px; height: 10px; border-radius: 999px; }
.public-status-stack { display: grid; gap: 12px; }
.public-status-card { background: var(--bg-panel-soft); border: 1px solid var(--border); border-radius: var(--radius-lg); padding: 16px; display: grid; gap: 12px; }
.public-status-row { display: flex; justify-content: space-between; gap: 16px; align-items: flex-start; }
.public-status-row__main { min-width: 0; }
.public-status-row__main p { color: var(--text-soft); margin: 4px 0 0; font-size: 13px; overflow-wrap: anywhere; }
.public-status-row__title { display: flex; gap: 10px; align-items: baseline; flex-wrap: wrap; }
.public-status-row__title span { font-size: 12px; color: var(--text-soft); border: 1px solid var(--border); border-radius: 999px; padding: 1px 8px; }
.public-status-row__meta { display: grid; gap: 6px; justify-items: end; text-align: end; flex: none; }
.public-status-row__meta small { color: var(--text-soft); }
.public-monitor-strip { overflow-x: auto; }
.public-monitor-strip__empty { font-size: 12px; color: var(--text-soft); }
.public-folder { background: var(--bg-panel-soft); border: 1px solid var(--border); border-radius: var(--radius-lg); overflow: hidden; }
.public-folder__toggle { width: 100%; display: flex; justify-content: space-between; align-items: center; gap: 12px; background: transparent; color: var(--text-main); border-radius: 0; padding: 14px 16px; text-align: start; font-weight: 500; }
.public-folder__toggle:hover { transform: none; background: var(--bg-input); }
.public-folder__brand { display: flex; align-items: center; gap: 12px; min-width: 0; }
.public-folder__copy { display: grid; gap: 2px; min-width: 0; }
.public-folder__copy small { color: var(--text-soft); }
.public-folder__meta { display: flex; align-items: center; gap: 10px; flex: none; }
.public-folder__chevron { width: 10px; height: 10px; border-right: 2px solid var(--text-soft); border-bottom: 2px solid var(--text-soft); transform: rotate(45deg); transition: transform 0.2s ease; }
.public-folder.is-open .public-folder__chevron { transform: rotate(225deg); }
.public-folder__logo { display: inline-flex; align-items: center; justify-content: center; width: 42px; height: 42px; aspect-ratio: 1 / 1; overflow: hidden; background: var(--bg-input); border: 1px solid var(--border); font-weight: 700; flex: none; }
.public-folder__logo img { width: 100%; height: 100%; object-fit: contain; }
.public-folder__logo--rounded { border-radius: 16px; }
.public-folder__logo--rect { border-radius: 8px; }
.public-folder__logo--circle { border-radius: 999px; }
.public-folder__panel { display: grid; grid-template-rows: 0fr; transition: grid-template-rows 0.25s ease; }
.public-folder.is-open .public-folder__panel { grid-template-rows: 1fr; }
.public-folder__panel-inner { overflow: hidden; }
.public-folder__panel-inner > .public-status-stack { padding: 0 12px 12px; }
.public-footer { margin-top: 20px; padding: 16px 20px; border-radius: var(--radius-lg); border: 1px solid var(--border); background: var(--bg-elevated); }
.public-footer__items { display: flex; gap: 18px; flex-wrap: wrap; justify-content: center; color: var(--text-soft); font-size: 14px; }
.public-radar-grid { display: grid; grid-template-columns: 1fr 1fr; gap: 20px; }
.timeline-cell { display: block; flex: 1 0 8px; min-width: 8px; max-width: 18px; height: 54px; border-radius: 4px; cursor: pointer; outline: none; }
.timeline-cell--mini { height: 18px; max-width: 12px; min-width: 6px; flex-basis: 6px; }
.timeline-cell:focus-visible { box-shadow: 0 0 0 2px var(--border-strong); }
.timeline-tooltip { position: fixed; z-index: 50; pointer-events: none; opacity: 0; transform: translateY(4px); transition: opacity 0.12s ease, transform 0.12s ease; min-width: 180px; max-width: 320px; padding: 10px 12px; border-radius: var(--radius-sm); background: var(--bg-elevated); color: var(--text-main); border: 1px solid var(--border-strong); box-shadow: var(--shadow); font-size: 12px; display: grid; gap: 2px; }
.timeline-tooltip.is-visible { opacity: 1; transform: translateY(0); }
.timeline-tooltip__date { color: var(--text-soft); }
.timeline-tooltip__value { font-weight: 700; font-size: 13px; }
.timeline-tooltip__meta, .timeline-tooltip__detail { color: var(--text-soft); overflow-wrap: anywhere; }

.admin-shell { display: grid; grid-template-columns: 272px minmax(0, 1fr); gap: 22px; direction: ltr; align-items: start; }
.admin-shell > * { direction: initial; }
html[dir="rtl"] .admin-shell > * { direction: rtl; }
/* The sidebar stays in view and scrolls within the screen where it is taller than the screen, so
   its last controls (the language links, Log Out) can always be reached. */
.admin-sidebar { position: sticky; top: 20px; max-height: calc(100vh - 40px); overflow-y: auto; overscroll-behavior: contain; scrollbar-width: thin; background: var(--bg-elevated); border: 1px solid var(--border); border-radius: var(--radius-xl); padding: 18px; display: grid; gap: 14px; }
.admin-sidebar__nav { display: grid; gap: 4px; }
.admin-sidebar__nav a { padding: 9px 12px; border-radius: var(--radius-sm); color: var(--text-soft); }
.admin-sidebar__nav a.is-active, .admin-sidebar__nav a:hover { background: var(--bg-panel-soft); color: var(--text-main); }
.admin-main { display: grid; gap: 20px; min-width: 0; }
.admin-main:focus { outline: none; }
.skip-link { position: absolute; top: -80px; inset-inline-start: 16px; z-index: 60; padding: 10px 16px; border-radius: var(--radius-sm); background: var(--bg-elevated); color: var(--text-main); border: 1px solid var(--border-strong); font-weight: 600; }
.skip-link:focus { top: 16px; }
.admin-main > .alert { margin: 0; }
.proxy-key-note p { margin: 0; }
.proxy-key-note .nginx-words { white-space: nowrap; }
.proxy-key-line { display: block; margin-top: 10px; padding: 8px 12px; border-radius: var(--radius-sm); background: var(--bg-panel); border: 1px solid var(--border); direction: ltr; text-align: left; unicode-bidi: isolate; overflow-wrap: anywhere; user-select: all; }
.admin-release-bar { display: flex; justify-content: space-between; gap: 12px; align-items: center; padding: 10px 16px; border-radius: var(--radius-md); border: 1px solid var(--border); background: var(--bg-panel-soft); }
.admin-sidebar__brand { display: grid; gap: 12px; }
.admin-sidebar__brand h1 { font-size: 22px; overflow-wrap: anywhere; }
.admin-release-update { margin: 10px 0 0; }
.admin-release-update button { width: 100%; }
.admin-sidebar__meta, .admin-sidebar__footer { display: flex; gap: 8px; flex-wrap: wrap; }
.admin-sidebar__meta a, .admin-sidebar__footer a { flex: 1 1 0; }
.admin-sidebar__link { display: flex; align-items: center; gap: 10px; }
.admin-sidebar__dot { width: 8px; height: 8px; border-radius: 999px; background: var(--border-strong); flex: none; }
.admin-sidebar__link.is-active .admin-sidebar__dot { background: var(--primary); box-shadow: 0 0 0 3px rgba(74, 222, 128, 0.18); }
.admin-sidebar__nav a.admin-sidebar__link--logout { color: var(--danger); margin-top: 6px; }
.admin-sidebar__link--logout .admin-sidebar__dot { background: var(--danger); }
.pill--success { color: var(--success); border-color: rgba(74, 222, 128, 0.45); background: rgba(74, 222, 128, 0.10); }
.pill--warn { color: var(--warn); border-color: rgba(251, 191, 36, 0.45); background: rgba(251, 191, 36, 0.10); }
.pill--danger { color: var(--danger); border-color: rgba(251, 113, 133, 0.45); background: rgba(251, 113, 133, 0.10); }
.table-secondary { color: var(--text-soft); font-size: 13px; }
.compact-list { margin: 0; padding-inline-start: 18px; display: grid; gap: 4px; }
.page-grid--admin { margin-top: 0; }
.section-header:has(> h2 + p) { flex-direction: column; gap: 4px; }
/* Values that may be English (figures with units, host facts, messages) take their direction from their own text in right-to-left pages, still aligned to the right. */
html[dir="rtl"] .metric-card__value, html[dir="rtl"] .metric-card__meta, html[dir="rtl"] .analytics-stat-card strong, html[dir="rtl"] .status-card p, html[dir="rtl"] .status-card .table-secondary, html[dir="rtl"] .status-top strong, html[dir="rtl"] .admin-main > .alert, html[dir="rtl"] .compact-list li { unicode-bidi: plaintext; text-align: right; }
.admin-overview-card .metrics-live-grid { grid-template-columns: repeat(3, minmax(0, 1fr)); }
.analytics-stat-grid { display: grid; grid-template-columns: repeat(3, minmax(0, 1fr)); gap: 12px; margin-bottom: 18px; }
.analytics-stat-card { background: var(--bg-panel-soft); border: 1px solid var(--border); border-radius: var(--radius-lg); padding: 14px 16px; display: grid; gap: 6px; min-width: 0; }
.analytics-stat-card span { font-size: 12px; color: var(--text-soft); }
.analytics-stat-card strong { font-size: 15px; overflow-wrap: anywhere; }
.server-health-card { padding: 18px; min-width: 0; }
.server-health-map { display: block; width: 100%; height: auto; border-radius: var(--radius-md); }
.server-health-map__grid line { stroke: rgba(120, 160, 136, 0.14); stroke-width: 1; }
.server-health-map__land path { fill: rgba(74, 222, 128, 0.10); stroke: rgba(120, 160, 136, 0.35); stroke-width: 1.5; }
.server-health-map__marker--up circle { fill: #4ade80; stroke: rgba(255, 255, 255, 0.85); stroke-width: 1.5; }
.server-health-map__marker--down circle { fill: #fb7185; stroke: rgba(255, 255, 255, 0.6); stroke-width: 1; }
.insight-grid { display: grid; grid-template-columns: repeat(auto-fit, minmax(200px, 1fr)); gap: 12px; }
.status-card { background: var(--bg-panel-soft); border: 1px solid var(--border); border-radius: var(--radius-lg); padding: 14px; display: grid; gap: 6px; min-width: 0; }
.status-top { display: flex; flex-wrap: wrap; justify-content: space-between; align-items: center; gap: 6px 10px; }
.status-top strong { min-width: 0; overflow-wrap: break-word; }
.status-top .pill { flex: none; }
.server-health-grid + .server-health-card { margin-top: 16px; }
.status-card p { margin: 0; color: var(--text-soft); font-size: 13px; overflow-wrap: anywhere; }
.section-nav { display: flex; gap: 8px; flex-wrap: wrap; }
.builder-grid { display: grid; grid-template-columns: 1fr 1fr; gap: 16px; }
.builder-mode-bar { display: flex; justify-content: space-between; gap: 12px; align-items: center; }
.builder-view-panel { animation: builderPanelFade 0.18s ease both; }
.monitor-guide { display: grid; grid-template-columns: 1fr 1fr; gap: 16px; }
.dialog-card { width: min(calc(100% - 40px), 1180px); max-height: calc(100% - 40px); overflow: auto; background: var(--bg-panel); border: 1px solid var(--border-strong); border-radius: var(--radius-xl); box-shadow: var(--shadow); padding: 22px; }
.dialog-header { display: flex; justify-content: space-between; gap: 12px; align-items: center; margin-bottom: 14px; }
.dialog-card.dialog-card--narrow { width: min(calc(100% - 20px), 680px); }
.peer-values { display: grid; gap: 14px; margin: 14px 0 0; }
.peer-values dt { font-weight: 600; margin-bottom: 6px; }
.peer-values dd { margin: 0; }
.peer-values__value { display: block; user-select: all; }
.analytics-chart, .tunnel-diagnostics, .server-health-card, .socket-table, .palette-swatch, .doc-block { border-radius: var(--radius-md); }
.server-health-grid { display: grid; grid-template-columns: 1fr 1fr; gap: 16px; }
.palette-swatch { width: 28px; height: 28px; border: 1px solid var(--border); }
.color-picker-field { display: grid; grid-template-columns: 56px 1fr; gap: 10px; align-items: center; }
.color-picker-field input[type="color"] { padding: 2px; height: 42px; }
.live-panel.is-refreshing { animation: pulsePanel 0.42s ease; }
.live-dot { display: inline-block; width: 8px; height: 8px; border-radius: 999px; background: var(--success); animation: pulseDot 1.8s infinite; }
.fade-up { animation: fadeUp 0.45s ease backwards; }
/* Long values wrap between words and a table still too wide scrolls in its frame; the action
   column stays in its place at the row's end, set off by an edge. It does not stick to the frame:
   a column sticks only while the table is wider than its frame, and then it lies over the values
   it scrolls past. Two side-by-side panels that hold tables stack below 1600px, so each table gets
   the whole width. */
.table-shell td { overflow-wrap: break-word; }
/* The rule tables (forwarding, source IP, watchers, speed limits) and the monitors table fit their
   frame from 1280px unless an address is too long for that: long values break anywhere, and no
   long text (a label, a status) claims more than its share of the width. A status keeps whole
   words in a column wide enough for them; only a token longer than the column breaks. A message
   keeps a column wide enough to read. Each value keeps its own direction but lines up with the
   page's. */
.table-shell--fit th, .table-shell--fit td { padding-inline: 7px; font-size: 13px; }
.table-shell--fit td { overflow-wrap: anywhere; }
.table-shell--fit td:first-child { min-width: 6em; }
.table-shell--fit td > bdi { display: inline-block; max-width: 16em; }
.table-shell td.status-cell { overflow-wrap: anywhere; word-break: normal; hyphens: manual; min-width: 9em; }
.table-shell td.status-cell > bdi { display: inline-block; max-width: 18em; }
.table-shell--fit td.message-cell { min-width: 12em; }
.table-shell--fit td.actions-cell { overflow-wrap: normal; }
.table-shell--fit td.actions-cell--wide, .socket-table td.actions-cell--wide, .table-shell--fit .table-primary { min-width: 0; }
.table-shell--fit td.whole-cell { overflow-wrap: normal; white-space: nowrap; }
/* A moment keeps its date whole and its time whole, breaking only between them. */
.table-shell time { overflow-wrap: normal; white-space: normal; }
.table-shell time > span { white-space: nowrap; }
/* An address (IP and port, a host name) breaks only after its separators, never inside a group: a
   long IPv6 endpoint or host name takes lines rather than push the row's actions out of the frame.
   A group longer than a column can hold is cut with an ellipsis; its title holds the whole value. */
.table-shell td.address-cell { overflow-wrap: normal; word-break: normal; white-space: normal; }
.table-shell td > bdi.address { display: inline; max-width: none; white-space: nowrap; overflow-wrap: normal; }
.table-shell td > bdi.address--wraps { white-space: normal; }
.address__long { display: inline-block; max-width: 12em; overflow: hidden; text-overflow: ellipsis; vertical-align: bottom; }
@media (max-width: 1600px) { .split-columns:has(.table-shell) { grid-template-columns: minmax(0, 1fr); } }
.table-shell table:has(td.actions-cell) th:last-child, .table-shell td.actions-cell {
  background: linear-gradient(var(--bg-panel), var(--bg-panel)), var(--bg-app);
  box-shadow: -1px 0 0 var(--border);
}
html[dir="rtl"] .table-shell td.actions-cell, html[dir="rtl"] .table-shell table:has(td.actions-cell) th:last-child { box-shadow: 1px 0 0 var(--border); }
.table-shell table:has(td.actions-cell) th:last-child { background: linear-gradient(var(--bg-panel-soft), var(--bg-panel-soft)), var(--bg-app); }
.table-shell .socket-row--protected td.actions-cell { background: linear-gradient(var(--bg-input), var(--bg-input)), var(--bg-app); }
/* Below 1280px (a phone shows the 1100px layout) the tables that fit their frame take less room:
   narrower cell padding and path and status columns, and the buttons of an action cell one above
   the other. */
@media (max-width: 1279px) {
  .table-shell--fit th, .table-shell--fit td { padding-inline: 4px; }
  .table-shell--fit td.path-cell, .table-shell--fit td.status-cell { min-width: 7em; }
  .table-shell--fit td.actions-cell .inline-form { display: flex; }
}
/* Addresses, ports, URLs, user names, tokens and contacts read left to right on a Persian page too. */
html[dir="rtl"] :is(input[type="url"], input[type="email"], input[type="number"], input[type="password"],
  input[name*="url"], input[name*="_ip"], input[name$="ip"], input[name*="host"], input[name*="port"], input[name*="user"],
  input[name*="token"], input[name^="contact_"], input[name*="path"], input[name*="address"], input[name*="endpoint"],
  input[name*="interface"], input[name*="target"], input[name*="key"], input[name*="secret"], input[name*="bucket"],
  input[name*="region"], input[name*="remote"], input[name*="inner"], input[name*="outer"], input[name*="record"],
  input[name*="cert"], input[name*="bind"], input[name*="cidr"], input[name*="probe"], input[name$="_id"],
  input[name*="chat"], textarea[name*="chat"], textarea[name*="json"], input[name*="sni"], input[name*="uuid"],
  input[name*="domain"], input[name*="server"], input[name*="color"]) { direction: ltr; }
.notice-error, .alert--error { border-color: rgba(251, 113, 133, 0.55); background: rgba(251, 113, 133, 0.12); }
body.admin-page.light .notice-error, body.admin-page.light .alert--error { color: #881337; }
:focus-visible { outline: 2px solid var(--primary); outline-offset: 2px; }
/* An error reads as one at a glance, also without colour: a red edge and a mark before the text. */
.alert--error { border-inline-start: 4px solid #fb7185; }
.alert--error::before { content: "\26A0"; margin-inline-end: 8px; font-weight: 700; color: #fb7185; }
.alert--success::before { content: "\2713"; margin-inline-end: 8px; font-weight: 700; color: #4ade80; }
body.admin-page.light .alert--error { border-inline-start-color: #be123c; }
body.admin-page.light .alert--error::before { color: #be123c; }
body.admin-page.light .alert--success::before { color: #15803d; }
.alert--error:focus, .alert--error:focus-visible { outline: 2px solid #fb7185; outline-offset: 2px; }
)CSS";

// One status tone: its class word, its colour channels and the text colour of its pills on the
// dark and on the light theme, each with a text contrast of at least 4.5:1 on its theme's panels.
// The bright tones that read well on a dark panel fade into a light one, so the light theme has
// deeper tones of its own; rose, brown and grey text are lighter than their swatches on the dark one.
struct Tone {
    // Goes straight into class names such as .status-chip.up and .timeline-cell--up, so a rule
    // takes effect where the page markup uses exactly this word.
    std::string_view name;
    // Bare channels without the rgba() around them, so tone_rules can reuse them with a different
    // opacity each time: "74, 222, 128" becomes rgba(74, 222, 128, 0.14) for a chip's fill and
    // rgba(74, 222, 128, 0.42) for its border.
    std::string_view channels;
    // Either a literal colour or a var() reference. A reference follows whatever the theme sets
    // for that property, while a literal stays the same until the light rule replaces it.
    std::string_view text;
    // Where this equals text, tone_rules writes no light rule for the tone. That is the case for
    // availability-black, whose pill keeps a nearly opaque dark fill on both themes and so needs
    // its pale text on both.
    std::string_view light_text;
};

// Drives tone_rules: a new row gets its timeline cell, tooltip and overall pill without further
// code, while chips, legend dots and card borders depend on the two name tests below. Some rows
// share their colours, as up and availability-green do, but stay separate because their class
// words differ.
constexpr Tone kTones[] = {
    {"up", "74, 222, 128", "var(--success)", "#166534"},
    {"degraded", "251, 191, 36", "var(--warn)", "#92400e"},
    {"down", "251, 113, 133", "#fda4af", "#9f1239"},
    {"pending", "148, 163, 184", "#cbd5e1", "#334155"},
    {"neutral", "107, 114, 128", "#9ca3af", "#4b5563"},
    {"availability-green", "74, 222, 128", "var(--success)", "#166534"},
    {"availability-lime", "204, 255, 0", "#ccff00", "#3f6212"},
    {"availability-yellow", "251, 191, 36", "var(--warn)", "#92400e"},
    {"availability-orange", "251, 146, 60", "#fb923c", "#9a3412"},
    {"availability-red", "251, 113, 133", "#fda4af", "#9f1239"},
    {"availability-brown", "139, 90, 43", "#d6a46f", "#713f12"},
    {"availability-black", "17, 17, 17", "#d1d5db", "#d1d5db"},
};

// These three tones also colour the legend dots and the borders of folders and status cards.
// Matching is exact, so "availability-green" does not count as a status word although it has the
// colours of "up".
bool is_status_word(std::string_view tone) { return tone == "up" || tone == "degraded" || tone == "down"; }

// Pending has a chip but neither a legend dot nor a card border, which is why it is added here and
// not in is_status_word.
bool has_status_chip(std::string_view tone) { return is_status_word(tone) || tone == "pending"; }

std::string tone_rules() {
    std::string out;
    for (const Tone& tone : kTones) {
        // The views are copied into strings because operator+ in C++20 joins a std::string with a
        // literal or another string, but not with a std::string_view.
        const std::string name(tone.name);
        const std::string rgb(tone.channels);
        const std::string text(tone.text);
        // The selector has two classes (.status-chip.up), so it outweighs the single-class
        // .status-chip rule and its border colour wins wherever this block stands in the sheet.
        if (has_status_chip(tone.name)) {
            out += ".status-chip." + name + " { color: " + text + "; background: rgba(" + rgb +
                   ", 0.14); border-color: rgba(" + rgb + ", 0.42); }\n";
        }
        // Pending gets no overall pill, and the light pass below has to make the same exception.
        // The selector has one class, just like .overall-pill, whose border shorthand sets a
        // colour too; the tone's border wins because it comes later in the sheet.
        if (tone.name != "pending") {
            out += ".overall-pill--" + name + " { color: " + text + "; background: rgba(" + rgb +
                   ", 0.16); border-color: rgba(" + rgb + ", 0.45); }\n";
        }
        // This rule and the tooltip rule after it have no test on the name, so all twelve tones
        // get a timeline cell and a tooltip border. The cell fades from 0.95 opacity at the top to
        // 0.62 at the bottom.
        out += ".timeline-cell--" + name + " { background: linear-gradient(180deg, rgba(" + rgb + ", 0.95), rgba(" +
               rgb + ", 0.62)); }\n";
        out += ".timeline-tooltip." + name + " { border-color: rgba(" + rgb + ", 0.7); }\n";
        // .public-folder and .public-folder--up weigh the same, and the first sets its border
        // colour through the border shorthand. These rules therefore rely on standing after the
        // component rules; placed before them, the tinted borders would be lost.
        if (is_status_word(tone.name)) {
            out += ".legend-dot--" + name + " { background: rgb(" + rgb + "); }\n";
            out += ".public-folder--" + name + ", .public-status-card--" + name + " { border-color: rgba(" + rgb +
                   ", 0.38); }\n";
        }
    }
    // Replaces text colours only, as the translucent fills and borders serve on both themes. The
    // body.light prefix makes these selectors heavier than those of the first pass, so the weight
    // decides here and not the order.
    for (const Tone& tone : kTones) {
        // Skips a tone whose text is the same on both themes, which in the table is
        // availability-black.
        if (tone.light_text == tone.text) continue;
        const std::string name(tone.name);
        // Starts with the pill's selector and puts the chip's in front for tones that have one.
        // The tone up ends with "body.light .status-chip.up, body.light .overall-pill--up", the
        // tone neutral with the pill alone.
        std::string selectors = "body.light .overall-pill--" + name;
        if (has_status_chip(tone.name)) selectors = "body.light .status-chip." + name + ", " + selectors;
        // Pending passes the chip test above but has no pill rule, so the joined list is dropped
        // in favour of the chip alone.
        if (tone.name == "pending") selectors = "body.light .status-chip.pending";
        out += selectors + " { color: " + std::string(tone.light_text) + "; }\n";
    }
    // Near-black stays visible on the dark theme through a faint outline.
    out += ".overall-pill--availability-black { background: rgba(17, 17, 17, 0.85); }\n";
    // An inset shadow takes no room in the layout, so these cells stay as wide as the others in
    // the strip. The focus ring is a box-shadow as well, but .timeline-cell:focus-visible weighs
    // more and still replaces this outline.
    out += ".timeline-cell--availability-black { box-shadow: inset 0 0 0 1px rgba(255, 255, 255, 0.22); }\n";
    return out;
}

// Overrides for narrow screens in two blocks: at 900px the first applies, at 700px both do. A
// media query adds no weight to the selectors inside it, so rules of equal weight win here only by
// coming after the ones they replace.
std::string breakpoint_rules(PageKind kind) {
    // Within this block the viewport is at most 980px, so the other side of min(), the viewport
    // less 20px, is at most 960px and decides the width for both kinds. The cap is written again
    // because the override replaces the whole width value.
    const std::string frame_width = kind == PageKind::Admin ? "1540px" : "1220px";
    std::string out = "@media (max-width: 980px) {\n";
    // minmax(0, 1fr) lets the single column shrink below the width of its widest content, so a
    // wide table scrolls inside its own frame instead of stretching the page.
    out += "  .admin-shell { grid-template-columns: minmax(0, 1fr); }\n";
    // In one column the sidebar stands above the main content. Left sticky, with its height limit
    // and its own scrolling, it would hold on to most of the screen, so it goes back to scrolling
    // with the page.
    out += "  .admin-sidebar { position: static; max-height: none; overflow-y: visible; }\n";
    out += "  main.frame { width: min(" + frame_width + ", calc(100vw - 20px)); padding-top: 16px; }\n";
    // Needed beside the line above: the plain main.frame selector weighs less than the
    // body.public-page one in frame_rules and could not replace it. Only the top padding changes,
    // and the bottom padding keeps its earlier value.
    out += "  body.public-page main.frame { width: min(1040px, calc(100vw - 20px)); padding-top: 16px; }\n";
    // The minimum widths make a narrower viewport scroll sideways rather than squeeze the layout
    // below 980px on admin pages and 820px on public ones. The literal continues the block opened
    // above and closes it before the 760px block begins. There, buttons grow to full width, except
    // where a heavier selector such as .actions-wrap .ghost keeps its own.
    out += R"CSS(  body.admin-page { min-width: 980px; }
  body.public-page { min-width: 820px; }
  .builder-grid, .split-columns, .public-radar-grid, .server-health-grid, .monitor-guide { grid-template-columns: 1fr; }
}
@media (max-width: 760px) {
  .card, .hero-card, .auth-card, .section-card { padding: 18px; }
  td, th, .table-shell td, .table-shell th { font-size: 13px; }
  .hero-actions, .hero-actions > * { width: 100%; }
  button, .button, .ghost { width: 100%; }
  .builder-mode-bar { flex-direction: column; align-items: stretch; }
  .color-picker-field { grid-template-columns: 1fr; }
  .monitor-guide { grid-template-columns: 1fr; }
  .public-status-row { flex-direction: column; }
  .public-status-row__meta { justify-items: start; text-align: start; }
}
)CSS";
    return out;
}

// The component and monitor rules refer to these animations by name, for example .fade-up to
// fadeUp and the loading gauge to gaugeLoading. A renamed one would just stop playing, with no
// error. Names are resolved over the whole sheet, so this block may stand at the end, after the
// rules that use it.
constexpr std::string_view kAnimationRules = R"CSS(@keyframes fadeUp {
  from { opacity: 0; transform: translateY(10px); }
  to { opacity: 1; transform: translateY(0); }
}
@keyframes builderPanelFade {
  from { opacity: 0; transform: translateY(4px); }
  to { opacity: 1; transform: translateY(0); }
}
@keyframes pulseDot {
  0% { box-shadow: 0 0 0 0 rgba(74, 222, 128, 0.55); }
  70% { box-shadow: 0 0 0 10px rgba(74, 222, 128, 0); }
  100% { box-shadow: 0 0 0 0 rgba(74, 222, 128, 0); }
}
@keyframes gaugeLoading {
  from { opacity: 0.55; }
  to { opacity: 1; }
}
@keyframes pulsePanel {
  0% { transform: scale(1); }
  45% { transform: scale(1.008); }
  100% { transform: scale(1); }
}
)CSS";

}  // namespace

// Accepts six hex digits after optional # marks, of which there may be several, and returns
// nothing for other text; the short form "#fff" is refused, not expanded. "#4ade80" splits into
// 4a, de and 80, giving (74, 222, 128). Since parse_hex_pair takes a plus sign in place of a high
// digit, "+f+f+f" reads as (15, 15, 15).
std::optional<RgbColor> parse_hex_color(std::string_view text) {
    std::string_view rest = trim(text);
    while (!rest.empty() && rest.front() == '#') rest.remove_prefix(1);
    // The length has to be settled before rest[0] to rest[5] are read, because operator[] on a
    // string_view does no bounds check. It also refuses the eight-digit form with an alpha
    // channel.
    if (rest.size() != 6) return std::nullopt;
    const auto red = parse_hex_pair(rest[0], rest[1]);
    const auto green = parse_hex_pair(rest[2], rest[3]);
    const auto blue = parse_hex_pair(rest[4], rest[5]);
    // One unreadable pair rejects the whole colour, so the caller's fallback replaces all three
    // channels together and never mixes with half of the stored colour.
    if (!red || !green || !blue) return std::nullopt;
    return RgbColor{*red, *green, *blue};
}

// Here t is the share of b: 0 gives a and 1 gives b. White mixed with (74, 222, 128) at 0.08 has a
// red of 255 * 0.92 + 74 * 0.08 = 240.52, rounded to 241, and comes out as (241, 252, 245).
RgbColor mix_rgb(RgbColor a, RgbColor b, double t) {
    const auto channel = [t](std::uint8_t from, std::uint8_t to) {
        // Rounding has to happen before the cast, which cuts off the fraction: 240.52 would become
        // 240, and mixes would drift darker by up to one step.
        const double mixed = std::round(from * (1.0 - t) + to * t);
        // Reached when t is NaN, for example. std::clamp would let NaN through, and casting it to
        // an integer type is undefined behaviour, so the channel becomes 0 instead.
        if (std::isnan(mixed)) return std::uint8_t{0};
        // A t outside 0 to 1 overshoots the two colours: from 10 to 250 at 1.5 gives -5 + 375 =
        // 370, which has to be cut to 255 before the cast to a byte.
        return static_cast<std::uint8_t>(std::clamp(mixed, 0.0, 255.0));
    };
    return {channel(a.red, b.red), channel(a.green, b.green), channel(a.blue, b.blue)};
}

// For callers that hold a colour as text and want it translucent. Text that parse_hex_color
// refuses gives kFallbackPrimary at the same opacity, so the result is a valid colour in either
// case and none of the input text is copied into it.
std::string hex_color_to_rgba(std::string_view color_text, double opacity) {
    return color_rgba(parsed_or(color_text, kFallbackPrimary), opacity);
}

// Writes a # and two lowercase digits per channel, seven characters in total, a form that
// parse_hex_color reads back to the same colour.
std::string color_hex(RgbColor color) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out = "#";
    for (std::uint8_t channel : {color.red, color.green, color.blue}) {
        // The high four bits give the first digit and the low four the second: 74 is 0x4A, so
        // "4a". A channel under 16 keeps its leading zero, 11 giving "0b"; without it the text
        // would be too short to be a six-digit colour.
        out += kDigits[channel >> 4];
        out += kDigits[channel & 0x0F];
    }
    return out;
}

// The channels widen from bytes to int in this call and are printed as decimal numbers, never as
// characters. The opacity needs no check by the caller, since rgba_text clamps it.
std::string color_rgba(RgbColor color, double opacity) {
    return rgba_text(color.red, color.green, color.blue, opacity);
}

// The monitors and folders pages: builder panels and views, the monitor table's cells and
// actions, and the two dialogs the page script opens.
constexpr std::string_view kMonitorRules = R"CSS(
.form-panel, .subpanel { background: var(--bg-panel-soft); border: 1px solid var(--border); border-radius: var(--radius-lg); padding: 16px; min-width: 0; }
.form-panel h3, .subpanel h3, .subpanel h4 { margin: 0 0 6px; }
.subpanel--soft { background: transparent; border-style: dashed; margin-top: 14px; }
.form-panel > .form-grid, .subpanel > .form-grid { margin-top: 10px; }
.form-grid > * { min-width: 0; }
.admin-main > *, .page-grid > * { min-width: 0; }
.form-grid .span-2 { grid-column: 1 / -1; }
.form-grid--wide { grid-template-columns: repeat(auto-fit, minmax(260px, 1fr)); }
.form-panel .field-hint code, .subpanel .field-hint code { font-size: 11px; overflow-wrap: anywhere; }
.field-hint code.whole-code { white-space: nowrap; overflow-wrap: normal; }
textarea { resize: vertical; }
.monitor-builder-sections[data-mode="simple"] > [data-builder-panel="advanced"],
.monitor-builder-sections[data-mode="advanced"] > [data-builder-panel="simple"] { display: none; }
.builder-view-toggle { position: relative; display: inline-grid; grid-template-columns: 1fr 1fr; gap: 4px; padding: 4px; border: 1px solid var(--border); border-radius: 999px; background: var(--bg-input); justify-self: start; }
.builder-view-toggle__thumb { display: none; }
.builder-view-toggle__button { background: transparent; color: var(--text-soft); border-radius: 999px; padding: 8px 18px; }
.builder-view-toggle__button.is-active { color: #04140a; background: linear-gradient(135deg, var(--primary), var(--secondary)); }
.monitor-guide { margin-bottom: 18px; grid-template-columns: repeat(3, minmax(0, 1fr)); }
.monitor-guide__step { display: flex; gap: 12px; align-items: flex-start; padding: 12px 14px; border: 1px solid var(--border); border-radius: var(--radius-md); background: var(--bg-panel-soft); }
.monitor-guide__step > span { flex: none; display: inline-grid; place-items: center; width: 28px; height: 28px; border-radius: 999px; font-weight: 700; color: #04140a; background: linear-gradient(135deg, var(--primary), var(--secondary)); }
.monitor-guide__step strong, .monitor-guide__step small { display: block; }
.monitor-guide__step small { color: var(--text-soft); margin-top: 2px; }
.table-primary { font-weight: 600; overflow-wrap: anywhere; min-width: 140px; }
.table-secondary { font-size: 12px; color: var(--text-soft); margin-top: 2px; overflow-wrap: anywhere; }
.table-shell td code { display: inline-block; min-width: 12ch; max-width: 320px; font-size: 12px; overflow-wrap: anywhere; }
.table-shell tbody tr:last-child td { border-bottom: none; }
.empty-cell { text-align: center !important; color: var(--text-soft); padding: 22px 12px !important; }
.actions-cell--wide { min-width: 220px; }
.actions-wrap { display: flex; flex-wrap: wrap; gap: 6px; align-items: center; }
.actions-wrap form { display: inline-flex; margin: 0; }
.actions-wrap .ghost, .actions-wrap button { padding: 6px 10px; font-size: 12px; width: auto; }
.actions-wrap--admin { flex-wrap: nowrap; align-items: flex-start; }
/* A folder's edit form wraps its fields onto a second line, so the folders table fits its frame. */
.actions-wrap--admin .inline-form { flex-wrap: wrap; }
.actions-wrap--admin .inline-form input, .actions-wrap--admin .inline-form select { padding: 6px 8px; font-size: 13px; min-width: 110px; }
.inline-form[data-refilled] > [role="alert"] { flex: 1 0 100%; }
.ghost--icon svg { width: 18px; height: 18px; }
.dialog-shell { position: fixed; inset: 0; z-index: 40; display: grid; place-items: center; }
.dialog-shell[hidden] { display: none; }
/* The shell spans what the screen shows (see the page script), so a phone's narrow screen is
   measured here rather than by the page's media width. */
.dialog-shell { container-type: inline-size; }
@container (max-width: 760px) {
  .dialog-header, .tunnel-diag-toolbar { flex-direction: column; align-items: stretch; }
  .dialog-card { width: min(calc(100% - 20px), 1180px); }
  .dialog-header button, .tunnel-diag-toolbar button { width: 100%; }
}
.dialog-backdrop { position: absolute; inset: 0; background: rgba(0, 0, 0, 0.55); }
.dialog-card { position: relative; background: linear-gradient(var(--bg-panel), var(--bg-panel)), var(--bg-app); }
.dialog-card:focus { outline: none; }
.dialog-toolbar { display: grid; gap: 10px; margin-bottom: 14px; }
.analytics-stat-grid { display: grid; grid-template-columns: repeat(auto-fit, minmax(150px, 1fr)); gap: 10px; margin-bottom: 14px; }
.tunnel-diag-meta > .tunnel-diag-failure { grid-column: 1 / -1; }
.analytics-chart-card { border: 1px solid var(--border); border-radius: var(--radius-md); padding: 12px; margin-bottom: 14px; background: var(--bg-panel-soft); }
.analytics-chart-card svg { width: 100%; height: auto; display: block; }
.analytics-chart-card svg:empty { display: none; }
.tunnel-diag-toolbar { display: flex; gap: 12px; align-items: center; justify-content: space-between; }
.tunnel-diag-toolbar .inline-alert { margin: 0; flex: 1; }
.inline-alert--soft { border-style: dashed; }
.tunnel-speed-grid { display: grid; grid-template-columns: repeat(auto-fit, minmax(220px, 1fr)); gap: 14px; }
.tunnel-meter-card { border: 1px solid var(--border); border-radius: var(--radius-lg); padding: 14px; background: var(--bg-panel-soft); display: grid; gap: 10px; min-width: 0; }
.tunnel-meter-card__head { display: flex; justify-content: space-between; gap: 10px; align-items: flex-start; }
body.dialog-open { overflow: hidden; }
.dialog-shell .dialog-backdrop { opacity: 0; transition: opacity 0.22s ease; }
.dialog-shell .dialog-card { opacity: 0; transform: translateY(14px) scale(0.985); transition: opacity 0.22s ease, transform 0.22s ease; }
.dialog-shell.is-visible .dialog-backdrop, .dialog-shell.is-visible .dialog-card { opacity: 1; transform: none; }
.tunnel-speedometer { --ratio: 0; --gauge-tone: var(--text-soft); position: relative; height: 110px; display: grid; place-items: end center; }
.tunnel-speedometer[data-tone="loading"] { --gauge-tone: var(--primary); }
.tunnel-speedometer[data-tone="success"] { --gauge-tone: var(--success); }
.tunnel-speedometer[data-tone="warn"] { --gauge-tone: var(--warn); }
.tunnel-speedometer[data-tone="error"] { --gauge-tone: var(--danger); }
.tunnel-speedometer__arc { position: absolute; bottom: 0; left: 50%; width: 190px; height: 95px; transform: translateX(-50%); border-radius: 95px 95px 0 0; background: conic-gradient(from -90deg at 50% 100%, var(--gauge-tone) calc(var(--ratio) * 180deg), var(--border-strong) 0); -webkit-mask: radial-gradient(circle at 50% 100%, transparent 84px, #000 85px); mask: radial-gradient(circle at 50% 100%, transparent 84px, #000 85px); }
.tunnel-speedometer[data-tone="loading"] .tunnel-speedometer__arc { animation: gaugeLoading 1.2s ease-in-out infinite alternate; }
.tunnel-speedometer__needle { position: absolute; bottom: 0; left: calc(50% - 1.5px); width: 3px; height: 72px; background: var(--gauge-tone); transform-origin: bottom center; transform: rotate(calc(-90deg + var(--ratio) * 180deg)); transition: transform 0.45s ease, background 0.2s ease; border-radius: 3px; }
.tunnel-diag-details pre { white-space: pre-wrap; overflow-wrap: anywhere; max-height: 220px; overflow: auto; margin: 8px 0 0; }
.tunnel-speedometer__readout { position: relative; text-align: center; background: var(--bg-panel); padding: 2px 10px; border-radius: var(--radius-sm); }
.tunnel-speedometer__readout strong { font-size: 20px; margin-inline-end: 4px; }
.soft-details summary { cursor: pointer; color: var(--text-soft); font-size: 13px; }
.pill--soft { background: var(--bg-input); color: var(--text-soft); }
)CSS";

// Returns the whole sheet for one page kind. Where two blocks use selectors of equal weight the
// later one wins, so the order below must be kept. The kind affects only the frame and breakpoint
// blocks; the admin and public rules go into both sheets, and the classes on body decide which of
// them apply.
std::string render_style_sheet(const PageBranding& branding, PageKind kind) {
    // The three colours are resolved once, before the first block is written, so the root, palette
    // and frame blocks agree on them even when a fallback has stepped in.
    const RgbColor primary = parsed_or(branding.primary_color, kFallbackPrimary);
    const RgbColor secondary = parsed_or(branding.secondary_color, kFallbackSecondary);
    const RgbColor background = parsed_or(branding.background_color, kFallbackBackground);

    std::string sheet = root_rules(primary, secondary, background);
    // The body.public-page selectors of the two palettes are heavier than body.light in
    // root_rules, so on public pages these ten properties win in both themes. Properties outside
    // the palette, such as --success and the corner radii, are still inherited from :root.
    sheet += palette_rule("body.public-page.dark", dark_public_palette(primary, background));
    sheet += palette_rule("body.public-page.light", light_public_palette(primary, background));
    sheet += base_rules(branding.primary_color, branding.secondary_color);
    sheet += frame_rules(kind, primary, secondary);
    sheet += kComponentRules;
    // Has to follow the component rules, some of which it replaces at equal weight: the padding of
    // .subpanel goes from 18px to 16px, and .monitor-guide from two columns to three.
    sheet += kMonitorRules;
    // Has to follow the component rules as well: .overall-pill and .public-folder set a neutral
    // border there, and the single-class tone rules replace its colour only by coming later.
    sheet += tone_rules();
    // Comes after the blocks it overrides. If it stood before kMonitorRules, for instance, the
    // three columns of .monitor-guide set there would win over the single column meant for narrow
    // screens.
    sheet += breakpoint_rules(kind);
    sheet += kAnimationRules;
    return sheet;
}

}  // namespace castellavor
