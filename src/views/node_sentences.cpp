/*
 * Turns the English status and error text that the node stores into Persian for the pages. The
 * tables hold pairs of sentences with "{}" marking the values, and they are cut once into a
 * SentenceIndex of word pieces. localize_text splits a text into lines, localize_line walks each
 * line clause by clause, and translate_at matches one sentence, sending its values back through
 * localize_text. Text that matches nothing passes through unchanged. localize_node_sentences puts
 * a shared cache in front of this for Persian and copies the text for other languages, and the
 * HTML functions escape the result and wrap it last.
 */
#include "views/node_sentences.hpp"

#include "backups/backup_transfer.hpp"
#include "util/html_escape.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <unordered_map>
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
    // Backups: a target's and a job's last status, and what a run or an upload says.
    {"pending", "در انتظار"},
    {"uploaded", "آپلود شد"},
    {"disabled", "غیرفعال"},
    {"backup uploaded to {} target(s)", "بکاپ در {} مقصد آپلود شد"},
    {"uploaded to {} target(s); failed: {}", "در {} مقصد آپلود شد؛ ناموفق: {}"},
    {"retention failed: {}", "پاک کردن نسخه\u200cهای قدیمی انجام نشد: {}"},
    {"changed while read: {}", "هنگام خواندن تغییر کرد: {}"},
    {"not archived: {}", "در آرشیو نیامد: {}"},
    {"the partial copy could not be removed: {}", "نسخه\u200cی نیمه\u200cکاره پاک نشد: {}"},
    {"no backup target is attached to this job", "هیچ مقصد بکاپی به این کار وصل نیست"},
    {"selected backup targets could not be loaded", "مقصدهای بکاپ انتخاب\u200cشده خوانده نشدند"},
    {"backup job was not found", "کار بکاپ پیدا نشد"},
    {"failed to build backup archive: {}", "آرشیو بکاپ ساخته نشد: {}"},
    {"backup archive command exited with status {}", "فرمان ساخت آرشیو بکاپ با وضعیت {} پایان یافت"},
    {"failed to copy the node's database for the backup: {}", "پایگاه داده\u200cی نود برای بکاپ کپی نشد: {}"},
    {"failed to create backup archive directory: {}", "پوشه\u200cی آرشیو بکاپ ساخته نشد: {}"},
    {"backup compression format {} is refused: an archive is made as tar.gz, tar.xz or zip; add the job again with "
     "one of them",
     "قالب فشرده\u200cسازی {} به کار نمی\u200cرود: آرشیو به شکل tar.gz، tar.xz یا zip ساخته می\u200cشود؛ کار را با یکی از "
     "آن\u200cها دوباره بسازید"},
    {"backup job does not have any source path", "این کار بکاپ هیچ مسیر مبدئی ندارد"},
    {"backup source does not exist: {}", "مبدأ بکاپ وجود ندارد: {}"},
    {"backup sources hold nothing to archive", "در مبدأهای بکاپ چیزی برای آرشیو نیست"},
    {"aws cli is required for s3 backup targets", "مقصدهای S3 برنامه\u200cی \u2068aws\u2069 را لازم دارند"},
    {"sftp host key cannot be checked: the service has no home directory",
     "کلید میزبان SFTP بررسی نمی\u200cشود: سرویس پوشه\u200cی خانه ندارد"},
    {"sftp host key cannot be checked: {} is missing", "کلید میزبان SFTP بررسی نمی\u200cشود: {} وجود ندارد"},
    {"backup target address must not hold control characters", "نشانی مقصد بکاپ نباید نویسه\u200cی کنترلی داشته باشد"},
    {"an ftp login must not hold a line break", "نام کاربری و رمز عبور FTP نباید شکست خط داشته باشند"},
    {"backup target endpoint must be a host name or an IP address, with the port in its own field",
     "نشانی مقصد بکاپ باید نام میزبان یا نشانی IP باشد و پورت در فیلد خودش بیاید"},
    {"backup target endpoint names another port than the port field", "نشانی مقصد بکاپ پورتی جز پورت فیلد «پورت» دارد"},
    {"s3 bucket must be a bucket name (letters, digits, \".\", \"-\" and \"_\") or an access point ARN, before any "
     "\"/\" and key prefix",
     "باکت S3 باید نام باکت (حرف، رقم، «.»، «-» و «_») یا ARN یک access point باشد و هر پیشوند کلید پس از «/» بیاید"},
    {"s3 region must be one word, such as us-east-1", "منطقه\u200cی S3 باید یک واژه باشد، مانند us-east-1"},
    {"s3 endpoint must be an http:// or https:// address of a host name or an IP address (IPv6 in brackets)",
     "نقطه\u200cی پایانی S3 باید نشانی http:// یا https:// با نام میزبان یا نشانی IP باشد (IPv6 درون کروشه)"},
    {"failed to start s3 upload: {}", "آپلود S3 شروع نشد: {}"},
    {"failed to start backup upload: {}", "آپلود بکاپ شروع نشد: {}"},
    {"failed to start s3 listing: {}", "فهرست\u200cگیری از S3 شروع نشد: {}"},
    {"failed to start remote listing: {}", "فهرست\u200cگیری از مقصد شروع نشد: {}"},
    {"failed to start remote delete: {}", "حذف از مقصد شروع نشد: {}"},
    {"failed to start s3 delete: {}", "حذف از S3 شروع نشد: {}"},
    {"failed to start s3 abort: {}", "لغو آپلود S3 شروع نشد: {}"},
    {"s3 listing is not JSON: {}", "فهرست S3 به شکل JSON نیست: {}"},
    {"s3 upload failed ({})", "آپلود S3 انجام نشد ({})"},
    {"backup upload failed ({})", "آپلود بکاپ انجام نشد ({})"},
    {"s3 listing failed ({})", "فهرست\u200cگیری از S3 انجام نشد ({})"},
    {"remote listing failed ({})", "فهرست\u200cگیری از مقصد انجام نشد ({})"},
    {"remote delete failed ({})", "حذف از مقصد انجام نشد ({})"},
    {"s3 delete failed ({})", "حذف از S3 انجام نشد ({})"},
    {"s3 abort failed ({})", "لغو آپلود S3 انجام نشد ({})"},
    {"unsupported backup target protocol", "پروتکل مقصد بکاپ پشتیبانی نمی\u200cشود"},
    {"{} on backup target {}, which no longer exists", "{} روی مقصد بکاپ {} که دیگر وجود ندارد"},
    {"the unfinished copy of {} on {} was not removed: {}", "نسخه\u200cی نیمه\u200cکاره\u200cی {} روی {} پاک نشد: {}"},
    {"the copy of {} on {} could not be looked for: {}", "نسخه\u200cی {} روی {} جست\u200cوجو نشد: {}"},
    // The last self-update's failure, and the restart after it.
    {"a self-update is already running", "یک به\u200cروزرسانی خودکار از پیش در حال اجراست"},
    {"failed to download update bundle: {}", "بسته\u200cی به\u200cروزرسانی دانلود نشد: {}"},
    {"curl could not download the update bundle", "curl نتوانست بسته\u200cی به\u200cروزرسانی را دانلود کند"},
    {"update bundle is larger than {}", "بسته\u200cی به\u200cروزرسانی بزرگ\u200cتر از {} است"},
    {"failed to download update checksum: {}", "فایل چک\u200cسام به\u200cروزرسانی دانلود نشد: {}"},
    {"curl could not download the update checksum", "curl نتوانست فایل چک\u200cسام به\u200cروزرسانی را دانلود کند"},
    {"update checksum file is larger than {}", "فایل چک\u200cسام به\u200cروزرسانی بزرگ\u200cتر از {} است"},
    {"failed to read checksum file: {}", "فایل چک\u200cسام خوانده نشد: {}"},
    {"checksum file did not contain a SHA-256 value", "فایل چک\u200cسام مقدار SHA-256 نداشت"},
    {"failed to compute update checksum: {}", "چک\u200cسام به\u200cروزرسانی حساب نشد: {}"},
    {"sha256sum could not verify the update bundle", "\u2068sha256sum\u2069 نتوانست بسته\u200cی به\u200cروزرسانی را بررسی کند"},
    {"update bundle checksum mismatch", "چک\u200cسام بسته\u200cی به\u200cروزرسانی جور نیست"},
    {"failed to extract updated binary: {}", "برنامه\u200cی به\u200cروزشده از بسته بیرون آورده نشد: {}"},
    {"unzip could not extract the update bundle: {}", "\u2068unzip\u2069 نتوانست بسته\u200cی به\u200cروزرسانی را باز کند: {}"},
    {"failed to download helper bundle: {}", "بسته\u200cی برنامه\u200cی کمکی دانلود نشد: {}"},
    {"failed to extract helper binary: {}", "برنامه\u200cی کمکی از بسته بیرون آورده نشد: {}"},
    {"failed to extract XDP object: {}", "شیء XDP از بسته بیرون آورده نشد: {}"},
    {"the updated program is empty", "برنامه\u200cی به\u200cروزشده خالی است"},
    {"the updated program is not a program for this machine", "برنامه\u200cی به\u200cروزشده برای این ماشین ساخته نشده است"},
    {"the updated helper program is empty", "برنامه\u200cی کمکی به\u200cروزشده خالی است"},
    {"the updated helper program is not a program for this machine",
     "برنامه\u200cی کمکی به\u200cروزشده برای این ماشین ساخته نشده است"},
    {"the updated XDP object is empty", "شیء XDP به\u200cروزشده خالی است"},
    {"the updated XDP object is not a BPF object", "شیء XDP به\u200cروزشده یک شیء BPF نیست"},
    {"the updated program does not run on this server: its help did not end",
     "برنامه\u200cی به\u200cروزشده روی این سرور اجرا نمی\u200cشود: راهنمای آن پایان نیافت"},
    {"the updated program does not run on this server: its help failed",
     "برنامه\u200cی به\u200cروزشده روی این سرور اجرا نمی\u200cشود: راهنمای آن خطا داد"},
    {"the updated program does not run on this server: {}", "برنامه\u200cی به\u200cروزشده روی این سرور اجرا نمی\u200cشود: {}"},
    {"failed to create update directory: {}", "پوشه\u200cی به\u200cروزرسانی ساخته نشد: {}"},
    {"failed to stage updated binary: {}", "برنامه\u200cی به\u200cروزشده آماده\u200cی جایگزینی نشد: {}"},
    {"failed to inspect staged binary: {}", "برنامه\u200cی آماده\u200cشده بررسی نشد: {}"},
    {"failed to set binary permissions: {}", "دسترسی\u200cهای برنامه تنظیم نشد: {}"},
    {"failed to replace current binary: {}", "برنامه\u200cی کنونی جایگزین نشد: {}"},
    {"failed to stage helper binary: {}", "برنامه\u200cی کمکی آماده\u200cی جایگزینی نشد: {}"},
    {"failed to inspect staged helper binary: {}", "برنامه\u200cی کمکی آماده\u200cشده بررسی نشد: {}"},
    {"failed to set helper permissions: {}", "دسترسی\u200cهای برنامه\u200cی کمکی تنظیم نشد: {}"},
    {"failed to replace helper binary: {}", "برنامه\u200cی کمکی جایگزین نشد: {}"},
    {"failed to create BPF dir: {}", "پوشه\u200cی BPF ساخته نشد: {}"},
    {"failed to stage XDP object: {}", "شیء XDP آماده\u200cی جایگزینی نشد: {}"},
    {"failed to replace XDP object: {}", "شیء XDP جایگزین نشد: {}"},
    {"failed to derive install root", "ریشه\u200cی نصب به دست نیامد"},
    {"failed to lock the program directory: {}", "پوشه\u200cی برنامه قفل نشد: {}"},
    {"cannot make the run directory {}: {}", "پوشه\u200cی اجرایی {} ساخته نشد: {}"},
    {"cannot open claim file {}: {}", "فایل قفل {} باز نشد: {}"},
    {"cannot lock claim file {}: it keeps being replaced", "فایل قفل {} قفل نشد: پیاپی جایگزین می\u200cشود"},
    {"cannot lock claim file {}: {}", "فایل قفل {} قفل نشد: {}"},
    {"cannot remove {}: {}", "{} برداشته نشد: {}"},
    {"failed to locate current binary: {}", "برنامه\u200cی کنونی پیدا نشد: {}"},
    {"could not detect the Vantorel service unit on this server", "واحد سرویس Vantorel روی این سرور پیدا نشد"},
    {"unsupported service manager; could not restart Vantorel automatically",
     "مدیر سرویس پشتیبانی نمی\u200cشود؛ Vantorel خودکار دوباره راه\u200cاندازی نشد"},
    {"failed to restart {}: {}", "{} دوباره راه\u200cاندازی نشد: {}"},
    {"systemctl restart {} failed", "راه\u200cاندازی دوباره\u200cی {} با \u2068systemctl\u2069 انجام نشد"},
    {"rc-service restart {} failed", "راه\u200cاندازی دوباره\u200cی {} با \u2068rc-service\u2069 انجام نشد"},
    // The restart after a change of the panel's port.
    {"access saved, but the Vantorel service unit could not be detected",
     "دسترسی ذخیره شد، اما واحد سرویس Vantorel پیدا نشد"},
    {"failed to schedule panel restart: {}", "راه\u200cاندازی دوباره\u200cی پنل زمان\u200cبندی نشد: {}"},
    {"access saved, but automatic panel restart could not be scheduled: {}",
     "دسترسی ذخیره شد، اما راه\u200cاندازی دوباره\u200cی خودکار پنل زمان\u200cبندی نشد: {}"},
    {"systemd-run did not provide an error message", "\u2068systemd-run\u2069 پیام خطایی نداد"},
    // The network controls' last statuses.
    {"active", "فعال"},
    {"only ipv4 is supported", "فقط IPv4 پشتیبانی می\u200cشود"},
    {"waiting for interface {}", "در انتظار اینترفیس {}"},
    {"tcp conn limit chain cleared", "زنجیره\u200cی محدودیت اتصال TCP خالی شد"},
    {"applied tcp conn limit of {} per source ip on port {}",
     "اعمال شد: حداکثر {} اتصال از هر IP مبدأ به پورت {}"},
    {"applied egress speed limit of {} on {} port {}", "اعمال شد: محدودیت سرعت خروجی {} روی {} پورت {}"},
    {"applied source {} for {}", "اعمال شد: مبدأ {} برای {}"},
    {"applied {} host forward to {}", "اعمال شد: فوروارد میزبان {} به {}"},
    {"applied {}", "اعمال شد: {}"},
    {"speed limit rule needs an interface name", "قاعده\u200cی محدودیت سرعت نام اینترفیس لازم دارد"},
    {"speed limit interface name is not a valid interface name", "نام اینترفیس محدودیت سرعت نامعتبر است"},
    {"speed limit protocol must be tcp or udp", "پروتکل محدودیت سرعت باید TCP یا UDP باشد"},
    {"speed limit port must be from 1 to 65535", "پورت محدودیت سرعت باید از 1 تا 65535 باشد"},
    {"speed limit rate unit must be kbps, mbps or gbps", "واحد نرخ محدودیت سرعت باید Kbps، Mbps یا Gbps باشد"},
    {"speed limit rate must be a whole number from 1 to {}", "نرخ محدودیت سرعت باید عدد درستی از 1 تا {} باشد"},
    {"speed limit slot {} is out of range for traffic control (1 to {})",
     "خانه\u200cی {} محدودیت سرعت بیرون از بازه\u200cی کنترل ترافیک است (1 تا {})"},
    {"speed limit interface {} already has a queueing discipline of its own ({}), which the node leaves in place",
     "اینترفیس {} محدودیت سرعت از پیش صف\u200cبندی خودش را دارد ({}) و نود آن را دست نمی\u200cزند"},
    {"no free traffic-control slot: delete a speed limit first (at most {})",
     "خانه\u200cی آزادی برای کنترل ترافیک نیست: نخست یک محدودیت سرعت را حذف کنید (حداکثر {})"},
    {"tcp conn limit port must be from 1 to 65535", "پورت محدودیت اتصال TCP باید از 1 تا 65535 باشد"},
    {"tcp conn limit per-IP connection limit must be from 1 to 4294967295",
     "حداکثر اتصال هر IP در محدودیت اتصال TCP باید از 1 تا 4294967295 باشد"},
    {"traffic watcher family must be ipv4, ipv6 or any", "خانواده\u200cی IP ناظر ترافیک باید IPv4، IPv6 یا هر کدام باشد"},
    {"traffic watcher direction must be input or output", "جهت ناظر ترافیک باید ورودی یا خروجی باشد"},
    {"traffic watcher protocol must be tcp, udp or any", "پروتکل ناظر ترافیک باید TCP، UDP یا هر کدام باشد"},
    {"traffic watcher source IP must be an address, a network such as 198.51.100.0/24, or * for any",
     "IP مبدأ ناظر ترافیک باید یک نشانی، یک شبکه مانند 198.51.100.0/24 یا * برای همه باشد"},
    {"traffic watcher source IP does not match family {}", "IP مبدأ ناظر ترافیک با خانواده\u200cی {} جور نیست"},
    {"traffic watcher port must be from 1 to 65535", "پورت ناظر ترافیک باید از 1 تا 65535 باشد"},
    {"forward rule '{}' needs a target IP", "قاعده\u200cی فوروارد «{}» IP مقصد لازم دارد"},
    {"forward rule '{}' has an invalid source IP filter", "فیلتر IP مبدأ در قاعده\u200cی فوروارد «{}» نامعتبر است"},
    {"forward rule '{}' source IP filter does not match the selected family",
     "فیلتر IP مبدأ در قاعده\u200cی فوروارد «{}» با خانواده\u200cی انتخاب\u200cشده جور نیست"},
    {"forward rule '{}' uses unsupported protocol '{}'", "قاعده\u200cی فوروارد «{}» پروتکل پشتیبانی\u200cنشده\u200cی «{}» را به کار می\u200cبرد"},
    {"forward rule '{}' needs family ipv4 or ipv6", "قاعده\u200cی فوروارد «{}» خانواده\u200cی IPv4 یا IPv6 لازم دارد"},
    {"forward rule '{}' needs a literal target IP address", "قاعده\u200cی فوروارد «{}» خود نشانی IP مقصد را لازم دارد"},
    {"forward rule '{}' target IP does not match the selected family",
     "IP مقصد در قاعده\u200cی فوروارد «{}» با خانواده\u200cی انتخاب\u200cشده جور نیست"},
    {"forward rule '{}' cannot forward to the unspecified address {}: it names no host",
     "قاعده\u200cی فوروارد «{}» نمی\u200cتواند به نشانی نامشخص {} فوروارد کند: این نشانی هیچ میزبانی را نام نمی\u200cبرد"},
    {"forward rule '{}' cannot forward to the broadcast address {}: a forward carries each connection to one host",
     "قاعده\u200cی فوروارد «{}» نمی\u200cتواند به نشانی همگانی {} فوروارد کند: فوروارد هر اتصال را به یک میزبان می\u200cبرد"},
    {"forward rule '{}' cannot forward to the multicast address {}: a forward carries each connection to one host",
     "قاعده\u200cی فوروارد «{}» نمی\u200cتواند به نشانی چندپخشی {} فوروارد کند: فوروارد هر اتصال را به یک میزبان می\u200cبرد"},
    {"forward rule '{}' cannot forward to the loopback address {}: connections from other hosts never reach it; use an "
     "address of this host that the service listens on",
     "قاعده\u200cی فوروارد «{}» نمی\u200cتواند به نشانی لوپ\u200cبک {} فوروارد کند: اتصال\u200cهای میزبان\u200cهای دیگر هرگز به آن "
     "نمی\u200cرسند؛ نشانی\u200cای از همین میزبان را به کار ببرید که سرویس روی آن گوش می\u200cدهد"},
    {"forward rule '{}' cannot forward to the address {} of 0.0.0.0/8: that network is reserved, and most hosts and "
     "routers drop what is sent to it",
     "قاعده\u200cی فوروارد «{}» نمی\u200cتواند به نشانی {} از 0.0.0.0/8 فوروارد کند: این شبکه رزروشده است و بیشتر "
     "میزبان\u200cها و روترها آنچه را به آن فرستاده شود دور می\u200cریزند"},
    {"forward rule '{}' cannot forward to the IPv4-mapped address {}: it stands for the IPv4 host {}, which an IPv6 "
     "forward never reaches",
     "قاعده\u200cی فوروارد «{}» نمی\u200cتواند به نشانی نگاشته\u200cشده\u200cی IPv4 {} فوروارد کند: این نشانی نماینده\u200cی "
     "میزبان IPv4 {} است که فوروارد IPv6 هرگز به آن نمی\u200cرسد"},
    {"forward rule '{}' cannot take connections from the unspecified address {}: no connection comes from it; leave "
     "the source empty for any source",
     "قاعده\u200cی فوروارد «{}» نمی\u200cتواند اتصال\u200cها را از نشانی نامشخص {} بگیرد: هیچ اتصالی از آن نمی\u200cآید؛ "
     "برای هر مبدأ، مبدأ را خالی بگذارید"},
    {"forward rule '{}' cannot take connections from the loopback address {}: the kernel drops what other hosts send "
     "from it, and no answer to it comes back from another host",
     "قاعده\u200cی فوروارد «{}» نمی\u200cتواند اتصال\u200cها را از نشانی لوپ\u200cبک {} بگیرد: کرنل آنچه میزبان\u200cهای "
     "دیگر از آن بفرستند دور می\u200cریزد و هیچ پاسخی از میزبان دیگری به آن برنمی\u200cگردد"},
    {"forward rule '{}' cannot take connections from the broadcast address {}: the kernel drops what comes from it",
     "قاعده\u200cی فوروارد «{}» نمی\u200cتواند اتصال\u200cها را از نشانی همگانی {} بگیرد: کرنل آنچه از آن بیاید دور "
     "می\u200cریزد"},
    {"forward rule '{}' cannot take connections from the multicast address {}: the kernel drops what comes from it",
     "قاعده\u200cی فوروارد «{}» نمی\u200cتواند اتصال\u200cها را از نشانی چندپخشی {} بگیرد: کرنل آنچه از آن بیاید دور "
     "می\u200cریزد"},
    {"forward rule '{}' cannot take connections from the IPv4-mapped address {}: it stands for the IPv4 host {}, whose "
     "connections arrive as IPv4 and never reach an IPv6 forward",
     "قاعده\u200cی فوروارد «{}» نمی\u200cتواند اتصال\u200cها را از نشانی نگاشته\u200cشده\u200cی IPv4 {} بگیرد: این نشانی "
     "نماینده\u200cی میزبان IPv4 {} است که اتصال\u200cهایش به شکل IPv4 می\u200cرسند و هرگز به فوروارد IPv6 نمی\u200cرسند"},
    {"forward rule '{}' cannot forward to the broadcast address {}: it is the broadcast address of a network of this host",
     "قاعده\u200cی فوروارد «{}» نمی\u200cتواند به نشانی همگانی {} فوروارد کند: این نشانی همگانی یکی از شبکه\u200cهای همین میزبان است"},
    {"forward rule '{}' needs a listen port for {} forwarding", "قاعده\u200cی فوروارد «{}» برای فوروارد {} پورت شنود لازم دارد"},
    {"forward rule '{}' needs a target port for {} forwarding", "قاعده\u200cی فوروارد «{}» برای فوروارد {} پورت مقصد لازم دارد"},
    {"forward rule '{}' has an invalid interface name", "نام اینترفیس در قاعده\u200cی فوروارد «{}» نامعتبر است"},
    {"source ip rule '{}' needs a destination ip", "قاعده\u200cی IP مبدأ «{}» IP مقصد لازم دارد"},
    {"source ip rule '{}' needs a source ip", "قاعده\u200cی IP مبدأ «{}» IP مبدأ لازم دارد"},
    {"source ip rule '{}' has an invalid destination ip", "IP مقصد در قاعده\u200cی IP مبدأ «{}» نامعتبر است"},
    {"source ip rule '{}' has an invalid source ip", "IP مبدأ در قاعده\u200cی IP مبدأ «{}» نامعتبر است"},
    {"source ip rule '{}' has an invalid translate ip", "IP ترجمه در قاعده\u200cی IP مبدأ «{}» نامعتبر است"},
    {"source ip rule '{}' has an invalid interface name", "نام اینترفیس در قاعده\u200cی IP مبدأ «{}» نامعتبر است"},
    {"source ip rule '{}' has a source ip no peer can answer: {}",
     "IP مبدأ قاعده\u200cی IP مبدأ «{}» نشانی\u200cای است که هیچ همتایی به آن پاسخ نمی\u200cدهد: {}"},
    {"source ip rule '{}' has a destination ip that names no peer: {}",
     "IP مقصد قاعده\u200cی IP مبدأ «{}» هیچ همتایی را نام نمی\u200cبرد: {}"},
    {"source ip rule '{}' has a translate ip that names no peer: {}",
     "IP ترجمه\u200cی قاعده\u200cی IP مبدأ «{}» هیچ همتایی را نام نمی\u200cبرد: {}"},
    {"source ip engine is not installed (missing vantorel-bpf)", "موتور IP مبدأ نصب نیست (vantorel-bpf نیست)"},
    {"source ip engine returned invalid response", "موتور IP مبدأ پاسخ نامعتبری برگرداند"},
    {"source ip engine key is missing", "کلید موتور IP مبدأ نیست"},
    {"source ip engine was stopped after {} ms without an answer", "موتور IP مبدأ پس از {} میلی\u200cثانیه بی\u200cپاسخ متوقف شد"},
    {"failed to write source ip engine key: {}", "کلید موتور IP مبدأ نوشته نشد: {}"},
    {"a rule word cannot go into a restore script: {}", "یک واژه\u200cی قاعده نمی\u200cتواند در اسکریپت بازگردانی بیاید: {}"},
    {"{} was stopped after {} minutes", "{} پس از {} دقیقه متوقف شد"},
    {"{} refused the rules of more than {} rows, so its chains were left as they were: {}",
     "{} قاعده\u200cهای بیش از {} ردیف را نپذیرفت، پس زنجیره\u200cهایش همان\u200cطور که بودند ماندند: {}"},
    {"{} refused the rule: {}", "{} قاعده را نپذیرفت: {}"},
    {"{} refused the rule", "{} قاعده را نپذیرفت"},
    // The server health report's Check-Host rows.
    {"failed to start Check-Host ping request: {}", "درخواست پینگ Check-Host شروع نشد: {}"},
    {"Check-Host ping request failed", "درخواست پینگ Check-Host انجام نشد"},
    {"failed to parse Check-Host request id: {}", "شناسه\u200cی درخواست Check-Host خوانده نشد: {}"},
    {"failed to fetch Check-Host results: {}", "نتیجه\u200cهای Check-Host گرفته نشد: {}"},
    {"Check-Host result request failed", "درخواست نتیجه\u200cی Check-Host انجام نشد"},
    {"failed to parse Check-Host result payload: {}", "نتیجه\u200cهای Check-Host خوانده نشد: {}"},
    {"Check-Host returned an empty request id", "Check-Host شناسه\u200cی درخواست خالی برگرداند"},
    {"Check-Host returned an invalid request id", "Check-Host شناسه\u200cی درخواست نامعتبری برگرداند"},
    {"Check-Host ping answer is larger than {}", "پاسخ پینگ Check-Host بزرگ\u200cتر از {} است"},
    {"Check-Host result payload is larger than {}", "نتیجه\u200cهای Check-Host بزرگ\u200cتر از {} است"},
    // The tunnel diagnostics.
    {"iperf3 upload test did not finish within {} seconds", "آزمون آپلود iperf3 در {} ثانیه تمام نشد"},
    {"iperf3 download test did not finish within {} seconds", "آزمون دانلود iperf3 در {} ثانیه تمام نشد"},
    {"failed to parse iperf3 output: {}", "خروجی iperf3 تجزیه نشد: {}"},
    // A tunnel monitor's message: building, checking and taking down its tunnel.
    {"managed L2TP creation needs Outer Local set to this server address",
     "ساختن L2TP مدیریت\u200cشده نیاز دارد که «لوکال بیرونی» روی نشانی این سرور تنظیم شود"},
    {"managed ESP/XFRM interface {} exists with wrong if_id and was not created by this node, so it is left as it is",
     "اینترفیس ESP/XFRM مدیریت\u200cشده\u200cی {} با if_id نادرست وجود دارد و این نود آن را نساخته است، پس همان\u200cطور که هست "
     "می\u200cماند"},
    {"managed ESP/XFRM interface {} exists with wrong if_id and could not be recreated: {}",
     "اینترفیس ESP/XFRM مدیریت\u200cشده\u200cی {} با if_id نادرست وجود دارد و دوباره ساخته نشد: {}"},
    {"managed ESP/XFRM interface creation needs a source interface, an Outer Local address that can be matched to an "
     "uplink, or a routable Outer Remote/default route",
     "ساختن اینترفیس ESP/XFRM مدیریت\u200cشده یک «اینترفیس مبدأ»، یک نشانی «لوکال بیرونی» که با یک آپ\u200cلینک جور شود، یا "
     "یک «ریموت بیرونی» یا مسیر پیش\u200cفرضِ رسیدنی لازم دارد"},
    {"failed to read the link type of interface {}: {}", "نوع لینک اینترفیس {} خوانده نشد: {}"},
    {"failed to mark managed tunnel interface {} as created by this node: {}",
     "اینترفیس تونل مدیریت\u200cشده\u200cی {} به\u200cنام ساخته\u200cی این نود نشان\u200cگذاری نشد: {}"},
    {"network interface not found: {}", "اینترفیس شبکه پیدا نشد: {}"},
    {"managed tunnel creation needs Outer Remote set to the other server address",
     "ساختن تونل مدیریت\u200cشده نیاز دارد که «ریموت بیرونی» روی نشانی سرور دیگر تنظیم شود"},
    {"managed tunnel creation needs Local Tunnel Address / CIDR or an Inner Probe that lets Castellavor derive it "
     "automatically",
     "ساختن تونل مدیریت\u200cشده «آدرس محلی تونل / CIDR» یا «مقصد کاوش داخلی»ای لازم دارد که Castellavor نشانی را خودکار "
     "از آن به دست آورد"},
    {"managed tunnel creation finished but interface is still missing: {}",
     "ساختن تونل مدیریت\u200cشده تمام شد اما اینترفیس هنوز نیست: {}"},
    {"managed tunnel creation did not produce interface {} before the timeout",
     "ساختن تونل مدیریت\u200cشده تا پایان مهلت اینترفیس {} را پدید نیاورد"},
    {"managed tunnel interface exists but has no usable local inner address; set Tunnel Address / CIDR or use a peer "
     "Inner Probe that lets Castellavor derive the local /30 or /127 automatically",
     "اینترفیس تونل مدیریت\u200cشده وجود دارد اما نشانی داخلی محلیِ به\u200cکارآمدنی ندارد؛ «آدرس محلی تونل / CIDR» را تنظیم "
     "کنید یا «مقصد کاوش داخلی» را نشانی طرف مقابل بگذارید تا Castellavor نشانی محلی /30 یا /127 را خودکار به دست آورد"},
    {"managed tunnel {} exists but could not be brought up: {}", "تونل مدیریت\u200cشده\u200cی {} وجود دارد اما روشن نشد: {}"},
    {"managed tunnel {} needs Inner Probe set so its point-to-point peer address can be configured",
     "تونل مدیریت\u200cشده\u200cی {} نیاز دارد «مقصد کاوش داخلی» تنظیم شود تا نشانی نقطه\u200cبه\u200cنقطه\u200cی طرف مقابل آن پیکربندی شود"},
    {"managed EtherIP creation is not available: Linux and iproute2 have no etherip link type; create the interface "
     "outside Castellavor and turn off automatic creation",
     "ساختن ETHERIP مدیریت\u200cشده ممکن نیست: Linux و iproute2 نوع لینک \u2068etherip\u2069 ندارند؛ اینترفیس را بیرون از "
     "Castellavor بسازید و «ساخت خودکار اینترفیس» را خاموش کنید"},
    {"managed ENCAP currently supports IPv4 outer endpoints only",
     "ENCAP مدیریت\u200cشده فعلاً فقط نقطه\u200cهای پایانی بیرونی IPv4 را پشتیبانی می\u200cکند"},
    {"failed to create managed tunnel interface {}: {}", "اینترفیس تونل مدیریت\u200cشده\u200cی {} ساخته نشد: {}"},
    {"managed tunnel outer remote {} reads as a number, which ip takes for another address",
     "«ریموت بیرونی» تونل مدیریت\u200cشده، {}، به شکل عدد خوانده می\u200cشود و \u2068ip\u2069 آن را نشانی دیگری می\u200cگیرد"},
    {"managed GRE key is no key as ip reads it: a decimal number without leading zeros, 0x and hex digits, or an "
     "IPv4 address",
     "کلید GRE تونل مدیریت\u200cشده آن\u200cطور که \u2068ip\u2069 می\u200cخواند کلید نیست: باید عدد دهدهی بدون صفر "
     "ابتدایی، 0x با رقم\u200cهای هگز، یا نشانی IPv4 باشد"},
    {"managed tunnel address {} is not an IP address or network as ip reads it: write the prefix length in plain "
     "decimal",
     "نشانی تونل مدیریت\u200cشده، {}، آن\u200cطور که \u2068ip\u2069 می\u200cخواند نشانی یا شبکه\u200cی IP نیست: طول "
     "پیشوند را با عدد دهدهی ساده بنویسید"},
    {"failed to configure GUE receive port {}: {}", "پورت دریافت GUE {} تنظیم نشد: {}"},
    {"WireGuard tunnel creation needs a private key", "ساختن تونل WireGuard کلید خصوصی لازم دارد"},
    {"WireGuard tunnel creation needs a peer public key", "ساختن تونل WireGuard کلید عمومی طرف مقابل را لازم دارد"},
    {"WireGuard tunnel creation needs Outer Remote set to the peer endpoint",
     "ساختن تونل WireGuard نیاز دارد که «ریموت بیرونی» روی نقطه\u200cی پایانی طرف مقابل تنظیم شود"},
    {"WireGuard tunnel creation needs a transport port for the peer endpoint",
     "ساختن تونل WireGuard برای نقطه\u200cی پایانی طرف مقابل «پورت ترنسپورت» لازم دارد"},
    {"failed to write temporary WireGuard config: {}", "پیکربندی موقت WireGuard نوشته نشد: {}"},
    {"failed to secure temporary WireGuard config: {}", "دسترسی به پیکربندی موقت WireGuard بسته نشد: {}"},
    {"failed to configure WireGuard interface {}: {}", "اینترفیس WireGuard {} پیکربندی نشد: {}"},
    {"wg setconf did not finish within {} s", "فرمان \u2068wg setconf\u2069 در {} ثانیه تمام نشد"},
    {"TUN tunnel runtime is handled by socat/ptunnel", "تونل TUN را socat/ptunnel اجرا می\u200cکند"},
    {"SSH tunnel runtime is handled by OpenSSH", "تونل SSH را OpenSSH اجرا می\u200cکند"},
    {"Reverse SSH tunnel runtime is handled by a peer-initiated OpenSSH session",
     "تونل SSH معکوس را جلسه\u200cی OpenSSH\u200cای اجرا می\u200cکند که طرف مقابل آغاز می\u200cکند"},
    {"unknown tunnel protocol", "پروتکل تونل ناشناخته است"},
    {"failed to parse local tunnel address from {} for {}", "نشانی محلی تونل از {} برای {} خوانده نشد"},
    {"failed to configure point-to-point tunnel address {} peer {} on {}: {}",
     "نشانی نقطه\u200cبه\u200cنقطه\u200cی تونل {} با طرف مقابل {} روی {} پیکربندی نشد: {}"},
    {"failed to configure inner tunnel address {} on {}: {}", "نشانی داخلی تونل {} روی {} پیکربندی نشد: {}"},
    {"failed to install inner peer route {} on {}: {}", "مسیر طرف مقابل داخلی {} روی {} گذاشته نشد: {}"},
    {"failed to determine the local outer IP for ESP/XFRM", "IP بیرونی محلی برای ESP/XFRM پیدا نشد"},
    {"ESP tunnel interface {} has no local inner IP configured", "برای اینترفیس تونل ESP {} هیچ IP داخلی محلی تنظیم نشده است"},
    {"ESP outer address is not an IP address: {}", "نشانی بیرونی ESP یک نشانی IP نیست: {}"},
    {"ESP key label is missing: place the same secret key label on both nodes in {} (mode 0600)",
     "برچسب کلید ESP نیست: همان برچسب کلید پنهان را روی هر دو نود در {} بگذارید (با دسترسی 0600)"},
    {"failed to read ESP key label {}: {}", "برچسب کلید ESP {} خوانده نشد: {}"},
    {"ESP tunnel creation needs Outer Remote set to the other server IP",
     "ساختن تونل ESP نیاز دارد که «ریموت بیرونی» روی IP سرور دیگر تنظیم شود"},
    {"ESP tunnel creation needs Inner Probe set to the remote tunnel IP",
     "ساختن تونل ESP نیاز دارد که «مقصد کاوش داخلی» روی IP تونل طرف مقابل تنظیم شود"},
    {"failed to configure ESP XFRM state on {}: {}", "وضعیت XFRM برای ESP روی {} پیکربندی نشد: {}"},
    {"failed to configure ESP XFRM policy on {}: {}", "سیاست XFRM برای ESP روی {} پیکربندی نشد: {}"},
    {"invalid log file name: {}", "نام فایل گزارش نامعتبر است: {}"},
    {"invalid interface name: {}", "نام اینترفیس نامعتبر است: {}"},
    {"failed to bring interface {} up: {}", "اینترفیس {} روشن نشد: {}"},
    {"interface {} is a plain device without a link type; protocol {} expects {}",
     "اینترفیس {} دستگاهی ساده و بی\u200cنوع لینک است؛ پروتکل {} یکی از این نوع\u200cها را می\u200cخواهد: {}"},
    {"interface {} has link type {}; protocol {} expects {}",
     "اینترفیس {} نوع لینک {} دارد؛ پروتکل {} یکی از این نوع\u200cها را می\u200cخواهد: {}"},
    {"failed to execute wg {}: {}", "فرمان \u2068wg\u2069 {} اجرا نشد: {}"},
    {"wg {} exited with status {}", "فرمان \u2068wg\u2069 {} با وضعیت {} پایان یافت"},
    {"wg {} returned an empty value", "فرمان \u2068wg\u2069 {} مقدار خالی برگرداند"},
    {"failed while waiting for ptunnel-ng to expose 127.0.0.1:{}: {}",
     "هنگام انتظار برای باز شدن 127.0.0.1:{} به دست ptunnel-ng خطا رخ داد: {}"},
    {"local tunnel forward 127.0.0.1:{} did not become ready before the timeout",
     "فوروارد محلی تونل روی 127.0.0.1:{} تا پایان مهلت آماده نشد"},
    {"ptunnel-ng kept exiting early with status {}", "ptunnel-ng پیاپی زود بسته شد، با وضعیت {}"},
    {"another program listens on 127.0.0.1:{}", "برنامه\u200cی دیگری روی 127.0.0.1:{} گوش می\u200cدهد"},
    // Why a tun-helper refused a lane, as its log says and a tunnel's message repeats.
    {"tunnel lane refused: {}", "مسیر تونل پذیرفته نشد: {}"},
    {"the lane's far end proved another tunnel key than this end's",
     "سر دیگر مسیر، کلید تونلی جز کلید این سر را ثابت کرد"},
    {"the lane's far end refused this end's proof of the tunnel key",
     "سر دیگر مسیر، اثبات کلید تونل از سوی این سر را نپذیرفت"},
    {"a connection proved another tunnel key than this end's (from {})",
     "اتصالی کلید تونلی جز کلید این سر را ثابت کرد (از {})"},
    {"the lane's far end closed it before answering this end's proof",
     "سر دیگر مسیر، پیش از پاسخ به اثبات این سر، آن را بست"},
    {"the lane's far end runs an earlier version of this program, whose lanes prove no tunnel key: update both ends "
     "of the tunnel together (from {})",
     "سر دیگر مسیر نسخه\u200cی پیشین این برنامه را اجرا می\u200cکند که مسیرهایش کلید تونل را ثابت نمی\u200cکنند: هر دو سر "
     "تونل را با هم به\u200cروزرسانی کنید (از {})"},
    {"the lane's far end runs an earlier version of this program, whose lanes prove no tunnel key: update both ends "
     "of the tunnel together",
     "سر دیگر مسیر نسخه\u200cی پیشین این برنامه را اجرا می\u200cکند که مسیرهایش کلید تونل را ثابت نمی\u200cکنند: هر دو سر "
     "تونل را با هم به\u200cروزرسانی کنید"},
    {"a datagram proved another tunnel key than this end's (from {})", "دیتاگرامی کلید تونلی جز کلید این سر را ثابت کرد (از {})"},
    {"a datagram did not prove the tunnel key (from {})", "دیتاگرامی کلید تونل را ثابت نکرد (از {})"},
    {"a datagram answered no recent challenge of this end (from {})",
     "دیتاگرامی به هیچ چالش تازه\u200cای از این سر پاسخ نداد (از {})"},
    {"a datagram from the lane's far end did not prove the tunnel key", "دیتاگرامی از سر دیگر مسیر کلید تونل را ثابت نکرد"},
    {"the lane's far end did not prove the lane key within {} s", "سر دیگر مسیر، کلید مسیر را در {} ثانیه ثابت نکرد"},
    {"a connection did not prove the lane key in time (from {})", "اتصالی کلید مسیر را به\u200cموقع ثابت نکرد (از {})"},
    {"{} is not the forward of process {}: another program listens there",
     "{} فوروارد فرایند {} نیست: برنامه\u200cی دیگری آنجا گوش می\u200cدهد"},
    {"{} is not the forward of process {}: it does not listen there",
     "{} فوروارد فرایند {} نیست: آن فرایند آنجا گوش نمی\u200cدهد"},
    {"{} changed hands while the lane was made", "{} هنگام ساختن مسیر دست\u200cبه\u200cدست شد"},
    {"failed to keep the ICMP tunnel forward ports to this node: {}", "پورت\u200cهای فوروارد تونل ICMP برای این نود نگه داشته نشد: {}"},
    {"failed to write temporary SSH private key: {}", "کلید خصوصی موقت SSH نوشته نشد: {}"},
    {"no directory for SSH key files is set", "پوشه\u200cای برای فایل\u200cهای کلید SSH تنظیم نشده است"},
    {"SSH tunnel session ended before interface {} appeared: {}", "جلسه\u200cی تونل SSH پیش از پدید آمدن اینترفیس {} پایان یافت: {}"},
    {"SSH tunnels need an interface name like tun42, got {}", "تونل\u200cهای SSH نام اینترفیسی مانند tun42 لازم دارند، اما {} داده شد"},
    {"SSH username must not begin with \"-\": {}", "نام کاربری SSH نباید با «-» آغاز شود: {}"},
    {"SSH host must not begin with \"-\": {}", "میزبان SSH نباید با «-» آغاز شود: {}"},
    {"SSH tunnel peer address must be an IP address, got {}", "نشانی طرف مقابل تونل SSH باید یک نشانی IP باشد، اما {} داده شد"},
    {"SSH tunnel local inner address must be an IP address, got {}",
     "نشانی داخلی محلی تونل SSH باید یک نشانی IP باشد، اما {} داده شد"},
    {"failed to configure remote SSH tunnel peer: {}", "طرف مقابل تونل SSH پیکربندی نشد: {}"},
    {"the peer did not finish the command within {} s", "طرف مقابل فرمان را در {} ثانیه تمام نکرد"},
    {"cannot pass {} to socat: only letters, digits, \".\", \"-\", \"_\" and \"/\" are allowed there",
     "{} را نمی\u200cتوان به \u2068socat\u2069 داد: آنجا فقط حرف، رقم، «.»، «-»، «_» و «/» پذیرفته می\u200cشود"},
    {"a TUN listener accepts only its peer, so Outer Remote must be the peer's IP address, got {}",
     "لیسنر TUN فقط طرف مقابل خود را می\u200cپذیرد، پس «ریموت بیرونی» باید نشانی IP طرف مقابل باشد، اما {} داده شد"},
    {"failed to resolve current castellavor binary path: {}", "مسیر برنامه\u200cی کنونی Castellavor پیدا نشد: {}"},
    {"TUN over ICMP needs a local forward port", "TUN روی ICMP پورت فوروارد محلی لازم دارد"},
    {"TUN over ICMP needs a bridge transport port", "TUN روی ICMP پورت ترنسپورت پل لازم دارد"},
    {"TUN over {} needs a transport port", "TUN روی {} «پورت ترنسپورت» لازم دارد"},
    {"TUN over {} needs a tunnel key that only its two ends know: type one into \"Tunnel Key / IF-ID\" of this "
     "monitor and of the peer's (Edit), or save this monitor to have one generated and copy it from \"Peer Keys\" in "
     "its row to the peer's monitor",
     "TUN روی {} کلید تونلی لازم دارد که فقط دو سر آن بدانند: آن را در «کلید تونل / IF-ID» این مانیتور و مانیتور طرف "
     "مقابل (ویرایش) وارد کنید، یا این مانیتور را ذخیره کنید تا کلیدی برایش ساخته شود و آن را از «کلیدهای طرف مقابل» در "
     "ردیفش به مانیتور طرف مقابل ببرید"},
    {"the tunnel helper ended before interface {} appeared: {}", "برنامه\u200cی کمکی تونل پیش از پدید آمدن اینترفیس {} پایان یافت: {}"},
    {"failed to bind tunnel helper listener on {}: {}", "برنامه\u200cی کمکی تونل نتوانست روی {} گوش بدهد: {}"},
    {"failed to bind the tunnel helper's source port {}: {}", "برنامه\u200cی کمکی تونل نتوانست پورت مبدأ {} را بگیرد: {}"},
    {"unsupported TUN transport {}; choose udp, tcp, icmp, or bip",
     "ترنسپورت TUN {} پشتیبانی نمی\u200cشود؛ یکی از UDP، TCP، ICMP یا BIP را برگزینید"},
    {"failed to remove GUE receive port {}: {}", "پورت دریافت GUE {} برداشته نشد: {}"},
    {"failed to remove inner address {} from tunnel interface {}: {}",
     "نشانی داخلی {} از اینترفیس تونل {} برداشته نشد: {}"},
    {"failed to remove tunnel interface {}: {}", "اینترفیس تونل {} برداشته نشد: {}"},
    {"failed to lock runtime state", "وضعیت اجرایی قفل نشد"},
    // A proxy monitor's message.
    {"failed to parse proxy simulation status: {}", "وضعیت شبیه\u200cسازی پراکسی خوانده نشد: {}"},
    {"proxy test URL must not begin with \"-\"", "URL آزمون پراکسی نباید با «-» آغاز شود"},
    {"proxy simulation request succeeded", "درخواست شبیه\u200cسازی پراکسی موفق بود"},
    {"request succeeded", "درخواست موفق بود"},
    {"failed to read WireGuard interface operstate: {}", "وضعیت اینترفیس WireGuard خوانده نشد: {}"},
    {"failed to bind UDP socket for WireGuard probe: {}", "سوکت UDP برای کاوش WireGuard باز نشد: {}"},
    {"failed to set WireGuard UDP timeout: {}", "مهلت UDP برای WireGuard تنظیم نشد: {}"},
    {"WireGuard UDP probe send failed: {}", "فرستادن کاوش UDP به WireGuard انجام نشد: {}"},
    {"WireGuard UDP endpoint probe was sent; add an interface or inner probe for deeper validation",
     "کاوش UDP به نقطه\u200cی پایانی WireGuard فرستاده شد؛ برای بررسی دقیق\u200cتر یک اینترفیس یا مقصد کاوش داخلی بیفزایید"},
    {"direct listener mode needs a remote listener host and port", "حالت لیسنر مستقیم میزبان و پورت لیسنر ریموت لازم دارد"},
    {"remote listener port is required when no local entry is configured",
     "وقتی ورودی محلی تنظیم نشده است، پورت لیسنر ریموت لازم است"},
    {"{} direct listener TCP connect failed: {}", "اتصال TCP به لیسنر مستقیم {} برقرار نشد: {}"},
    {"{} direct listener TCP reachability check succeeded; this is not a full proxy simulation",
     "بررسی دسترس\u200cپذیری TCP لیسنر مستقیم {} موفق بود؛ این یک شبیه\u200cسازی کامل پراکسی نیست"},
    {"this VMess/VLESS/Trojan/Shadowsocks monitor needs a local SOCKS/HTTP entry to do a real client-style simulation; "
     "switch Local Entry Type to Direct only if you intentionally want listener reachability instead",
     "این مانیتور VMess/VLESS/Trojan/Shadowsocks برای شبیه\u200cسازی واقعی مانند یک کلاینت، ورودی محلی SOCKS/HTTP لازم "
     "دارد؛ «نوع ورودی محلی» را فقط وقتی به «فقط لیسنر مستقیم» تغییر دهید که به\u200cعمد تنها دسترس\u200cپذیری لیسنر را "
     "می\u200cخواهید"},
    {"{} local entry is configured but incomplete; add the missing host or port and the probe will use {} automatically "
     "when Test URL is left empty",
     "ورودی محلی {} تنظیم شده اما کامل نیست؛ میزبان یا پورت جاافتاده را بیفزایید، و وقتی «URL تست» خالی بماند کاوش "
     "خودکار {} را به کار می\u200cبرد"},
    {"{} proxy host could not be resolved at {}: {}", "میزبان پراکسی {} در {} پیدا نشد: {}"},
    {"{} proxy is not reachable at {}: {}", "پراکسی {} در {} در دسترس نیست: {}"},
    {"local {} entry host could not be resolved at {}: {}. Keep Direct listener only if you only want a listener "
     "reachability check, or point this monitor at the real local Xray/V2Ray/Sing-box entry.",
     "میزبان ورودی محلی {} در {} پیدا نشد: {}. «فقط لیسنر مستقیم» را فقط وقتی نگه دارید که تنها بررسی دسترس\u200cپذیری "
     "لیسنر را می\u200cخواهید، یا این مانیتور را به ورودی محلی واقعی Xray/V2Ray/Sing-box ببرید."},
    {"embedded local Xray does not support {} profiles", "Xray محلی داخلی پروفایل\u200cهای {} را پشتیبانی نمی\u200cکند"},
    {"embedded local Xray profile is missing {}", "پروفایل Xray محلی داخلی {} را ندارد"},
    {"embedded local Xray does not support the imported transport network {}",
     "Xray محلی داخلی شبکه\u200cی انتقال واردشده\u200cی {} را پشتیبانی نمی\u200cکند"},
    {"embedded local Xray does not support imported stream security {}",
     "Xray محلی داخلی امنیت جریان واردشده\u200cی {} را پشتیبانی نمی\u200cکند"},
    {"embedded local Xray binary {} cannot be checked: {}", "برنامه\u200cی Xray محلی داخلی {} بررسی نمی\u200cشود: {}"},
    {"embedded local Xray binary {} is not safe to run: {}", "اجرای برنامه\u200cی Xray محلی داخلی {} امن نیست: {}"},
    {"could not find an Xray binary for embedded local-entry simulation",
     "برنامه\u200cی Xray برای شبیه\u200cسازی با ورودی محلی داخلی پیدا نشد"},
    {"embedded local Xray resolved an invalid proxy endpoint {}: {}",
     "Xray محلی داخلی نقطه\u200cی پایانی پراکسی نامعتبر {} را یافت: {}"},
    {"embedded local Xray exited before the proxy became ready (status: {})",
     "Xray محلی داخلی پیش از آماده شدن پراکسی بسته شد (وضعیت: {})"},
    {"embedded local Xray did not become ready on {}; another program listens on port {} | log: {}",
     "Xray محلی داخلی روی {} آماده نشد؛ برنامه\u200cی دیگری روی پورت {} گوش می\u200cدهد | گزارش: {}"},
    {"embedded local Xray did not become ready on {}; another program listens on port {}",
     "Xray محلی داخلی روی {} آماده نشد؛ برنامه\u200cی دیگری روی پورت {} گوش می\u200cدهد"},
    {"embedded local Xray did not become ready on {} | log: {}", "Xray محلی داخلی روی {} آماده نشد | گزارش: {}"},
    {"embedded local Xray did not become ready on {}", "Xray محلی داخلی روی {} آماده نشد"},
    {"embedded local Xray profile type mismatch: monitor expects {}, but the saved profile is {}",
     "نوع پروفایل Xray محلی داخلی جور نیست: مانیتور {} می\u200cخواهد، اما پروفایل ذخیره\u200cشده {} است"},
    {"embedded local Xray does not support Shadowsocks SIP003 plugins yet; use a plugin-free ss:// link or a manually "
     "managed local proxy entry",
     "Xray محلی داخلی هنوز افزونه\u200cهای SIP003 در Shadowsocks را پشتیبانی نمی\u200cکند؛ پیوند ss:// بدون افزونه یا یک "
     "ورودی پراکسی محلی که خودتان می\u200cگردانید به کار ببرید"},
    {"embedded local Xray failed to start", "Xray محلی داخلی راه\u200cاندازی نشد"},
    {"embedded local Xray failed across local ports {}: {}", "Xray محلی داخلی روی پورت\u200cهای محلی {} راه\u200cاندازی نشد: {}"},
    {"failed to create embedded xray work dir: {}", "پوشه\u200cی کار Xray داخلی ساخته نشد: {}"},
    {"failed to write embedded xray config: {}", "پیکربندی Xray داخلی نوشته نشد: {}"},
    {"failed to create embedded xray log file: {}", "فایل گزارش Xray داخلی ساخته نشد: {}"},
    {"failed to open embedded xray log file: {}", "فایل گزارش Xray داخلی باز نشد: {}"},
    {"failed to launch embedded xray: {}", "Xray داخلی اجرا نشد: {}"},
    {"failed to inspect embedded xray process: {}", "فرایند Xray داخلی بررسی نشد: {}"},
    {"failed to make an account for the embedded xray entry: {}", "حسابی برای ورودی Xray داخلی ساخته نشد: {}"},
    {"WireGuard interface is required for peer inspection", "برای بررسی طرف مقابل، اینترفیس WireGuard لازم است"},
    {"WireGuard peer selection is ambiguous; set a peer filter or handshake age target",
     "طرف مقابل WireGuard به\u200cروشنی انتخاب نمی\u200cشود؛ «فیلتر طرف مقابل» یا بیشینه\u200cی سن دست\u200cدادن را تنظیم کنید"},
    {"no WireGuard peer matched the provided peer filter: {}", "هیچ طرف مقابل WireGuard با فیلتر داده\u200cشده جور نشد: {}"},
    {"failed to inspect WireGuard handshakes: invalid interface {}",
     "دست\u200cدادن\u200cهای WireGuard بررسی نشد: اینترفیس نامعتبر {}"},
    {"failed to inspect WireGuard handshakes: {}", "دست\u200cدادن\u200cهای WireGuard بررسی نشد: {}"},
    {"failed to inspect WireGuard endpoints: {}", "نقطه\u200cهای پایانی WireGuard بررسی نشد: {}"},
    {"failed to lock tunnel state", "وضعیت تونل قفل نشد"},
    {"failed to parse counter value: {}", "مقدار شمارنده خوانده نشد: {}"},
    // What an imported link or configuration lacks (a refused save names it).
    {"imported profile text is empty", "متن پروفایل واردشده خالی است"},
    {"unsupported import format; paste a vmess/vless/trojan/ss link or a WireGuard config",
     "این قالب ورودی پشتیبانی نمی\u200cشود؛ یک لینک vmess/vless/trojan/ss یا یک کانفیگ WireGuard بچسبانید"},
    {"import uri must contain a scheme", "نشانی واردشده باید طرح (\u2068scheme\u2069) داشته باشد"},
    {"proxy import must contain a scheme", "لینک پراکسی واردشده باید طرح (\u2068scheme\u2069) داشته باشد"},
    {"vmess import must start with vmess://", "لینک VMess باید با vmess:// آغاز شود"},
    {"vmess import did not contain an address", "لینک VMess نشانی نداشت"},
    {"vmess import did not contain a uuid", "لینک VMess شناسه\u200cی \u2068UUID\u2069 نداشت"},
    {"vmess import did not contain a valid port", "لینک VMess پورت معتبری نداشت"},
    {"vmess import was not valid utf-8: {}", "لینک VMess متن UTF-8 معتبری نبود: {}"},
    {"failed to parse vmess json payload: {}", "محتوای JSON لینک VMess خوانده نشد: {}"},
    {"shadowsocks import must start with ss://", "لینک Shadowsocks باید با ss:// آغاز شود"},
    {"shadowsocks import must contain method:password@host:port",
     "لینک Shadowsocks باید به شکل method:password@host:port باشد"},
    {"shadowsocks credentials must look like method:password", "اعتبارنامه\u200cی Shadowsocks باید به شکل method:password باشد"},
    {"wireguard config did not contain an Endpoint", "کانفیگ WireGuard هیچ \u2068Endpoint\u2069 نداشت"},
    {"embedded local Xray startup needs the original imported share link or config",
     "راه\u200cاندازی Xray محلی داخلی لینک یا کانفیگ واردشده\u200cی اصلی را لازم دارد"},
    {"embedded local Xray currently supports vmess://, vless://, trojan://, and ss:// imports",
     "Xray محلی داخلی فعلاً فقط لینک\u200cهای vmess://، vless://، trojan:// و ss:// را می\u200cپذیرد"},
    {"{} import must contain user@host:port", "لینک {} باید به شکل user@host:port باشد"},
    {"{} was not valid utf-8: {}", "{} متن UTF-8 معتبری نبود: {}"},
    {"host:port value was empty", "مقدار host:port خالی بود"},
    {"invalid bracketed host: {}", "میزبان درون کروشه نامعتبر است: {}"},
    {"missing port after {}", "پس از {} پورتی نیامده است"},
    {"missing port in {}", "در {} پورتی نیست"},
    {"invalid port in {}: {}", "پورت در {} نامعتبر است: {}"},
    {"invalid host:port value: {}", "مقدار host:port نامعتبر است: {}"},
    {"{} is not owned by root", "مالک {} کاربر \u2068root\u2069 نیست"},
    {"{} is writable by group or others", "{} برای گروه یا دیگران نوشتنی است"},
    {"log: {}", "گزارش: {}"},
    // A service monitor's message.
    {"failed to set dns read timeout: {}", "مهلت خواندن DNS تنظیم نشد: {}"},
    {"failed to set dns write timeout: {}", "مهلت نوشتن DNS تنظیم نشد: {}"},
    {"invalid dns name {}", "نام DNS نامعتبر است: {}"},
    {"invalid dns label length in {}", "طول برچسب DNS در {} نامعتبر است"},
    {"dns response packet was shorter than the header", "بسته\u200cی پاسخ DNS از سرآیند کوتاه\u200cتر بود"},
    {"dns name offset exceeded packet length", "جای نام DNS از طول بسته بیرون رفت"},
    {"dns compression pointer exceeded packet length", "اشاره\u200cگر فشرده\u200cسازی DNS از طول بسته بیرون رفت"},
    {"dns name contained a compression loop", "نام DNS حلقه\u200cی فشرده\u200cسازی داشت"},
    {"dns label exceeded packet length", "برچسب DNS از طول بسته بیرون رفت"},
    {"dns mx record was too short", "رکورد MX در DNS بیش از اندازه کوتاه بود"},
    {"dns question section overflowed packet length", "بخش پرسش DNS از طول بسته بیرون رفت"},
    {"dns answer overflowed packet length", "پاسخ DNS از طول بسته بیرون رفت"},
    {"read_u16 exceeded packet length", "خواندن از طول بسته بیرون رفت (\u2068read_u16\u2069)"},
    {"read_u32 exceeded packet length", "خواندن از طول بسته بیرون رفت (\u2068read_u32\u2069)"},
    {"failed to read ftp response: {}", "پاسخ FTP خوانده نشد: {}"},
    {"failed to read ftp multiline response: {}", "پاسخ چندخطی FTP خوانده نشد: {}"},
    {"reply line longer than {}", "خط پاسخ بلندتر از {} است"},
    {"ftp command contains a line break", "فرمان FTP شکست خط دارد"},
    {"failed to clone ftp stream: {}", "جریان FTP تکثیر نشد: {}"},
    {"failed to send ftp USER command: {}", "فرمان \u2068USER\u2069 به FTP فرستاده نشد: {}"},
    {"failed to read ftp USER response: {}", "پاسخ فرمان \u2068USER\u2069 در FTP خوانده نشد: {}"},
    {"failed to send ftp PASS command: {}", "فرمان \u2068PASS\u2069 به FTP فرستاده نشد: {}"},
    {"failed to read ftp PASS response: {}", "پاسخ فرمان \u2068PASS\u2069 در FTP خوانده نشد: {}"},
    {"failed to read ssh banner: {}", "بنر SSH خوانده نشد: {}"},
    {"ssh service did not send a valid banner", "سرویس SSH بنر معتبری نفرستاد"},
    {"failed to set udp read timeout: {}", "مهلت خواندن UDP تنظیم نشد: {}"},
    {"failed to set udp write timeout: {}", "مهلت نوشتن UDP تنظیم نشد: {}"},
    {"failed to write rdp negotiation packet: {}", "بسته\u200cی مذاکره\u200cی RDP فرستاده نشد: {}"},
    {"failed to write whole buffer", "همه\u200cی داده نوشته نشد"},
    {"stream did not contain valid UTF-8", "جریان داده UTF-8 معتبر نبود"},
    {"no address found", "نشانی\u200cای پیدا نشد"},
    {"host name holds a nul byte", "نام میزبان بایت تهی دارد"},
    // The server health report.
    {"{} package update(s) are waiting.", "{} به\u200cروزرسانی بسته در انتظار است."},
    {"System packages look up to date.", "بسته\u200cهای سیستم به\u200cروز به نظر می\u200cرسند."},
    {"{} DNF package line(s) need review.", "{} خط بسته\u200cی DNF نیاز به بررسی دارد."},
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
    // What an error page says.
    {"settings load failed: {}", "تنظیمات بارگذاری نشد: {}"},
    {"public status sharing is disabled", "اشتراک عمومی وضعیت خاموش است"},
    {"authentication required", "نخست وارد پنل شوید"},
    {"request refused: it was not sent from this panel's own pages",
     "درخواست پذیرفته نشد: از صفحه\u200cهای خود این پنل فرستاده نشده بود"},
    {"failed to read stored results: snapshot {} came without its results",
     "نتیجه\u200cهای ذخیره\u200cشده خوانده نشد: نمونه\u200cی {} بی نتیجه\u200cهایش آمد"},
    {"failed to parse stored results: {}", "نتیجه\u200cهای ذخیره\u200cشده خوانده نشد: {}"},
    // A monitor result's message. A sentence that starts another one (a wider one, or one naming
    // more values) comes after it, since a line once translated matches nothing further.
    {"checks of kind {} are not supported by this build", "این نسخه مانیتورهای نوع {} را پشتیبانی نمی\u200cکند"},
    // A stored SOCKS5 host the save refuses now: the Telegram requests do not go through it.
    {"SOCKS5 host {} is refused: it is no host name or IP address as curl reads it (a leading 0 is octal); correct it "
     "in the notification settings",
     "هاست SOCKS5 یعنی {} به کار نمی\u200cرود: آن\u200cطور که curl می\u200cخواند نام هاست یا آدرس IP نیست (صفر ابتدایی "
     "مبنای هشت است)؛ آن را در تنظیمات اعلان\u200cها درست کنید"},
    // A stored value the save refuses now, and why (stored_value_refusal).
    {"the stored {} {} is refused: {}", "مقدار ذخیره\u200cشده\u200cی {} ({}) به کار نمی\u200cرود: {}"},
    // The same for a secret, whose value the sentence leaves out.
    {"the stored {} is refused: {}", "مقدار ذخیره\u200cشده\u200cی {} به کار نمی\u200cرود: {}"},
    {"it reads as a number, which ping, curl and the resolver take for another address (a leading 0 is octal: 010 is 8)",
     "به شکل عدد خوانده می\u200cشود و ping، curl و نام\u200cیابی سیستم آن را نشانی دیگری می\u200cگیرند (صفر ابتدایی "
     "مبنای هشت است: 010 یعنی 8)"},
    {"it is a short form of an IPv4 address, which ip reads otherwise than ping (10.1 is 10.1.0.0 to ip and 10.0.0.1 "
     "to ping)",
     "شکل کوتاه یک نشانی IPv4 است که ip و ping آن را دو نشانی متفاوت می\u200cخوانند (10.1 برای ip یعنی 10.1.0.0 و برای "
     "ping یعنی 10.0.0.1)"},
    {"it is no host name or IP address", "نام هاست یا آدرس IP نیست"},
    {"the field takes only a host name or an IP address, without a scheme, port or path",
     "این فیلد فقط نام هاست یا آدرس IP را می\u200cپذیرد، بدون http://، پورت یا مسیر"},
    {"it is no interface name the system accepts", "نام اینترفیسی نیست که سیستم بپذیرد"},
    {"it is no list of IP addresses or networks as ip and the firewall tool read them (a prefix length with a leading 0 "
     "is octal)",
     "فهرستی از آدرس\u200cهای IP یا شبکه\u200cها به شکلی که ip و ابزار فایروال می\u200cخوانند نیست (طول پیشوند با صفر "
     "ابتدایی در مبنای هشت خوانده می\u200cشود)"},
    {"it is no GRE key as ip reads it (a decimal number without leading zeros, 0x and hex digits, or an IPv4 address)",
     "کلید GRE به شکلی که ip می\u200cخواند نیست (عدد دهدهی بدون صفر ابتدایی، 0x با رقم\u200cهای هگز، یا آدرس IPv4)"},
    {"its host reads as a number, which curl takes for another address (a leading 0 is octal: 010 is 8)",
     "میزبان آن به شکل عدد خوانده می\u200cشود و curl آن را نشانی دیگری می\u200cگیرد (صفر ابتدایی مبنای هشت است: 010 "
     "یعنی 8)"},
    {"it is no http:// or https:// address of a host name or an IP address",
     "نشانی http:// یا https:// با نام هاست یا آدرس IP نیست"},
    {"port 0 names no service", "پورت 0 به هیچ سرویسی نمی\u200cرسد"},
    {"HTTP status codes run from 100 to 599", "کدهای وضعیت HTTP از ۱۰۰ تا ۵۹۹ هستند"},
    {"edit the monitor and save it to use it again", "مانیتور را ویرایش و ذخیره کنید تا دوباره به کار رود"},
    {"failed to resolve {}: the name reads as a number, which the resolver takes for another address; write an IPv4 "
     "address as four decimal numbers without leading zeros",
     "نشانی {} پیدا نشد: این نام به شکل عدد خوانده می\u200cشود و نام\u200cیابی سیستم آن را نشانی دیگری می\u200cگیرد؛ نشانی "
     "IPv4 را با چهار عدد دهدهی بدون صفر ابتدایی بنویسید"},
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
    {"host {} reads as a number that curl would take for another address",
     "میزبان {} به شکل عددی خوانده می\u200cشود که curl آن را نشانی دیگری می\u200cگیرد"},
    {"failed to bind udp socket for dns: {}", "سوکت UDP برای DNS باز نشد: {}"},
    {"failed to connect to dns server: {}", "اتصال به سرور DNS برقرار نشد: {}"},
    {"failed to send dns query: {}", "پرسش DNS فرستاده نشد: {}"},
    {"failed to receive dns response: {}", "پاسخ DNS دریافت نشد: {}"},
    {"dns server returned rcode {}", "سرور DNS کد پاسخ {} را برگرداند"},
    {"dns response query id did not match", "شناسه\u200cی پرسش در پاسخ DNS جور نبود"},
    {"dns query returned too few answers: expected at least {}, got {}",
     "پرسش DNS پاسخ\u200cهای کمتری برگرداند: دست\u200cکم {} پاسخ انتظار می\u200cرفت و {} پاسخ رسید"},
    {"dns query succeeded with {} answers", "پرسش DNS با {} پاسخ موفق بود"},
    {"ping failed: invalid target {}: it reads as a number, which ping takes for another address",
     "پینگ انجام نشد: مقصد نامعتبر {}: به شکل عدد خوانده می\u200cشود و برنامه\u200cی پینگ آن را نشانی دیگری می\u200cگیرد"},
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
    {"failed to execute {}: {}", "برنامه\u200cی {} اجرا نشد: {}"},
    {"failed to start {}: {}", "{} راه\u200cاندازی نشد: {}"},
    {"{} is larger than {}", "{} بزرگ\u200cتر از {} است"},
});

