/*
 * Writes a system sample as one compact JSON object, its members in the order of the add calls.
 * ObjectWriter gathers the text: member appends the separator and the quoted name, add appends the
 * value, and finish supplies the closing brace.
 */
#include "runner/system_sample.hpp"

#include "util/json_text.hpp"

namespace castellavor {
namespace {

// Written by hand so reals keep the project's number form (12.0, 1e20), not the library's.
class ObjectWriter {
public:
    void add(std::string_view name, std::uint64_t value) { member(name) += std::to_string(value); }
    void add(std::string_view name, double value) { member(name) += json_number_or_null(value); }
    std::string finish() { return text_ + "}"; }

private:
    // Returns the text itself, so that add can append the value right after the colon.
    std::string& member(std::string_view name) {
        // A length of 1 means only the opening brace is there, so the first member gets no comma.
        text_ += text_.size() == 1 ? "" : ",";
        text_ += json_quote(name);
        text_ += ':';
        return text_;
    }
    std::string text_ = "{";
};

}  // namespace

std::string serialize_system_sample(const SystemSample& sample) {
    ObjectWriter writer;
    writer.add("observed_at_unix", sample.observed_at_unix);
    writer.add("cpu_percent", sample.cpu_percent);
    writer.add("ram_percent", sample.ram_percent);
    writer.add("swap_percent", sample.swap_percent);
    writer.add("disk_percent", sample.disk_percent);
    writer.add("rx_bps", sample.rx_bps);
    writer.add("tx_bps", sample.tx_bps);
    writer.add("load1", sample.load1);
    writer.add("load5", sample.load5);
    writer.add("load15", sample.load15);
    writer.add("total_ram_bytes", sample.total_ram_bytes);
    writer.add("used_ram_bytes", sample.used_ram_bytes);
    writer.add("total_swap_bytes", sample.total_swap_bytes);
    writer.add("used_swap_bytes", sample.used_swap_bytes);
    writer.add("total_disk_bytes", sample.total_disk_bytes);
    writer.add("used_disk_bytes", sample.used_disk_bytes);
    return writer.finish();
}

}  // namespace castellavor
