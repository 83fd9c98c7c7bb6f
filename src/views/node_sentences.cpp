#include "views/node_sentences.hpp"

#include "backups/backup_transfer.hpp"

#include <array>
#include <utility>

namespace castellavor {
namespace {

// English as the node writes it, then Persian.
constexpr auto kNodeSentences = std::to_array<std::pair<std::string_view, std::string_view>>({
    {kBackupRenameRefused,
     "سرور کل آرشیو را گرفت اما نگذاشت نام خودش را بگیرد: این حساب در آنجا اجازه\u200cی تغییر نام فایل\u200cها را ندارد؛ "
     "به آن اجازه\u200cی تغییر نام فایل\u200cها را در پوشه\u200cی مقصد بدهید، یا از حسابی استفاده کنید که این اجازه را دارد"},
    {kBackupDeleteRefused,
     "سرور اجازه\u200cی حذف یک نسخه را نداد: این حساب در آنجا اجازه\u200cی حذف فایل\u200cها را ندارد؛ به آن اجازه\u200cی حذف "
     "فایل\u200cها را در پوشه\u200cی مقصد بدهید، یا از حسابی استفاده کنید که این اجازه را دارد"},
});

}  // namespace

std::string localize_node_sentences(std::string_view text, UiLanguage language) {
    std::string out(text);
    if (language != UiLanguage::Persian) return out;
    for (const auto& [english, persian] : kNodeSentences)
        for (std::size_t at = out.find(english); at != std::string::npos; at = out.find(english, at + persian.size()))
            out.replace(at, english.size(), persian);
    return out;
}

}  // namespace castellavor