// What an outside program says that the node stores as it came (an upload's or a tool's failure),
// framed in the page's language where it stands as a clause of its own; inside a sentence of the
// node's it is a value, isolated already.
constexpr auto kProgramWords = std::to_array<std::pair<std::string_view, std::string_view>>({
    {"curl: {}", "پیام curl: {}"},
    {"ssh: {}", "پیام SSH: {}"},
    {"tc: {}", "پیام \u2068tc\u2069: {}"},
    {"iptables: {}", "پیام \u2068iptables\u2069: {}"},
    {"ip6tables: {}", "پیام \u2068ip6tables\u2069: {}"},
    {"iperf3: {}", "پیام iperf3: {}"},
    {"RTNETLINK answers: {}", "پاسخ کرنل: {}"},
    {"Cannot find device {}", "دستگاه {} پیدا نشد"},
    {"Error: {}", "خطا: {}"},
    {"upload failed: {}", "آپلود انجام نشد: {}"},
    {"fatal error: {}", "خطای جدی: {}"},
});

// The one spelling of the value marker in both tables. pieces_of skips it by its size, two
// characters, and holes_in counts it, so a table row must write a value in this exact form; "{0}"
// or "{ }" would be read as plain words.
constexpr std::string_view kHole = "{}";

// Being constexpr lets the static_assert below run it over whole tables at compile time. "applied
// {} host forward to {}" gives 2, and a sentence without values gives 0.
constexpr std::size_t holes_in(std::string_view sentence) {
    std::size_t count = 0;
    // Searching on from at + 1 lands on the closing brace of the marker just found. No marker can
    // begin there, so none is counted twice, and two adjacent markers are still counted as two.
    for (std::size_t at = sentence.find(kHole); at != std::string_view::npos; at = sentence.find(kHole, at + 1)) ++count;
    return count;
}

