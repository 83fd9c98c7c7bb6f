#include "views/node_sentences.hpp"

#include "backups/backup_transfer.hpp"

#include <array>
#include <utility>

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
    {"failed to parse tunnel monitor definition: {}", "تعریف مانیتور تونل خوانده نشد: {}"},
    {"failed to start the diagnostics job thread: {}", "اجرای تست زنده شروع نشد: {}"},
    {"the inner probe target {} is delivered to this node itself, not through the tunnel to its peer",
     "مقصد کاوش داخلی {} به خود همین نود می\u200cرسد، نه از راه تونل به طرف مقابل"},
    {"monitor {} was not found", "مانیتور {} پیدا نشد"},
    {"diagnostics job {} was not found", "اجرای تست زنده\u200cی {} پیدا نشد"},
});

constexpr std::string_view kHole = "{}";

struct Split {
    std::string_view before, after;
};

Split split_at_hole(std::string_view sentence) {
    const std::size_t at = sentence.find(kHole);
    return {sentence.substr(0, at), sentence.substr(at + kHole.size())};
}

// A sentence with a value at the start of one line: its translation with the value isolated.
// The value runs to the sentence's closing words, or to the line's end when it closes the sentence.
std::string localize_line(std::string_view line, std::string_view english, std::string_view persian) {
    const auto [lead, close] = split_at_hole(english);
    if (!line.starts_with(lead)) return std::string(line);
    std::string_view rest = line.substr(lead.size());
    std::string_view value = rest, tail;
    if (!close.empty()) {
        const std::size_t end = rest.find(close);
        if (end == std::string_view::npos) return std::string(line);
        value = rest.substr(0, end);
        tail = rest.substr(end + close.size());
    }
    const auto [persian_lead, persian_close] = split_at_hole(persian);
    return std::string(persian_lead) + "\u2068" + std::string(value) + "\u2069" + std::string(persian_close) +
           std::string(tail);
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
    const std::string_view lead = split_at_hole(english).before;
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
