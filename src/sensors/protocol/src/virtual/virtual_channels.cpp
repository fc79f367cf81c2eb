// Which computed channels a device gets, and their updaters.

#include <algorithm>
#include <span>

#include "ostrel/common/log.hpp"
#include "ostrel/protocol/virtual/formulas.hpp"
#include "ostrel/protocol/virtual/virtual_channels.hpp"

namespace ostrel::protocol {

namespace {

using role = std::span<const channel_type>;

// A device channel fills a role when its type is any one of these. find_role takes the first such
// channel in the device's own order, not in this array's order.
constexpr channel_type temperature_types[] = {3, 7, 24, 32, 27, 178, 189};
constexpr channel_type humidity_types[] = {4, 8, 23, 25, 26, 179, 188};
constexpr channel_type tsl2561_ir_visible[] = {5};
constexpr channel_type tsl2561_ir[] = {6};
constexpr channel_type tsl2568_ir_visible[] = {11};
constexpr channel_type tsl2568_ir[] = {13};
constexpr channel_type tsl2568_ir_visible_16x[] = {12};
constexpr channel_type tsl2568_ir_16x[] = {14};
constexpr channel_type pressure_types[] = {21, 190};
constexpr channel_type internal_temperature[] = {176};
constexpr channel_type internal_humidity[] = {177};

// One computed channel, with the type lists that its formula inputs are drawn from.
struct computed_channel {
    channel_type type;
    std::array<role, 4> roles; // in formula argument order; empty roles end the list
};

// In the order in which the computed channels are appended.
constexpr computed_channel computed_channels[] = {
    {channel_types::dew_point, {temperature_types, humidity_types}},
    {channel_types::humidex, {temperature_types, humidity_types}},
    {channel_types::heat_index, {temperature_types, humidity_types}},
    {channel_types::tsl2561_lux, {tsl2561_ir_visible, tsl2561_ir}},
    {channel_types::tsl2568_lux, {tsl2568_ir_visible, tsl2568_ir, tsl2568_ir_visible_16x, tsl2568_ir_16x}},
    {channel_types::altitude, {pressure_types}},
    {channel_types::internal_dew_point, {internal_temperature, internal_humidity}},
};

// Position of the first channel whose type fills the role, or the list's length.
std::size_t find_role(const std::vector<channel_type>& channel_types, const role& types) {
    const auto it = std::find_if(channel_types.begin(), channel_types.end(), [&](channel_type t) {
        return std::find(types.begin(), types.end(), t) != types.end();
    });
    // Returns channel_types.size() when no channel fills the role, which callers treat as missing.
    return static_cast<std::size_t>(it - channel_types.begin());
}

} // namespace

void virtual_channel_updater::operator()(const std::vector<quantity>& quantities,
                                         std::vector<quantity>& virtual_quantities) const {
    // An output slot out of range is ignored and leaves everything untouched, whereas a missing
    // input resets the result.
    if (output >= virtual_quantities.size()) {
        return;
    }
    quantity& result = virtual_quantities[output];
    for (std::size_t i = 0; i < input_count; ++i) {
        if (inputs[i] >= quantities.size()) {
            result = quantity{};
            return;
        }
    }
    // in(i) is valid only for i below input_count, which init_virtual_channels sets to one per
    // filled role (four for tsl2568_lux).
    const auto in = [&](std::size_t i) -> const quantity& { return quantities[inputs[i]]; };
    switch (type) {
    case channel_types::dew_point:
    // The internal sensor pair uses the same dew-point formula.
    case channel_types::internal_dew_point: calculate_dew_point(result, in(0), in(1)); break;
    case channel_types::humidex: calculate_humidex(result, in(0), in(1)); break;
    case channel_types::heat_index: calculate_heat_index(result, in(0), in(1)); break;
    case channel_types::tsl2561_lux: calculate_tsl2561_lux(result, in(0), in(1)); break;
    case channel_types::tsl2568_lux: calculate_tsl2568_lux(result, in(0), in(1), in(2), in(3)); break;
    // The sea-level pressure comes from the value captured when the channels were set up.
    case channel_types::altitude: calculate_altitude(result, in(0), sea_level_pressure); break;
    default: result = quantity{}; break;
    }
}

// Rebuilds all four output lists from scratch. virtual_types, virtual_flags, virtual_quantities
// and updaters stay index-aligned, one entry per computed channel whose roles were all found.
void init_virtual_channels(const std::vector<channel_type>& channel_types, const std::vector<bool>& flags,
                           const std::vector<quantity>& quantities, std::vector<channel_type>& virtual_types,
                           std::vector<bool>& virtual_flags, std::vector<quantity>& virtual_quantities,
                           std::vector<virtual_channel_updater>& updaters, double sea_level_pressure) {
    updaters.clear();
    virtual_types.clear();
    virtual_flags.clear();
    virtual_quantities.clear();

    // Appends one computed channel, unless an input has no value or no flag.
    const auto add_virtual_channel = [&](channel_type type, unit u, const virtual_channel_updater& updater) {
        for (std::size_t i = 0; i < updater.input_count; ++i) {
            const auto position = updater.inputs[i];
            if (position >= quantities.size() || position >= flags.size()) {
                OSTREL_WARN("virtual channel has no input channel {}", position);
                return;
            }
        }
        bool flag = false;
        for (std::size_t i = 0; i < updater.input_count; ++i) {
            // A computed channel is flagged when any of its inputs is flagged.
            flag = flag || flags[updater.inputs[i]];
        }
        virtual_types.push_back(type);
        virtual_flags.push_back(flag);
        // Starts at 0 in the channel's default unit until the first update writes it.
        virtual_quantities.push_back(quantity::from_float(u, 0.0F));
        updaters.push_back(updater);
    };

    for (const auto& channel : computed_channels) {
        virtual_channel_updater updater;
        updater.type = channel.type;
        bool complete = true;
        for (const auto& r : channel.roles) {
            if (r.empty()) {
                break;
            }
            // Several computed channels may read the same position; dew point, humidex and heat
            // index all share one temperature/humidity pair.
            const auto position = find_role(channel_types, r);
            if (position == channel_types.size()) {
                complete = false;
                break;
            }
            updater.inputs[updater.input_count++] = position;
        }
        // An entry with any unfilled role is skipped entirely, so it gets neither an output slot
        // nor an updater.
        if (!complete) {
            continue;
        }
        // The slot index is taken before the push in add_virtual_channel, so each updater writes
        // to its own entry.
        updater.output = virtual_quantities.size();
        if (channel.type == channel_types::altitude) {
            // Only altitude uses this; other updaters keep their default sea_level_pressure.
            updater.sea_level_pressure = sea_level_pressure;
        }
        add_virtual_channel(channel.type, sensor_default_unit(channel.type), updater);
    }
}

} // namespace ostrel::protocol