// A translation carries the same values; a sentence that starts with a value has words right
// after it, which bound the value within its clause.
constexpr bool well_formed(const std::pair<std::string_view, std::string_view>& entry) {
    // The index relies on these conditions without testing them again at run time. Equal counts
    // give both languages the same number of pieces, so translate_at can read the Persian piece
    // after each value without a bounds check.
    const std::string_view english = entry.first;
    // A row of just "{}" would match a whole clause as its own value, and localize_text would then
    // get the same text again without end. Two adjacent markers would leave an empty piece in the
    // middle, which translate_at takes for the end of a sentence, so the first value would swallow
    // the line. With both forms excluded, a value is shorter than the clause it came from, and the
    // recursion ends.
    return holes_in(english) == holes_in(entry.second) && english != kHole && english.find("{}{}") == std::string_view::npos;
}
// A row that breaks the rules stops the build instead of failing on a page. The check compares the
// number of values and not their order: values are filled in by position, so a Persian sentence
// has to be worded so that its first "{}" takes the first English value, its second the second,
// and so on.
static_assert(std::ranges::all_of(kNodeSentences, well_formed) && std::ranges::all_of(kProgramWords, well_formed));

// A sentence's words around its values: one more piece than it has values.
std::vector<std::string_view> pieces_of(std::string_view sentence) {
    // The pieces are views into the sentence passed in, so that text has to outlive them; the
    // table rows are string literals, which last for the whole run. "failed to resolve {}: {}"
    // becomes "failed to resolve ", ": " and an empty piece. The spaces stay in the pieces, and
    // matching depends on them.
    std::vector<std::string_view> pieces;
    // The sentence is cut after each marker, so every search starts at the front of what is left,
    // and a position found is also the length of the piece before the marker.
    for (std::size_t at = sentence.find(kHole); at != std::string_view::npos; at = sentence.find(kHole)) {
        // The piece has to be taken before the prefix is removed. A sentence that begins with a
        // value finds its marker at 0 and gets an empty first piece, which translate_at reads as a
        // sentence led by a value.
        pieces.push_back(sentence.substr(0, at));
        sentence.remove_prefix(at + kHole.size());
    }
    // The tail is added even when it is empty. An empty last piece tells translate_at that the
    // sentence closes with a value, and without it the list would no longer be one longer than the
    // number of values.
    pieces.push_back(sentence);
    return pieces;
}

