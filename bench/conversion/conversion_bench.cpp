// Converts a mixed stream of raw readings and recomputes the computed
// channels; prints readings per second and the number of heap allocations
// made while doing so (there should be none).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "ostrel/protocol/conversion/conversion.hpp"
#include "ostrel/protocol/virtual/virtual_channels.hpp"

namespace {
// Counts every call to the replaced global operator new anywhere in the process. Relaxed
// increments are enough because main only reads the running total.
std::atomic<std::uint64_t> allocations{0};
}

// Replacing the global operator new routes every default allocation through this counter. That
// includes std::vector and the library under test. A zero-byte request is rounded up to 1 so that
// malloc still returns a distinct pointer. Failure throws std::bad_alloc, as operator new must.
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
// Both the unsized and the sized delete release memory with free, to match the malloc in operator
// new above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace ostrel::protocol;

// One test input: the chip number, its raw payload and an optional calibration block. An empty cal
// vector reaches the converter as its data() pointer with size 0.
struct reading {
    std::uint16_t chip;
    std::vector<std::uint8_t> raw;
    std::vector<std::uint8_t> cal;
};

// A calibration block shared by the two readings that pass one (chips 21 and 22).
const std::vector<std::uint8_t> prom{0xBF, 0x9C, 0x3C, 0x90, 0x15, 0x5B, 0xF2, 0x5A, 0xB8, 0x82, 0x98, 0x6E};

// The readings are built here, so their vectors are allocated before the timed loop starts. A
// false result for any of them counts as refused and makes main exit with 1.
std::vector<reading> stream() {
    return {
        {32, {0x66, 0x66}, {}},
        {25, {0x80, 0x00}, {}},
        {0, {0x19, 0x40}, {}},
        {24, {0x40, 0x00}, {}},
        {23, {0x20, 0x00}, {}},
        {162, {0x40, 0x19}, {}},
        {21, {0x1A, 0xA2, 0x8A, 0x3E, 0xC1, 0x82}, prom},
        {22, {0x3E, 0xC1, 0x82}, prom},
        {161, {0x73, 0x33, 0x01, 0x00}, {}},
        {65, {0x01, 0x01, 0xF4, 0x00}, {}},
        {71, {0x43, 0xC8, 0x00, 0x00}, {}},
        {18, {0x00, 0x32, 0x00, 0x00, 0x10, 0x00}, {0x64, 0x00}},
        {52, {0x2C, 0x51, 0xEB, 0x01, 0x90, 0x00, 0x00, 0x00}, {}},
        {53, {0x05, 0x1E, 0xB8, 0x00, 0x00, 0x07}, {}},
        {56, {0x00, 0x05, 0x9E, 0x51, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x05, 0x12, 0x7E, 0x50, 0x00}, {}},
        {60, {0x00, 0x05, 0x9E, 0x51, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0xFA, 0xED, 0x82, 0x50, 0x00}, {}},
        {41, {0xE8, 0x03, 0x02, 0x0C}, {}},
        {69, {0x01, 0x02, 0x03}, {}},
        {106, {0x01, 0x0F, 0xA0, 0x00, 0x01}, {}},
        {109,
         {0x00, 0x00, 0xC8, 0x41},
         {0, 0, 0, 0, 0x00, 0x00, 0x00, 0x3F, 0x0A, 0xD7, 0x23, 0x3C, 0x17, 0xB7, 0xD1, 0x38}},
    };
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main() {
    const auto readings = stream();
    // The set-up allocates: proof that the counter sees allocations at all.
    const auto setup_allocations = allocations.load();
    // One preallocated output slot per reading, so the conversion loop writes in place and creates
    // nothing.
    std::vector<quantity> out(readings.size());

    constexpr int rounds = 200000;
    std::uint64_t converted = 0;
    std::uint64_t failed = 0;
    // This snapshot is taken after all set-up. The difference read after the loop therefore covers
    // only the conversions: 20 readings × 200000 rounds = 4,000,000 calls.
    const auto before = allocations.load();
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < readings.size(); ++i) {
            const auto& r = readings[i];
            // The sizes are narrowed to uint8_t. The longest payload here is 15 bytes and the
            // longest calibration block is 16, so nothing is cut off.
            const bool ok = convert_raw_value(out[i], r.chip, r.raw.data(), static_cast<std::uint8_t>(r.raw.size()),
                                              r.cal.data(), static_cast<std::uint8_t>(r.cal.size()));
            // A refusal is tallied, but the loop keeps going, so every round still converts every
            // reading.
            failed += ok ? 0 : 1;
            ++converted;
        }
    }
    const double conversion_time = seconds_since(start);
    const auto conversion_allocations = allocations.load() - before;

    // A climate, pressure and light device: dew point, humidex, heat index, lux, altitude.
    const std::vector<channel_type> types{189, 188, 190, 5, 6};
    const std::vector<bool> flags(types.size(), false);
    std::vector<quantity> values{quantity::from_float(unit::celsius, 25),
                                 quantity::from_float(unit::relative_humidity, 50),
                                 quantity::from_float(unit::pascal, 89874.6F),
                                 {},
                                 {}};
    // The last two inputs are raw integer readings, not floats. They get unit::raw and an unsigned
    // value (1000 and 200) instead of from_float.
    values[3].unit = unit::raw;
    values[3].set_uint(1000);
    values[4].unit = unit::raw;
    values[4].set_uint(200);
    std::vector<channel_type> virtual_types;
    std::vector<bool> virtual_flags;
    std::vector<quantity> virtual_values;
    std::vector<virtual_channel_updater> updaters;
    // Any allocation made to fill the virtual vectors and updaters happens here, before
    // before_updates is read. It therefore does not count against the update loop.
    init_virtual_channels(types, flags, values, virtual_types, virtual_flags, virtual_values, updaters, 101325);

    constexpr int update_rounds = 200000;
    const auto before_updates = allocations.load();
    const auto update_start = std::chrono::steady_clock::now();
    for (int round = 0; round < update_rounds; ++round) {
        // Each updater reads values and writes into virtual_values. The inputs never change
        // between rounds, so this times steady recomputation.
        for (const auto& u : updaters) {
            u(values, virtual_values);
        }
    }
    const double update_time = seconds_since(update_start);
    const auto update_allocations = allocations.load() - before_updates;
    // The total is rounds times the number of updaters init produced. With five updaters, 200000 ×
    // 5 = 1,000,000.
    const auto updates = static_cast<double>(update_rounds) * static_cast<double>(updaters.size());

    std::printf("raw conversion: %llu readings (%zu chip kinds, %llu refused) in %.3f s: %.0f readings/s, "
                "%llu allocations\n",
                static_cast<unsigned long long>(converted), readings.size(), static_cast<unsigned long long>(failed),
                conversion_time, static_cast<double>(converted) / conversion_time,
                static_cast<unsigned long long>(conversion_allocations));
    std::printf("computed channels: %.0f updates (%zu channels) in %.3f s: %.0f updates/s, %llu allocations\n", updates,
                updaters.size(), update_time, updates / update_time,
                static_cast<unsigned long long>(update_allocations));
    std::printf("(allocations counted during set-up: %llu)\n", static_cast<unsigned long long>(setup_allocations));
    // The exit status is nonzero if either timed loop allocated at all or any reading was refused,
    // so the run can gate a build.
    return conversion_allocations == 0 && update_allocations == 0 && failed == 0 ? 0 : 1;
}
