/*
 * Turns plain values into the short texts and HTML pieces that pages are built from: version gaps,
 * byte sizes, UTC times, map points, labels, chips, logo shape options and the socket action form.
 * Nothing is kept between calls; the functions share only constant tables and the helpers in the
 * unnamed namespaces. Input that cannot be understood yields a fallback such as 0, "-",
 * std::nullopt or a default word instead of an error. The functions that return std::string_view
 * hand out string literals, so their results outlive the arguments.
 */
#include "views/formatters.hpp"

#include "util/decimal_text.hpp"
#include "util/text.hpp"
#include "views/html.hpp"
#include "views/localized.hpp"
#include "views/script_text.hpp"

#include <array>
#include <charconv>
#include <ctime>

namespace castellavor {
namespace {

// A version part as a signed 32-bit decimal; anything that is not one counts as 0.
std::int32_t version_part_value(std::string_view part) {
    std::string_view digits = part;
    // Only this copy loses its sign, and only one sign, so "+-5" fails the digit check below and
    // counts as 0. Without that check the later removal of the plus would let from_chars read it
    // as -5.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) return 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
    }
    // from_chars takes a minus sign but no plus sign.
    if (part.front() == '+') part.remove_prefix(1);
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // Digits alone do not guarantee a fit: "3000000000" is out of range for 32 bits, from_chars
    // reports an error and the part counts as 0.
    if (error != std::errc() || end != part.data() + part.size()) return 0;
    return value;
}

// Wrapping 32-bit arithmetic, as the version weighting is defined on 32-bit integers.
std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
    // Signed overflow is undefined in C++, so the sum is taken on unsigned values, which wrap, and
    // converted back.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// Wraps the same way as wrapping_add: 300000 × 10000 is 3000000000, which comes back as
// -1294967296.
std::int32_t wrapping_mul(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}

std::int32_t version_number(std::string_view text) {
    std::int32_t total = 0;
    std::size_t index = 0;
    while (true) {
        const std::size_t dot = text.find('.');
        // Without a dot the count is npos, and substr then takes all the remaining text as the
        // last part.
        const std::string_view part = text.substr(0, dot);
        const std::int32_t weight = index == 0 ? 10000 : index == 1 ? 100 : 1;
        total = wrapping_add(total, wrapping_mul(version_part_value(part), weight));
        // Must come before remove_prefix: npos + 1 wraps to 0, so nothing would be removed and the
        // loop would never end.
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
        ++index;
    }
    return total;
}

// The first division brings bytes to KB, so the unit index starts there, and each further division
// by 1024 moves it one step: 1572864 bytes become 1536 KB, then 1.5 MB. Both callers handle sizes
// below 1024 themselves.
std::string scaled_byte_size(std::uint64_t bytes) {
    static constexpr std::array<std::string_view, 4> kUnits = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // The second condition keeps the index inside kUnits. TB is the last unit, so larger sizes
    // just grow in number, as in 2048 TB.
    while (value >= 1024.0 && unit + 1 < kUnits.size()) {
        value /= 1024.0;
        ++unit;
    }
    return format_fixed(value, 1) + " " + std::string(kUnits[unit]);
}

struct CountryPosition {
    std::string_view code;
    MapPosition position;
};

// Codes must be upper case, because the lookup upper-cases its argument and compares exactly. The
// search is linear, so the order of entries does not matter.
constexpr CountryPosition kCountryPositions[] = {
    {"AE", {763, 332}}, {"AT", {621, 217}}, {"BG", {657, 241}}, {"BR", {382, 433}}, {"CA", {224, 159}},
    {"CH", {607, 223}}, {"CY", {690, 265}}, {"DE", {617, 201}}, {"ES", {556, 252}}, {"FI", {648, 130}},
    {"FR", {584, 225}}, {"HK", {924, 289}}, {"HU", {640, 220}}, {"ID", {944, 430}}, {"IL", {701, 281}},
    {"IN", {823, 320}}, {"IR", {746, 263}}, {"IT", {618, 248}}, {"JP", {1000, 252}}, {"KZ", {789, 197}},
    {"LT", {646, 177}}, {"MD", {672, 210}}, {"NL", {595, 191}}, {"PL", {646, 190}}, {"PT", {523, 256}},
    {"RO", {668, 224}}, {"RS", {646, 232}}, {"RU", {752, 158}}, {"SE", {625, 128}}, {"SG", {884, 392}},
    {"SI", {624, 227}}, {"TR", {700, 247}}, {"UA", {689, 204}}, {"US", {208, 239}}, {"VN", {888, 343}},
};

struct KindLabel {
    std::string_view kind;
    std::string_view persian;
    std::string_view english;
};

// Kinds must be lower case, because check_kind_label lowers its argument before comparing. Several
// kinds may share one label, as the last two do.
constexpr KindLabel kKindLabels[] = {
    {"icmp", "ICMP", "ICMP"},       {"tcp", "TCP", "TCP"},       {"udp", "UDP", "UDP"},
    {"ssh", "SSH", "SSH"},          {"sftp", "SFTP", "SFTP"},    {"http", "HTTP", "HTTP"},
    {"https", "HTTPS", "HTTPS"},    {"dns", "DNS", "DNS"},       {"rdp", "RDP", "RDP"},
    {"ftp", "FTP", "FTP"},          {"tunnel", "تونل", "Tunnel"}, {"v2ray", "V2Ray", "V2Ray"},
    {"v2ray_simulation", "V2Ray", "V2Ray"},
};

}  // namespace

