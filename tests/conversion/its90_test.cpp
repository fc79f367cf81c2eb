// The ITS-90 reference functions against the published coefficient file and
// the published reference values.

#include <cmath>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostrel/protocol/conversion/conversion.hpp"
#include "ostrel/protocol/conversion/converters.hpp"
#include "ostrel/protocol/conversion/its90.hpp"

namespace {

using namespace ostrel::protocol;

struct type_functions {
    std::string name;
    std::function<double(double)> emf;
    std::function<double(double)> temperature;
    double emf_at_100;
};

const std::vector<type_functions>& types() {
    static const std::vector<type_functions> all{
        {"K", type_k_emf, type_k_temperature, 4.0962}, {"J", type_j_emf, type_j_temperature, 5.2689},
        {"N", type_n_emf, type_n_temperature, 2.7741}, {"E", type_e_emf, type_e_temperature, 6.3189},
        {"T", type_t_emf, type_t_temperature, 4.2785},
    };
    return all;
}

nlohmann::json coefficients() {
    std::ifstream in(OSTREL_ITS90_COEFFICIENTS);
    return nlohmann::json::parse(in);
}

// Plain power sum, independent of the library's evaluation order.
double power_sum(const nlohmann::json& c, double x) {
    double sum = 0.0;
    for (std::size_t i = 0; i < c.size(); ++i) {
        sum += c[i].get<double>() * std::pow(x, static_cast<double>(i));
    }
    return sum;
}

TEST(its90, reference_values_at_100_degC) {
    for (const auto& t : types()) {
        SCOPED_TRACE(t.name);
        EXPECT_NEAR(t.emf(100.0), t.emf_at_100, 5e-5);
        EXPECT_NEAR(t.temperature(t.emf(100.0)), 100.0, 0.06);
    }
    EXPECT_NEAR(type_k_temperature(4.0962), 99.969, 0.001);
}

// Every range of every type, sampled inside the range, reproduces the
// published polynomial: the built-in tables match the data file.
TEST(its90, tables_match_the_published_coefficients) {
    const auto data = coefficients();
    for (const auto& t : types()) {
        SCOPED_TRACE(t.name);
        const auto& type = data.at("types").at(t.name);
        for (const auto& range : type.at("emf")) {
            const double low = range.at("range_c")[0];
            const double high = range.at("range_c")[1];
            if (t.name == "J" && low >= 760) {
                continue; // the lower polynomial serves every temperature
            }
            for (const double f : {0.1, 0.5, 0.9}) {
                const double temp = low + f * (high - low);
                double expect = power_sum(range.at("c"), temp);
                if (type.contains("emf_exponential") && temp > 0) {
                    const auto& e = type.at("emf_exponential");
                    const double d = temp - e.at("a2").get<double>();
                    expect += e.at("a0").get<double>() * std::exp(e.at("a1").get<double>() * d * d);
                }
                EXPECT_NEAR(t.emf(temp), expect, 1e-9 * std::max(1.0, std::abs(expect))) << temp;
            }
        }
        for (const auto& range : type.at("inverse")) {
            const double low = range.at("range_mv")[0];
            const double high = range.at("range_mv")[1];
            for (const double f : {0.1, 0.5, 0.9}) {
                const double e = low + f * (high - low);
                const double expect = power_sum(range.at("d"), e);
                EXPECT_NEAR(t.temperature(e), expect, 1e-9 * std::max(1.0, std::abs(expect))) << e;
            }
        }
    }
}

// At a shared boundary the set named by the rule is used: K and N switch to
// their upper set at the boundary itself, J keeps its middle set there.
TEST(its90, inverse_range_boundaries) {
    const auto data = coefficients();
    const auto set = [&](const char* type, int index) { return data["types"][type]["inverse"][index]["d"]; };
    EXPECT_NEAR(type_k_temperature(20.644), power_sum(set("K", 2), 20.644), 1e-9);
    EXPECT_NEAR(type_n_temperature(20.613), power_sum(set("N", 2), 20.613), 1e-9);
    EXPECT_NEAR(type_j_temperature(42.919), power_sum(set("J", 1), 42.919), 1e-9);
    EXPECT_NEAR(type_j_temperature(42.92), power_sum(set("J", 2), 42.92), 1e-9);
    EXPECT_NE(power_sum(set("K", 1), 20.644), power_sum(set("K", 2), 20.644));
    EXPECT_NE(power_sum(set("J", 1), 42.919), power_sum(set("J", 2), 42.919));
}

// Each thermocouple chip compensates with its own type: the sample record
// (junction near 25 degC, about 3.096 mV) against the published polynomials.
TEST(its90, thermocouple_chips_use_their_own_type) {
    const auto data = coefficients();
    const std::uint8_t record[15] = {0x00, 0x05, 0x9E, 0x51, 0x00, 0x00, 0x07, 0x00,
                                     0x00, 0x00, 0x05, 0x12, 0x7E, 0x50, 0x00};
    const double tcj = cold_junction_temperature(record);
    ASSERT_NEAR(tcj, 25.0028, 1e-4);
    const double v = 5.0 / 32 * 0x05127E * std::ldexp(1.0, -24) * 1000;
    const std::vector<std::pair<std::uint16_t, std::string>> chips{
        {56, "K"}, {57, "J"}, {58, "N"}, {59, "E"}, {60, "T"}};
    for (const auto& [chip, name] : chips) {
        SCOPED_TRACE(name);
        const auto& type = data["types"][name];
        double ecj = power_sum(type["emf"][name == "J" ? 0 : 1]["c"], tcj);
        if (type.contains("emf_exponential")) {
            const auto& e = type["emf_exponential"];
            const double d = tcj - e["a2"].get<double>();
            ecj += e["a0"].get<double>() * std::exp(e["a1"].get<double>() * d * d);
        }
        const double expect = power_sum(type["inverse"][1]["d"], ecj + v);
        quantity out;
        ASSERT_TRUE(convert_raw_value(out, chip, record, 15, nullptr, 0));
        EXPECT_NEAR(out.float_value(), expect, 1e-4);
    }
}

} // namespace
