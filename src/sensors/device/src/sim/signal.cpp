#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>
#include <vector>

#include <ostrel/device/sim/utils.hpp>

#include "json_read.hpp"

namespace ostrel::device::sim::utils {

namespace {

constexpr double two_pi = 2.0 * std::numbers::pi;

struct signal {
    double min;
    double max;
    double mean;
    std::vector<sine_component> components;

    double operator()(std::chrono::milliseconds t) const {
        const auto x = static_cast<double>(t.count());
        double v = mean;
        for (const auto& c : components) {
            v += c.amplitude * std::sin(c.omega * x + c.phase);
        }
        if (v > max) {
            return max;
        }
        if (v < min) {
            return min;
        }
        return v;
    }
};

// Harmonic numbers of one noise list; an entry above k_max could only alias, so it draws
// nothing and adds nothing.
void add_components(std::vector<sine_component>& out, const std::vector<std::uint64_t>& ks, double period,
                    std::uint64_t k_max, double sigma, std::mt19937& rng) {
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> uniform_phase(0.0, two_pi);
    std::vector<sine_component> list;
    list.reserve(ks.size());
    for (std::size_t j = 0; j < ks.size(); ++j) {
        if (ks[j] > k_max) {
            continue;
        }
        sine_component c;
        c.amplitude = normal(rng) / static_cast<double>(j + 1);
        c.omega = two_pi * static_cast<double>(ks[j]) / period;
        c.phase = uniform_phase(rng);
        list.push_back(c);
    }
    double q = 0.0;
    for (const auto& c : list) {
        q += c.amplitude * c.amplitude;
    }
    if (!(q > 0.0)) {
        return;
    }
    const double scale = sigma / std::sqrt(q / 2.0);
    for (auto& c : list) {
        c.amplitude *= scale;
        out.push_back(c);
    }
}

// round() to a harmonic number of at least 1; values past the 64-bit range (only reachable
// with settings that did not pass validation) become a number no list keeps.
std::uint64_t harmonic_number(double ratio) {
    const double k = std::max(std::round(ratio), 1.0);
    if (!(k < 18446744073709551616.0)) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(k);
}

} // namespace

channel_signal make_channel_signal(const nlohmann::json& channel, std::chrono::milliseconds publish_interval,
                                   std::uint64_t noise_harmonics, double noise_fast_ratio,
                                   std::chrono::milliseconds noise_slow_period, std::mt19937& rng) {
    signal s;
    s.min = detail::number_or(channel, "min", 0.0);
    s.max = detail::number_or(channel, "max", 0.0);
    s.mean = detail::number_or(channel, "mean", 0.0);
    const double stddev = detail::number_or(channel, "stddev", 0.0);
    const double p = static_cast<double>(detail::whole_number(channel, "period").value_or(0));
    const double t = static_cast<double>(publish_interval.count());
    const double slow = static_cast<double>(noise_slow_period.count());

    const double k_max_real = std::floor(p / (2.0 * t));
    const std::uint64_t k_max = k_max_real > 0.0 ? harmonic_number(k_max_real) : 0;

    if (stddev > 0.0 && k_max > 0) {
        // The slow list grows by step per entry: it ends at the last harmonic that k_max keeps,
        // so a huge harmonic count costs nothing beyond what can contribute.
        const std::uint64_t step = harmonic_number(p / slow);
        std::vector<std::uint64_t> slow_ks;
        for (std::uint64_t i = 1; i <= noise_harmonics; ++i) {
            if (step > k_max / i) { // i * step > k_max, without overflow
                break;
            }
            slow_ks.push_back(i * step);
        }
        add_components(s.components, slow_ks, p, k_max, stddev, rng);

        std::vector<std::uint64_t> fast_ks;
        for (const double multiplier : {9.0, 6.0, 4.0}) {
            fast_ks.push_back(harmonic_number(p / (multiplier * t)));
        }
        add_components(s.components, fast_ks, p, k_max, noise_fast_ratio * stddev, rng);
    }

    if (channel.is_object() && channel.contains("wave")) {
        const auto& wave = channel.at("wave");
        sine_component c;
        c.amplitude = detail::number_or(wave, "amplitude", 0.0);
        c.omega = two_pi / detail::number_or(wave, "period", 0.0);
        c.phase = detail::number_or(wave, "phase", 0.0);
        s.components.push_back(c);
    }
    return s;
}

} // namespace ostrel::device::sim::utils