// The button has no name of its own, so the action and the row's identity reach the server through
// the hidden inputs, with the values the row had when the page was drawn.
std::string render_socket_action_form(std::string_view action, std::string_view label, std::string_view extra_class,
                                      std::string_view pid, std::string_view service_unit, bool is_protected,
                                      std::string_view return_path, std::string_view confirm_question) {
    std::string out = "<form method=\"post\" action=\"/admin/socket-control\" class=\"socket-action-form\"";
    // Appended while the form's opening tag is still open, so it has to be attribute text; the ">"
    // follows on the next line.
    if (!confirm_question.empty()) out += confirm_before_submit(confirm_question);
    out += ">";
    out += "<input type=\"hidden\" name=\"return_to\" value=\"" + escape_html(return_path) + "\">";
    out += "<input type=\"hidden\" name=\"action\" value=\"" + escape_html(action) + "\">";
    out += "<input type=\"hidden\" name=\"service_unit\" value=\"" + escape_html(service_unit) + "\">";
    out += "<input type=\"hidden\" name=\"pid\" value=\"" + escape_html(pid) + "\">";
    // The explicit std::string is needed because the literal and the chosen "1" or "0" are both
    // character pointers, which cannot be added.
    out += std::string("<input type=\"hidden\" name=\"is_protected\" value=\"") + (is_protected ? "1" : "0") + "\">";
    out += "<button type=\"submit\"";
    if (!is_blank(extra_class)) out += " class=\"" + escape_html(extra_class) + "\"";
    out += ">" + escape_html(label) + "</button></form>";
    return out;
}

// An existing query decides the joiner: "/admin" gets "?lang=", while "/admin?tab=1" gets
// "&lang=".
std::string url_with_lang(std::string_view path, UiLanguage language) {
    const std::string_view trimmed = trim(path);
    const std::string code(ui_language_code(language));
    if (trimmed.empty()) return "/?lang=" + code;
    const bool has_query = trimmed.find('?') != std::string_view::npos;
    return std::string(trimmed) + (has_query ? "&lang=" : "?lang=") + code;
}

// From "1.2.3" to "1.3.0" the gap is 10300 - 10203 = 97. The subtraction is unsigned for the same
// reason as in wrapping_add, and its sign is read after converting back.
std::int32_t version_gap(std::string_view current, std::string_view latest) {
    const std::int32_t difference =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(version_number(latest)) -
                                  static_cast<std::uint32_t>(version_number(current)));
    return difference > 0 ? difference : 0;
}

std::string format_byte_size(std::uint64_t bytes) {
    // Below 1024 the count is exact, so it is printed whole; 1024 itself already goes on to the KB
    // form.
    if (bytes < 1024) return std::to_string(bytes) + " B";
    return scaled_byte_size(bytes);
}

