#pragma once

// ITS-90 thermocouple reference functions (reference junction at 0 degC):
// *_emf turns a temperature in degC into the thermoelectric voltage in mV,
// *_temperature turns a voltage in mV back into degC. Every range polynomial is
// used for every argument that selects it, so arguments beyond the published
// ranges extrapolate.

namespace ostrel::protocol {

double type_k_emf(double t);
double type_j_emf(double t);
double type_n_emf(double t);
double type_e_emf(double t);
double type_t_emf(double t);

double type_k_temperature(double e);
double type_j_temperature(double e);
double type_n_temperature(double e);
double type_e_temperature(double e);
double type_t_temperature(double e);

} // namespace ostrel::protocol
