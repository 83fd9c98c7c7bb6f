/*
 * Checks what the public status page and its JSON document answer. One test hands a fixed model
 * straight to public_status_json and compares the exact text. The others send requests through
 * route_panel_request, after changing settings or rows in the database at context.db_path. The
 * helpers and the routes share that database, so a test has to write its settings or rows before
 * the request that should reflect them.
 */
#include "panel_fixture.hpp"

#include "handlers/public_status_handlers.hpp"
#include "handlers/router.hpp"
#include "storage/checks_table.hpp"
#include "storage/settings.hpp"
#include "util/json_text.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::make_request;
using testing::PanelTest;

// Builds the two extremes side by side: a result with every value present, and a pending one
// without latency or endpoint, so the expected text covers both plain values and nulls.
PublicStatusModel small_model() {
    PublicStatusModel model;
    model.branding = {"Edge", "All regions", "/l.png", "", "#111111", "#222222", "#333333",
                      "ops@example.org", "@ops", "+1", true};
    // By position: time 200, 2 checks in total, then one up, one degraded and 0 down, which agrees
    // with the two results pushed below. The history entry has the same shape without the total.
    model.summary = {200, 2, 1, 1, 0};
    model.history = {{200, 1, 1, 0}};
    // The angle brackets in the label must come out of the JSON as they are, not HTML-escaped.
    model.latest_results.push_back({"web", "Web <1>", "https", CheckStatus::up, "ok", 12, "10.0.0.1:443", 190,
                                    "Europe", "/var/www/e.png", "circle",
                                    {{190, CheckStatus::up, 12, "ok"}}, false});
    model.latest_results.push_back({"new", "New", "tcp", CheckStatus::degraded, "waiting for the first probe result",
                                    std::nullopt, std::nullopt, 200, "", "", "rounded",
                                    {{200, CheckStatus::degraded, std::nullopt, "waiting for the first probe result"}},
                                    true});
    SystemSample sample;
    sample.observed_at_unix = 5;
    sample.cpu_percent = 12.5;
    // JSON has no form for NaN, so load1 is expected as null, while load5 and load15, never set
    // here, are expected as 0.0.
    sample.load1 = std::numeric_limits<double>::quiet_NaN();
    model.system_history.push_back(sample);
    return model;
}

TEST(PublicStatusJson, HasTheDocumentsMembersInAscendingOrder) {
    // Read into a value that sorts every object's members, the document is written back unchanged.
    const std::string written = json_pretty(public_status_json(small_model()));
    EXPECT_EQ(json_pretty(nlohmann::json::parse(written)), written);
    // The exact text also pins the number forms: unset percentages and loads print as 0.0, byte
    // counts and rates as 0, so a field changing between floating point and integer fails here.
    EXPECT_EQ(
        json_compact(public_status_json(small_model())),
        R"({"history":[{"degraded_checks":1,"down_checks":0,"observed_at_unix":200,"up_checks":1}],)"
        R"("latest_results":[{"endpoint":"10.0.0.1:443","group_logo_shape":"circle","group_logo_url":"/var/www/e.png",)"
        R"("group_name":"Europe","history":[{"latency_ms":12,"message":"ok","observed_at_unix":190,"status":"up"}],)"
        R"("id":"web","is_pending":false,"kind":"https","label":"Web <1>","latency_ms":12,"message":"ok",)"
        R"("observed_at_unix":190,"status":"up"},)"
        R"({"endpoint":null,"group_logo_shape":"rounded","group_logo_url":"","group_name":"",)"
        R"("history":[{"latency_ms":null,"message":"waiting for the first probe result","observed_at_unix":200,)"
        R"("status":"degraded"}],"id":"new","is_pending":true,"kind":"tcp","label":"New","latency_ms":null,)"
        R"("message":"waiting for the first probe result","observed_at_unix":200,"status":"degraded"}],)"
        R"("settings":{"background_color":"#333333","contact_email":"ops@example.org","contact_phone":"+1",)"
        R"("contact_telegram":"@ops","dark_mode_default":true,"favicon_url":"","logo_url":"/l.png",)"
        R"("primary_color":"#111111","secondary_color":"#222222","subtitle":"All regions","title":"Edge"},)"
        R"("summary":{"degraded_checks":1,"down_checks":0,"observed_at_unix":200,"total_checks":2,"up_checks":1},)"
        R"("system_history":[{"cpu_percent":12.5,"disk_percent":0.0,"load1":null,"load15":0.0,"load5":0.0,)"
        R"("observed_at_unix":5,"ram_percent":0.0,"rx_bps":0,"swap_percent":0.0,"total_disk_bytes":0,)"
        R"("total_ram_bytes":0,"total_swap_bytes":0,"tx_bps":0,"used_disk_bytes":0,"used_ram_bytes":0,)"
        R"("used_swap_bytes":0}]})");
}

