#pragma once

// Computed ("virtual") channels of a device: which ones it gets from its
// channel types, and the updaters that recompute them after every reading.

#include <array>
#include <cstddef>
#include <vector>

#include "ostrel/protocol/channel_type.hpp"
#include "ostrel/protocol/quantity.hpp"

namespace ostrel::protocol {

// Recomputes one computed channel. It holds positions, not references: the
// caller passes the current measured values and the computed values at every
// call, so moving or resizing those vectors after set-up cannot leave an
// updater pointing at freed memory. A position outside the vectors given
// writes the error result (or nothing, when the result position itself is
// outside). Copyable, allocation-free.
struct virtual_channel_updater {
    channel_type type = 0;               // the computed type; selects the formula
    std::array<std::size_t, 4> inputs{}; // positions in the measured values, in formula argument order
    std::size_t input_count = 0;
    std::size_t output = 0;          // position in the computed values
    double sea_level_pressure = 0.0; // Pa; altitude only

    void operator()(const std::vector<quantity>& quantities, std::vector<quantity>& virtual_quantities) const;
};

// Replaces the four outputs with the computed channels the device's measured
// channels allow, in the order 256, 257, 258, 259, 260, 262, 264. Each role of
// a computed type takes the first channel (in channel order) of a type that
// can fill it. A computed channel's flag is the OR of its inputs' flags; its
// value starts as a float 0 in the type's native unit. Inputs beyond the
// quantities or the flags are refused with a warning, and that type skipped.
void init_virtual_channels(const std::vector<channel_type>& channel_types, const std::vector<bool>& flags,
                           const std::vector<quantity>& quantities, std::vector<channel_type>& virtual_types,
                           std::vector<bool>& virtual_flags, std::vector<quantity>& virtual_quantities,
                           std::vector<virtual_channel_updater>& updaters, double sea_level_pressure);

} // namespace ostrel::protocol
