// The public routes of the real binary, serving in a network namespace.
#include "public_node.hpp"

#include "support/program_stand_ins.hpp"
#include "util/files.hpp"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::NetworkNamespace;
using testing::NodeInstance;

struct Fetched {
    int status = 0;
    std::string content_type;
    std::string body;
};

Fetched fetch(const NodeInstance& node, const std::string& path) {
    const ProcessOutcome outcome = node.curl({"-w", "\n%{http_code} %{content_type}"}, path);
    EXPECT_TRUE(outcome.succeeded()) << path << outcome.stderr_bytes;
    const std::string& text = outcome.stdout_bytes;
    const std::size_t split = text.rfind('\n');
    if (split == std::string::npos) return {};
    const std::string trailer = text.substr(split + 1);
    return {std::atoi(trailer.c_str()), trailer.substr(trailer.find(' ') + 1), text.substr(0, split)};
}

class PublicService : public ::testing::Test {
protected:
    void SetUp() override {
        node.init();
        testing::seed_public_monitors(node);
        node.start();
    }

    NetworkNamespace ns;
    NodeInstance node{&ns};
};

TEST_F(PublicService, StatusJsonShowsLiveResults) {
    const nlohmann::json document = testing::wait_for_live_status(node);
    ASSERT_TRUE(document.is_object());
    std::vector<std::string> members;
    for (const auto& [key, value] : document.items()) members.push_back(key);
    EXPECT_EQ(members, (std::vector<std::string>{"history", "latest_results", "settings", "summary", "system_history"}));

    const auto& results = document["latest_results"];
    ASSERT_EQ(results.size(), 2u);
    const auto& own = results[0];
    EXPECT_EQ(own["id"], "own-port");
    EXPECT_EQ(own["label"], testing::kHostileLabel);  // JSON carries the label as it is
    EXPECT_EQ(own["status"], "up");
    EXPECT_TRUE(own["latency_ms"].is_number_unsigned()) << own;
    EXPECT_EQ(own["endpoint"], "127.0.0.1:" + std::to_string(node.port()));
    EXPECT_EQ(own["group_name"], "Europe West");
    EXPECT_FALSE(own["history"].empty());
    const auto& closed = results[1];
    EXPECT_EQ(closed["status"], "down");
    EXPECT_TRUE(closed["latency_ms"].is_null());

    EXPECT_EQ(document["summary"]["total_checks"], 2);
    EXPECT_EQ(document["summary"]["up_checks"], 1);
    EXPECT_EQ(document["summary"]["down_checks"], 1);
    EXPECT_FALSE(document["history"].empty());
    EXPECT_TRUE(document["system_history"].empty());
    EXPECT_EQ(document["settings"]["dark_mode_default"], true);
    EXPECT_TRUE(document["settings"].contains("title"));
}

// A monitor of the node's own panel is up from the first cycle on, however long the start takes
// before the panel listens (here its reading of the addresses that signed in before is held).
TEST(PublicServiceStart, AMonitorOfTheNodesOwnPanelIsUpInTheFirstSnapshot) {
    NetworkNamespace ns;
    NodeInstance node(&ns);
    node.init();
    testing::seed_public_monitors(node, 3600);
    const testing::StandInDir stand_ins;
    stand_ins.add("sqlite3", "#!/bin/sh\nsql=$(cat)\ncase \"$sql\" in *\"FROM admin_sign_in_networks\"*) sleep 2 ;; esac\n"
                             "printf '%s\\n' \"$sql\" | exec /usr/bin/sqlite3 \"$@\"\n");
    node.start({{"PATH", stand_ins.dir() + ":/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin"}});
    const nlohmann::json document = testing::wait_for_live_status(node);
    ASSERT_TRUE(document.is_object());
    const auto& own = document["latest_results"][0];
    EXPECT_EQ(own["id"], "own-port");
    EXPECT_EQ(own["status"], "up") << own;
    EXPECT_EQ(document["summary"]["down_checks"], 1) << document["summary"];
}

TEST_F(PublicService, PageRendersInBothLanguagesWithEscapedLabels) {
    ASSERT_TRUE(testing::wait_for_live_status(node).is_object());
    const std::string escaped = "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; co";

    const Fetched english = fetch(node, "/?lang=en");
    EXPECT_EQ(english.status, 200);
    EXPECT_EQ(english.content_type, "text/html; charset=utf-8");
    EXPECT_NE(english.body.find("<html lang=\"en\" dir=\"ltr\""), std::string::npos);
    EXPECT_NE(english.body.find(escaped), std::string::npos);
    EXPECT_EQ(english.body.find(testing::kHostileLabel), std::string::npos);

    const Fetched persian = fetch(node, "/");
    EXPECT_EQ(persian.status, 200);
    EXPECT_NE(persian.body.find("<html lang=\"fa\" dir=\"rtl\""), std::string::npos);
    EXPECT_NE(persian.body.find(escaped), std::string::npos);
    EXPECT_EQ(persian.body.find(testing::kHostileLabel), std::string::npos);
}

TEST_F(PublicService, SharingOffAnswers403OnPageAndJson) {
    testing::set_setting(node, "public_share_enabled", "0");
    for (const auto& [path, said] : {std::pair<std::string, std::string>{"/", "اشتراک عمومی وضعیت خاموش است"},
                                     {"/?lang=en", "public status sharing is disabled"}}) {
        const Fetched page = fetch(node, path);
        EXPECT_EQ(page.status, 403) << path;
        EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
        EXPECT_NE(page.body.find(said), std::string::npos) << path;
        EXPECT_EQ(page.body.find("Europe West"), std::string::npos);
    }
    const Fetched json = fetch(node, "/status.json");
    EXPECT_EQ(json.status, 403);
    EXPECT_EQ(nlohmann::json::parse(json.body), (nlohmann::json{{"error", "public status sharing is disabled"}}));
    EXPECT_EQ(json.body.find("own-port"), std::string::npos);
}

TEST_F(PublicService, AssetsServeOnlyTheManagedLogo) {
    const std::string logo = node.data_dir() + "/branding/logo.png";
    testing::write_text_file(logo, "\x89PNG logo");
    testing::set_setting(node, "logo_url", logo);
    const Fetched served = fetch(node, "/assets/custom");
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.content_type, "image/png");
    EXPECT_EQ(served.body, "\x89PNG logo");

    testing::set_setting(node, "logo_url", node.db_path());
    const std::vector<std::string> refused{"/assets/custom", "/assets/custom?kind=favicon",
                                           "/assets/group-logo?src=" + node.db_path(),
                                           "/assets/group-logo?src=/var/www/../../etc/passwd"};
    for (const std::string& path : refused) {
        const Fetched refused = fetch(node, path);
        EXPECT_EQ(refused.status, 404) << path;
        EXPECT_EQ(refused.body, "asset not found") << path;
    }
}

}  // namespace
}  // namespace castellavor
