#include "views/monitor_builder_form.hpp"

#include "model/check_save_rules.hpp"
#include "proxy/simulation_endpoint.hpp"
#include "views/builder_options.hpp"
#include "views/form_refill.hpp"
#include "views/formatters.hpp"
#include "http/drawn_values.hpp"
#include "views/html.hpp"
#include "views/localized.hpp"
#include "views/texts.hpp"

#include <array>
#include <utility>
#include <vector>

namespace castellavor {
namespace {

using Options = std::initializer_list<std::pair<std::string_view, std::string_view>>;

constexpr std::array<std::string_view, 12> kKinds = {"icmp", "tcp", "udp", "ssh",    "sftp",   "http",
                                                    "https", "dns", "rdp", "ftp", "tunnel", "v2ray"};

// An option's value, then its text in Persian and in English.
struct OptionText {
    std::string_view value;
    std::string_view persian;
    std::string_view english;
};

constexpr std::array<OptionText, 12> kTunnelProtocolOptions = {{
    {"gre", "GRE (47)", "GRE (47)"},
    {"ipv4_ip_in_ip", "IPv4 IP-in-IP (4)", "IPv4 IP-in-IP (4)"},
    {"ipip", "IPIP (94)", "IPIP (94)"},
    {"ipv6_encapsulation", "کپسوله\u200cسازی IPv6 (41)", "IPv6 Encapsulation (41)"},
    {"etherip", "ETHERIP (97)", "ETHERIP (97)"},
    {"encap", "ENCAP (98)", "ENCAP (98)"},
    {"l2tp", "L2TP (115)", "L2TP (115)"},
    {"esp", "ESP (50)", "ESP (50)"},
    {"tun", "TUN (TCP / UDP / ICMP / BIP)", "TUN (TCP / UDP / ICMP / BIP)"},
    {"ssh", "SSH TUN", "SSH TUN"},
    {"reverse_ssh", "SSH TUN معکوس", "Reverse SSH TUN"},
    {"wireguard", "WireGuard", "WireGuard"},
}};

constexpr std::array<OptionText, 9> kProxyTypeOptions = {{
    {"socks5", "پراکسی SOCKS5", "SOCKS5 Proxy"},
    {"http", "پراکسی HTTP", "HTTP Proxy"},
    {"https", "پراکسی HTTPS", "HTTPS Proxy"},
    {"vmess", "VMess", "VMess"},
    {"vless", "VLESS", "VLESS"},
    {"trojan", "Trojan", "Trojan"},
    {"wireguard", "WireGuard", "WireGuard"},
    {"shadowsocks", "Shadowsocks", "Shadowsocks"},
    {"other_v2ray", "سایر V2Ray / Xray", "Other V2Ray / Xray"},
}};

template <class List>
std::string option_list(const List& options, std::string_view selected) {
    std::string out;
    for (const auto& [value, text] : options) {
        out += "<option value=\"" + escape_html(value) + "\"";
        if (value == selected) out += " selected";
        out += ">" + escape_html(text) + "</option>";
    }
    return out;
}

template <std::size_t N>
std::string option_list(const std::array<OptionText, N>& options, std::string_view selected, UiLanguage language) {
    std::vector<std::pair<std::string_view, std::string_view>> texts;
    for (const OptionText& option : options)
        texts.emplace_back(option.value, localized(language, option.persian, option.english));
    return option_list(texts, selected);
}

std::string kind_options(UiLanguage language) {
    std::vector<std::pair<std::string_view, std::string_view>> texts;
    for (std::string_view kind : kKinds) texts.emplace_back(kind, check_kind_label(kind, language));
    return option_list(texts, "https");
}

// A multi-line placeholder: line feeds as character references, so they survive in the attribute.
std::string placeholder_lines(std::initializer_list<std::string_view> lines) {
    std::string out;
    for (std::string_view line : lines) {
        if (!out.empty()) out += "&#10;";
        out += escape_html(line);
    }
    return out;
}

// A placeholder that is a value the operator types as it stands (a keyword, a payload, a
// transport name), not prose: no language translates it.
constexpr std::string_view kExampleValue = " translate=\"no\"";

// Addresses, hosts, keys and URLs read left to right on a Persian page too; only the label is prose.
std::string text_input(std::string_view name, std::string_view placeholder, std::string_view extra = {}) {
    const std::string_view direction = name == "label" ? "" : " dir=\"ltr\"";
    return "<input type=\"text\" name=\"" + std::string(name) + "\" placeholder=\"" + escape_html(placeholder) + "\"" +
           std::string(direction) + std::string(extra) + ">";
}

// Browsers must not fill the panel's own sign-in into a monitor's credentials.
std::string password_input(std::string_view name, std::string_view placeholder) {
    return "<input type=\"password\" name=\"" + std::string(name) + "\" placeholder=\"" + escape_html(placeholder) +
           "\" autocomplete=\"new-password\">";
}

std::string builder_port_input(std::string_view name, std::string_view attribute) {
    return "<input type=\"number\" name=\"" + std::string(name) + "\" min=\"1\" max=\"65535\" " + std::string(attribute) +
           ">";
}

std::string select_input(std::string_view name, std::string_view id, std::string_view options) {
    std::string out = "<select name=\"" + std::string(name) + "\"";
    if (!id.empty()) out += " id=\"" + std::string(id) + "\"";
    return out + ">" + std::string(options) + "</select>";
}

// Its placeholder is a sample of what goes in (headers, a key, links, a config): a value.
std::string textarea_input(std::string_view name, int rows, std::string_view placeholder_markup,
                           std::string_view extra = {}) {
    return "<textarea name=\"" + std::string(name) + "\" rows=\"" + std::to_string(rows) + "\" dir=\"ltr\" placeholder=\"" +
           std::string(placeholder_markup) + "\"" + std::string(kExampleValue) + std::string(extra) + "></textarea>";
}

// One field cell: label, control and hint; `attributes` go on the cell (a class, a data group).
std::string field(std::string_view label, std::string_view control, std::string_view hint = {},
                  std::string_view attributes = {}) {
    std::string out = "<div";
    if (!attributes.empty()) out += " " + std::string(attributes);
    out += ">" + labelled_control(label, control);
    if (!hint.empty()) out += "<div class=\"field-hint\">" + std::string(hint) + "</div>";
    return out + "</div>\n";
}

std::string panel(std::string_view attribute, std::string_view title, std::string_view fields,
                  std::string_view intro = {}) {
    std::string out = "<div class=\"form-panel\" " + std::string(attribute) + ">\n<h3>" + std::string(title) + "</h3>\n";
    if (!intro.empty()) out += "<p class=\"field-hint\">" + std::string(intro) + "</p>\n";
    return out + "<div class=\"form-grid\">\n" + std::string(fields) + "</div>\n</div>\n";
}

// The words and lists every part of the form shares, in the page's language.
struct BuilderTexts {
    UiLanguage language;
    std::string yes_no;  // 1=Yes first
    std::string no_yes;  // 0=No first
    std::string tunnel_protocols;
    std::string proxy_types;

