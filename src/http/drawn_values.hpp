#pragma once

// A form carries the values it was drawn with in one hidden field, so that its save can tell what
// the operator changed on that page from what was changed elsewhere after the page was drawn: a
// browser posts every field, changed or not. A form that writes stored values works so:
//   - the view puts drawn_values_input (views/form_refill.hpp) in the form, each field's name with
//     the value the form shows (never a secret: a refused form's fields are kept for its refill);
//   - the handler reads the post with DrawnPost and takes each field's value through `choose`,
//     which goes by drawn_field_fate (util/drawn_field.hpp), then writes only what changed and
//     names what was kept with kept_values_flash;
//   - a refused save comes back through the failed-form stash: refill_typed_form puts back the
//     typed values and the drawn values they were posted with, so a retry changes what the
//     operator changed and nothing it was merely shown.
// A form of many rows (one per monitor, say) draws one value per row under the row's field name.

#include "util/drawn_field.hpp"
#include "util/text.hpp"
#include "util/url_coding.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace castellavor {

inline constexpr std::string_view kDrawnValuesField = "drawn_values";

// The field's value for the form fields `values` (name and value as the form shows them).
std::string encode_drawn_values(const std::vector<std::pair<std::string, std::string>>& values);

// The values a post says its form was drawn with; nothing when it carries none (a client that
// sends only what it means to change).
std::optional<TextMap> posted_drawn_values(const TextMap& form);

// A post read against the values its form was drawn with.
class DrawnPost {
public:
    explicit DrawnPost(const TextMap& form) : form_(form), drawn_(posted_drawn_values(form)) {}

    bool carries_drawn_values() const { return drawn_.has_value(); }
    // The values the form was drawn with; empty for a post without them.
    const TextMap& drawn() const { return drawn_ ? *drawn_ : empty_; }

    // The value this save stores for the field `name`, whose stored value is `stored`: `read` gives
    // the value a map of form fields holds for it, as the store keeps it, and is used alike on the
    // post and on the drawn values, so both are compared after the store's own normalisation. A
    // field the post does not name keeps the stored value. A field changed here and elsewhere keeps
    // the stored value and adds `label` (the page's label key of the field; `name` when empty) to
    // kept().
    template <class Value, class Read>
    Value choose(std::string_view name, const Value& stored, Read&& read, std::string_view label = {}) {
        std::optional<Value> posted;
        std::optional<Value> drawn;
        if (form_.contains(name)) posted = read(form_);
        if (drawn_ && drawn_->contains(name)) drawn = read(*drawn_);
        switch (drawn_field_fate(stored, drawn, posted)) {
            case FieldFate::Changed: changed_.emplace_back(name); return *posted;
            case FieldFate::KeptNewer: kept_.emplace_back(label.empty() ? name : label); break;
            case FieldFate::Untouched: break;
        }
        return stored;
    }

    // The names of the fields `choose` took from the post, in the order asked.
    const std::vector<std::string>& changed() const { return changed_; }
    bool changed(std::string_view name) const;
    // The labels of the fields changed here and elsewhere, kept as stored, in the order asked.
    const std::vector<std::string>& kept() const { return kept_; }

private:
    const TextMap& form_;
    std::optional<TextMap> drawn_;
    std::vector<std::string> changed_;
    std::vector<std::string> kept_;
    inline static const TextMap empty_{};
};

// The reader of a text field for DrawnPost::choose, as the store keeps it: trimmed.
inline auto trimmed_text_reader(std::string_view name) {
    return [name](const TextMap& fields) { return std::string(trim(lookup_form_value(fields, name))); };
}

// "code:a,b;c": a flash whose argument lists the names of each group in turn, each group filling
// the next "{}" of its notice.
std::string grouped_flash(std::string_view code, const std::vector<std::vector<std::string>>& groups);

// The warning of a save that kept values changed elsewhere: "kept_newer_values:" and their labels;
// with secrets it cleared too (given for a host the save moved away from), both lists:
// "kept_newer_values_secret_cleared:" and the labels, ";" and the secrets' labels.
std::string kept_values_flash(const std::vector<std::string>& labels, const std::vector<std::string>& secrets_cleared = {});

}  // namespace castellavor
