#include "handlers/failed_form_stash.hpp"

#include "handlers/flash_notices.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace castellavor {
namespace {

TypedForm form_with(std::string label) { return TypedForm{"/admin/things/save", {{"label", std::move(label)}}}; }

std::string label_of(const std::optional<TypedForm>& form) {
    return form && !form->fields.empty() ? form->fields.front().second : "<none>";
}

TEST(FailedFormStash, AFormIsTakenOnceByItsOwnSessionAndSection) {
    FailedFormStash stash;
    stash.keep("alice", "/admin/things", form_with("one"), 1000);
    EXPECT_EQ(stash.take("bob", "/admin/things", 1001), std::nullopt);
    EXPECT_EQ(stash.take("alice", "/admin/other", 1001), std::nullopt);
    EXPECT_EQ(stash.take("", "/admin/things", 1001), std::nullopt);
    EXPECT_EQ(label_of(stash.take("alice", "/admin/things", 1001)), "one");
    EXPECT_EQ(stash.take("alice", "/admin/things", 1001), std::nullopt);

    // A newer failure replaces the session's form; forgetting drops it.
    stash.keep("alice", "/admin/things", form_with("two"), 1000);
    stash.keep("alice", "/admin/things", form_with("three"), 1000);
    EXPECT_EQ(label_of(stash.take("alice", "/admin/things", 1000)), "three");
    stash.keep("alice", "/admin/things", form_with("four"), 1000);
    stash.forget("alice");
    EXPECT_EQ(stash.take("alice", "/admin/things", 1000), std::nullopt);

    // Stale forms are never shown.
    stash.keep("alice", "/admin/things", form_with("old"), 1000);
    EXPECT_EQ(stash.take("alice", "/admin/things", 1000 + FailedFormStash::kLifetimeSecs + 1), std::nullopt);
}

TEST(FailedFormStash, TheOldestSessionGoesWhenTheStashIsFull) {
    FailedFormStash stash;
    for (std::size_t i = 0; i <= FailedFormStash::kMaxSessions; ++i)
        stash.keep("s" + std::to_string(i), "/admin/things", form_with(std::to_string(i)), 1000);
    EXPECT_EQ(stash.take("s0", "/admin/things", 1000), std::nullopt);
    for (std::size_t i = 1; i <= FailedFormStash::kMaxSessions; ++i)
        EXPECT_EQ(label_of(stash.take("s" + std::to_string(i), "/admin/things", 1000)), std::to_string(i));
}

TEST(FailedFormStash, SessionsKeepingAndTakingAtOnceEachGetTheirOwnForm) {
    FailedFormStash stash;
    std::vector<std::thread> threads;
    std::vector<int> mismatches(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&stash, &mismatches, t] {
            const std::string session = "session" + std::to_string(t);
            for (int round = 0; round < 300; ++round) {
                const std::string label = session + "/" + std::to_string(round);
                stash.keep(session, "/admin/things", form_with(label), 1000);
                if (label_of(stash.take(session, "/admin/things", 1000)) != label) ++mismatches[t];
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

TEST(FailedFormStash, TheKeptFormLeavesOutSecretsAndOversizedValues) {
    HttpRequest request;
    request.method = "POST";
    request.path = "/admin/access";
    request.body = "admin_username=new+name&current_password=hunter2&new_password=x&telegram_bot_token=t"
                   "&s3_secret_key=k&logo_upload_data=AAAA&return_to=%2Fadmin&target_ids=1&target_ids=3"
                   "&wireguard_peer_public_key=pub&headers=" + std::string(20000, 'h') + "&big=" +
                   std::string(70000, 'z') + "&note=a%26b";
    request.form = parse_urlencoded_form(request.body);
    const TypedForm typed = typed_form_of(request);
    EXPECT_EQ(typed.action, "/admin/access");
    // A long header with a bearer token fits; a value beyond 64 KiB does not.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"admin_username", "new name"}, {"target_ids", "1"}, {"target_ids", "3"},
        {"wireguard_peer_public_key", "pub"}, {"headers", std::string(20000, 'h')}, {"note", "a&b"}};
    EXPECT_EQ(typed.fields, expected);

    // The drawn values come back with the typed ones, or the form comes back as drawn afresh: typed
    // values without the drawn values they were posted with would all count as changes.
    request.body = "drawn_values=" + form_url_encode("label=old") + "&label=typed";
    request.form = parse_urlencoded_form(request.body);
    EXPECT_EQ(typed_form_of(request).fields, (std::vector<std::pair<std::string, std::string>>{
                                                 {"drawn_values", "label=old"}, {"label", "typed"}}));
    request.body = "label=typed&drawn_values=" + std::string(70000, 'd');
    request.form = parse_urlencoded_form(request.body);
    EXPECT_TRUE(typed_form_of(request).fields.empty());
}

TEST(FailedFormStash, OnlyARedirectWithAFailureNoticeNamesASection) {
    const TextMap form{{"return_to", "/admin/source-ip?lang=en"}};
    EXPECT_EQ(failed_redirect_section(redirect_with_flash(form, "/admin/x", "missing_source_ip_label")),
              "/admin/source-ip");
    EXPECT_EQ(failed_redirect_section(redirect_with_flash(form, "/admin/x", "iptables: refused")), "/admin/source-ip");
    EXPECT_EQ(failed_redirect_section(redirect_with_flash(form, "/admin/x", "source_ip_saved")), std::nullopt);
    EXPECT_EQ(failed_redirect_section(redirect_with_flash(form, "/admin/x", "speed_limits_skipped")), std::nullopt);
    EXPECT_EQ(failed_redirect_section(redirect_with_flash(form, "/admin/x", "traffic watcher port must be from 1 to 65535")),
              "/admin/source-ip");
    EXPECT_EQ(failed_redirect_section(redirect_response("/admin/source-ip")), std::nullopt);
    EXPECT_EQ(failed_redirect_section(plain_text_response(200, "ok")), std::nullopt);
}

}  // namespace
}  // namespace castellavor