    std::string_view t(std::string_view persian, std::string_view english) const {
        return localized(language, persian, english);
    }
    std::string_view target() const { return t("مقصد", "Target"); }
    std::string_view port() const { return ui_text(language, "port"); }
};

BuilderTexts builder_texts(UiLanguage language) {
    BuilderTexts texts{language, {}, {}, option_list(kTunnelProtocolOptions, "", language),
                       option_list(kProxyTypeOptions, "vless", language)};
    const std::string yes = "<option value=\"1\">" + std::string(texts.t("بله", "Yes")) + "</option>";
    const std::string no = "<option value=\"0\">" + std::string(texts.t("خیر", "No")) + "</option>";
    texts.yes_no = yes + no;
    texts.no_yes = no + yes;
    return texts;
}

// Hints used in more than one place.
struct SharedHints {
    std::string_view icmp_target, network_target, ports, host, tunnel_protocol, outer_remote, source_local_ip,
        import_profile, source_interface;
};

SharedHints shared_hints(const BuilderTexts& x) {
    return {
        x.t("برای یک پینگ ساده، IP یا نام میزبانی مانند 8.8.8.8 وارد کنید.",
            "For a basic ping, enter an IP or hostname such as 8.8.8.8."),
        x.t("IP یا نام میزبان سرویس را وارد کنید.", "Enter the service IP or hostname."),
        x.t("پورت‌های رایج: 22 برای SSH، 443 برای HTTPS و 3389 برای RDP.",
            "Typical ports: 22 for SSH, 443 for HTTPS, and 3389 for RDP."),
        x.t("نام میزبانی که در URL و هدر <code>Host</code> به کار می‌رود.", "The hostname used in the URL and Host header."),
        x.t("نوع واقعی تونل را انتخاب کنید. Castellavor می‌تواند سمت محلی لینک‌های GRE، IPIP، L2TP، ENCAP، "
            "ESP/XFRM، WireGuard، TUN و TUN مبتنی بر SSH را مدیریت کند.",
            "Pick the real tunnel type. Castellavor can manage the local side for GRE, IPIP, L2TP, ENCAP, ESP/XFRM, "
            "WireGuard, TUN, and SSH-based TUN links."),
        x.t("IP یا نام میزبان WAN (سمت بیرونی) سرور مقابل. به زبان ساده: آدرس سرور آن سر تونل.",
            "The WAN or outer-side IP/hostname of the other server. In simple terms: the far-end server address."),
        x.t("IP داخل تونل که باید از این سرور در دسترس باشد؛ مقدار ساده‌ی پیشنهادی <code>10.10.10.1</code> است.",
            "The inside-tunnel IP that must be reachable from this server; the suggested simple value is "
            "<code>10.10.10.1</code>."),
        x.t("می‌توانید یک لینک کامل <code>vmess://</code>، <code>vless://</code>، <code>trojan://</code> یا "
            "<code>ss://</code> یا یک بلوک کامل کانفیگ WireGuard را اینجا بچسبانید. مقادیر خوانده‌شده خودکار اعمال "
            "می‌شوند و لینک‌های اشتراکی به‌طور پیش‌فرض روی «مستقیم» می‌مانند تا مانیتور ناخواسته به پراکسی محلی‌ای که "
            "وجود ندارد اشاره نکند.",
            "You can paste a full <code>vmess://</code>, <code>vless://</code>, <code>trojan://</code>, or "
            "<code>ss://</code> share link, or a full WireGuard config block here. Parsed values are applied "
            "automatically, and share links stay on Direct by default so you do not accidentally point the monitor "
            "at a local proxy that does not exist."),
        x.t("برای بررسی سمت بیرونی و ساخت تونل روی آپ‌لینک به کار می‌رود. مقصد کاوش داخلی خودکار از خود اینترفیس تونل "
            "استفاده می‌کند، پس این را فقط برای سمت بیرونی تغییر دهید.",
            "This is used for outer-side probing and tunnel creation on the uplink side. Inner Probe automatically "
            "uses the tunnel interface itself, so only change this for the outer side."),
    };
}

std::string top_grid(const BuilderTexts& x) {
    std::string fields;
    fields += field(ui_text(x.language, "label"),
                    text_input("label", "Google HTTPS", " id=\"monitorLabel\" required" + std::string(kExampleValue)),
                    x.t("این نام در پنل مدیریت و پنل عمومی نمایش داده می‌شود.",
                        "This name is shown in both the admin and public panel."));
    fields += field(x.t("نوع مانیتور", "Monitor Type"),
                    "<select name=\"kind\" id=\"monitorKind\" required>" + kind_options(x.language) +
                        "</select>");
    fields += field(x.t("بازه مانیتورینگ", "Monitor Interval"),
                    "<input type=\"number\" name=\"interval_secs\" min=\"10\" max=\"" + std::to_string(kMaxIntervalSecs) +
                        "\" step=\"1\" value=\"60\">",
                    x.t("این مانیتور هر چند ثانیه یک\u200cبار اجرا شود. حداقل مقدار ۱۰ ثانیه است.",
                        "How often this monitor should run. The minimum value is 10 seconds."));
    return "<div class=\"form-grid form-grid--wide\">\n" + fields + "</div>\n";
}

std::string view_toggle(const BuilderTexts& x) {
    return "<div class=\"builder-view-toggle\" id=\"monitorBuilderView\" data-mode=\"simple\" role=\"tablist\" "
           "aria-label=\"" +
           std::string(x.t("حالت ساخت مانیتور", "Monitor builder mode")) +
           "\"><span class=\"builder-view-toggle__thumb\" aria-hidden=\"true\"></span>"
           "<button type=\"button\" class=\"builder-view-toggle__button is-active\" role=\"tab\" "
           "data-builder-view-trigger=\"simple\" aria-selected=\"true\">" +
           std::string(x.t("راه\u200cاندازی ساده", "Simple Setup")) +
           "</button><button type=\"button\" class=\"builder-view-toggle__button\" role=\"tab\" "
           "data-builder-view-trigger=\"advanced\" aria-selected=\"false\">" +
           std::string(x.t("راه\u200cاندازی پیشرفته", "Advanced Setup")) + "</button></div>\n";
}

// The ID the monitor is saved under, which the script keeps filled from the ID field (made from
// the label unless typed): the simple view has no ID field, yet a clash names the ID.
std::string id_preview(const BuilderTexts& x) {
    return "<p class=\"field-hint builder-id-preview\">" + std::string(x.t("شناسه مانیتور", "Monitor ID")) +
           ": <code class=\"whole-code\" dir=\"ltr\" id=\"monitorIdPreview\"></code> " +
           std::string(x.t("(از روی عنوان ساخته می\u200cشود؛ شناسه\u200cی دیگری را می\u200cتوانید در راه\u200cاندازی "
                           "پیشرفته وارد کنید.)",
                           "(made from the label; another one can be typed under Advanced Setup.)")) +
           "</p>";
}

std::string simple_block(const BuilderTexts& x, const SharedHints& hints) {
    std::string out = "<div class=\"subpanel stack-form builder-view-panel\" data-builder-panel=\"simple\">\n<div><h3>" +
                      std::string(x.t("راه\u200cاندازی ساده", "Simple Setup")) + "</h3><p class=\"field-hint\">" +
                      std::string(x.t("از این بخش برای نام، پروتکل، بازه و فقط حداقل فیلدهای لازم برای شروع استفاده کنید.",
                                      "Use this section for the name, protocol, interval, and only the minimum fields "
                                      "needed to start.")) +
                      "</p>" + id_preview(x) + "</div>\n";
    out += panel("data-simple-kinds=\"icmp\"", "ICMP",
                 field(x.target(), text_input("simple_target", x.t("8.8.8.8 یا example.com", "8.8.8.8 or example.com")), hints.icmp_target));
    out += panel("data-simple-kinds=\"tcp,udp,ssh,sftp,rdp,ftp\"", x.t("مقصد شبکه", "Network Target"),
                 field(x.target(), text_input("simple_target", x.t("198.51.100.10 یا server.example.com", "198.51.100.10 or server.example.com")),
                       hints.network_target) +
                     field(x.port(), builder_port_input("simple_port", "placeholder=\"443\" data-kind-port"), hints.ports));
    out += panel("data-simple-kinds=\"http,https\"", "HTTP / HTTPS",
                 field(x.t("هاست", "Host"), text_input("simple_host", "www.example.com"), hints.host));
    out += panel("data-simple-kinds=\"dns\"", "DNS",
                 field(x.t("نام رکورد", "Record Name"), text_input("simple_record_name", "example.com")));
    out += panel(
        "data-simple-kinds=\"tunnel\"", x.t("مانیتور تونل", "Tunnel Monitor"),
        field(x.t("پروتکل تونل", "Tunnel Protocol"),
              select_input("simple_tunnel_protocol", "simpleTunnelProtocolSelect", x.tunnel_protocols),
              hints.tunnel_protocol) +
            field(x.t("ریموت بیرونی", "Outer Remote"), text_input("simple_outer_remote", "198.51.100.20"),
                  hints.outer_remote) +
            field(x.t("ایپی لوکال تونل", "Local Tunnel IP"), text_input("simple_inner_local_cidr", "10.10.10.2"),
                  x.t("آدرس تونل همین سرور. فقط <code>10.10.10.2</code> را وارد کنید؛ برنامه پیشوند شبکه را خودکار "
                      "اضافه می\u200cکند.",
                      "This server's tunnel address. Enter only <code>10.10.10.2</code>; the app adds the network "
                      "prefix automatically.")) +
            field(x.t("ایپی لوکال مبدا", "Source Local IP"), text_input("simple_inner_probe", "10.10.10.1"),
                  hints.source_local_ip));
    out += panel("data-simple-kinds=\"v2ray\"", "V2Ray",
                 field(x.t("خانواده پروتکل", "Protocol Family"),
                       select_input("simple_proxy_type", "simpleV2rayProtocolType", x.proxy_types)) +
                     field(x.t("ایمپورت لینک یا کانفیگ", "Import Link or Config"),
                           textarea_input("simple_profile_import", 5,
                                          placeholder_lines({"vmess://...", "vless://...", "trojan://...", "ss://..."})),
                           hints.import_profile, "class=\"span-2\""));
    return out + "</div>\n";
}

std::string common_grid(const BuilderTexts& x) {
    std::string fields;
    fields += field(x.t("شناسه مانیتور", "Monitor ID"), text_input("check_id", "google-https", " id=\"monitorCheckId\""),
                    x.t("اگر این فیلد را خالی بگذارید، از روی عنوان به\u200cصورت خودکار ساخته می\u200cشود؛ عنوانی بدون "
                        "حرف لاتین، یا با حروف خطی دیگر، شناسه\u200cای از نوع مانیتور، حروف و رقم\u200cهای لاتین عنوان و "
                        "شش نویسه می\u200cگیرد، مانند <code class=\"whole-code\" dir=\"ltr\">tcp-1-4f0c1a</code>.",
                        "If left empty, this will be generated from the label automatically; a label without Latin "
                        "letters, or with letters of another script, gives an ID of the monitor type, the label's Latin "
                        "letters and digits, and six characters, such as "
                        "<code class=\"whole-code\" dir=\"ltr\">tcp-1-4f0c1a</code>."));
    fields += field(x.t("نسخه IP", "IP Version"),
                    select_input("ip_version", "",
                                 option_list(std::array<std::pair<std::string_view, std::string_view>, 3>{
                                                 {{"any", x.t("هر کدام", "any")}, {"ipv4", "ipv4"}, {"ipv6", "ipv6"}}},
                                             "")));
    fields += field(x.t("مهلت (میلی\u200cثانیه)", "Timeout (ms)"),
                    "<input type=\"number\" name=\"timeout_ms\" min=\"500\" max=\"" + std::to_string(kMaxTimeoutMs) +
                        "\" step=\"100\" value=\"3000\">");
    fields += field(ui_text(x.language, "public_visible"), select_input("public_visible", "", x.yes_no));
    fields += field(ui_text(x.language, "enabled"), select_input("enabled", "", x.yes_no));
    return "<div class=\"form-grid\">\n" + fields + "</div>\n";
}

std::string network_panels(const BuilderTexts& x, const SharedHints& hints) {
    std::string out;
    out += panel("data-kinds=\"icmp\"", "ICMP",
                 field(x.target(), text_input("target", x.t("8.8.8.8 یا example.com", "8.8.8.8 or example.com")), hints.icmp_target));
    out += panel("data-kinds=\"tcp,udp,ssh,sftp,rdp,ftp\"", x.t("مقصد شبکه", "Network Target"),
                 field(x.target(), text_input("target", x.t("198.51.100.10 یا server.example.com", "198.51.100.10 or server.example.com")), hints.network_target) +
                     field(x.port(), builder_port_input("port", "placeholder=\"443\" data-kind-port"), hints.ports));
    out += panel("data-kinds=\"udp\"", "UDP",
                 field(x.t("پی\u200cلود ارسالی", "Payload"), text_input("udp_payload", "ping", kExampleValue),
                       x.t("وقتی سرویس UDP پیش از پاسخ دادن یک پی‌لود آزمایشی می\u200cخواهد از این استفاده کنید.",
                           "Use this when the UDP service expects a probe payload before replying.")) +
                     field(x.t("انتظار پاسخ", "Expect Response"), select_input("expect_response", "", x.no_yes)) +
                     field(x.t("پاسخ باید شامل", "Response Contains"), text_input("response_contains", "pong", kExampleValue)));
    out += panel("data-kinds=\"ssh,sftp\"", "SSH / SFTP",
                 field(x.t("پیشوند بنر", "Banner Prefix"), text_input("expect_banner_prefix", "SSH-2.0"),
                       x.t("برای نمونه SSH-2.0 تا مطمئن شوید بنر سرور درست است.",
                           "For example SSH-2.0 to make sure the server banner is correct.")));
    return out;
}

std::string web_panel(const BuilderTexts& x, const SharedHints& hints) {
    std::string fields;
    fields += field(x.t("هاست", "Host"), text_input("host", "www.example.com"), hints.host);
    fields += field(x.t("هاست اتصال", "Connect Host"), text_input("connect_host", "203.0.113.20"),
                    x.t("برای اتصال به یک IP مشخص در حالی که هدر <code>Host</code> دیگری حفظ می\u200cشود.",
                        "Use this to connect to a specific IP while keeping a different host header."));
    fields += field(x.t("هدر میزبان", "Host Header"), text_input("host_header", "www.example.com"));
    fields += field(x.t("نام سرور TLS", "TLS Server Name"), text_input("tls_server_name", "www.example.com"));
    fields += field(x.port(), builder_port_input("port", "placeholder=\"443\" data-kind-port"));
    fields += field(x.t("متد HTTP", "HTTP Method"),
                    select_input("method", "",
                                 option_list(std::array<std::pair<std::string_view, std::string_view>, 3>{
                                                 {{"GET", "GET"}, {"HEAD", "HEAD"}, {"POST", "POST"}}},
                                             "")));
    fields += field(x.t("مسیر", "Path"), text_input("path", "/"));
    fields += field(x.t("کدهای وضعیت مجاز", "Allowed Status Codes"), text_input("expected_status", "200,301,302"),
                    x.t("با کاما جدا کنید. خالی بگذارید تا هر پاسخ 200 تا 399 پذیرفته شود.",
                        "Comma separated. Leave empty to accept any 200-399 response."));
    fields += field(x.t("متن مورد انتظار در پاسخ", "Expected Body Text"), text_input("body_contains", "welcome", kExampleValue));
    fields += field(x.t("هدرهای اضافه", "Extra Headers"),
                    textarea_input("headers", 4, placeholder_lines({"User-Agent: Castellavor", "Cache-Control: no-cache"})),
                    x.t("هر خط یک هدر به شکل <code>Key: Value</code> بنویسید.", "Write one header per line in the form Key: Value."),
                    "class=\"span-2\"");
    return panel("data-kinds=\"http,https\"", "HTTP / HTTPS", fields);
}

std::string dns_and_ftp_panels(const BuilderTexts& x) {
    std::string dns;
    dns += field(x.t("سرور DNS", "DNS Server"), text_input("dns_server", "1.1.1.1"));
    dns += field(x.t("پورت DNS", "DNS Port"), builder_port_input("dns_port", "value=\"53\""));
    dns += field(x.t("نام رکورد", "Record Name"), text_input("record_name", "example.com"));
    dns += field(x.t("نوع رکورد", "Record Type"),
                 select_input("record_type", "",
                              option_list(std::array<std::pair<std::string_view, std::string_view>, 6>{
                                              {{"A", "A"}, {"AAAA", "AAAA"}, {"CNAME", "CNAME"}, {"MX", "MX"},
                                               {"NS", "NS"}, {"TXT", "TXT"}}},
                                          "")));
    dns += field(x.t("حداقل تعداد پاسخ", "Minimum Answer Count"),
                 "<input type=\"number\" name=\"expect_answers_min\" min=\"1\" value=\"1\">");
    const std::string ftp =
        field(x.t("نام کاربری اختیاری", "Optional Username"),
              text_input("username", "demo", " autocomplete=\"off\"" + std::string(kExampleValue))) +
        field(x.t("رمز عبور اختیاری", "Optional Password"), password_input("password", x.t("رمز", "secret")));
    return panel("data-kinds=\"dns\"", "DNS", dns) + panel("data-kinds=\"ftp\"", "FTP", ftp);
}

std::string number_field_input(std::string_view name, std::string_view attributes) {
    return "<input type=\"number\" name=\"" + std::string(name) + "\" " + std::string(attributes) + ">";
}

std::string protocols(std::string_view list, std::string_view extra_class = {}) {
    std::string out = "data-tunnel-protocols=\"" + std::string(list) + "\"";
    if (!extra_class.empty()) out += " class=\"" + std::string(extra_class) + "\"";
    return out;
}

std::string tunnel_subpanel(const BuilderTexts& x) {
    std::string fields;
    fields += field(x.t("آدرس محلی تونل / CIDR", "Local Tunnel Address / CIDR"), text_input("inner_local_cidr", "10.10.10.2"),
                    x.t("آدرس خود این سرور روی اینترفیس تونل. اگر خالی بماند و مقصد کاوش داخلی آدرس تونل طرف مقابل باشد، "
                        "برنامه معمولاً یک /30 یا /127 متناظر را خودکار می\u200cسازد.",
                        "This server's own address on the tunnel interface. If left blank and Inner Probe is the peer "
                        "tunnel IP, the app usually derives a matching /30 or /127 automatically."));
    fields += field(x.t("کلید تونل / IF-ID", "Tunnel Key / IF-ID"),
                    text_input("tunnel_key", x.t("100 یا 0x100", "100 or 0x100"), " autocomplete=\"off\""),
                    x.t("به\u200cعنوان کلید GRE یا if_id در ESP/XFRM به کار می\u200cرود. بیشتر انواع دیگر تونل می\u200cتوانند "
                        "این را خالی بگذارند.",
                        "Used as the GRE key or the ESP/XFRM if_id. Most other tunnel types can leave this empty."),
                    protocols("gre,esp,tun"));
    fields += field(x.t("حامل TUN", "TUN Transport"),
                    select_input("tun_transport", "",
                                 option_list(std::array<std::pair<std::string_view, std::string_view>, 4>{
                                                 {{"udp", "UDP"}, {"tcp", "TCP"}, {"icmp", "ICMP"}, {"bip", "BIP"}}},
                                             "")),
                    x.t("برای TUN مشخص می\u200cکند بسته\u200cها روی UDP، TCP یا ICMP حمل شوند. در این نسخه BIP در حالت "
                        "سازگاری روی همان حامل بسته\u200cای اجرا می\u200cشود تا غیرفعال نماند.",
                        "For TUN, this chooses whether packets ride over UDP, TCP, or ICMP. In this build, BIP runs in a "
                        "compatibility mode on the same packet-oriented carrier so it does not stay disabled."),
                    protocols("tun"));
    fields += field(x.t("پورت ترنسپورت", "Transport Port"), builder_port_input("transport_port", "placeholder=\"1701 / 51820 / 5555\""),
                    x.t("برای ENCAP/GUE، L2TP روی UDP، WireGuard، TUN و SSH. برای TUN روی ICMP این پورت پل TCP محلی سمت "
                        "شنونده است و برای SSH پورت SSH سمت مقابل.",
                        "Used for ENCAP/GUE, L2TP over UDP, WireGuard, TUN, and SSH. For TUN over ICMP this is the "
                        "listener-side local TCP bridge port, and for SSH it is the remote SSH port."),
                    protocols("encap,l2tp,wireguard,tun,ssh,reverse_ssh"));
    fields += field(x.t("پورت شنود محلی", "Local Listen Port"), builder_port_input("listen_port", "placeholder=\"51820\""),
                    x.t("برای WireGuard و TUN. برای TUN روی ICMP این پورت فوروارد محلی سمت کلاینت است.",
                        "Used for WireGuard and TUN. For TUN over ICMP, this is the client-side local forward port."),
                    protocols("l2tp,wireguard,tun"));
    struct L2tpId {
        std::string_view name, persian, english, hint_persian, hint_english;
    };
    const L2tpId ids[] = {
        {"l2tp_tunnel_id", "شناسه‌ی تونل L2TP", "L2TP Tunnel ID",
         "شناسه تونل L2TP محلی. خالی بگذارید تا Castellavor از روی دو سر تونل یک مقدار پایدار بسازد.",
         "The local L2TP tunnel ID. Leave it blank to let Castellavor generate a stable value from the local and "
         "remote endpoints."},
        {"l2tp_peer_tunnel_id", "شناسه‌ی تونل L2TP طرف مقابل", "L2TP Peer Tunnel ID",
         "شناسه تونلی که طرف مقابل به کار می\u200cبرد. خالی بگذارید تا Castellavor مقدار متناظر را خودکار بسازد.",
         "The tunnel ID used by the far-end peer. Leave it blank to let Castellavor generate the matching peer value "
         "automatically."},
        {"l2tp_session_id", "شناسه‌ی نشست L2TP", "L2TP Session ID",
         "شناسه نشست L2TP محلی. خالی بگذارید تا Castellavor یک مقدار پایدار خودکار بسازد.",
         "The local L2TP session ID. Leave it blank to let Castellavor generate a stable value automatically."},
        {"l2tp_peer_session_id", "شناسه‌ی نشست L2TP طرف مقابل", "L2TP Peer Session ID",
         "شناسه نشست L2TP طرف مقابل. خالی بگذارید تا Castellavor مقدار متناظر را خودکار بسازد.",
         "The far-end L2TP session ID. Leave it blank to let Castellavor generate the matching peer value "
         "automatically."},
    };
    for (const L2tpId& id : ids)
        fields += field(x.t(id.persian, id.english), number_field_input(id.name, "min=\"1\" placeholder=\"1\""),
                        x.t(id.hint_persian, id.hint_english), protocols("l2tp"));
    fields += field(x.t("کپسوله\u200cسازی L2TP", "L2TP Encapsulation"),
                    select_input("l2tp_encapsulation", "",
                                 option_list(std::array<std::pair<std::string_view, std::string_view>, 2>{
                                                 {{"udp", "UDP"}, {"ip", "IP"}}},
                                             "")),
                    x.t("برای بیشتر راه\u200cاندازی\u200cها روی UDP بماند. فقط وقتی طرف مقابل واقعاً L2TP/IP خام دارد "
                        "آن را IP کنید.",
                        "Leave this on UDP for most setups. Change it to IP only when the peer really uses raw L2TP/IP."),
                    protocols("l2tp"));
    fields += field(x.t("کلید خصوصی WireGuard", "WireGuard Private Key"),
                    text_input("wireguard_private_key", x.t("کلید خصوصی base64", "base64 private key"), " autocomplete=\"off\""),
                    x.t("برای ساخت خودکار WireGuard لازم است. خالی بگذارید تا Castellavor یک کلید خصوصی محلی خودکار "
                        "بسازد.",
                        "Required for automatic WireGuard creation. Leave it blank to let Castellavor generate a local "
                        "private key automatically."),
                    protocols("wireguard", "span-2"));
    fields += field(x.t("کلید عمومی طرف مقابل در WireGuard", "WireGuard Peer Public Key"),
                    text_input("wireguard_peer_public_key", x.t("کلید عمومی base64 طرف مقابل", "base64 peer public key")),
                    x.t("کلید عمومی (<code>PublicKey</code>) طرف مقابل که این اینترفیس باید به آن وصل شود.",
                        "The far-end peer PublicKey that this interface should connect to."),
                    protocols("wireguard", "span-2"));
    fields += field(x.t("کلید پیش\u200cاشتراکی WireGuard", "WireGuard Preshared Key"),
                    text_input("wireguard_preshared_key", x.t("کلید پیش\u200cاشتراکی اختیاری", "optional preshared key"), " autocomplete=\"off\""),
                    x.t("اختیاری. خالی بگذارید تا Castellavor یک کلید پیش‌اشتراکی خودکار بسازد.",
                        "Optional. Leave it blank to let Castellavor generate a preshared key automatically."),
                    protocols("wireguard", "span-2"));
    fields += field(x.t("IPهای مجاز WireGuard", "WireGuard Allowed IPs"),
                    text_input("wireguard_allowed_ips", "0.0.0.0/0, ::/0"),
                    x.t("برای نمونه <code>0.0.0.0/0, ::/0</code> یا فقط شبکه\u200cهای تونل. اگر خالی بماند و مقصد کاوش داخلی "
                        "یک IP باشد، همان IP به\u200cصورت /32 یا /128 به کار می\u200cرود.",
                        "For example <code>0.0.0.0/0, ::/0</code> or only the tunnel networks. If left blank and Inner "
                        "Probe is an IP, that peer IP is used automatically as /32 or /128."),
                    protocols("wireguard", "span-2"));
    fields += field(x.t("کاربر SSH", "SSH Username"), text_input("ssh_username", "root", " autocomplete=\"off\"" + std::string(kExampleValue)),
                    x.t("نام کاربری سمت مقابل برای SSH TUN. اگر خالی بماند، Castellavor از <code>root</code> استفاده می\u200cکند.",
                        "The remote username for SSH TUN. If left empty, Castellavor falls back to root."),
                    protocols("ssh,reverse_ssh"));
    fields += field(x.t("رمز SSH", "SSH Password"), password_input("ssh_password", x.t("اختیاری", "optional")),
                    x.t("وقتی طرف مقابل با رمز عبور وارد می\u200cشود پر کنید. اگر از کلید خصوصی استفاده می\u200cکنید "
                        "خالی بگذارید.",
                        "Fill this when the peer is reached with password authentication. Leave it empty when you use "
                        "a private key instead."),
                    protocols("ssh,reverse_ssh"));
    fields += field(x.t("کلید خصوصی SSH", "SSH Private Key"),
                    textarea_input("ssh_private_key", 4, placeholder_lines({"-----BEGIN OPENSSH PRIVATE KEY-----"}),
                                   " autocomplete=\"off\""),
                    x.t("یک کلید خصوصی OpenSSH برای ساخت SSH TUN. وقتی این فیلد پر باشد به\u200cجای رمز عبور به کار "
                        "می\u200cرود.",
                        "An OpenSSH private key for SSH TUN creation. When this field is filled, it is used instead of "
                        "a password."),
                    protocols("ssh,reverse_ssh", "span-2"));
    return "<div class=\"subpanel subpanel--soft tunnel-advanced-panel\">\n<h4>" +
           std::string(x.t("فیلدهای پیشرفته ساخت تونل", "Advanced Tunnel Creation Fields")) +
           "</h4>\n<p class=\"field-hint\">" +
           std::string(x.t("بیشتر راه\u200cاندازی\u200cها فقط به «اینترفیس تونل»، «ریموت بیرونی»، «لوکال بیرونی» و "
                           "«مقصد کاوش داخلی» نیاز دارند. این بخش برای جزئیات دقیق\u200cتر ساخت L2TP، ENCAP، ESP/XFRM و WireGuard "
                           "است.",
                           "Most setups only need Tunnel Interface, Outer Remote, Outer Local, and Inner Probe. This "
                           "section is for finer L2TP, ENCAP, ESP/XFRM, and WireGuard creation details.")) +
           "</p>\n<div class=\"form-grid\">\n" + fields + "</div>\n</div>\n";
}

std::string tunnel_panel(const BuilderTexts& x, const SharedHints& hints, std::string_view outer_options,
                         std::string_view interface_options) {
    std::string fields;
    fields += field(x.t("پروتکل تونل", "Tunnel Protocol"),
                    select_input("tunnel_protocol", "tunnelProtocolSelect", x.tunnel_protocols), hints.tunnel_protocol);
    fields += field(x.t("اینترفیس تونل", "Tunnel Interface"),
                    text_input("interface", "auto", " id=\"tunnelInterfaceInput\""),
                    x.t("خالی بگذارید تا برنامه نام امنی مانند <code>grexxxxxx</code> یا <code>wgxxxxxx</code> بسازد. "
                        "فقط وقتی نام مشخصی لازم دارید آن را تغییر دهید.",
                        "Leave this empty to let the app generate a safe interface name such as <code>grexxxxxx</code> "
                        "or <code>wgxxxxxx</code>. Change it only when you need a specific name."));
    fields += field(x.t("ساخت خودکار اینترفیس", "Auto Create Interface"),
                    select_input("auto_create_interface", "", x.yes_no),
                    x.t("وقتی فعال باشد، Castellavor اینترفیس تونلِ نبود را روی همین سرور خودکار می\u200cسازد و بالا "
                        "می\u200cآورد. سرور مقابل همچنان به پیکربندی تونل متناظر خود نیاز دارد.",
                        "When enabled, Castellavor creates and brings up the missing tunnel interface on this server "
                        "automatically. The far-end server still needs its matching tunnel configuration."));
    fields += field(x.t("ریموت بیرونی", "Outer Remote"), text_input("outer_remote", "198.51.100.20"),
                    hints.outer_remote);
    fields += field(x.t("لوکال بیرونی", "Outer Local"),
                    select_input("local_outer", "tunnelLocalOuter",
                                 "<option value=\"\">" +
                                     std::string(x.t("تشخیص خودکار از IPهای همین سرور",
                                                     "Auto detect from this server uplinks")) +
                                     "</option>" + std::string(outer_options)),
                    x.t("IP همین سرور که رو به سرور مقابل است. فقط روی میزبان\u200cهای چند آپ\u200cلینکی از فهرست انتخاب "
                        "کنید؛ در غیر این صورت روی خودکار بگذارید.",
                        "The IP on this server that faces the other server. Choose it from the list only on "
                        "multi-uplink hosts; otherwise leave it on Auto."));
    fields += field(x.t("ایپی لوکال مبدا", "Source Local IP"), text_input("inner_probe", "10.10.10.1"),
                    hints.source_local_ip);
    fields += field(x.t("اینترفیس مبدأ", "Source Interface"),
                    select_input("source_interface", "tunnelSourceInterface",
                                 "<option value=\"\">" +
                                     std::string(x.t("خودکار بر اساس لوکال بیرونی", "Auto match Outer Local")) +
                                     "</option>" + std::string(interface_options)),
                    hints.source_interface);
    fields += field(x.t("وضعیت مورد انتظار", "Expected Operstate"),
                    "<input type=\"text\" name=\"expected_operstate\" value=\"up\" placeholder=\"up\" dir=\"ltr\"" + std::string(kExampleValue) + ">",
                    x.t("پیش\u200cفرض <code>up</code> است. فقط وقتی تونل سالم در <code>ip link show</code> وضعیت دیگری "
                        "مانند <code>unknown</code> نشان می\u200cدهد آن را عوض کنید.",
                        "The default is <code>up</code>. Replace it only when a healthy tunnel reports another state "
                        "such as <code>unknown</code> in <code>ip link show</code>."));
    fields += field(x.t("نیاز به ترافیک دوطرفه", "Require Bidirectional Traffic"),
                    select_input("require_bidirectional_traffic", "", x.yes_no),
                    x.t("وقتی فعال باشد، سلامت لینک به جابه\u200cجایی واقعی شمارنده\u200cهای RX و TX هم نیاز دارد. برای "
                        "تونل\u200cهای کم\u200cترافیک می\u200cتوانید آن را خاموش کنید.",
                        "When enabled, link health also requires real RX and TX counter movement. You can disable it "
                        "for quiet tunnels."));
    fields += field(x.t("حداقل افزایش بسته\u200cهای RX", "Minimum RX Packet Delta"),
                    number_field_input("min_rx_packets_delta", "min=\"1\" value=\"1\""),
                    x.t("پیش\u200cفرض <code>1</code> برای بیشتر تونل\u200cهای فعال کافی است. فقط وقتی لینک باید همیشه "
                        "ترافیک بیشتری داشته باشد آن را بالا ببرید.",
                        "The default <code>1</code> is enough for most active tunnels. Raise it only when the link "
                        "should always carry more traffic."));
    fields += field(x.t("حداقل افزایش بسته\u200cهای TX", "Minimum TX Packet Delta"),
                    number_field_input("min_tx_packets_delta", "min=\"1\" value=\"1\""),
                    x.t("پیش\u200cفرض <code>1</code> یعنی در هر بازه دست\u200cکم یک بسته خروجی دیده شود. برای لینک\u200cهای "
                        "پرترافیک\u200cتر آن را بیشتر کنید.",
                        "The default <code>1</code> means at least one outgoing packet should appear per interval. "
                        "Increase it for busier links."));
    return "<div class=\"form-panel\" data-kinds=\"tunnel\">\n<h3>" + std::string(x.t("مانیتور تونل", "Tunnel Monitor")) +
           "</h3>\n<div class=\"form-grid\">\n" + fields + "</div>\n" + tunnel_subpanel(x) + "</div>\n";
}

std::string section_heading(std::string_view title, std::string_view hint) {
    return "<div class=\"span-2\"><strong>" + std::string(title) + "</strong><div class=\"field-hint\">" +
           std::string(hint) + "</div></div>\n";
}

std::string v2ray_panel(const BuilderTexts& x, const SharedHints& hints) {
    std::string first;
    first += field(x.t("ایمپورت لینک یا کانفیگ", "Import Link or Config"),
                   textarea_input("profile_import", 6,
                                  placeholder_lines({"vmess://...", "vless://...", "trojan://...", "ss://...", "",
                                                     "[Interface]", "PrivateKey = ...", "[Peer]",
                                                     "Endpoint = 198.51.100.30:51820"}),
                                  " id=\"v2rayProfileImport\" autocomplete=\"off\""),
                   hints.import_profile, "class=\"span-2\"");
    first += field(x.t("خانواده پروتکل", "Protocol Family"), select_input("proxy_type", "v2rayProtocolType", x.proxy_types),
                   x.t("این مشخص می\u200cکند مانیتور روی کدام خانواده پروتکل گزارش بدهد و کدام فیلدهای پیکربندی در پایین "
                       "نمایش داده شوند.",
                       "This decides which protocol family the monitor reports on and which configuration fields are "
                       "shown below."));
    first += field(x.t("نوع ورودی محلی", "Local Entry Type"),
                   select_input("local_entry_type", "v2rayLocalEntryType",
                                option_list(std::array<std::pair<std::string_view, std::string_view>, 4>{
                                                {{"direct", x.t("فقط لیسنر مستقیم", "Direct listener only")}, {"socks5", "SOCKS5"},
                                                 {"http", "HTTP"}, {"https", "HTTPS"}}},
                                            "")),
                   x.t("برای لینک\u200cهای VMess، VLESS، Trojan و Shadowsocks ابتدا روی «فقط لیسنر مستقیم» "
                       "بگذارید. فقط وقتی یک اینباند واقعی Xray یا <code>sing-box</code> روی همین سرور در حال شنود است آن را به "
                       "SOCKS5، HTTP یا HTTPS تغییر دهید.",
                       "For VMess, VLESS, Trojan, and Shadowsocks share links, keep this on <code>Direct listener "
                       "only</code> first. Change it to SOCKS5, HTTP, or HTTPS only when a real local Xray or sing-box "
                       "inbound is already listening on this same server."),
                   "data-v2ray-section=\"proxy\"");

    const std::string test_url(default_proxy_test_url);
    std::string proxy;
    proxy += field(x.t("هاست ورودی محلی / پراکسی", "Local Entry / Proxy Host"), text_input("proxy_host", "127.0.0.1"),
                   x.t("برای پراکسی\u200cهای بومی، آدرس واقعی پراکسی را وارد کنید. برای ترنسپورت\u200cهای خانواده Xray "
                       "این فیلد فقط در حالت ورودی محلی لازم است و معمولاً <code>127.0.0.1</code> یا آدرس لوپ‌بک "
                       "دیگری است.",
                       "For native proxies, enter the actual proxy address. For Xray-family transports, this field is "
                       "needed only in local-entry mode and is usually <code>127.0.0.1</code> or another loopback "
                       "address."));
    proxy += field(x.t("پورت ورودی محلی / پراکسی", "Local Entry / Proxy Port"), builder_port_input("proxy_port", "placeholder=\"1080\""),
                   x.t("فقط برای حالت ورودی محلی پر کنید. مقدارهای رایج <code>1080</code> برای SOCKS5 و <code>8080</code> "
                       "برای HTTP است، یا هر پورتی که اینباند محلی شما واقعاً روی آن گوش می\u200cدهد.",
                       "Fill this only for local-entry mode. Typical values are <code>1080</code> for SOCKS5 and "
                       "<code>8080</code> for HTTP, or whatever port your local inbound is really listening on."));
    proxy += field(x.t("URL تست", "Test URL"), text_input("test_url", test_url),
                   std::string(x.t("این فیلد فقط در حالت ورودی محلی برای بررسی کل مسیر خروجی به کار می\u200cرود. اگر خالی "
                                   "بماند، مانیتور خودکار از ",
                                   "This field is used only in local-entry mode to verify the full outbound path. If "
                                   "you leave it empty, the monitor automatically uses ")) +
                       "<code>" + escape_html(test_url) + "</code>" +
                       std::string(x.t(" استفاده می\u200cکند.", ".")),
                   "class=\"span-2\"");
    proxy += field(x.t("نام کاربری اختیاری", "Optional Username"),
                   text_input("username", x.t("اختیاری", "optional"), " autocomplete=\"off\""));
    proxy += field(x.t("رمز عبور اختیاری", "Optional Password"), password_input("password", x.t("اختیاری", "optional")));
    proxy += field(x.t("کدهای وضعیت مجاز", "Allowed Status Codes"), text_input("expected_status", "204"));
    proxy += field(x.t("متن مورد انتظار در پاسخ", "Expected Body Text"), text_input("body_contains", x.t("متن اختیاری پاسخ", "optional body text")));

    std::string xray = section_heading(
        x.t("لیسنر ریموت", "Remote Listener"),
        x.t("این بخش وقتی به کار می\u200cرود که «فقط لیسنر مستقیم» را نگه دارید یا عمداً انتخاب کنید. در "
            "این حالت مانیتور فقط دسترسی ساده TCP به لیسنر VMess، VLESS، Trojan یا Shadowsocks را بررسی می\u200cکند. "
            "برای شبیه\u200cسازی واقعی مسیر کاربر به یک ورودی محلی واقعی نیاز دارید.",
            "This section is used when you keep or intentionally choose <code>Direct listener only</code>. In that "
            "mode, the monitor performs only a plain TCP reachability check against the VMess, VLESS, Trojan, or "
            "Shadowsocks listener. If you want real user-path simulation, you need a real local entry."));
    xray += field(x.t("هاست لیسنر", "Listener Host"), text_input("server_host", "edge.example.com"));
    xray += field(x.t("پورت لیسنر", "Listener Port"), builder_port_input("server_port", "placeholder=\"443\""));
    xray += field(x.t("SNI / نام سرور", "SNI / Server Name"), text_input("server_name", "cdn.example.com"),
                  x.t("برای TLS، REALITY یا زمینه‌ی دامنه‌ی بالادست مفید است. برای وضوح اپراتور و جزئیات نتیجه ذخیره "
                      "می\u200cشود.",
                      "Useful for TLS, REALITY, or upstream domain context. It is stored for operator clarity and "
                      "result details."));
    xray += field(x.t("ترنسپورت", "Transport"), text_input("transport", "tcp+tls / ws / grpc / reality", kExampleValue),
                  x.t("برای نمونه <code>tcp+tls</code>، <code>ws</code>، <code>grpc</code> یا <code>reality</code>. این "
                      "به مستندسازی مسیر در پنل و نتایج کمک می\u200cکند.",
                      "For example <code>tcp+tls</code>, <code>ws</code>, <code>grpc</code>, or <code>reality</code>. "
                      "This helps document the route in the panel and results."));

    std::string wireguard = section_heading(
        "WireGuard",
        x.t("این بخش وجود اینترفیس، یک طرف مقابل انتخابی اختیاری، تازگی هندشیک و یک مقصد کاوش داخلی را بررسی می\u200cکند. چون "
            "WireGuard در حالت بیکار ساکت است، فقط وقتی واقعاً لازم دارید هدفی برای سن هندشیک بگذارید.",
            "This section checks interface presence, an optional selected peer, handshake freshness, and an inner "
            "probe. Because WireGuard is quiet when idle, only set a handshake-age target when you truly need that "
            "requirement."));
    wireguard += field(x.t("اینترفیس WireGuard", "WireGuard Interface"), text_input("wireguard_interface", "wg0"),
                       x.t("نام اینترفیس محلی، مانند <code>wg0</code> یا <code>zorv-wg</code>.",
                           "The local interface name, such as <code>wg0</code> or <code>zorv-wg</code>."));
    wireguard += field(x.t("فیلتر طرف مقابل", "Peer Filter"), text_input("wireguard_peer", x.t("کلید عمومی یا نشانی طرف مقابل", "peer public key or endpoint")),
                       x.t("می\u200cتواند بخشی از کلید عمومی یا نشانی یک طرف مقابل باشد تا مانیتور طرف مقابل مورد نظر را از "
                           "خروجی <code>wg show</code> انتخاب کند.",
                           "This can be part of a peer public key or endpoint so the monitor picks the intended peer "
                           "from <code>wg show</code> output."));
    wireguard += field(x.t("ایپی لوکال مبدا", "Source Local IP"), text_input("inner_probe", "10.66.0.1"),
                       hints.source_local_ip);
    wireguard += field(x.t("اینترفیس مبدأ", "Source Interface"), text_input("source_interface", "eth0"),
                       hints.source_interface);
    wireguard += field(x.t("حداکثر سن هندشیک (ثانیه)", "Max Handshake Age (s)"),
                       number_field_input("max_handshake_age_secs", "min=\"1\" placeholder=\"180\""),
                       x.t("اگر پر شود، طرف مقابل انتخاب\u200cشده باید هندشیک تازه\u200cتر از این حد داشته باشد. برای تونل\u200cهای "
                           "بیشتر بیکار خالی بگذارید.",
                           "If filled, the selected peer must have a handshake newer than this limit. Leave it empty "
                           "for mostly idle tunnels."));

    return "<div class=\"form-panel\" data-kinds=\"v2ray\">\n<h3>V2Ray</h3>\n<p class=\"field-hint\">" +
           std::string(x.t("برای سریع\u200cترین راه\u200cاندازی، اول یک لینک اشتراکی یا بلوک کانفیگ بچسبانید. بررسی\u200cهای "
                           "بومی HTTP/SOCKS می\u200cتوانند مستقیم پراکسی واقعی را هدف بگیرند. برای VMess، VLESS، Trojan "
                           "و Shadowsocks با «مستقیم» شروع کنید و فقط وقتی یک ورودی محلی واقعی روی همین سرور هست به "
                           "SOCKS5، HTTP یا HTTPS بروید. پروفایل\u200cهای WireGuard را می\u200cتوان از یک کانفیگ کامل یا "
                           "جزئیات نشانی طرف مقابل ایمپورت کرد.",
                           "For the fastest setup, paste a share link or config block first. Native HTTP/SOCKS checks "
                           "can target the real proxy directly. For VMess, VLESS, Trojan, and Shadowsocks, start with "
                           "Direct and move to SOCKS5, HTTP, or HTTPS only when a real local entry already exists on "
                           "this server. WireGuard profiles can be imported from a full config or endpoint details.")) +
           "</p>\n<div class=\"form-grid\">\n" + first + "</div>\n<div class=\"form-grid\" data-v2ray-section=\"proxy\">\n" +
           proxy + "</div>\n<div class=\"form-grid\" data-v2ray-section=\"xray\">\n" + xray +
           "</div>\n<div class=\"form-grid\" data-v2ray-section=\"wireguard\">\n" + wireguard + "</div>\n</div>\n";
}

std::string advanced_block(const BuilderTexts& x, const SharedHints& hints, std::string_view outer_options,
                           std::string_view interface_options) {
    std::string out =
        "<div class=\"subpanel stack-form builder-view-panel\" data-builder-panel=\"advanced\">\n<div><h3>" +
        std::string(x.t("راه\u200cاندازی پیشرفته", "Advanced Setup")) + "</h3><p class=\"field-hint\">" +
        std::string(x.t("وقتی به فیلدهای دقیق پروتکل، شناسه پایدار، کنترل مهلت یا تنظیمات نمایش عمومی نیاز دارید از این "
                        "بخش استفاده کنید.",
                        "Use this section when you need fine-grained protocol fields, a stable ID, timeout control, or "
                        "public visibility settings.")) +
        "</p></div>\n";
    out += common_grid(x);
    out += network_panels(x, hints);
    out += web_panel(x, hints);
    out += dns_and_ftp_panels(x);
    out += tunnel_panel(x, hints, outer_options, interface_options);
    out += v2ray_panel(x, hints);
    return out + "</div>\n";
}

constexpr std::string_view kBuilderAction = "/admin/checks/save";

// The first value the refused post gave the field, when it was the builder's.
std::string typed_value(const std::optional<TypedForm>& typed, std::string_view name) {
    if (!typed || typed->action != kBuilderAction) return {};
    for (const auto& [field, value] : typed->fields)
        if (field == name) return value;
    return {};
}

// A typed choice the list no longer offers (an address this server lost) stays selectable.
std::string with_typed_option(std::string options, const std::string& value) {
    if (value.empty() || options.find("value=\"" + escape_html(value) + "\"") != std::string::npos) return options;
    return options + "<option value=\"" + escape_html(value) + "\">" + escape_html(value) + "</option>";
}

}  // namespace

void render_monitor_builder(std::string& out, UiLanguage language, std::string_view return_to,
                            const std::vector<HostAddressEntry>& entries, const std::optional<TypedForm>& typed) {
    const std::string escaped_return = escape_html(return_to);
    const std::string outer_options =
        with_typed_option(build_outer_address_options(entries, language), typed_value(typed, "local_outer"));
    const std::string interface_options =
        with_typed_option(build_builder_options(entries, language), typed_value(typed, "source_interface"));
    const BuilderTexts x = builder_texts(language);
    const SharedHints hints = shared_hints(x);

    std::string form = "<form method=\"post\" action=\"" + std::string(kBuilderAction) +
                       "\" class=\"stack-form monitor-builder\" id=\"monitorBuilder\">\n<input type=\"hidden\" "
                       "name=\"return_to\" value=\"" +
                       escaped_return +
                       "\">\n<input type=\"hidden\" name=\"original_check_id\" id=\"monitorOriginalCheckId\" value=\"" +
                       escape_html(typed_value(typed, "original_check_id")) + "\">\n";
    // The edited row by its key, the view the form was posted from and the values its edit was
    // drawn with (the script fills them; a refused post brings them back as posted).
    form += "<input type=\"hidden\" name=\"original_row_id\" id=\"monitorOriginalRowId\" value=\"" +
            escape_html(typed_value(typed, "original_row_id")) + "\">\n<input type=\"hidden\" name=\"builder_view\" "
            "id=\"monitorBuilderViewField\" value=\"" +
            escape_html(typed_value(typed, "builder_view") == "advanced" ? "advanced" : "simple") + "\">\n" +
            drawn_values_input(parse_urlencoded_pairs(typed_value(typed, std::string(kDrawnValuesField)))) + "\n";
    form += "<div class=\"builder-mode-bar\"><div><strong id=\"monitorBuilderModeLabel\">" +
            std::string(x.t("ساخت مانیتور جدید", "Create a New Monitor")) + "</strong><div class=\"muted small\">" +
            std::string(x.t("برای ویرایش یک ردیف از لیست پایین، دکمه ویرایش همان ردیف را بزنید.",
                            "Use the Edit action in the list below to load an existing monitor into this form.")) +
            "</div></div><button type=\"button\" class=\"ghost\" id=\"monitorFormReset\">" +
            std::string(x.t("پاکسازی فرم", "Reset Form")) + "</button></div>\n";
    form += top_grid(x);
    form += view_toggle(x);
    form += "<div class=\"stack-form monitor-builder-sections\" id=\"monitorBuilderPanels\" data-mode=\"simple\">\n";
    form += simple_block(x, hints);
    form += advanced_block(x, hints, outer_options, interface_options);
    form += "</div>\n<button type=\"submit\">" + std::string(ui_text(language, "save_monitor")) + "</button>\n</form>\n";
    // The page script takes up a refilled form where the post left it (see the builder script).
    out += refill_typed_form(form, typed);
}

}  // namespace castellavor