// Clauses of one line: a sentence stands at the start of one, after "; " or " | " (a list of
// outcomes), or after a name and ": " (a target's or a stage's outcome).
constexpr std::array<std::string_view, 2> kClauseSeparators = {"; ", " | "};

// The first clause separator in `text`, or npos; `length` is its size.
std::size_t next_separator(std::string_view text, std::size_t& length) {
    // npos is the largest value of its type, so a position that was found is smaller than it,
    // while a separator that is absent returns npos and fails the comparison below. With no
    // separator at all npos comes back, and callers can compare it with real positions as if it
    // meant "beyond the end".
    std::size_t first = std::string_view::npos;
    for (std::string_view separator : kClauseSeparators) {
        // Both separators are searched and the nearer one wins, whatever their order in the array.
        // In "a | b; c" the "; " stands at 5 and the " | " at 1, so the result is 1 with a length
        // of 3.
        const std::size_t at = text.find(separator);
        if (at < first) {
            first = at;
            // The length is written just when a nearer separator is found, so with none it keeps
            // the caller's value. Callers start it at 0, and localize_line uses it after it has
            // ruled out npos.
            length = separator.size();
        }
    }
    return first;
}

// Tells whether a sentence that closes with its own words really stops where those words stop.
// Without it the one-word sentence "active" would also match at the front of "active users" and
// leave half a clause in each language.
bool ends_a_clause(std::string_view rest) {
    if (rest.empty()) return true;
    std::size_t length = 0;
    // The separator has to stand at the very start of what is left. For " later" none is found and
    // the answer is false, for "; next" it is found at 0 and the answer is true, and for " x;
    // next" it is found at 2, so the sentence is refused.
    return next_separator(rest, length) == 0;
}

