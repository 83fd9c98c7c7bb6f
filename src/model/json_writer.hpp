#pragma once

// The writer of the check model's JSON texts: definitions, results and the persisted state are
// written member by member in a fixed order, compact or in the pretty layout (two-space indent,
// "{}" and "[]" for empty containers, no final line feed). Strings go through json_quote and
// floating-point numbers through format_json_float, so every text of the model is spelt one way.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

enum class JsonLayout { compact, pretty };

class JsonWriter {
public:
    explicit JsonWriter(JsonLayout layout = JsonLayout::pretty) : layout_(layout) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // The name of the next object member; its value is written next.
    void key(std::string_view name);

    void string(std::string_view text);
    void null();
    void boolean(bool value);
    void unsigned_number(uint64_t value);
    void signed_number(int64_t value);
    // A non-finite number is written as null: JSON has no text for it.
    void float_number(double value);
    // Any JSON value; object members come out in the order the value keeps them.
    void value(const nlohmann::json& value);

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void before_value();
    void open(char bracket);
    void close(char bracket);

    JsonLayout layout_;
    std::string out_;
    std::vector<bool> container_empty_;
    bool after_key_ = false;
};

}  // namespace castellavor
