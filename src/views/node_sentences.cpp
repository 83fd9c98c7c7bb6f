#include "views/node_sentences.hpp"

#include "backups/backup_transfer.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace castellavor {
namespace {

// English as the node writes it, then Persian. "{}" stands for the value a sentence carries.
constexpr auto kNodeSentences = std::to_array<std::pair<std::string_view, std::string_view>>({
    {kBackupRenameRefused,
     "سرور کل آرشیو را گرفت اما نگذاشت نام خودش را بگیرد: این حساب در آنجا اجازه\u200cی تغییر نام فایل\u200cها را ندارد؛ "
     "به آن اجازه\u200cی تغییر نام فایل\u200cها را در پوشه\u200cی مقصد بدهید، یا از حسابی استفاده کنید که این اجازه را دارد"},
    {kBackupDeleteRefused,
     "سرور اجازه\u200cی حذف یک نسخه را نداد: این حساب در آنجا اجازه\u200cی حذف فایل\u200cها را ندارد؛ به آن اجازه\u200cی حذف "
     "فایل\u200cها را در پوشه\u200cی مقصد بدهید، یا از حسابی استفاده کنید که این اجازه را دارد"},
    // The server health report.
    {" package update(s) are waiting.", " به\u200cروزرسانی بسته در انتظار است."},
    {"System packages look up to date.", "بسته\u200cهای سیستم به\u200cروز به نظر می\u200cرسند."},
    {" DNF package line(s) need review.", " خط بسته\u200cی DNF نیاز به بررسی دارد."},
    {"No pending DNF updates were detected.", "به\u200cروزرسانی در انتظاری برای DNF پیدا نشد."},
    {"YUM host detected. Update count is not precomputed on this node.",
     "این میزبان YUM دارد. شمار به\u200cروزرسانی\u200cها روی این نود از پیش شمرده نمی\u200cشود."},
    {"Pacman host detected. Use pacman -Syu for full review.",
     "این میزبان Pacman دارد. برای بررسی کامل از pacman -Syu استفاده کنید."},
    {"Package manager was not recognized.", "مدیر بسته شناخته نشد."},
    {"Public Target", "مقصد عمومی"},
    {"No public host or IP could be derived for remote health checks.",
     "هیچ میزبان یا IP عمومی برای بررسی\u200cهای سلامت از راه دور به دست نیامد."},
    {"Unable to load the remote country probe list.", "فهرست نودهای کشوری راه دور بارگذاری نشد."},
    {"The upstream country probe list was empty.", "فهرست نودهای کشوری سرویس بالادست خالی بود."},
    {"The remote node did not finish the ping check in time.", "نود راه دور بررسی پینگ را به\u200cموقع تمام نکرد."},
    {"The remote node could not resolve or complete the ping.",
     "نود راه دور نتوانست نشانی را پیدا کند یا پینگ را کامل کند."},
    {"No result was returned by the remote node.", "نود راه دور نتیجه\u200cای برنگرداند."},
    // The tunnel diagnostics.
    {"all ping samples failed", "همه\u200cی نمونه\u200cهای پینگ ناموفق بودند"},
    {"this tunnel monitor does not have an inner probe target", "این مانیتور تونل مقصد کاوش داخلی ندارد"},
    {"speed diagnostics are only available for tunnel monitors", "تست سرعت فقط برای مانیتورهای تونل در دسترس است"},
    {"check_id is required", "شناسه\u200cی مانیتور لازم است"},
    {"iperf3 exited before producing interval data", "iperf3 پیش از دادن داده\u200cی بازه\u200cها بسته شد"},
    {"this iperf3 cannot stream its results (no --json-stream): only the end summary is shown",
     "این iperf3 نمی\u200cتواند نتیجه\u200cهایش را پیوسته بفرستد (بدون --json-stream): فقط خلاصه\u200cی پایانی نشان داده "
     "می\u200cشود"},
    {"iperf3 server could not be started", "سرور iperf3 راه\u200cاندازی نشد"},
    {"failed to run ping: {}", "اجرای پینگ انجام نشد: {}"},
    {"failed to run iperf3: {}", "اجرای iperf3 انجام نشد: {}"},
    {"failed to start the ping worker: {}", "کار پینگ شروع نشد: {}"},
    {"failed to start the upload worker: {}", "کار آپلود شروع نشد: {}"},
    {"failed to start the download worker: {}", "کار دانلود شروع نشد: {}"},
    {"iperf3 upload test failed: {}", "آزمون آپلود iperf3 انجام نشد: {}"},
    {"iperf3 download test failed: {}", "آزمون دانلود iperf3 انجام نشد: {}"},
    {"failed to read iperf3 output: {}", "خروجی iperf3 خوانده نشد: {}"},
    {"failed to launch local iperf3 server: {}", "سرور محلی iperf3 راه\u200cاندازی نشد: {}"},
    {"TCP port {} is held by another account (uid {}), not by an iperf3 server of this node",
     "پورت TCP {} را حساب دیگری (uid {}) گرفته است، نه سرور iperf3 این نود"},
    {"failed to parse tunnel monitor definition: {}", "تعریف مانیتور تونل خوانده نشد: {}"},
    {"failed to start the diagnostics job thread: {}", "اجرای تست زنده شروع نشد: {}"},
    {"the inner probe target {} is delivered to this node itself, not through the tunnel to its peer",
     "مقصد کاوش داخلی {} به خود همین نود می\u200cرسد، نه از راه تونل به طرف مقابل"},
    {"could not tell whether the inner probe target {} is this node itself: {}",
     "معلوم نشد که مقصد کاوش داخلی {} خود همین نود است یا نه: {}"},
    // Why the kernel could not be asked where an address goes.
    {"the route query could not start: {}", "پرسش مسیر از کرنل اجرا نشد: {}"},
    {"the route query gave no answer within {} ms", "پرسش مسیر از کرنل در {} میلی\u200cثانیه پاسخی نگرفت"},
    {"the route query failed: {}", "پرسش مسیر از کرنل انجام نشد: {}"},
    {"the route query answered nothing", "پرسش مسیر از کرنل پاسخی نداد"},
    {"the route query has no program to ask", "برای پرسش مسیر از کرنل برنامه\u200cای تعیین نشده است"},
    {"monitor {} was not found", "مانیتور {} پیدا نشد"},
    {"diagnostics job {} was not found", "اجرای تست زنده\u200cی {} پیدا نشد"},
    // A monitor result's message. A sentence that starts another one (a wider one, or one naming
    // more values) comes after it, since a line once translated matches nothing further.
    {"checks of kind {} are not supported by this build", "این نسخه مانیتورهای نوع {} را پشتیبانی نمی\u200cکند"},
    {"failed to resolve {}: {}", "نشانی {} پیدا نشد: {}"},
    {"no addresses found for {} matching {}", "هیچ نشانی\u200cای برای {} با {} پیدا نشد"},
    {"target {} does not match requested ip version {}", "مقصد {} با نسخه\u200cی IP خواسته\u200cشده ({}) جور نیست"},
    {"connect failed: {}", "اتصال برقرار نشد: {}"},
    {"failed to set read timeout: {}", "مهلت خواندن تنظیم نشد: {}"},
    {"failed to set write timeout: {}", "مهلت نوشتن تنظیم نشد: {}"},
    {"tcp connect failed: {}", "اتصال TCP برقرار نشد: {}"},
    {"tcp connect succeeded", "اتصال TCP برقرار شد"},
    {"failed to bind udp socket: {}", "سوکت UDP باز نشد: {}"},
    {"udp connect failed: {}", "اتصال UDP برقرار نشد: {}"},
    {"udp send failed: {}", "فرستادن UDP انجام نشد: {}"},
    {"udp response wait failed: {}", "پاسخ UDP دریافت نشد: {}"},
    {"udp response arrived but did not contain expected text: {}", "پاسخ UDP رسید اما متن مورد انتظار را نداشت: {}"},
    {"udp socket reached remote peer without requiring a reply", "سوکت UDP بی\u200cآنکه پاسخی لازم باشد به طرف مقابل رسید"},
    {"udp datagram sent successfully", "بسته\u200cی UDP فرستاده شد"},
    {"udp response received", "پاسخ UDP دریافت شد"},
    {"curl request failed: {}", "درخواست curl انجام نشد: {}"},
    {"curl output did not include an http status marker", "خروجی curl نشانگر وضعیت HTTP نداشت"},
    {"failed to parse curl http status: {}", "وضعیت HTTP در خروجی curl خوانده نشد: {}"},
    {"unexpected http status: {}", "وضعیت HTTP غیرمنتظره: {}"},
    {"response body did not contain expected text: {}", "بدنه\u200cی پاسخ متن مورد انتظار را نداشت: {}"},
    {"http request succeeded", "درخواست HTTP موفق بود"},
    {"failed to bind udp socket for dns: {}", "سوکت UDP برای DNS باز نشد: {}"},
    {"failed to connect to dns server: {}", "اتصال به سرور DNS برقرار نشد: {}"},
    {"failed to send dns query: {}", "پرسش DNS فرستاده نشد: {}"},
    {"failed to receive dns response: {}", "پاسخ DNS دریافت نشد: {}"},
    {"dns server returned rcode {}", "سرور DNS کد پاسخ {} را برگرداند"},
    {"dns response query id did not match", "شناسه\u200cی پرسش در پاسخ DNS جور نبود"},
    {"dns query returned too few answers: expected at least {}, got {}",
     "پرسش DNS پاسخ\u200cهای کمتری برگرداند: دست\u200cکم {} پاسخ انتظار می\u200cرفت و {} پاسخ رسید"},
    {"dns query succeeded with {} answers", "پرسش DNS با {} پاسخ موفق بود"},
    {"ping failed: invalid target {}", "پینگ انجام نشد: مقصد نامعتبر {}"},
    {"ping failed: invalid interface {}", "پینگ انجام نشد: اینترفیس نامعتبر {}"},
    {"ping failed: {}", "پینگ انجام نشد: {}"},
    {"icmp echo succeeded", "پاسخ پینگ ICMP رسید"},
    {"received unexpected ssh banner: {}", "بنر SSH غیرمنتظره دریافت شد: {}"},
    {"ssh transport is reachable for sftp", "لایه\u200cی انتقال SSH برای SFTP در دسترس است"},
    {"ssh banner received", "بنر SSH دریافت شد"},
    {"unexpected ftp banner: {}", "بنر FTP غیرمنتظره: {}"},
    {"ftp server closed the connection", "سرور FTP اتصال را بست"},
    {"ftp server rejected USER command: {}", "سرور FTP فرمان \u2068USER\u2069 را نپذیرفت: {}"},
    {"ftp login failed: {}", "ورود به FTP انجام نشد: {}"},
    {"ftp login succeeded without password", "ورود به FTP بدون گذرواژه انجام شد"},
    {"ftp login succeeded", "ورود به FTP انجام شد"},
    {"ftp banner received", "بنر FTP دریافت شد"},
    {"failed to read rdp response: {}", "پاسخ RDP خوانده نشد: {}"},
    {"received data but not a valid rdp negotiation response", "داده\u200cای رسید اما پاسخ معتبر مذاکره\u200cی RDP نبود"},
    {"rdp negotiation response received", "پاسخ مذاکره\u200cی RDP دریافت شد"},
    {"proxy simulation failed: {}", "شبیه\u200cسازی پراکسی انجام نشد: {}"},
    {"failed to execute curl for proxy simulation: {}", "curl برای شبیه\u200cسازی پراکسی اجرا نشد: {}"},
    {"curl output did not include a proxy simulation status marker", "خروجی curl نشانگر وضعیت شبیه\u200cسازی پراکسی نداشت"},
    {"unexpected proxy test status: {}", "وضعیت غیرمنتظره در آزمون پراکسی: {}"},
    {"proxy test body did not contain expected text: {}", "بدنه\u200cی پاسخ آزمون پراکسی متن مورد انتظار را نداشت: {}"},
    {"proxy host is required for proxy-backed simulation", "برای شبیه\u200cسازی از راه پراکسی، میزبان پراکسی لازم است"},
    {"proxy port is required for proxy-backed simulation", "برای شبیه\u200cسازی از راه پراکسی، پورت پراکسی لازم است"},
    {"local {} entry is not reachable at {}: {}. Start the local Xray/V2Ray/Sing-box client on this server, update the "
     "local entry host and port, or switch Local Entry Type to Direct listener only if you only want a listener "
     "reachability check.",
     "ورودی محلی {} در {} در دسترس نیست: {}. کلاینت محلی Xray/V2Ray/Sing-box را روی این سرور راه بیندازید، میزبان و "
     "پورت ورودی محلی را درست کنید، یا اگر فقط بررسی دسترس\u200cپذیری لیسنر را می\u200cخواهید، \u00abنوع ورودی محلی\u00bb را به "
     "\u00abفقط لیسنر مستقیم\u00bb تغییر دهید."},
    {"WireGuard interface not found: {}", "اینترفیس WireGuard پیدا نشد: {}"},
    {"WireGuard interface {} is down", "اینترفیس WireGuard {} خاموش است"},
    {"WireGuard interface and peer state look healthy", "وضعیت اینترفیس و طرف مقابل WireGuard سالم به نظر می\u200cرسد"},
    {"matching WireGuard peer has no recorded handshake yet", "طرف مقابل WireGuard هنوز دست\u200cدادنی ثبت نکرده است"},
    {"WireGuard handshake is older than {} seconds", "آخرین دست\u200cدادن WireGuard قدیمی\u200cتر از {} ثانیه است"},
    {"WireGuard inner probe failed: {}", "کاوش داخلی WireGuard انجام نشد: {}"},
    {"WireGuard inner probe succeeded", "کاوش داخلی WireGuard موفق بود"},
    {"WireGuard endpoint connect failed: {}", "اتصال به نقطه\u200cی پایانی WireGuard برقرار نشد: {}"},
    {"WireGuard endpoint probe succeeded", "کاوش نقطه\u200cی پایانی WireGuard موفق بود"},
    {"interface-based tunnel checks need an interface name", "مانیتورهای تونل مبتنی بر اینترفیس نام اینترفیس لازم دارند"},
    {"failed to read interface operstate: {}", "وضعیت اینترفیس خوانده نشد: {}"},
    {"failed to read interface counters: {}", "شمارنده\u200cهای اینترفیس خوانده نشد: {}"},
    {"interface exists but inner probe failed: {}", "اینترفیس وجود دارد اما کاوش داخلی انجام نشد: {}"},
    {"interface is up but traffic deltas are below threshold (rx_delta={}, tx_delta={})",
     "اینترفیس روشن است اما تغییر ترافیک از آستانه کمتر است (دریافت: {}، ارسال: {})"},
    {"interface is up but no bidirectional traffic baseline exists yet",
     "اینترفیس روشن است اما هنوز مبنایی برای ترافیک دوطرفه ثبت نشده است"},
    {"interface {} is ready and inner probe succeeded", "اینترفیس {} آماده است و کاوش داخلی موفق بود"},
    {"interface {} is administratively up (kernel operstate is unknown for this tunnel type)",
     "اینترفیس {} از نظر مدیریتی روشن است (وضعیت کرنل برای این نوع تونل نامعلوم است)"},
    {"interface {} is {}", "اینترفیس {} در وضعیت {} است"},
    {"failed to inspect xfrm state with iproute2: {}", "وضعیت XFRM با iproute2 بررسی نشد: {}"},
    {"matching xfrm state was not found", "وضعیت XFRM متناظر پیدا نشد"},
    {"xfrm state found but protected probe failed: {}", "وضعیت XFRM پیدا شد اما کاوش محافظت\u200cشده انجام نشد: {}"},
    {"esp xfrm state found and protected probe succeeded", "وضعیت XFRM برای ESP پیدا شد و کاوش محافظت\u200cشده موفق بود"},
    {"matching xfrm state found", "وضعیت XFRM متناظر پیدا شد"},
    {"SSH tunnel creation needs Outer Remote set to the peer SSH host",
     "ساختن تونل SSH نیاز دارد که \u00abریموت بیرونی\u00bb روی میزبان SSH طرف مقابل تنظیم شود"},
    {"reverse SSH tunnel is waiting for the peer to initiate a tunnel session on {}",
     "تونل SSH معکوس منتظر است تا طرف مقابل جلسه\u200cی تونل را روی {} آغاز کند"},
    {"TUN tunnel creation needs Outer Remote set to the peer address",
     "ساختن تونل TUN نیاز دارد که \u00abریموت بیرونی\u00bb روی نشانی طرف مقابل تنظیم شود"},
    {"managed TUN creation needs Outer Local set to this server address",
     "ساختن تونل TUN مدیریت\u200cشده نیاز دارد که \u00abلوکال بیرونی\u00bb روی نشانی این سرور تنظیم شود"},
});

constexpr std::string_view kHole = "{}";

constexpr std::size_t holes_in(std::string_view sentence) {
    std::size_t count = 0;
    for (std::size_t at = sentence.find(kHole); at != std::string_view::npos; at = sentence.find(kHole, at + 1)) ++count;
    return count;
}

// A translation carries the same values, and a sentence starts with words, not with a value.
static_assert(std::ranges::all_of(kNodeSentences, [](const auto& entry) {
    return holes_in(entry.first) == holes_in(entry.second) && !entry.first.starts_with(kHole);
}));

// A sentence's words around its values: one more piece than it has values.
std::vector<std::string_view> pieces_of(std::string_view sentence) {
    std::vector<std::string_view> pieces;
    for (std::size_t at = sentence.find(kHole); at != std::string_view::npos; at = sentence.find(kHole)) {
        pieces.push_back(sentence.substr(0, at));
        sentence.remove_prefix(at + kHole.size());
    }
    pieces.push_back(sentence);
    return pieces;
}

// A sentence with values at the start of one line: its translation with each value isolated, in
// the same order. A value runs to the next words of the sentence, the last one to the line's end
// when it closes the sentence. A value that is itself one of the node's sentences (a failure
// passed up with its cause) is translated too.
std::string localize_line(std::string_view line, std::string_view english, std::string_view persian) {
    const std::vector<std::string_view> words = pieces_of(english);
    if (!line.starts_with(words.front())) return std::string(line);
    std::string_view rest = line.substr(words.front().size());
    std::vector<std::string_view> values;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::size_t end = words[i].empty() ? rest.size() : rest.find(words[i]);
        if (end == std::string_view::npos) return std::string(line);
        values.push_back(rest.substr(0, end));
        rest.remove_prefix(end + words[i].size());
    }
    const std::vector<std::string_view> persian_words = pieces_of(persian);
    std::string out(persian_words.front());
    for (std::size_t i = 0; i < values.size(); ++i)
        out += "\u2068" + localize_node_sentences(values[i], UiLanguage::Persian) + "\u2069" +
               std::string(persian_words[i + 1]);
    return out + std::string(rest);
}