// With no space in the text, find returns npos and the whole text is the word. Punctuation stays
// attached: "uploaded; next" gives "uploaded;", which is why one-word sentences are not filed
// under their first word in the index.
std::string_view first_word(std::string_view text) { return text.substr(0, text.find(' ')); }

// The table read once: each sentence's pieces, and the sentences found by the first word of a
// clause, in table order (a narrower sentence before the wider one it starts).
struct SentenceIndex {
    // The two lists run in parallel: value number i stands between pieces i and i + 1 in both.
    // well_formed has already shown at compile time that they have the same length, so code that
    // matched the English pieces may index the Persian ones directly.
    struct Entry {
        std::vector<std::string_view> english;
        std::vector<std::string_view> persian;
    };
    // Rows keep their table position here, and the two lists below refer to them by that number.
    // Numbers stay good while the constructor grows this vector, whereas pointers or references to
    // an entry would be lost when it reallocates.
    std::vector<Entry> entries;
    // The keys are views into the table's literals, so the map owns no text. It spares a clause
    // from being compared with the whole table: "tcp connect failed: timeout" meets the rows that
    // begin with the word "tcp", and after them just the short list of others.
    std::unordered_map<std::string_view, std::vector<std::size_t>> by_first_word;
    // These rows are tried for every clause that no first-word row has taken, in table order among
    // themselves. One-word sentences such as "pending" are here as well as those led by a value,
    // since their first piece holds no space.
    std::vector<std::size_t> others;  // starting with a value, or with a part of a word

