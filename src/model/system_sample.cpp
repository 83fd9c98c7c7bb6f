/*
 * Converts a SystemSample to JSON text and back. One schema drives both directions, so the names
 * and the order that are written are also the ones that are read. Writing goes through a
 * JsonWriter whose text is taken at the end; reading goes through a cursor that must have nothing
 * left once the record is complete.
 */
#include "model/system_sample.hpp"

#include "model/json_record.hpp"

namespace castellavor {
namespace {

// The entries follow the struct's declaration order, which the array form relies on: a swap of two
// entries of the same type, such as load1 and load5, would still compile but exchange their
// values.
const RecordSchema<SystemSample>& system_sample_schema() {
    constexpr auto required = FieldRule::required;
    static const RecordSchema<SystemSample> schema{"SystemSample", {
        record_field<&SystemSample::observed_at_unix>("observed_at_unix", required),
        record_field<&SystemSample::cpu_percent>("cpu_percent", required),
        record_field<&SystemSample::ram_percent>("ram_percent", required),
        record_field<&SystemSample::swap_percent>("swap_percent", required),
        record_field<&SystemSample::disk_percent>("disk_percent", required),
        record_field<&SystemSample::rx_bps>("rx_bps", required),
        record_field<&SystemSample::tx_bps>("tx_bps", required),
        record_field<&SystemSample::load1>("load1", required),
        record_field<&SystemSample::load5>("load5", required),
        record_field<&SystemSample::load15>("load15", required),
        record_field<&SystemSample::total_ram_bytes>("total_ram_bytes", required),
        record_field<&SystemSample::used_ram_bytes>("used_ram_bytes", required),
        record_field<&SystemSample::total_swap_bytes>("total_swap_bytes", required),
        record_field<&SystemSample::used_swap_bytes>("used_swap_bytes", required),
        record_field<&SystemSample::total_disk_bytes>("total_disk_bytes", required),
        record_field<&SystemSample::used_disk_bytes>("used_disk_bytes", required),
    }};
    return schema;
}

}  // namespace

std::string serialize_system_sample(const SystemSample& sample) {
    JsonWriter writer(JsonLayout::compact);
    write_record(writer, sample, system_sample_schema());
    return writer.take();
}

Result<SystemSample> parse_system_sample_json(std::string_view text) {
    JsonCursor cursor(text);
    auto sample = read_record(cursor, system_sample_schema());
    if (!sample) return sample;
    // The record may end before the text does, so whatever follows it is checked separately and
    // turns an otherwise good sample into an error.
    if (auto end = cursor.expect_end(); !end) return fail(std::move(end.error()));
    return sample;
}

}  // namespace castellavor