std::string localize_holding_sentence(std::string_view text, std::string_view english, std::string_view persian) {
    std::string out;
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        out += localize_line(text.substr(start, end - start), english, persian);
        if (end == text.size()) break;
        out += '\n';
        start = end + 1;
    }
    return out;
}

bool holds(std::string_view text, std::string_view english) {
    if (english.find(kHole) == std::string_view::npos) return text.find(english) != std::string_view::npos;
    const std::string_view lead = english.substr(0, english.find(kHole));
    for (std::size_t at = text.find(lead); at != std::string_view::npos; at = text.find(lead, at + 1))
        if (at == 0 || text[at - 1] == '\n') return true;
    return false;
}

}  // namespace

std::string localize_node_sentences(std::string_view text, UiLanguage language) {
    std::string out(text);
    if (language != UiLanguage::Persian) return out;
    for (const auto& [english, persian] : kNodeSentences) {
        if (!holds(out, english)) continue;
        if (english.find(kHole) != std::string_view::npos) {
            out = localize_holding_sentence(out, english, persian);
            continue;
        }
        for (std::size_t at = out.find(english); at != std::string::npos; at = out.find(english, at + persian.size()))
            out.replace(at, english.size(), persian);
    }
    return out;
}

bool holds_node_sentence(std::string_view text) {
    for (const auto& entry : kNodeSentences)
        if (holds(text, entry.first)) return true;
    return false;
}

}  // namespace castellavor