    // The size is a template parameter because the two tables differ in length and one index type
    // serves both. Just views are copied out of the table, so the characters they point to must
    // outlive the index.
    template <std::size_t N>
    explicit SentenceIndex(const std::array<std::pair<std::string_view, std::string_view>, N>& table) {
        for (const auto& [english, persian] : table) {
            // Taken before the row is added, so it equals the position the new entry is about to
            // get.
            const std::size_t index = entries.size();
            entries.push_back({pieces_of(english), pieces_of(persian)});
            const std::string_view lead = entries.back().english.front();
            // A first word is sure to look the same in a clause only when a space follows it in
            // the sentence itself. "uploaded" has no space, and in "uploaded; pending" the
            // clause's first word reads "uploaded;", so a lookup by word would miss it. A value
            // glued to the first word would change that word too. Sentences of these kinds go to
            // the list that is compared by its start instead.
            if (lead.find(' ') == std::string_view::npos) others.push_back(index);
            else by_first_word[first_word(lead)].push_back(index);
        }
    }
};

// The index is built on the first call, and the language makes other threads wait for that one
// construction. Afterwards it is read through a const reference and not changed, so lookups need
// no lock. A row added to the table is picked up here without any other step.
const SentenceIndex& sentence_index() {
    static const SentenceIndex index(kNodeSentences);
    return index;
}

