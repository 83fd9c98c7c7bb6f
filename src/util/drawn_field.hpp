#pragma once

// The one rule by which a form that carries the values it was drawn with saves a field: what the
// operator changed on that page is stored, what was changed elsewhere since the page was drawn is
// kept. Forms of every floor go by it (the settings record, the web floor's row forms).

#include <optional>

namespace castellavor {

enum class FieldFate {
    Untouched,  // not posted, or posted as it was drawn, or posted as it is stored: nothing to write
    Changed,    // changed on the posting page: the posted value is stored
    KeptNewer,  // changed on that page, and elsewhere to another value since it was drawn: the stored one stays
};

// The three values are read alike, as the store keeps them (trimmed, line ends as the store keeps
// them, numbers parsed), so a value sent back unchanged never counts as a change. No `drawn`: a post
// without drawn values (a script) or a field its page did not draw, which changes what it names.
// No `posted`: a field the post does not name, which stays as stored. `changed_elsewhere` false:
// the row is known to be as it was drawn (its stamp is unchanged), so a drawn value that reads
// otherwise than the stored one is a difference of reading, never a change made elsewhere.
template <class Value>
FieldFate drawn_field_fate(const Value& stored, const std::optional<Value>& drawn, const std::optional<Value>& posted,
                           bool changed_elsewhere = true) {
    if (!posted || *posted == stored) return FieldFate::Untouched;
    if (!drawn) return FieldFate::Changed;
    if (*posted == *drawn) return FieldFate::Untouched;
    return stored == *drawn || !changed_elsewhere ? FieldFate::Changed : FieldFate::KeptNewer;
}

}  // namespace castellavor
