#pragma once

// Records over the strict JSON reader: how each value type of the check model is read and
// written (JsonCodec), and a record's member table (RecordSchema) that drives the object and
// array forms of reading and the member-by-member writing of every record.
//
// Two ways of reading a record:
// - read_record: straight from the text (results, the persisted state, samples); members of
//   other names are skipped whatever their depth, and every error carries its position;
// - read_buffered_record: from the members or elements of a value that was already read whole
//   (a check definition, whose kind may stand last); errors carry their place in the whole text.

#include "model/json_reader.hpp"
#include "model/json_writer.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

// The type error for the value the cursor just met ("invalid type: <found>, expected <what>"):
// placed after a scalar, or just after the bracket of an array or object (which is not read).
std::string wrong_type_error(const JsonCursor& cursor, const JsonToken& token, std::string_view expectation);

// Reads an integer from 0 to `max`; "invalid value" outside it, "invalid type" for other values.
Result<uint64_t> read_unsigned_number(JsonCursor& cursor, uint64_t max, std::string_view expectation);
Result<int64_t> read_signed_number(JsonCursor& cursor, std::string_view expectation);
// Any number, integers included ("f64" in the type error).
Result<double> read_float_number(JsonCursor& cursor);
Result<std::string> read_string_value(JsonCursor& cursor);
Result<bool> read_boolean_value(JsonCursor& cursor);
// Any JSON value, its arrays and objects held to the nesting limit; a name given twice in an
// object keeps its later value.
Result<nlohmann::json> read_any_value(JsonCursor& cursor);

// How one value type is read and written: `static Result<T> read(JsonCursor&)` and
// `static void write(JsonWriter&, const T&)`.
template <class T>
struct JsonCodec;

template <>
struct JsonCodec<std::string> {
    static Result<std::string> read(JsonCursor& cursor) { return read_string_value(cursor); }
    static void write(JsonWriter& writer, const std::string& value) { writer.string(value); }
};

template <>
struct JsonCodec<bool> {
    static Result<bool> read(JsonCursor& cursor) { return read_boolean_value(cursor); }
    static void write(JsonWriter& writer, bool value) { writer.boolean(value); }
};

template <class Unsigned>
struct UnsignedJsonCodec {
    static Result<Unsigned> read(JsonCursor& cursor) {
        auto value = read_unsigned_number(cursor, std::numeric_limits<Unsigned>::max(), expectation());
        if (!value) return fail(std::move(value.error()));
        return static_cast<Unsigned>(*value);
    }
    static void write(JsonWriter& writer, Unsigned value) { writer.unsigned_number(value); }
    static std::string_view expectation() {
        if constexpr (sizeof(Unsigned) == 2) return "u16";
        else if constexpr (sizeof(Unsigned) == 4) return "u32";
        else return "u64";
    }
};

template <> struct JsonCodec<uint16_t> : UnsignedJsonCodec<uint16_t> {};
template <> struct JsonCodec<uint32_t> : UnsignedJsonCodec<uint32_t> {};
template <> struct JsonCodec<uint64_t> : UnsignedJsonCodec<uint64_t> {};

template <>
struct JsonCodec<int64_t> {
    static Result<int64_t> read(JsonCursor& cursor) { return read_signed_number(cursor, "i64"); }
    static void write(JsonWriter& writer, int64_t value) { writer.signed_number(value); }
};

template <>
struct JsonCodec<double> {
    static Result<double> read(JsonCursor& cursor) { return read_float_number(cursor); }
    static void write(JsonWriter& writer, double value) { writer.float_number(value); }
};

template <>
struct JsonCodec<nlohmann::json> {
    static Result<nlohmann::json> read(JsonCursor& cursor) { return read_any_value(cursor); }
    static void write(JsonWriter& writer, const nlohmann::json& value) { writer.value(value); }
};

// null is none; any other value is read as T.
template <class T>
struct JsonCodec<std::optional<T>> {
    static Result<std::optional<T>> read(JsonCursor& cursor) {
        if (cursor.peek() == 'n') {
            auto token = cursor.next_token();
            if (!token) return fail(std::move(token.error()));
            return std::optional<T>();
        }
        auto value = JsonCodec<T>::read(cursor);
        if (!value) return fail(std::move(value.error()));
        return std::optional<T>(std::move(*value));
    }
    static void write(JsonWriter& writer, const std::optional<T>& value) {
        if (value) JsonCodec<T>::write(writer, *value);
        else writer.null();
    }
};

// A JSON array; anything else is the type error "a sequence".
template <class T>
struct JsonCodec<std::vector<T>> {
    static Result<std::vector<T>> read(JsonCursor& cursor) {
        if (cursor.peek() != '[') {
            auto token = cursor.next_token();
            if (!token) return fail(std::move(token.error()));
            return fail(wrong_type_error(cursor, *token, "a sequence"));
        }
        if (auto entered = cursor.enter_array(); !entered) return fail(std::move(entered.error()));
        std::vector<T> values;
        bool first = true;
        while (true) {
            auto more = cursor.next_element(first);
            if (!more) return fail(std::move(more.error()));
            if (!*more) break;
            auto value = JsonCodec<T>::read(cursor);
            if (!value) return fail(std::move(value.error()));
            values.push_back(std::move(*value));
        }
        if (auto closed = cursor.close_array(); !closed) return fail(std::move(closed.error()));
        return values;
    }
    static void write(JsonWriter& writer, const std::vector<T>& values) {
        writer.begin_array();
        for (const auto& value : values) JsonCodec<T>::write(writer, value);
        writer.end_array();
    }
};

