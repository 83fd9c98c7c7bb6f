/*
 * Parses JSON text into a value while bounding how deeply it may nest. The parser sends each event
 * to DepthLimitedBuilder, which counts open arrays and objects and passes the events on to
 * nlohmann's builder. An event that returns false stops the parse, and the reason is left in the
 * builder for parse_outside_json to return.
 */
#include "util/outside_json.hpp"

#include <exception>
#include <new>
#include <string>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using Json = nlohmann::json;
using DomBuilder = nlohmann::detail::json_sax_dom_parser<Json>;

// nlohmann's own value builder, stopped at the first array or object that opens too deep: the
// parser itself keeps its nesting on the heap, so the limit is the only bound that is needed.
class DepthLimitedBuilder {
public:
    // The false turns off the inner builder's exceptions for parse errors.
    DepthLimitedBuilder(Json& root, std::size_t limit) : builder_(root, false), limit_(limit) {}

    bool null() { return builder_.null(); }
    bool boolean(bool value) { return builder_.boolean(value); }
    bool number_integer(Json::number_integer_t value) { return builder_.number_integer(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return builder_.number_unsigned(value); }
    bool number_float(Json::number_float_t value, const Json::string_t& text) {
        return builder_.number_float(value, text);
    }
    bool string(Json::string_t& value) { return builder_.string(value); }
    bool binary(Json::binary_t& value) { return builder_.binary(value); }
    bool key(Json::string_t& value) { return builder_.key(value); }

    // enter() runs first, so an object beyond the limit never reaches the inner builder.
    bool start_object(std::size_t elements) { return enter() && builder_.start_object(elements); }
    bool end_object() {
        --depth_;
        return builder_.end_object();
    }
    bool start_array(std::size_t elements) { return enter() && builder_.start_array(elements); }
    bool end_array() {
        --depth_;
        return builder_.end_array();
    }

    // Keeps the parser's message and returns false, which ends the parse.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        error_ = error.what();
        return false;
    }

    const std::string& error() const { return error_; }

private:
    bool enter() {
        // Arrays and objects share one count: with a limit of 2, "[[1]]" passes and "[[[1]]]"
        // stops at its third bracket.
        if (++depth_ <= limit_) return true;
        error_ = "JSON nesting is deeper than " + std::to_string(limit_) + " levels";
        return false;
    }

    DomBuilder builder_;
    std::size_t limit_;
    std::size_t depth_ = 0;
    std::string error_;
};

}  // namespace

Result<nlohmann::json> parse_outside_json(std::string_view text, std::size_t depth_limit) {
    Json value;
    try {
        DepthLimitedBuilder builder(value, depth_limit);
        // On failure the partly built value is dropped and only the message goes back.
        if (!Json::sax_parse(text.begin(), text.end(), &builder)) return fail(builder.error());
    } catch (const std::bad_alloc&) {
        return fail("JSON value is too large to read");
    } catch (const std::exception& error) {
        return fail(error.what());
    }
    return value;
}

}  // namespace castellavor