// Kept apart from the node's own sentences because the two are treated differently: localize_line
// tries this table just at top level and after the other one, and a match in it does not count as
// a node sentence. Merging the tables would change what holds_node_sentence answers.
const SentenceIndex& program_words_index() {
    static const SentenceIndex index(kProgramWords);
    return index;
}

// Declared ahead because the functions call each other in a circle: a sentence's value is itself
// passed through localize_text. `matched` is set to true on a match and is not reset here, so the
// caller must start it at false. `top_level` is true for a whole text and false for a value inside
// a sentence.
std::string localize_text(std::string_view text, bool& matched, bool top_level);

// `entry` at the start of `clause`: its translation into `out` and what follows it in `rest`. A
// value runs to the next words of the sentence, the last one to the line's end when it closes the
// sentence; a value that leads the sentence stays within its clause, and one that ends it is
// followed by the end of the clause. Values keep their own direction (isolated), and a value that
// is itself one of the sentences (a failure passed up with its cause) reads in Persian too.
bool translate_at(const SentenceIndex::Entry& entry, std::string_view clause, std::size_t clause_end, std::string& out,
                  std::string_view& rest) {
    const std::vector<std::string_view>& words = entry.english;
    // An empty first piece passes this test for any clause; such a sentence is held back by the
    // extra conditions in the loop. For the others this is the cheap refusal that most candidates
    // under the same first word end at.
    if (!clause.starts_with(words.front())) return false;
    // Marks how far the clause has been consumed. It moves forward past a value and the words
    // after it, so the pieces have to appear in the clause in the order of the sentence.
    std::size_t at = words.front().size();
    std::vector<std::string_view> values;
    // Starts at 1 because piece 0 was matched above; piece i is what must follow value i - 1. A
    // sentence without values has a single piece and skips the loop, leaving just the test of how
    // it ends.
    for (std::size_t i = 1; i < words.size(); ++i) {
        // The value ends at the first place where the next words occur, and no later place is
        // tried. For "failed to bind tunnel helper listener on {}: {}" and the tail "[::1]:80: in
        // use", the next words are ": " with its space, so the colons inside the address are
        // passed over and the first value is "[::1]:80". An empty piece can just be the last one,
        // and then the value takes the rest of the line, separators included.
        const std::size_t end = words[i].empty() ? clause.size() : clause.find(words[i], at);
        // A sentence led by a value has no words to anchor its start, so its value must be
        // non-empty and must end within the current clause. In "a; iptables refused the rule" the
        // words " refused the rule" are found at 11 while the clause ends at 1. The match is
        // refused here, "a" is passed through, and the next clause matches with "iptables" as its
        // value. Without the limit the value would be "a; iptables".
        if (end == std::string_view::npos || (i == 1 && words.front().empty() && (end > clause_end || end == at)))
            return false;
        // Values are gathered first and translated after the whole sentence has matched, so a
        // candidate that fails halfway costs no nested translation and adds nothing to the output.
        values.push_back(clause.substr(at, end - at));
        at = end + words[i].size();
    }
    // Set before the last test, so it may hold a leftover when the function returns false; callers
    // read it after true. When the sentence closes with a value, that value ran to the end of the
    // line and this is empty.
    rest = clause.substr(at);
    // Applies when the sentence closes with its own words. "monitor {} was not found" finds all
    // its pieces in "monitor 7 was not found yet", but " yet" is left over and is no separator, so
    // the match is refused. Together with the empty case above, this means that what remains after
    // a match is empty or begins with a separator, and localize_line builds on that.
    if (!words.back().empty() && !ends_a_clause(rest)) return false;
    // For "failed to resolve db.local: no address found" the values are "db.local" and "no address
    // found". The Persian first piece goes in here, and the loop then adds each value followed by
    // the piece after it. The second value is itself a row of the table, so it comes out in
    // Persian, while the host name stays as it is.
    std::string translation(entry.persian.front());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Receives whether the value held a sentence of its own and is then dropped. The callers
        // learn of a match from the return value for the enclosing sentence, so a nested match is
        // not reported separately.
        bool inner = false;
        // The pair of characters around the value is Unicode's first-strong isolate and its
        // closing mark; without them a Latin path or address could reorder the Persian words and
        // punctuation beside it. The false argument keeps outside programs' words inside a value
        // from being framed a second time. The index i + 1 is within bounds because both languages
        // have equally many pieces.
        translation += "\u2068" + localize_text(values[i], inner, false) + "\u2069" + std::string(entry.persian[i + 1]);
    }
    // The output is touched at this single point, after the match is certain. That lets callers
    // try one candidate after another on the same string with nothing to undo.
    out += translation;
    return true;
}