// A JSON object keyed by text; anything else is the type error "a map". A name given twice
// keeps its later value; members are written in ascending byte order of their names.
template <class T>
struct JsonCodec<std::map<std::string, T>> {
    static Result<std::map<std::string, T>> read(JsonCursor& cursor) {
        if (cursor.peek() != '{') {
            auto token = cursor.next_token();
            if (!token) return fail(std::move(token.error()));
            return fail(wrong_type_error(cursor, *token, "a map"));
        }
        if (auto entered = cursor.enter_object(); !entered) return fail(std::move(entered.error()));
        std::map<std::string, T> values;
        bool first = true;
        while (true) {
            auto name = cursor.next_member_name(first);
            if (!name) return fail(std::move(name.error()));
            if (!*name) break;
            if (auto colon = cursor.member_colon(); !colon) return fail(std::move(colon.error()));
            auto value = JsonCodec<T>::read(cursor);
            if (!value) return fail(std::move(value.error()));
            values.insert_or_assign(std::move(**name), std::move(*value));
        }
        if (auto closed = cursor.close_object(); !closed) return fail(std::move(closed.error()));
        return values;
    }
    static void write(JsonWriter& writer, const std::map<std::string, T>& values) {
        writer.begin_object();
        for (const auto& [name, value] : values) {
            writer.key(name);
            JsonCodec<T>::write(writer, value);
        }
        writer.end_object();
    }
};

// What an absent member or a short array form does to a field.
enum class FieldRule {
    required,           // absent: "missing field"; array form ending before it: "invalid length"
    defaulted,          // absent or past the end of the array form: the record's default
    required_in_array,  // absent from the object: the default; the array form must still hold it
};

template <class Record>
struct RecordField {
    std::string_view name;
    FieldRule rule;
    Status (*read)(JsonCursor&, Record&);
    void (*write)(JsonWriter&, const Record&);
};

// A record's members in declaration order. `name` is the record's type name in error texts
// ("struct IcmpCheck", "struct IcmpCheck with 5 elements").
template <class Record>
struct RecordSchema {
    std::string_view name;
    std::vector<RecordField<Record>> fields;
};

namespace detail {

template <class Pointer>
struct MemberPointer;

template <class Record, class T>
struct MemberPointer<T Record::*> {
    using record = Record;
    using type = T;
};

template <auto Member>
using RecordOf = typename MemberPointer<decltype(Member)>::record;

template <auto Member>
Status read_member(JsonCursor& cursor, RecordOf<Member>& record) {
    using T = typename MemberPointer<decltype(Member)>::type;
    auto value = JsonCodec<T>::read(cursor);
    if (!value) return fail(std::move(value.error()));
    record.*Member = std::move(*value);
    return ok();
}

template <auto Member>
void write_member(JsonWriter& writer, const RecordOf<Member>& record) {
    using T = typename MemberPointer<decltype(Member)>::type;
    JsonCodec<T>::write(writer, record.*Member);
}

}  // namespace detail

// One member of a schema, read and written through the codec of its type.
template <auto Member>
RecordField<detail::RecordOf<Member>> record_field(std::string_view name, FieldRule rule) {
    return {name, rule, &detail::read_member<Member>, &detail::write_member<Member>};
}

template <class Record>
std::size_t find_record_field(const RecordSchema<Record>& schema, std::string_view name) {
    for (std::size_t i = 0; i < schema.fields.size(); ++i)
        if (schema.fields[i].name == name) return i;
    return schema.fields.size();
}