class PublicRoutes : public PanelTest {
protected:
    HttpResponse get(const std::string& target) { return route_panel_request(context, make_request("GET", target)); }

    // Loads the stored settings, flips the one flag and saves them whole, so the other settings
    // keep their values. A failed ASSERT leaves only this helper; the calling test carries on.
    void set_sharing(bool enabled) {
        AppSettings settings = load_settings(context.db_path).value();
        settings.public_share_enabled = enabled;
        ASSERT_TRUE(save_settings(context.db_path, settings));
    }

    // Stores a check that is both enabled and public. Its label derives from the id, so "a" gives
    // "label a", the text a later test looks for in the page.
    void add_public_check(const std::string& id) {
        StoredCheck check;
        check.check_id = id;
        check.label = "label " + id;
        check.kind = "tcp";
        check.enabled = true;
        check.public_visible = true;
        check.check_json = "{}";
        ASSERT_TRUE(upsert_check(context.db_path, check));
    }
};

TEST_F(PublicRoutes, EmptyNodeAnswersAllFiveMembers) {
    const HttpResponse response = get("/status.json");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.content_type, "application/json; charset=utf-8");
    const auto document = nlohmann::json::parse(response.body);
    std::vector<std::string> keys;
    // The parsed object iterates in sorted key order whatever the body's order was, so this
    // comparison catches a missing or extra member, not a misplaced one.
    for (const auto& [key, value] : document.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"history", "latest_results", "settings", "summary", "system_history"}));
    EXPECT_TRUE(document["latest_results"].empty());
    EXPECT_TRUE(document["system_history"].is_array());
    // Parsing drops whitespace, so the layout has to be looked for in the raw body.
    EXPECT_NE(response.body.find("\n  \"history\": []"), std::string::npos);  // pretty, two spaces
}

TEST_F(PublicRoutes, SharingOffClosesPageAndJson) {
    set_sharing(false);
    // The page is asked for in English because the message searched for below is the English one;
    // the JSON route gives that same text without a lang parameter.
    const HttpResponse page = get("/?lang=en");
    EXPECT_EQ(page.status, 403);
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("public status sharing is disabled"), std::string::npos);
    const HttpResponse json = get("/status.json");
    EXPECT_EQ(json.status, 403);
    EXPECT_EQ(nlohmann::json::parse(json.body), (nlohmann::json{{"error", "public status sharing is disabled"}}));
    // Switching sharing back on shows that the refusal follows the stored setting at each request
    // and does not outlast it.
    set_sharing(true);
    EXPECT_EQ(get("/").status, 200);
    EXPECT_EQ(get("/status.json").status, 200);
}

TEST_F(PublicRoutes, AModelThatCannotBeBuiltAnswers500) {
    add_public_check("a");
    // Only results_json is malformed here; the other two JSON columns hold valid empty objects, so
    // the failure expected below can come only from the stored results.
    ASSERT_TRUE(execute_sql(context.db_path,
                            "INSERT INTO snapshots (created_at_unix, overall_status, system_json, results_json, "
                            "summary_json) VALUES (10, 'up', '{}', 'not json', '{}');"));
    const HttpResponse page = get("/");
    EXPECT_EQ(page.status, 500);
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    // Without a lang parameter the page's error is in Persian. The zero-width non-joiners are
    // written as escapes because they would be invisible in the source, and the match ends at the
    // colon, leaving the detail after it open.
    EXPECT_NE(page.body.find("نتیجه\u200cهای ذخیره\u200cشده خوانده نشد: "), std::string::npos);
    const HttpResponse json = get("/status.json");
    EXPECT_EQ(json.status, 500);
    EXPECT_TRUE(nlohmann::json::parse(json.body)["error"].get<std::string>().starts_with(
        "failed to parse stored results: "));
}

TEST_F(PublicRoutes, PublicRoutesIgnoreTheSessionAndHeadIsNotRouted) {
    add_public_check("a");
    const HttpResponse page = get("/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body_bytes().find("dir=\"rtl\""), std::string::npos);
    EXPECT_NE(page.body_bytes().find("label a"), std::string::npos);
    EXPECT_NE(get("/?lang=en").body_bytes().find("dir=\"ltr\""), std::string::npos);
    // The same path answers 200 to GET, so this 404 comes from the method alone. The next line
    // shows that a trailing slash makes a different path.
    EXPECT_EQ(route_panel_request(context, make_request("HEAD", "/")).status, 404);
    EXPECT_EQ(get("/status.json/").status, 404);
    EXPECT_EQ(get("/assets/custom").body, "asset not found");
    // The database file does exist, so this answer shows that naming an existing file in src is
    // not enough to have it served.
    EXPECT_EQ(get("/assets/group-logo?src=" + context.db_path).body, "asset not found");
}

}  // namespace
}  // namespace castellavor
