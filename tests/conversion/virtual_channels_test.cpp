// Selection of a device's computed channels and their updaters.

#include <gtest/gtest.h>

#include "ostrel/protocol/virtual/virtual_channels.hpp"
#include "test_support.hpp"

namespace {

using namespace ostrel::protocol;
using namespace ostrel::test;
using x = expected;

// types, flags and values start the same length, with flags all false and default quantities. A
// test may shorten flags or values afterwards to leave a position without input.
struct device {
    std::vector<channel_type> types;
    std::vector<bool> flags;
    std::vector<quantity> values;
    std::vector<channel_type> virtual_types;
    std::vector<bool> virtual_flags;
    std::vector<quantity> virtual_values;
    std::vector<virtual_channel_updater> updaters;

    explicit device(std::vector<channel_type> t)
        : types(std::move(t)), flags(types.size(), false), values(types.size()) {}

    // The sea-level pressure, in pascals by the tests' values, is the last argument and feeds the
    // channel computed in meters.
    void init(double sea_level = 101325) {
        init_virtual_channels(types, flags, values, virtual_types, virtual_flags, virtual_values, updaters, sea_level);
    }
    // Updaters run in set-up order, each reading the current values and writing its own slot in
    // virtual_values.
    void update() {
        for (const auto& u : updaters) {
            u(values, virtual_values);
        }
    }
    std::vector<std::vector<std::size_t>> inputs() const {
        std::vector<std::vector<std::size_t>> out;
        for (const auto& u : updaters) {
            // Only the first input_count positions are kept, so tests compare the inputs actually
            // used, for example {1, 0} for a two-input updater.
            out.emplace_back(u.inputs.begin(), u.inputs.begin() + static_cast<std::ptrdiff_t>(u.input_count));
        }
        return out;
    }
};

using positions = std::vector<std::vector<std::size_t>>;

// An unsigned raw count, used as input to the lux computation from types 5 and 6.
quantity counts_helper(std::uint32_t n) {
    quantity q;
    q.unit = unit::raw;
    q.set_uint(n);
    return q;
}

TEST(virtual_channels, selection_by_channel_types) {
    struct row {
        std::vector<channel_type> types;
        std::vector<channel_type> want;
        positions inputs;
    };
    // Each row gives the device's types, the computed types expected in order, and each one's
    // input positions. For {25, 32}, types 256, 257 and 258 all read position 1 and then 0, so
    // input order follows role, not position. {11, 13, 12} lacks 14 and yields nothing, while {14,
    // 12, 13, 11} gives {3, 2, 1, 0}.
    const std::vector<row> table{
        {{25, 32}, {256, 257, 258}, {{1, 0}, {1, 0}, {1, 0}}},
        {{176, 177, 178, 179}, {256, 257, 258, 264}, {{2, 3}, {2, 3}, {2, 3}, {0, 1}}},
        {{189, 188, 190}, {256, 257, 258, 262}, {{0, 1}, {0, 1}, {0, 1}, {2}}},
        {{189, 3, 4}, {256, 257, 258}, {{0, 2}, {0, 2}, {0, 2}}},
        {{3, 4, 189}, {256, 257, 258}, {{0, 1}, {0, 1}, {0, 1}}},
        {{11, 13, 12}, {}, {}},
        {{11, 13, 12, 14}, {260}, {{0, 1, 2, 3}}},
        {{14, 12, 13, 11}, {260}, {{3, 2, 1, 0}}},
        {{5, 6}, {259}, {{0, 1}}},
        {{21}, {262}, {{0}}},
        {{176}, {}, {}},
        {{177}, {}, {}},
        {{}, {}, {}},
        {{24, 23, 5, 6, 11, 12, 13, 14, 21, 176, 177},
         {256, 257, 258, 259, 260, 262, 264},
         {{0, 1}, {0, 1}, {0, 1}, {2, 3}, {4, 6, 5, 7}, {8}, {9, 10}}},
    };
    for (const auto& r : table) {
        SCOPED_TRACE(testing::PrintToString(r.types));
        device d(r.types);
        d.init();
        EXPECT_EQ(d.virtual_types, r.want);
        EXPECT_EQ(d.inputs(), r.inputs);
        EXPECT_EQ(d.virtual_flags.size(), r.want.size());
        ASSERT_EQ(d.virtual_values.size(), r.want.size());
        for (std::size_t i = 0; i < r.want.size(); ++i) {
            // Each updater writes the slot of its own index. Every computed value starts as a
            // floating zero whose unit follows its type: 262 meter, 259 and 260 lux, the rest
            // celsius.
            EXPECT_EQ(d.updaters[i].output, i);
            const auto u = r.want[i] == 262                       ? unit::meter
                           : r.want[i] == 259 || r.want[i] == 260 ? unit::lux
                                                                  : unit::celsius;
            expect_quantity(d.virtual_values[i], u, x::f(0.0));
        }
    }
}

TEST(virtual_channels, flags_are_combined_per_computed_channel) {
    device d({32, 25, 21});
    d.flags = {false, true, false};
    d.init();
    // The three channels built from 25 and 32 are flagged because their input at position 1 is.
    // 262 reads only position 2, whose flag is false.
    EXPECT_EQ(d.virtual_flags, (std::vector<bool>{true, true, true, false}));
}

TEST(virtual_channels, inputs_without_value_or_flag_are_skipped) {
    log_capture log;
    device d({25, 32, 21});
    // Position 2, type 21, now has no value, so its computed channel is not created and exactly
    // one log line names the position.
    d.values.resize(2);
    d.init();
    EXPECT_EQ(d.virtual_types, (std::vector<channel_type>{256, 257, 258}));
    EXPECT_EQ(log.count("virtual channel has no input channel 2"), 1U) << log.text();

    log.clear();
    device e({25, 32, 21});
    // The same skip happens when the flags vector is the short one.
    e.flags.resize(2);
    e.init();
    EXPECT_EQ(e.virtual_types, (std::vector<channel_type>{256, 257, 258}));
    EXPECT_EQ(e.virtual_flags.size(), 3U);
    EXPECT_EQ(log.count("virtual channel has no input channel 2"), 1U) << log.text();
}

TEST(virtual_channels, updaters_compute_from_the_current_values) {
    device d({189, 188, 190});
    d.init(101325);
    d.values[0] = quantity::from_float(unit::celsius, 25);
    d.values[1] = quantity::from_float(unit::relative_humidity, 50);
    d.values[2] = quantity::from_float(unit::pascal, 89874.6F);
    d.update();
    // At 25 °C and 50 % the first computed value is 13.85 °C and the third equals the temperature.
    // 89874.6 Pa against 101325 gives about 1000 m.
    expect_quantity(d.virtual_values[0], unit::celsius, x::f(13.8517193589392));
    expect_quantity(d.virtual_values[2], unit::celsius, x::f(25.0));
    expect_quantity(d.virtual_values[3], unit::meter, x::f(999.99729, 2e-4));

    // A failed humidity reading: no dew point is derived from its error code.
    d.values[1].set_error(quantity_error::invalid_data);
    d.update();
    // An error in one input turns every channel reading it into a no_data error with unit unknown.
    // The meter channel reads only pressure and keeps its value.
    for (std::size_t i = 0; i < 3; ++i) {
        expect_quantity(d.virtual_values[i], unit::unknown, x::err(quantity_error::no_data));
    }
    expect_quantity(d.virtual_values[3], unit::meter, x::f(999.99729, 2e-4));
}

// The updaters hold positions only: the device may move, copy or grow its
// vectors after set-up and the next update still reads and writes the right
// elements.
TEST(virtual_channels, vectors_may_move_and_grow_after_set_up) {
    device d({5, 6});
    d.init();
    auto values = std::move(d.values);
    auto virtual_values = d.virtual_values;
    // Growing the capacity reallocates both vectors, so any address taken at set-up would be
    // stale. The updater is handed the new vectors explicitly.
    values.reserve(values.capacity() * 4 + 16);
    virtual_values.reserve(virtual_values.capacity() * 4 + 16);
    d.values.clear();
    d.values.shrink_to_fit();

    values[0] = counts_helper(1000);
    values[1] = counts_helper(200);
    d.updaters[0](values, virtual_values);
    // Counts of 1000 and 200 give 23.886 lux.
    expect_quantity(virtual_values[0], unit::lux, x::f(23.886211045078653));

    // Vectors shorter than the set-up: the computed value becomes the error
    // result, and a missing result slot is left alone.
    values.resize(1);
    d.updaters[0](values, virtual_values);
    expect_quantity(virtual_values[0], unit::unknown, x::err(quantity_error::no_data));
    std::vector<quantity> none;
    // With an empty output vector the updater writes nothing and does not grow it.
    d.updaters[0](values, none);
    EXPECT_TRUE(none.empty());
}

TEST(virtual_channels, a_second_set_up_replaces_everything) {
    device d({25, 32});
    d.flags = {true, false};
    d.init();
    d.types = {21};
    d.flags = {false};
    d.values.assign(1, quantity::from_float(unit::pascal, 100000));
    // The second set-up keeps nothing from the first: types, flags and updaters hold only the 262
    // channel. 100000 Pa against 101325 gives about 110.88 m.
    d.init(101325);
    EXPECT_EQ(d.virtual_types, (std::vector<channel_type>{262}));
    EXPECT_EQ(d.virtual_flags, (std::vector<bool>{false}));
    ASSERT_EQ(d.updaters.size(), 1U);
    d.update();
    expect_quantity(d.virtual_values[0], unit::meter, x::f(110.884506, 1e-5));
}

} // namespace
