/*
 * Keeps failed forms in a mutex-guarded list and derives what goes into it. The free functions
 * supply the pieces of an entry: the session key from the cookie, the section from the redirect
 * and the filtered fields from the posted body. keep() stores them and take() hands the form back
 * once. Times are passed in as Unix seconds, so both calls need the same clock.
 */
#include "handlers/failed_form_stash.hpp"

#include "handlers/admin_sessions.hpp"
#include "handlers/flash_notices.hpp"
#include "http/drawn_values.hpp"
#include "util/url_coding.hpp"

#include <algorithm>
#include <array>

namespace castellavor {
namespace {

// A pasted link or configuration, or a long bearer token in a header, comes back whole.
constexpr std::size_t kStashedValueLimit = 64 * 1024;
constexpr std::size_t kStashedFormLimit = 128 * 1024;

// Fields never kept: what must not outlive the request in memory or come back into a page. A
// public key is no secret.
bool is_unkept_field(std::string_view name) {
    // Tested first, since "public_key" contains "key" and would otherwise be dropped by the list
    // below.
    if (name.ends_with("public_key")) return false;
    constexpr std::array<std::string_view, 6> kUnkept = {"password", "token", "secret", "key", "upload", "return_to"};
    // Matches a part anywhere in the name, so "upload_name" is left out as well as "upload".
    return std::ranges::any_of(kUnkept, [name](std::string_view part) { return name.find(part) != std::string_view::npos; });
}

// A form kept at 1000 is fresh up to and including 1300 and stale from 1301. Adding to the kept
// time, not subtracting from `now_unix`, avoids unsigned wraparound if the clock steps back.
bool is_stale(std::uint64_t kept_at_unix, std::uint64_t now_unix) {
    return now_unix > kept_at_unix + FailedFormStash::kLifetimeSecs;
}

}  // namespace

void FailedFormStash::keep(std::string session_key, std::string section_path, TypedForm form, std::uint64_t now_unix) {
    // Requests without a session share the empty key, so storing under it would mix their forms.
    if (session_key.empty()) return;
    const std::lock_guard lock(mutex_);
    // The session's own entry goes before the size check, so replacing a form in a full stash
    // evicts no other session.
    std::erase_if(entries_, [&](const Entry& entry) {
        return entry.session_key == session_key || is_stale(entry.kept_at_unix, now_unix);
    });
    while (entries_.size() >= kMaxSessions) entries_.pop_front();
    // Appending keeps the list in order of keeping, which is why the eviction above can take the
    // front.
    entries_.push_back(Entry{std::move(session_key), std::move(section_path), std::move(form), now_unix});
}

std::optional<TypedForm> FailedFormStash::take(std::string_view session_key, std::string_view section_path,
                                                std::uint64_t now_unix) {
    if (session_key.empty()) return std::nullopt;
    const std::lock_guard lock(mutex_);
    // keep() leaves at most one entry per session, so the first match is the only one. A view of
    // another section matches nothing and leaves the form waiting.
    const auto found = std::ranges::find_if(entries_, [&](const Entry& entry) {
        return entry.session_key == session_key && entry.section_path == section_path;
    });
    if (found == entries_.end()) return std::nullopt;
    std::optional<TypedForm> taken;
    // The form is moved out before the erase, which invalidates `found`; a stale entry is erased
    // too but returns nothing.
    if (!is_stale(found->kept_at_unix, now_unix)) taken = std::move(found->form);
    entries_.erase(found);
    return taken;
}

void FailedFormStash::forget(std::string_view session_key) {
    const std::lock_guard lock(mutex_);
    std::erase_if(entries_, [session_key](const Entry& entry) { return entry.session_key == session_key; });
}

FailedFormStash& panel_failed_form_stash() {
    static FailedFormStash stash;
    return stash;
}

TypedForm typed_form_of(const HttpRequest& request) {
    TypedForm typed{request.path, {}};
    if (request.form.empty()) return typed;
    std::size_t total = 0;
    for (auto& [name, value] : parse_urlencoded_pairs(request.body)) {
        if (is_unkept_field(name)) continue;
        // An oversized field is skipped and the loop goes on: after two values of 60 KiB, one of
        // 20 KiB is left out, yet a later one of 5 KiB still fits.
        if (value.size() > kStashedValueLimit || total + name.size() + value.size() > kStashedFormLimit) {
            // Typed values without the drawn values they were posted with would all count as
            // changes on a retry: such a form comes back as drawn afresh instead.
            if (name == kDrawnValuesField) {
                typed.fields.clear();
                return typed;
            }
            continue;
        }
        // Sizes are added before the moves below, which leave both strings with unspecified
        // contents.
        total += name.size() + value.size();
        typed.fields.emplace_back(std::move(name), std::move(value));
    }
    return typed;
}

std::string failed_form_session_key(const HttpRequest& request) {
    const auto cookie = request.cookies.find(kAdminSessionCookie);
    if (cookie == request.cookies.end() || cookie->second.empty()) return {};
    return admin_session_token_digest(cookie->second);
}

std::optional<std::string> failed_redirect_section(const HttpResponse& response) {
    if (response.status != 302) return std::nullopt;
    const auto location = std::ranges::find_if(response.headers, [](const auto& header) {
        return header.first == "Location";
    });
    if (location == response.headers.end()) return std::nullopt;
    const std::string_view target = location->second;
    const std::size_t query_start = target.find('?');
    if (query_start == std::string_view::npos) return std::nullopt;
    const TextMap query = parse_urlencoded_form(target.substr(query_start + 1));
    const auto flash = query.find("flash");
    if (flash == query.end()) return std::nullopt;
    // Just the notice's kind is read, so the language passed here has no effect on the result.
    const auto notice = admin_notice_for_flash(flash->second, UiLanguage::English);
    if (!notice || notice->kind != NoticeKind::Error) return std::nullopt;
    // A failure redirect to "/admin/backups?flash=..." gives "/admin/backups", without the query.
    return std::string(target.substr(0, query_start));
}

}  // namespace castellavor
