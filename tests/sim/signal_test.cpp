/*
 * Checks the per-channel signal that make_channel_signal builds from a channel definition, the
 * publish interval, a harmonic count, a fast-noise ratio, the slow noise period and a random
 * engine. The tests require that every random draw happens at construction, after which the signal
 * is a pure function of time. The noise repeats with the channel period and has the configured
 * spread, an optional wave is added without drawing, and values are clamped to min and max. Each
 * test seeds its own std::mt19937, so results repeat across runs.
 */
#include <chrono>
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include <ostrel/device/sim/utils.hpp>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using std::chrono::milliseconds;
namespace utils = ostrel::device::sim::utils;

constexpr milliseconds publish{50};
constexpr milliseconds slow{30000};

// The bounds sit far from mean 20, and the period defaults to the 30000ms slow period.
json channel(double stddev, std::int64_t period = 30000) {
    // Bounds far from the mean so that nothing is clamped.
    return {{"min", -1e9}, {"max", 1e9}, {"mean", 20.0}, {"stddev", stddev}, {"period", period}};
}

utils::channel_signal make(const json& c, std::mt19937& rng, std::uint64_t harmonics = 8, double ratio = 0.2) {
    return utils::make_channel_signal(c, publish, harmonics, ratio, slow, rng);
}

TEST(channel_signal, is_fixed_by_the_engine_state) {
    std::mt19937 a(7);
    std::mt19937 b(7);
    const auto first = make(channel(2.0), a);
    const auto second = make(channel(2.0), b);
    // Equal engine states after construction show that both builds consumed the same draws.
    EXPECT_EQ(a, b); // both consumed the same draws
    for (milliseconds t{0}; t < 60000ms; t += 1250ms) {
        EXPECT_EQ(first(t), second(t));
        EXPECT_EQ(first(t), first(t));
    }
    std::mt19937 c(8);
    // A different seed must change the value at the same time.
    EXPECT_NE(make(channel(2.0), c)(1250ms), first(1250ms));
}

TEST(channel_signal, noise_repeats_every_period) {
    std::mt19937 rng(1);
    const auto s = make(channel(2.0), rng);
    for (milliseconds t{0}; t < 30000ms; t += 350ms) {
        EXPECT_NEAR(s(t), s(t + 30000ms), 1e-9);
    }
}

TEST(channel_signal, noise_has_the_configured_spread) {
    // Slow harmonics 1..8 and fast ones 67, 100, 150 are distinct and below half the samples
    // per period, so over one period the noise has exactly sqrt(stddev^2 + (ratio*stddev)^2).
    std::mt19937 rng(3);
    const double stddev = 2.0;
    const double ratio = 0.2;
    const auto s = make(channel(stddev), rng, 8, ratio);
    double sum = 0.0;
    double squares = 0.0;
    int n = 0;
    // 30000 / 50 gives 600 samples, exactly one noise period, so the mean is expected to be zero.
    for (milliseconds t{0}; t < 30000ms; t += publish, ++n) {
        const double v = s(t) - 20.0;
        sum += v;
        squares += v * v;
    }
    EXPECT_NEAR(sum / n, 0.0, 1e-9);
    // With stddev 2 and ratio 0.2 the expected spread is 2 * sqrt(1.04), about 2.0396.
    EXPECT_NEAR(std::sqrt(squares / n), stddev * std::sqrt(1.0 + ratio * ratio), 1e-9);
}

