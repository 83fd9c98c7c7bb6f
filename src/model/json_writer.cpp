/*
 * Builds JSON text by appending to one string, with no tree in between. Scalars, keys and opening
 * brackets first pass through before_value, which alone decides on the comma, line break and
 * indent, helped by a stack holding one "still empty" flag per open container. The caller must
 * pair begin and end calls and write one value after each key, as nothing here checks the order.
 */
#include "model/json_writer.hpp"

#include "util/json_text.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

namespace castellavor {

void JsonWriter::before_value() {
    // A value that follows a key stays on its line: the key has already written the separator for
    // the pair, so another comma here would split name from value.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (container_empty_.empty()) return;  // the outermost value
    if (!container_empty_.back()) out_ += ',';
    container_empty_.back() = false;
    if (layout_ == JsonLayout::pretty) {
        out_ += '\n';
        // Two spaces per open container: an element of an array held by the outermost object finds
        // two flags on the stack and gets four.
        out_.append(2 * container_empty_.size(), ' ');
    }
}

void JsonWriter::open(char bracket) {
    // Runs before the push because the separator belongs to the enclosing container, whose flag
    // must still be on top.
    before_value();
    out_ += bracket;
    container_empty_.push_back(true);
}

void JsonWriter::close(char bracket) {
    // Needs an open container. The flag is popped before the indent is computed, so the closing
    // bracket lines up with the line that opened the container.
    const bool empty = container_empty_.back();
    container_empty_.pop_back();
    if (!empty && layout_ == JsonLayout::pretty) {
        out_ += '\n';
        out_.append(2 * container_empty_.size(), ' ');
    }
    out_ += bracket;
}

void JsonWriter::begin_object() { open('{'); }
void JsonWriter::end_object() { close('}'); }
void JsonWriter::begin_array() { open('['); }
void JsonWriter::end_array() { close(']'); }

void JsonWriter::key(std::string_view name) {
    before_value();
    out_ += json_quote(name);
    out_ += layout_ == JsonLayout::pretty ? ": " : ":";
    after_key_ = true;
}

void JsonWriter::string(std::string_view text) {
    before_value();
    out_ += json_quote(text);
}

void JsonWriter::null() {
    before_value();
    out_ += "null";
}

void JsonWriter::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
}

void JsonWriter::unsigned_number(uint64_t value) {
    before_value();
    out_ += std::to_string(value);
}

void JsonWriter::signed_number(int64_t value) {
    before_value();
    out_ += std::to_string(value);
}

void JsonWriter::float_number(double value) {
    before_value();
    out_ += json_number_or_null(value);
}

void JsonWriter::value(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::object:
            begin_object();
            for (const auto& [name, member] : value.items()) {
                key(name);
                // The parameter hides the method of the same name, hence this->.
                this->value(member);
            }
            end_object();
            return;
        case nlohmann::json::value_t::array:
            begin_array();
            for (const auto& element : value) this->value(element);
            end_array();
            return;
        case nlohmann::json::value_t::string: string(value.get_ref<const std::string&>()); return;
        case nlohmann::json::value_t::boolean: boolean(value.get<bool>()); return;
        case nlohmann::json::value_t::number_unsigned: unsigned_number(value.get<uint64_t>()); return;
        case nlohmann::json::value_t::number_integer: signed_number(value.get<int64_t>()); return;
        case nlohmann::json::value_t::number_float: float_number(value.get<double>()); return;
        default: null(); return;  // null, and the binary and discarded kinds JSON text has no form for
    }
}

}  // namespace castellavor
