// Chip id to converter, and the calibration-block layout of a device.

#include <set>

#include "ostrel/common/log.hpp"
#include "ostrel/protocol/conversion/conversion.hpp"
#include "ostrel/protocol/conversion/converters.hpp"

namespace ostrel::protocol {

// Maps each chip id to its converter; several ids share one converter and differ only in which id
// the caller sends. Only the ids for PT100, MS5611 and the three compensation factors receive the
// calibration bytes. An unknown id returns false without touching out, so out keeps whatever unit
// and value it held before.
bool convert_raw_value(quantity& out, std::uint16_t chip_id, const std::uint8_t* raw, std::uint8_t raw_size,
                       const std::uint8_t* cal, std::uint8_t cal_size) {
    // clang-format off
    switch (chip_id) {
    case 0:
        return convert_mcp980x_temperature(out, raw, raw_size);
    case 5: case 6: case 9: case 10:
        return convert_tsl2561_channel(out, raw, raw_size);
    case 11: case 12: case 13: case 14:
        return convert_tsl2568_channel(out, raw, raw_size);
    case 18:
        // Takes the calibration bytes; the layout code below reserves the first block for this
        // chip when it is in the first channel.
        return convert_pt100_rtd(out, raw, raw_size, cal, cal_size);
    // Ids 21 and 190 reach the same MS5611 pressure code, which needs 12 calibration bytes,
    // matching two 6-byte blocks from the layout.
    case 21: case 190:
        return convert_ms5611_pressure(out, raw, raw_size, cal, cal_size);
    case 22: case 191:
        return convert_ms5611_temperature(out, raw, raw_size, cal, cal_size);
    case 23:
        return convert_cc2_humidity(out, raw, raw_size);
    case 24:
        return convert_cc2_temperature(out, raw, raw_size);
    case 25: case 177: case 188:
        return convert_sht31_humidity(out, raw, raw_size);
    case 28: case 29: case 33: case 34: case 35: case 36: case 37: case 38: case 39: case 40:
        return convert_thermocouple_temperature(out, raw, raw_size);
    case 32: case 176: case 189:
        return convert_sht31_temperature(out, raw, raw_size);
    case 41: case 46:
        return convert_ambient_light(out, raw, raw_size);
    case 42:
        return convert_veml6075_uva(out, raw, raw_size);
    case 43:
        return convert_veml6075_uvb(out, raw, raw_size);
    case 47:
        return convert_veml6030_white(out, raw, raw_size);
    case 52: case 184:
        return convert_pt100_3wire(out, raw, raw_size);
    case 53:
        return convert_pt100_2wire(out, raw, raw_size);
    case 54:
        return convert_pt1000_3wire(out, raw, raw_size);
    case 55:
        return convert_cold_junction(out, raw, raw_size);
    case 56:
        return convert_type_k_thermocouple(out, raw, raw_size);
    case 57:
        return convert_type_j_thermocouple(out, raw, raw_size);
    case 58:
        return convert_type_n_thermocouple(out, raw, raw_size);
    case 59:
        return convert_type_e_thermocouple(out, raw, raw_size);
    case 60:
        return convert_type_t_thermocouple(out, raw, raw_size);
    case 65:
        return convert_ccs811_tvoc(out, raw, raw_size);
    case 66:
        return convert_ccs811_eco2(out, raw, raw_size);
    case 67: case 68: case 69: case 70:
        return convert_color_intensity(out, raw, raw_size);
    case 71: case 74:
        return convert_scd30_co2(out, raw, raw_size);
    case 72:
        return convert_scd30_temperature(out, raw, raw_size);
    case 73:
        return convert_scd30_humidity(out, raw, raw_size);
    case 80: case 81: case 82: case 83:
        return convert_pm_mass_concentration(out, raw, raw_size);
    case 84: case 85: case 86: case 87: case 88:
        return convert_pm_number_concentration(out, raw, raw_size);
    case 89:
        return convert_pm_particle_size(out, raw, raw_size);
    // Four ids share the status, concentration and multiplier format.
    case 90: case 91: case 106: case 107:
        return convert_co2_percent(out, raw, raw_size);
    // Ids 108 to 110 are the same quadratic with different input bounds.
    case 108:
        return convert_pressure_factor(out, raw, raw_size, cal, cal_size);
    case 109:
        return convert_temperature_factor(out, raw, raw_size, cal, cal_size);
    case 110:
        return convert_humidity_factor(out, raw, raw_size, cal, cal_size);
    case 161:
        return convert_differential_pressure(out, raw, raw_size);
    case 162:
        return convert_differential_temperature(out, raw, raw_size);
    // No error is stored for an unmapped id.
    default:
        return false;
    }
    // clang-format on
}

namespace {

constexpr std::uint16_t pt100_chip = 18;
constexpr std::uint16_t co2_concentration_chip = 106;

bool is_ms5611_channel(std::uint16_t chip_id) {
    return chip_id == 21 || chip_id == 22 || chip_id == 190 || chip_id == 191;
}

} // namespace

// Builds one record per chip id, in input order, with only chip_id set. When simple is false,
// MS5611 channels get two 6-byte blocks each, all starting at the same first_block, so the
// pressure and temperature channels read the same calibration. A PT100 as the first chip takes one
// 2-byte block and moves the MS5611 blocks to block 1, id 2; a PT100 elsewhere is only logged.
// Example: {18, 21, 22} gives record 0 one 2-byte block and records 1 and 2 two 6-byte blocks from
// block 1, id 2.
std::vector<channel_calibration_layout> make_channel_calibration_layout(const std::vector<std::uint16_t>& chip_ids,
                                                                        bool simple) {
    std::vector<channel_calibration_layout> layout;
    // Empty input yields an empty layout, also when simple is set.
    if (chip_ids.empty()) {
        OSTREL_INFO("no chip ids provided: skipping...");
        return layout;
    }
    layout.reserve(chip_ids.size());
    for (const auto chip_id : chip_ids) {
        channel_calibration_layout record;
        record.chip_id = chip_id;
        layout.push_back(record);
    }
    // Simple layouts keep the records as filled above, with no block assignment.
    if (simple) {
        return layout;
    }

    // A PT100 in the first channel takes block 0; the MS5611 pair follows it.
    std::uint8_t ms5611_first_block = 0;
    std::uint8_t ms5611_first_block_id = 0;
    if (chip_ids.front() == pt100_chip) {
        layout.front().block_count = 1;
        layout.front().block_size = 2;
        ms5611_first_block = 1;
        ms5611_first_block_id = 2;
    }
    for (std::size_t i = 0; i < layout.size(); ++i) {
        const auto chip_id = chip_ids[i];
        // Logged only; this record gets no blocks.
        if (chip_id == pt100_chip && i != 0) {
            OSTREL_INFO("PT100_RTD chip found at index({}) (expected at index 0)", i);
        } else if (is_ms5611_channel(chip_id)) {
            layout[i].block_count = 2;
            layout[i].block_size = 6;
            layout[i].first_block = ms5611_first_block;
            layout[i].first_block_id = ms5611_first_block_id;
        }
    }
    return layout;
}

// True only when the first chip is 106; an empty list gives false.
bool has_simple_calibration(const std::vector<std::uint16_t>& chip_ids) {
    if (chip_ids.empty()) {
        OSTREL_INFO("no chip ids provided: skipping...");
        return false;
    }
    return chip_ids.front() == co2_concentration_chip;
}

bool is_simple_calibration_channel(std::uint16_t chip_id) {
    return chip_id == 108 || chip_id == 109 || chip_id == 110 || chip_id == 190;
}

// Counts distinct block ids, so channels that share blocks are counted once: {21, 22} both cover
// ids 0 and 1, giving 2, not 4.
std::size_t calibration_block_count(const std::vector<channel_calibration_layout>& layout) {
    std::set<unsigned> ids;
    for (const auto& record : layout) {
        for (unsigned k = 0; k < record.block_count; ++k) {
            ids.insert(static_cast<unsigned>(record.first_block_id) + k);
        }
    }
    return ids.size();
}

// Concatenates blocks first_block to first_block + block_count - 1 into out. Every block must
// exist and be exactly block_size bytes; otherwise out is emptied and false returned, so a partial
// result is never left behind. An MS5611 record starting at block 1 takes blocks 1 and 2 and
// yields 12 bytes. A record with block_count 0 yields an empty out and true.
bool assemble_channel_calibration(std::vector<std::uint8_t>& out, const channel_calibration_layout& record,
                                  const std::vector<std::vector<std::uint8_t>>& blocks) {
    out.clear();
    for (unsigned k = 0; k < record.block_count; ++k) {
        const std::size_t index = static_cast<std::size_t>(record.first_block) + k;
        if (index >= blocks.size() || blocks[index].size() != record.block_size) {
            out.clear();
            return false;
        }
        out.insert(out.end(), blocks[index].begin(), blocks[index].end());
    }
    return true;
}

} // namespace ostrel::protocol
