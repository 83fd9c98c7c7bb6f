#pragma once

#include "http/http_message.hpp"
#include "pages/typed_form.hpp"

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace castellavor {

// The form of a failed save, kept between the post and the redirected view of its section so the
// section can show what was typed. One entry per admin session (a newer failure replaces it), a
// bounded number of sessions with the oldest evicted, each entry taken once and dropped after a
// few minutes. Safe to use from every request thread.
class FailedFormStash {
public:
    static constexpr std::size_t kMaxSessions = 64;
    static constexpr std::uint64_t kLifetimeSecs = 300;

    // Keeps `form` for the session until its section `section_path` is viewed.
    void keep(std::string session_key, std::string section_path, TypedForm form, std::uint64_t now_unix);
    // The session's kept form when it belongs to `section_path` and is fresh; taken out either way
    // when it matches, so a second view shows the stored values again.
    std::optional<TypedForm> take(std::string_view session_key, std::string_view section_path, std::uint64_t now_unix);
    // Forgets the session's form (a new post from it starts afresh).
    void forget(std::string_view session_key);

private:
    struct Entry {
        std::string session_key;
        std::string section_path;
        TypedForm form;
        std::uint64_t kept_at_unix = 0;
    };
    std::mutex mutex_;
    std::list<Entry> entries_;  // oldest first
};

// The stash the panel's router uses.
FailedFormStash& panel_failed_form_stash();

// The form of a request as it may be kept: its urlencoded fields in order, without secret fields
// (passwords, tokens, keys other than public ones, secrets, uploads) and the return address, each
// value at most 64 KiB and all of them at most 128 KiB (fields past the cap are left out; when the
// drawn values are, every field is).
TypedForm typed_form_of(const HttpRequest& request);

// The session the request's admin cookie names, as the key the stash keeps (a digest: the stash
// never holds a token); empty without a cookie.
std::string failed_form_session_key(const HttpRequest& request);

// The section a redirect leads to when it carries a failure notice; nothing for any other answer.
std::optional<std::string> failed_redirect_section(const HttpResponse& response);

}  // namespace castellavor
