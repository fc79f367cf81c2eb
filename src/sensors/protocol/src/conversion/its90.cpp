#include "ostrel/protocol/conversion/its90.hpp"

#include <array>
#include <cmath>
#include <cstddef>

namespace ostrel::protocol {
namespace {

// Coefficients as published for ITS-90 (NIST Monograph 175). Type J above
// 760 degC is not needed: its lower polynomial serves every temperature.
// Type K, E(t) for -270 to 0 degC.
// clang-format off
constexpr std::array<double, 11> k_emf_0{
    0.0, 3.94501280250e-02, 2.36223735980e-05, -3.28589067840e-07,
    -4.99048287770e-09, -6.75090591730e-11, -5.74103274280e-13, -3.10888728940e-15,
    -1.04516093650e-17, -1.98892668780e-20, -1.63226974860e-23,
};
// Type K, E(t) for 0 to 1372 degC.
constexpr std::array<double, 10> k_emf_1{
    -1.76004136860e-02, 3.89212049750e-02, 1.85587700320e-05, -9.94575928740e-08,
    3.18409457190e-10, -5.60728448890e-13, 5.60750590590e-16, -3.20207200030e-19,
    9.71511471520e-23, -1.21047212750e-26,
};
constexpr double k_a0 = 1.18597600000e-01;
constexpr double k_a1 = -1.18343200000e-04;
constexpr double k_a2 = 1.26968600000e+02;
// Type K, t(E) for -5.891 to 0 mV.
constexpr std::array<double, 9> k_inverse_0{
    0.0, 2.5173462e+01, -1.1662878e+00, -1.0833638e+00,
    -8.9773540e-01, -3.7342377e-01, -8.6632643e-02, -1.0450598e-02,
    -5.1920577e-04,
};
// Type K, t(E) for 0 to 20.644 mV.
constexpr std::array<double, 10> k_inverse_1{
    0.0, 2.508355e+01, 7.860106e-02, -2.503131e-01,
    8.315270e-02, -1.228034e-02, 9.804036e-04, -4.413030e-05,
    1.057734e-06, -1.052755e-08,
};
// Type K, t(E) for 20.644 to 54.886 mV.
constexpr std::array<double, 7> k_inverse_2{
    -1.318058e+02, 4.830222e+01, -1.646031e+00, 5.464731e-02,
    -9.650715e-04, 8.802193e-06, -3.110810e-08,
};

// Type J, E(t) for -210 to 760 degC.
constexpr std::array<double, 9> j_emf_0{
    0.0, 5.03811878150e-02, 3.04758369300e-05, -8.56810657200e-08,
    1.32281952950e-10, -1.70529583370e-13, 2.09480906970e-16, -1.25383953360e-19,
    1.56317256970e-23,
};
// Type J, t(E) for -8.095 to 0 mV.
constexpr std::array<double, 9> j_inverse_0{
    0.0, 1.9528268e+01, -1.2286185e+00, -1.0752178e+00,
    -5.9086933e-01, -1.7256713e-01, -2.8131513e-02, -2.3963370e-03,
    -8.3823321e-05,
};
// Type J, t(E) for 0 to 42.919 mV.
constexpr std::array<double, 8> j_inverse_1{
    0.0, 1.978425e+01, -2.001204e-01, 1.036969e-02,
    -2.549687e-04, 3.585153e-06, -5.344285e-08, 5.099890e-10,
};
// Type J, t(E) for 42.919 to 69.553 mV.
constexpr std::array<double, 6> j_inverse_2{
    -3.11358187e+03, 3.00543684e+02, -9.94773230e+00, 1.70276630e-01,
    -1.43033468e-03, 4.73886084e-06,
};

// Type N, E(t) for -270 to 0 degC.
constexpr std::array<double, 9> n_emf_0{
    0.0, 2.61591059620e-02, 1.09574842280e-05, -9.38411115540e-08,
    -4.64120397590e-11, -2.63033577160e-12, -2.26534380030e-14, -7.60893007910e-17,
    -9.34196678350e-20,
};
// Type N, E(t) for 0 to 1300 degC.
constexpr std::array<double, 11> n_emf_1{
    0.0, 2.59293946010e-02, 1.57101418800e-05, 4.38256272370e-08,
    -2.52611697940e-10, 6.43118193390e-13, -1.00634715190e-15, 9.97453389920e-19,
    -6.08632456070e-22, 2.08492293390e-25, -3.06821961510e-29,
};
// Type N, t(E) for -3.99 to 0 mV.
constexpr std::array<double, 10> n_inverse_0{
    0.0, 3.8436847e+01, 1.1010485e+00, 5.2229312e+00,
    7.2060525e+00, 5.8488586e+00, 2.7754916e+00, 7.7075166e-01,
    1.1582665e-01, 7.3138868e-03,
};
// Type N, t(E) for 0 to 20.613 mV.
constexpr std::array<double, 8> n_inverse_1{
    0.0, 3.86896e+01, -1.08267e+00, 4.70205e-02,
    -2.12169e-06, -1.17272e-04, 5.39280e-06, -7.98156e-08,
};
// Type N, t(E) for 20.613 to 47.513 mV.
constexpr std::array<double, 6> n_inverse_2{
    1.972485e+01, 3.300943e+01, -3.915159e-01, 9.855391e-03,
    -1.274371e-04, 7.767022e-07,
};

// Type E, E(t) for -270 to 0 degC.
constexpr std::array<double, 14> e_emf_0{
    0.0, 5.86655087080e-02, 4.54109771240e-05, -7.79980486860e-07,
    -2.58001608430e-08, -5.94525830570e-10, -9.32140586670e-12, -1.02876055340e-13,
    -8.03701236210e-16, -4.39794973910e-18, -1.64147763550e-20, -3.96736195160e-23,
    -5.58273287210e-26, -3.46578420130e-29,
};
// Type E, E(t) for 0 to 1000 degC.
constexpr std::array<double, 11> e_emf_1{
    0.0, 5.86655087100e-02, 4.50322755820e-05, 2.89084072120e-08,
    -3.30568966520e-10, 6.50244032700e-13, -1.91974955040e-16, -1.25366004970e-18,
    2.14892175690e-21, -1.43880417820e-24, 3.59608994810e-28,
};
// Type E, t(E) for -8.825 to 0 mV.
constexpr std::array<double, 9> e_inverse_0{
    0.0, 1.6977288e+01, -4.3514970e-01, -1.5859697e-01,
    -9.2502871e-02, -2.6084314e-02, -4.1360199e-03, -3.4034030e-04,
    -1.1564890e-05,
};
// Type E, t(E) for 0 to 76.373 mV.
constexpr std::array<double, 10> e_inverse_1{
    0.0, 1.7057035e+01, -2.3301759e-01, 6.5435585e-03,
    -7.3562749e-05, -1.7896001e-06, 8.4036165e-08, -1.3735879e-09,
    1.0629823e-11, -3.2447087e-14,
};

// Type T, E(t) for -270 to 0 degC.
constexpr std::array<double, 15> t_emf_0{
    0.0, 3.87481063640e-02, 4.41944343470e-05, 1.18443231050e-07,
    2.00329735540e-08, 9.01380195590e-10, 2.26511565930e-11, 3.60711542050e-13,
    3.84939398830e-15, 2.82135219250e-17, 1.42515947790e-19, 4.87686622860e-22,
    1.07955392700e-24, 1.39450270620e-27, 7.97951539270e-31,
};
// Type T, E(t) for 0 to 400 degC.
constexpr std::array<double, 9> t_emf_1{
    0.0, 3.87481063640e-02, 3.32922278800e-05, 2.06182434040e-07,
    -2.18822568460e-09, 1.09968809280e-11, -3.08157587720e-14, 4.54791352900e-17,
    -2.75129016730e-20,
};
// Type T, t(E) for -5.603 to 0 mV.
constexpr std::array<double, 8> t_inverse_0{
    0.0, 2.5949192e+01, -2.1316967e-01, 7.9018692e-01,
    4.2527777e-01, 1.3304473e-01, 2.0241446e-02, 1.2668171e-03,
};
// Type T, t(E) for 0 to 20.872 mV.
constexpr std::array<double, 7> t_inverse_1{
    0.0, 2.592800e+01, -7.602961e-01, 4.637791e-02,
    -2.165394e-03, 6.048144e-05, -7.293422e-07,
};
// clang-format on

template <std::size_t N>
double polynomial(const std::array<double, N>& c, double x) {
    double sum = 0.0;
    for (std::size_t i = N; i-- > 0;) {
        sum = sum * x + c[i];
    }
    return sum;
}

} // namespace

double type_k_emf(double t) {
    if (t <= 0.0) {
        return polynomial(k_emf_0, t);
    }
    const double d = t - k_a2;
    return polynomial(k_emf_1, t) + k_a0 * std::exp(k_a1 * d * d);
}

double type_j_emf(double t) { return polynomial(j_emf_0, t); }

double type_n_emf(double t) { return t <= 0.0 ? polynomial(n_emf_0, t) : polynomial(n_emf_1, t); }

double type_e_emf(double t) { return t <= 0.0 ? polynomial(e_emf_0, t) : polynomial(e_emf_1, t); }

double type_t_emf(double t) { return t <= 0.0 ? polynomial(t_emf_0, t) : polynomial(t_emf_1, t); }

double type_k_temperature(double e) {
    if (e < 0.0) {
        return polynomial(k_inverse_0, e);
    }
    if (e < 20.644) {
        return polynomial(k_inverse_1, e);
    }
    return polynomial(k_inverse_2, e);
}

double type_j_temperature(double e) {
    if (e < 0.0) {
        return polynomial(j_inverse_0, e);
    }
    if (e <= 42.919) {
        return polynomial(j_inverse_1, e);
    }
    return polynomial(j_inverse_2, e);
}

double type_n_temperature(double e) {
    if (e < 0.0) {
        return polynomial(n_inverse_0, e);
    }
    if (e < 20.613) {
        return polynomial(n_inverse_1, e);
    }
    return polynomial(n_inverse_2, e);
}

double type_e_temperature(double e) { return e < 0.0 ? polynomial(e_inverse_0, e) : polynomial(e_inverse_1, e); }

double type_t_temperature(double e) { return e < 0.0 ? polynomial(t_inverse_0, e) : polynomial(t_inverse_1, e); }

} // namespace ostrel::protocol