// Tries the sentences at the start of `clause`, which is the whole rest of the line and not one
// clause cut out of it, since a sentence may hold a separator in its own words or in a closing
// value. The first candidate that fits wins, so the order of candidates decides between
// overlapping sentences.
bool translate_clause(const SentenceIndex& index, std::string_view clause, std::string& out, std::string_view& rest) {
    std::size_t separator_length = 0;
    // Worked out once for all candidates. It bounds sentences led by a value and no others; npos,
    // when the line has no further separator, leaves them unbounded.
    const std::size_t clause_end = next_separator(clause, separator_length);
    // Rows under the same first word are tried in table order. For "interface tun3 is ready and
    // inner probe succeeded" the row with those words stands above "interface {} is {}"; the other
    // way round, the wide row would match first and leave "ready and inner probe succeeded" in
    // English as its value. A new row therefore has to stand above any wider row that could also
    // take its text.
    if (const auto found = index.by_first_word.find(first_word(clause)); found != index.by_first_word.end())
        for (const std::size_t entry : found->second)
            if (translate_at(index.entries[entry], clause, clause_end, out, rest)) return true;
    // Tried after the rows with a known first word, so a specific sentence beats a general one
    // whatever their places in the table. "update bundle is larger than 64 MB" is taken by its own
    // row; "{} is larger than {}" would match as well, but would keep "update bundle" in English
    // as a value.
    for (const std::size_t entry : index.others)
        if (translate_at(index.entries[entry], clause, clause_end, out, rest)) return true;
    // Nothing has been added to `out` at this point, and `rest` has no meaning for the caller.
    return false;
}

// A clause of a list that names what it is about first ("Offsite archive: ..."): the name kept as
// it is, isolated, when what follows is one of the sentences.
bool translate_named_clause(const SentenceIndex& index, std::string_view clause, std::string& out,
                            std::string_view& rest) {
    std::size_t separator_length = 0;
    // The first ": " is taken for the end of the name, so a name that holds one itself is cut
    // there. The space is part of the search, which keeps host:port or an IPv6 address from being
    // split.
    const std::size_t colon = clause.find(": ");
    // Refuses an empty name, a clause without a colon, and a colon that belongs to a later clause.
    // In "stopped; NAS: uploaded" the colon is at 12 and the separator at 7, so the name would be
    // "stopped; NAS"; the refusal lets localize_line move on and find "NAS: uploaded" as a clause
    // of its own.
    if (colon == 0 || colon == std::string_view::npos || colon > next_separator(clause, separator_length)) return false;
    // A string of its own, because the name has to come first in the output but is kept just if
    // the words after it translate. Writing straight to `out` would put the sentence before its
    // name.
    std::string translation;
    // Calls translate_clause and not translate_any, so one name is taken off and no more: "a: b:
    // uploaded" stays as it is. The + 2 skips the colon and its space, and `rest` is then a view
    // into the same line, ready for the caller to go on from.
    if (!translate_clause(index, clause.substr(colon + 2), translation, rest)) return false;
    out += "\u2068" + std::string(clause.substr(0, colon)) + "\u2069: " + translation;
    return true;
}

// The whole clause is tried before a name is split off, because many sentences hold ": "
// themselves. "ping failed: no address found" has to match "ping failed: {}"; read as a named
// clause it would keep "ping failed" in English as if it were a name. The second attempt runs just
// when the first returns false.
bool translate_any(const SentenceIndex& index, std::string_view clause, std::string& out, std::string_view& rest) {
    return translate_clause(index, clause, out, rest) || translate_named_clause(index, clause, out, rest);
}

// The clauses of one line in turn; a semicolon after a translated clause is the Persian one.
// `matched` tells whether one of the node's sentences was among them.
std::string localize_line(std::string_view line, bool& matched, bool top_level) {
    // Collects the line from left to right. "NAS: uploaded | curl: timeout" at top level goes in
    // two rounds: the first keeps "NAS" as a name, translates "uploaded" and copies " | "
    // unchanged, and the second finds no node sentence in "curl: timeout" and frames it with the
    // table of program words.
    std::string out;
    while (true) {
        std::string_view rest;
        // The line is matched before it is split, since some sentences have a separator in their
        // own words. "uploaded to {} target(s); failed: {}" would be torn in two if the line were
        // cut at "; " first, and neither half would match that row.
        bool translated = translate_any(sentence_index(), line, out, rest);
        // Set by the node's sentences alone, before the program words are tried, and it stays true
        // once a clause has matched, also across the lines of a longer text.
        matched = matched || translated;
        // Runs when no node sentence fits and the text is not a value inside another sentence. At
        // top level a tool's message is framed as a clause of its own; inside a sentence the
        // isolated value is left as the tool wrote it.
        if (!translated && top_level) translated = translate_any(program_words_index(), line, out, rest);
        // After a match the search for the separator begins behind the sentence. Without one the
        // line stays where it is, so the clause can be copied below as it came.
        if (translated) line = rest;
        std::size_t separator_length = 0;
        const std::size_t separator = next_separator(line, separator_length);
        // The last clause of the line: what is left goes out unchanged. After a translated last
        // clause this is empty, since the sentence either ended with the line or ran to its end
        // with a value.
        if (separator == std::string_view::npos) return out + std::string(line);
        const std::string_view between = line.substr(separator, separator_length);
        // Copies an untranslated clause up to its separator. After a translated one the separator
        // is at 0, because translate_at accepts no other remainder, and so this adds nothing.
        out += line.substr(0, separator);
        // The Persian semicolon replaces "; " just after a translated clause; after text left in
        // English the separator keeps its English form, and " | " is copied in both cases. For
        // "uploaded; changed while read: a.db" both clauses translate and the Persian semicolon
        // joins them.
        out += translated && separator == 0 && between == kClauseSeparators[0] ? std::string_view("؛ ") : between;
        // Each round removes at least a separator, which is never empty, so the loop ends. A line
        // that ends in "; " leads to one more round with an empty line, which matches nothing and
        // returns.
        line.remove_prefix(separator + separator_length);
    }
}

// Lines are handled one at a time, so a value that runs "to the end" stops at the line break and
// cannot swallow the lines below it. The number of lines and their order stay as they were.
std::string localize_text(std::string_view text, bool& matched, bool top_level) {
    std::string out;
    // The test allows start to equal the size, so an empty text and the empty piece after a final
    // line break each count as one empty line. "a\n" is read as "a" and an empty line and comes
    // back with its line break in place.
    for (std::size_t start = 0; start <= text.size();) {
        // On the last line find returns npos, and the smaller of the two is then the text's size,
        // which also serves as the sign to stop.
        const std::size_t end = std::min(text.find('\n', start), text.size());
        out += localize_line(text.substr(start, end - start), matched, top_level);
        // Leaves before the line break is added, so the result gains none that the input did not
        // have.
        if (end == text.size()) break;
        out += '\n';
        start = end + 1;
    }
    return out;
}

// A page shows the same few texts many times (a thousand monitors' messages and their history):
// each is read once and kept, up to a bound.
class LocalizedTexts {
public:
    // May be called from several threads at once. The result is a copy, so a caller holds nothing
    // that a later clearing of the cache could take away. A text maps to one result because the
    // tables are fixed at build time, so a kept entry cannot go out of date.
    std::string localized(std::string_view text) {
        // Longer texts are translated on each call and take neither the lock nor a place in the
        // cache. A text of exactly 1024 bytes is still kept.
        if (text.size() > kLongestKept) return localize_fresh(text);
        {
            const std::scoped_lock lock(mutex_);
            // Looks up by view without building a string first, which the transparent hash and
            // comparison below make possible. The returned string is copied while the lock is
            // still held; after it is released another thread may clear the map.
            if (const auto found = kept_.find(text); found != kept_.end()) return found->second;
        }
        // Runs without the lock, so one slow text does not hold up other pages. Two threads that
        // miss the same text at the same time both translate it, which costs time but gives equal
        // results.
        std::string out = localize_fresh(text);
        const std::scoped_lock lock(mutex_);
        // The whole cache is dropped when it is full, and texts still in use are translated once
        // more at their next call. Clearing before the insertion keeps the map at 4096 entries or
        // fewer.
        if (kept_.size() >= kMostKept) kept_.clear();
        // The key is copied into a string of its own, because the caller's view may not live as
        // long as the cache. If another thread stored the same text in the meantime, try_emplace
        // leaves that entry alone.
        kept_.try_emplace(std::string(text), out);
        return out;
    }

private:
    // Counted in bytes, as the size of a view is. Together with the limit on entries it bounds the
    // stored keys to 1024 * 4096 bytes, which is 4 MiB; the translations come on top of that and
    // may be longer than their keys.
    static constexpr std::size_t kLongestKept = 1024;
    static constexpr std::size_t kMostKept = 4096;

    // Static, so it cannot touch the cache and may run outside the lock. It starts a text at top
    // level, where program words are framed too, and drops the match flag, which the cache has no
    // use for.
    static std::string localize_fresh(std::string_view text) {
        bool matched = false;
        return localize_text(text, matched, true);
    }

    // The marker type inside, together with std::equal_to<> in the map's type, switches on lookup
    // by string_view. With either one missing, find would no longer accept a view here and each
    // lookup would need a string built for it.
    struct Hash {
        using is_transparent = void;
        // Stored strings and looked-up views both go through this one function, a string being
        // converted to a view first. Equal text thus gets an equal hash, which the map needs in
        // order to find a string by a view.
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    // Guards kept_, both for the lookup and for the clearing and insertion. It is taken twice in
    // one call with the translation in between, so the map may have changed by the second time,
    // and the insertion allows for that.
    std::mutex mutex_;
    // Maps the English text as it came to its finished Persian form, before HTML escaping. The
    // language is not part of the key, since Persian is the one language that reaches this cache;
    // a second translated language would need its own cache or a wider key.
    std::unordered_map<std::string, std::string, Hash, std::equal_to<>> kept_;
};

}  // namespace

// The plain-text entry point: the result is not escaped and may hold isolate characters around the
// values, so HTML still has to go through localized_node_text_html. Text with no known sentence
// comes back unchanged, also in Persian.
std::string localize_node_sentences(std::string_view text, UiLanguage language) {
    // Other languages get a copy of the text and leave before the cache or the index is built.
    if (language != UiLanguage::Persian) return std::string(text);
    // One cache for the whole process, made at the first Persian call and shared by the threads
    // that render pages. Its contents last until they are cleared for room or the program ends.
    static LocalizedTexts texts;
    return texts.localized(text);
}

// Gives read access to the rows in table order, English first. The span points at the constant
// table and stays valid for the whole run. The outside programs' words are not among the rows, so
// code that goes through these pairs sees the node's own sentences alone.
std::span<const std::pair<std::string_view, std::string_view>> node_sentence_pairs() { return kNodeSentences; }

// Takes the text as the node wrote it, neither translated nor escaped. The translation comes first
// and the escaping last: the table holds plain sentences, and text already turned into HTML
// entities might no longer match them.
std::string node_text_html(std::string_view text, UiLanguage language) {
    // The translated string is a temporary that lives until the end of this statement, which is
    // long enough because the called function returns a string of its own and keeps no view.
    return localized_node_text_html(localize_node_sentences(text, language));
}

// For callers that already hold the result of localize_node_sentences, so the text is not
// translated a second time. Handing it raw English works too, but leaves it in English.
std::string localized_node_text_html(std::string_view localized) {
    // The bdi element sets the direction of the whole text apart from the page around it, while
    // the isolate characters inside do the same for single values. Just the text is escaped and
    // the tags are added around it afterwards; escaping the joined string would show the tags as
    // text.
    return "<bdi class=\"node-text\">" + escape_html(localized) + "</bdi>";
}

// Does not depend on a language: it looks for the English sentences that the table knows. A name
// before a sentence does not hide it, so "NAS: uploaded" gives true, while "curl: timeout" gives
// false because only the table of program words covers it.
bool holds_node_sentence(std::string_view text) {
    // Has to start at false, since the functions below set the flag but do not clear it.
    bool matched = false;
    (void)localize_text(text, matched, true);
    // The translation itself is thrown away, and the cache is not used because it keeps no match
    // flag. A call therefore costs a full translation of the text, however often the same text is
    // asked about.
    return matched;
}

}  // namespace castellavor
