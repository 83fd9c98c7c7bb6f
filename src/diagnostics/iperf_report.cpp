/*
 * Every reader here accepts null and answers with nothing, so lookups can be nested along a path
 * such as data, sum, bytes and the result tested once at the end.
 */
#include "diagnostics/iperf_report.hpp"

#include <nlohmann/json.hpp>

namespace castellavor {

const nlohmann::json* iperf_member(const nlohmann::json* object, const char* name) {
    if (!object || !object->is_object()) return nullptr;
    const auto found = object->find(name);
    return found == object->end() ? nullptr : &*found;
}

std::optional<uint64_t> iperf_count(const nlohmann::json* value) {
    if (!value) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<uint64_t>();
    // A signed 7 passes as 7, while -1 gives nothing.
    if (value->is_number_integer() && value->get<int64_t>() >= 0) return static_cast<uint64_t>(value->get<int64_t>());
    return std::nullopt;
}

std::optional<double> iperf_number(const nlohmann::json* value) {
    if (!value || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

}  // namespace castellavor
