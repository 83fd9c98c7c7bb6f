#pragma once

#include "app/app_context.hpp"
#include "model/ui_language.hpp"
#include "http/content_encoding.hpp"
#include "http/http_message.hpp"
#include "pages/public_status_model.hpp"
#include "storage/settings.hpp"
#include "util/result.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace castellavor {

// The public status answers for one state of what they read (settings, checks, aliases and
// snapshots): the settings, the model, the "/status.json" document and each language's page,
// each made when first asked for and shared by every request until one of those changes. What
// depends on the moment is finished per request, so each answer is the one a fresh build would
// give then: the "updated … ago" line, and, for a node without public monitors, the summary's
// time (the current one). A client that accepts gzip gets the kept answers compressed, each
// compressed once: the page's text around its "updated … ago" line is compressed apart from the
// line, so a new line costs only its own few bytes.
class PublicStatusAnswers {
public:
    // Reads the settings, then (while sharing is on) the model, reusing what `last` (the answers
    // read before, if any) read of the snapshots. Fails when either read fails.
    static Result<PublicStatusAnswers> build(const AppContext& context, const PublicStatusAnswers* last = nullptr);

    const AppSettings& settings() const { return *settings_; }
    bool sharing_enabled() const { return settings_->public_share_enabled && model_.has_value(); }

    // The 200 answers; only while sharing is enabled.
    HttpResponse status_json(std::uint64_t now_unix, bool gzip_accepted) const;
    HttpResponse page(UiLanguage language, std::uint64_t now_unix, bool gzip_accepted) const;

private:
    // One language's page with where its "updated … ago" line sits; rebuilt around a new line
    // when the clock moves it on.
    struct Page {
        std::mutex mutex;
        std::shared_ptr<const std::string> document;
        std::size_t line_at = 0;
        std::string line;
        // The gzip form, made when a client first asks for it: the text before and after the
        // line compressed once, and the document around the line it was last joined with.
        std::optional<DeflatedPiece> gzip_before;
        std::optional<DeflatedPiece> gzip_after;
        std::shared_ptr<const std::string> gzip_document;
        std::string gzip_line;
    };

    // "/status.json", written when a client first asks for it; others asking meanwhile wait.
    struct StatusJson {
        std::once_flag written;
        std::unique_ptr<KeptBody> body;
    };

    // The page's gzip form around its current line, or null when compressing failed.
    static std::shared_ptr<const std::string> gzip_page(Page& page);

    // A model without public monitors dates its summary now, so its answers are made per request.
    bool dated_now() const { return model_->latest_results.empty(); }
    PublicStatusModel model_at(std::uint64_t now_unix) const;

    std::shared_ptr<const AppSettings> settings_;
    std::optional<PublicStatusModel> model_;
    PublicHistoryReads history_reads_;
    std::unique_ptr<StatusJson> status_json_;
    std::array<std::unique_ptr<Page>, 2> pages_;  // by language: Persian, English
};

// The answers for the database as it is now: the kept ones while it is unchanged, else one
// build shared by every request that asks meanwhile.
Result<std::shared_ptr<const PublicStatusAnswers>> current_public_answers(const AppContext& context);

}  // namespace castellavor