// Reads a record straight from the text: an object (members in any order, other names skipped
// without counting their levels) or an array of the members in declaration order.
template <class Record>
Result<Record> read_record(JsonCursor& cursor, const RecordSchema<Record>& schema) {
    const auto& fields = schema.fields;
    const auto next = cursor.peek();
    Record record{};
    if (next == '{') {
        if (auto entered = cursor.enter_object(); !entered) return fail(std::move(entered.error()));
        std::vector<bool> seen(fields.size(), false);
        bool first = true;
        while (true) {
            auto name = cursor.next_member_name(first);
            if (!name) return fail(std::move(name.error()));
            if (!*name) break;
            const std::size_t index = find_record_field(schema, **name);
            if (index < fields.size() && seen[index])
                return fail(cursor.error_here(duplicate_field_text(**name)));
            if (auto colon = cursor.member_colon(); !colon) return fail(std::move(colon.error()));
            if (index == fields.size()) {
                if (auto skipped = cursor.skip_value(false); !skipped) return fail(std::move(skipped.error()));
                continue;
            }
            if (auto read = fields[index].read(cursor, record); !read) return fail(std::move(read.error()));
            seen[index] = true;
        }
        if (auto closed = cursor.close_object(); !closed) return fail(std::move(closed.error()));
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (fields[i].rule == FieldRule::required && !seen[i])
                return fail(cursor.error_here(missing_field_text(fields[i].name)));
        return record;
    }
    if (next == '[') {
        if (auto entered = cursor.enter_array(); !entered) return fail(std::move(entered.error()));
        bool first = true;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            auto more = cursor.next_element(first);
            if (!more) return fail(std::move(more.error()));
            if (!*more) {
                for (std::size_t j = i; j < fields.size(); ++j) {
                    if (fields[j].rule == FieldRule::defaulted) continue;
                    if (auto closed = cursor.close_array(); !closed) return fail(std::move(closed.error()));
                    return fail(cursor.error_here(
                        invalid_length_text(j, struct_with_elements_text(schema.name, fields.size()))));
                }
                break;
            }
            if (auto read = fields[i].read(cursor, record); !read) return fail(std::move(read.error()));
        }
        if (auto closed = cursor.close_array(); !closed) return fail(std::move(closed.error()));
        return record;
    }
    auto token = cursor.next_token();
    if (!token) return fail(std::move(token.error()));
    return fail(wrong_type_error(cursor, *token, "struct " + std::string(schema.name)));
}

// A whole text holding one record; only whitespace may follow it ("trailing characters").
template <class Record>
Result<Record> read_whole_record(std::string_view text, const RecordSchema<Record>& schema) {
    JsonCursor cursor(text);
    auto record = read_record(cursor, schema);
    if (!record) return record;
    if (auto end = cursor.expect_end(); !end) return fail(std::move(end.error()));
    return record;
}

// The content of a value that was read whole, without the member that tagged it: the other
// members in the order they stood (a name given twice is kept twice), or the array elements
// after the tag. Each value is the exact text it had, already checked for syntax and depth.
struct BufferedMember {
    std::string name;
    std::string_view value;
};

struct BufferedPayload {
    bool array_form = false;
    std::vector<BufferedMember> members;
    std::vector<std::string_view> elements;
    int depth = 1;  // the nesting level the values stand in
    // The whole text the values were cut from, and the offset just after the value's closing
    // bracket: errors then carry their place in it. Empty: errors carry no position.
    std::string_view source;
    std::size_t end_offset = 0;

    // A cursor over one member or element (a view into `source`).
    JsonCursor cursor_for(std::string_view value) const {
        if (source.empty()) return JsonCursor(value, false, depth);
        const auto begin = static_cast<std::size_t>(value.data() - source.data());
        return JsonCursor(source, begin, begin + value.size(), depth);
    }
    // An error about the value as a whole (a member missing, a wrong length): placed after it.
    std::string error_after(std::string message) const {
        if (source.empty()) return message;
        return JsonCursor(source, end_offset, end_offset, depth).error_here(message);
    }
};

// Reads a record from buffered content. Object form: other names are passed over, a name given
// twice fails, then the first required member missing fails. Array form: the elements are the
// members in declaration order; running out before a required member fails with its position,
// more elements than members fail with their count.
template <class Record>
Result<Record> read_buffered_record(const BufferedPayload& payload, const RecordSchema<Record>& schema) {
    const auto& fields = schema.fields;
    Record record{};
    if (!payload.array_form) {
        std::vector<bool> seen(fields.size(), false);
        for (const auto& member : payload.members) {
            const std::size_t index = find_record_field(schema, member.name);
            if (index == fields.size()) continue;
            if (seen[index]) return fail(payload.error_after(duplicate_field_text(member.name)));
            JsonCursor cursor = payload.cursor_for(member.value);
            if (auto read = fields[index].read(cursor, record); !read) return fail(std::move(read.error()));
            seen[index] = true;
        }
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (fields[i].rule == FieldRule::required && !seen[i])
                return fail(payload.error_after(missing_field_text(fields[i].name)));
        return record;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i < payload.elements.size()) {
            JsonCursor cursor = payload.cursor_for(payload.elements[i]);
            if (auto read = fields[i].read(cursor, record); !read) return fail(std::move(read.error()));
        } else if (fields[i].rule != FieldRule::defaulted) {
            return fail(payload.error_after(invalid_length_text(i, struct_with_elements_text(schema.name, fields.size()))));
        }
    }
    if (payload.elements.size() > fields.size())
        return fail(payload.error_after(
            invalid_length_text(payload.elements.size(), elements_in_sequence_text(fields.size()))));
    return record;
}

// Writes every member of the record in declaration order (no member is left out).
template <class Record>
void write_record_members(JsonWriter& writer, const Record& record, const RecordSchema<Record>& schema) {
    for (const auto& field : schema.fields) {
        writer.key(field.name);
        field.write(writer, record);
    }
}

template <class Record>
void write_record(JsonWriter& writer, const Record& record, const RecordSchema<Record>& schema) {
    writer.begin_object();
    write_record_members(writer, record, schema);
    writer.end_object();
}

}  // namespace castellavor