std::string format_byte_size_decimal(std::uint64_t bytes) {
    if (bytes < 1024) return format_fixed(static_cast<double>(bytes), 1) + " B";
    return scaled_byte_size(bytes);
}

std::optional<MapPosition> map_position_for_country(std::string_view country_code) {
    const std::string code = to_upper_ascii(country_code);
    // Every code in the table has two letters, so other lengths cannot match and skip the search.
    if (code.size() != 2) return std::nullopt;
    for (const CountryPosition& entry : kCountryPositions) {
        if (entry.code == code) return entry.position;
    }
    return std::nullopt;
}

std::string_view check_kind_label(std::string_view kind, UiLanguage language) {
    const std::string lower = to_lower_ascii(kind);
    for (const KindLabel& entry : kKindLabels) {
        if (entry.kind == lower) return localized(language, entry.persian, entry.english);
    }
    return localized(language, "مانیتور", "Monitor");
}

std::string render_status_chip(std::string_view tone, std::string_view label) {
    return "<span class=\"status-chip " + escape_html(tone) + "\">" + escape_html(label) + "</span>";
}

namespace {

// The moment in `format` (strftime's), UTC; empty when it cannot be told.
std::string utc_text(std::uint64_t unix_seconds, const char* format) {
    const std::time_t seconds = static_cast<std::time_t>(unix_seconds);
    std::tm parts{};
    // gmtime_r fills the caller's struct instead of a shared static one, and returns null when the
    // year does not fit in it.
    if (::gmtime_r(&seconds, &parts) == nullptr) return {};
    char text[64];
    // strftime returns 0 when the text does not fit, leaving the buffer unspecified, so the string
    // is built from the length and comes out empty. The longest format used below gives 33
    // characters for a four-digit year, so a longer one must be checked against the 64.
    const std::size_t length = std::strftime(text, sizeof text, format, &parts);
    return std::string(text, length);
}

}  // namespace

std::string utc_minute_text(std::uint64_t unix_seconds) { return utc_text(unix_seconds, "%Y-%m-%d %H:%M UTC"); }

// The visible date and time come from a single utc_text call whose format also holds the span tags
// between them; strftime copies everything outside its % conversions unchanged.
std::string render_utc_time(std::uint64_t unix_seconds) {
    if (unix_seconds == 0) return "-";
    // The date and the time each stay whole; a narrow column puts the time under the date.
    return "<time datetime=\"" + utc_text(unix_seconds, "%Y-%m-%dT%H:%M:%SZ") + "\" dir=\"ltr\"><span>" +
           utc_text(unix_seconds, "%Y-%m-%d</span> <span>%H:%M UTC") + "</span></time>";
}

std::string_view normalize_logo_shape(std::string_view shape) {
    const std::string lower = to_lower_ascii(trim(shape));
    if (lower == "rect" || lower == "rectangle" || lower == "rectangular") return "rect";
    if (lower == "circle") return "circle";
    // Blank and unknown shapes end here too, so callers get one of three values whatever was
    // stored.
    return "rounded";
}

std::string render_logo_shape_options(std::string_view current_shape, UiLanguage language) {
    struct ShapeOption {
        std::string_view value;
        std::string_view english;
        std::string_view persian;
    };
    static constexpr ShapeOption kOptions[] = {
        {"rounded", "Rounded", "گرد"},
        {"circle", "Circle", "دایره\u200cای"},
        {"rect", "Rectangle", "مستطیلی"},
    };
    // Normalising first means exactly one option is selected, even for a blank or unknown stored
    // shape. This holds while each result of normalize_logo_shape has an entry in kOptions, so a
    // new shape belongs in both.
    const std::string_view selected = normalize_logo_shape(current_shape);
    std::string out;
    for (const ShapeOption& option : kOptions) {
        out += "<option value=\"" + escape_html(option.value) + "\" ";
        if (option.value == selected) out += "selected";
        out += ">" + escape_html(localized(language, option.persian, option.english)) + "</option>";
    }
    return out;
}

}  // namespace castellavor
