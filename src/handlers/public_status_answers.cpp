/*
 * Produces the public status page and the "/status.json" answer from one reading of the settings
 * and, while sharing is on, of the model. build makes an answers object that requests then share
 * as const; the JSON text and the pages are rendered later into heap-held holders, under a once
 * flag or a mutex. With no public monitors in the model, both answers skip those holders and are
 * rendered per request with the caller's time. Otherwise page renders a language once, swaps in a
 * new updated line when it differs, and lets gzip_page do the same with compressed pieces.
 */
#include "handlers/public_status_answers.hpp"

#include "storage/service_record.hpp"
#include "handlers/public_status_handlers.hpp"
#include "util/json_text.hpp"
#include "views/public_status_page.hpp"

#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

constexpr std::string_view kPageType = "text/html; charset=utf-8";
constexpr std::string_view kJsonType = "application/json; charset=utf-8";

std::string status_json_text(const PublicStatusModel& model) { return json_pretty(public_status_json(model)); }

std::shared_ptr<const std::string> document_with_line(const PublicStatusPageParts& parts, const std::string& line) {
    auto document = std::make_shared<std::string>();
    document->reserve(parts.before_updated_line.size() + line.size() + parts.after_updated_line.size());
    *document += parts.before_updated_line;
    *document += line;
    *document += parts.after_updated_line;
    return document;
}

// Builds a new string instead of editing the old one, because earlier responses may still share
// it. With old "abcXXdef", line_at 3, old_line_size 2 and line "Y", it joins "abc", "Y" and "def".
std::shared_ptr<const std::string> document_with_new_line(const std::string& old, std::size_t line_at,
                                                          std::size_t old_line_size, const std::string& line) {
    auto document = std::make_shared<std::string>();
    document->reserve(old.size() - old_line_size + line.size());
    document->append(old, 0, line_at);
    *document += line;
    document->append(old, line_at + old_line_size);
    return document;
}

}  // namespace

Result<PublicStatusAnswers> PublicStatusAnswers::build(const AppContext& context, const PublicStatusAnswers* last) {
    PublicStatusAnswers answers;
    auto settings = current_settings(context);
    if (!settings) return fail(settings.error());
    answers.settings_ = std::move(*settings);
    // A once_flag and a mutex cannot be moved, so they sit behind unique_ptr to let the answers be
    // returned by value; const methods can also write through these pointers.
    answers.status_json_ = std::make_unique<StatusJson>();
    for (auto& page : answers.pages_) page = std::make_unique<Page>();
    // The model stays empty here, so sharing_enabled() is false and neither status_json nor page
    // may be called, as both dereference it.
    if (!answers.settings_->public_share_enabled) return answers;

    // The conditional yields a copy of the earlier reads, so `last`, which other requests may
    // still be using, is left unchanged.
    auto built = build_public_status_model(context, *answers.settings_,
                                           last != nullptr ? last->history_reads_ : PublicHistoryReads{});
    if (!built) return fail(built.error());
    answers.model_ = std::move(built->model);
    answers.history_reads_ = std::move(built->reads);
    return answers;
}

PublicStatusModel PublicStatusAnswers::model_at(std::uint64_t now_unix) const {
    // Copied because the kept model is shared between requests and must not take one request's
    // time.
    PublicStatusModel model = *model_;
    model.summary.observed_at_unix = now_unix;
    return model;
}

HttpResponse PublicStatusAnswers::status_json(std::uint64_t now_unix, bool gzip_accepted) const {
    // Made per request, so the server compresses it per request like any such answer.
    if (dated_now()) {
        HttpResponse response;
        response.content_type = std::string(kJsonType);
        response.body = status_json_text(model_at(now_unix));
        return response;
    }
    // If rendering throws, call_once leaves the flag unset and the next request tries again.
    std::call_once(status_json_->written, [this] {
        status_json_->body = std::make_unique<KeptBody>(std::make_shared<const std::string>(status_json_text(*model_)));
    });
    return status_json_->body->answer(std::string(kJsonType), gzip_accepted);
}

// The caller must hold page.mutex, since this reads and writes the page's fields.
std::shared_ptr<const std::string> PublicStatusAnswers::gzip_page(Page& page) {
    if (!page.gzip_before) {
        const std::string_view document = *page.document;
        auto before = deflate_piece(document.substr(0, page.line_at), false);
        auto after = deflate_piece(document.substr(page.line_at + page.line.size()), true);
        // Neither piece is stored unless both succeeded, so a later request starts again with
        // both.
        if (!before || !after) return nullptr;
        page.gzip_before = std::move(*before);
        page.gzip_after = std::move(*after);
    }
    // gzip_line can lag behind while only plain answers are asked for; then just the line is
    // compressed again, as the text around it never changes.
    if (!page.gzip_document || page.gzip_line != page.line) {
        auto line = deflate_piece(page.line, false);
        if (!line) return nullptr;
        page.gzip_document = std::make_shared<const std::string>(
            gzip_of_pieces({&*page.gzip_before, &*line, &*page.gzip_after}));
        page.gzip_line = page.line;
    }
    return page.gzip_document;
}

HttpResponse PublicStatusAnswers::page(UiLanguage language, std::uint64_t now_unix, bool gzip_accepted) const {
    if (dated_now()) return html_response(render_public_status_page_at(model_at(now_unix), language, now_unix));
    const std::string line = render_public_status_updated_line(*model_, language, now_unix);
    Page& page = *pages_[language == UiLanguage::English ? 1 : 0];
    // Held while the page is first rendered: others asking for it wait rather than render it too.
    std::lock_guard<std::mutex> hold(page.mutex);
    if (!page.document) {
        const PublicStatusPageParts parts = render_public_status_page_parts(*model_, language);
        page.document = document_with_line(parts, line);
        page.line_at = parts.before_updated_line.size();
        page.line = line;
    } else if (page.line != line) {
        // Uses the old line's size, so page.line may only be replaced afterwards. line_at stays
        // right because the text before the line is the same.
        page.document = document_with_new_line(*page.document, page.line_at, page.line.size(), line);
        page.line = line;
    }
    HttpResponse response;
    response.content_type = std::string(kPageType);
    // The response shares this string; a later request replaces the page's pointer, not the text
    // being sent.
    response.shared_body = page.document;
    if (!gzip_accepted || !compressible_answer(kPageType, page.document->size())) return response;
    if (auto compressed = gzip_page(page)) {
        // When compressing fails this is skipped and the plain document set above is sent.
        response.shared_body = std::move(compressed);
        mark_gzip_encoded(response);
    }
    return response;
}

Result<std::shared_ptr<const PublicStatusAnswers>> current_public_answers(const AppContext& context) {
    return context.public_answers_cache.get(
        context.stored_part_keys, context.db_path,
        [&context](const std::shared_ptr<const PublicStatusAnswers>& last) {
            return PublicStatusAnswers::build(context, last.get());
        });
}

}  // namespace castellavor