TEST(channel_signal, adds_the_wave_without_drawing) {
    auto pressure = utils::default_devices()["SIM0002"]["channels"]["atmospheric_pressure"];
    pressure["stddev"] = 0;
    std::mt19937 rng(5);
    const auto before = rng;
    // With stddev 0 the default pressure channel keeps only its wave (amplitude 800, period
    // 600000ms), so the engine must stay untouched.
    const auto s = make(pressure, rng);
    EXPECT_EQ(rng, before);
    EXPECT_NEAR(s(0ms), 101000.0, 1e-6);
    // 150000ms is a quarter of the wave period, where the expected offset is the full amplitude:
    // 101000 + 800. At three quarters, 450000ms, it is 101000 - 800.
    EXPECT_NEAR(s(150000ms), 101800.0, 1e-6);
    EXPECT_NEAR(s(450000ms), 100200.0, 1e-6);

    // With noise the wave is the only difference between two signals of the same draws.
    pressure["stddev"] = 300;
    // The bounds are widened so that clamping cannot hide the 800 difference between the two
    // signals.
    pressure["min"] = 0;
    pressure["max"] = 1e6;
    auto flat = pressure;
    flat.erase("wave");
    std::mt19937 a(9);
    std::mt19937 b(9);
    const auto waved = make(pressure, a);
    const auto plain = make(flat, b);
    EXPECT_NEAR(waved(150000ms) - plain(150000ms), 800.0, 1e-6);
    EXPECT_NEAR(waved(0ms) - plain(0ms), 0.0, 1e-6);
}

TEST(channel_signal, stays_within_min_and_max) {
    json c = {{"min", 19.0}, {"max", 21.0}, {"mean", 20.0}, {"stddev", 5.0}, {"period", 30000}};
    std::mt19937 rng(11);
    // Stddev 5 against bounds only 1 from the mean makes clamping frequent, so both bounds must be
    // hit exactly.
    const auto s = make(c, rng);
    bool hit_min = false;
    bool hit_max = false;
    for (milliseconds t{0}; t < 30000ms; t += publish) {
        const double v = s(t);
        ASSERT_GE(v, 19.0);
        ASSERT_LE(v, 21.0);
        hit_min = hit_min || v == 19.0;
        hit_max = hit_max || v == 21.0;
    }
    EXPECT_TRUE(hit_min);
    EXPECT_TRUE(hit_max);
}

TEST(channel_signal, draws_nothing_without_noise) {
    struct no_draw_case {
        json definition;
        double expected;
    };
    const no_draw_case cases[] = {
        {{{"min", 20}, {"max", 20}, {"mean", 20}, {"stddev", 0}, {"period", 50}}, 20.0},
        {channel(0.0), 20.0},
        {channel(3.0, 50), 20.0}, // one publish per period: every harmonic would alias
    };
    for (const auto& c : cases) {
        std::mt19937 rng(13);
        const auto before = rng;
        const auto s = make(c.definition, rng);
        EXPECT_EQ(rng, before) << c.definition;
        for (milliseconds t{0}; t < 2000ms; t += publish) {
            EXPECT_EQ(s(t), c.expected) << c.definition;
        }
    }
}

TEST(channel_signal, huge_harmonic_count_builds_only_what_contributes) {
    // With period 30000 and publish interval 50 no harmonic above 300 is kept: any larger
    // count gives the same signal, and building it is immediate.
    std::mt19937 a(17);
    std::mt19937 b(17);
    const auto capped = make(channel(2.0), a, 300);
    // Both engines end in the same state, so the huge count drew nothing beyond what 300 harmonics
    // draw.
    const auto huge = make(channel(2.0), b, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(a, b);
    for (milliseconds t{0}; t < 30000ms; t += 550ms) {
        EXPECT_EQ(capped(t), huge(t));
    }
    std::mt19937 c(17);
    // 299 drops a harmonic that 300 keeps, so the values must differ.
    EXPECT_NE(make(channel(2.0), c, 299)(550ms), capped(550ms));
}

TEST(channel_signal, zero_harmonics_keep_the_fast_noise) {
    std::mt19937 rng(19);
    const auto s = make(channel(2.0), rng, 0, 0.5);
    double squares = 0.0;
    int n = 0;
    for (milliseconds t{0}; t < 30000ms; t += publish, ++n) {
        squares += (s(t) - 20.0) * (s(t) - 20.0);
    }
    // With no slow harmonics only the fast part remains: ratio 0.5 times stddev 2 gives an
    // expected spread of exactly 1.
    EXPECT_NEAR(std::sqrt(squares / n), 1.0, 1e-9);
}

} // namespace
