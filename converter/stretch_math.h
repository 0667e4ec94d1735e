// The functions the stretches' curves are made of, each rounded correctly
// (to the double nearest the exact value, or for the double-double ones,
// to within 2^-106 of it), worked out from IEEE operations alone so that
// every machine gives the same bits: none comes from the system's libm,
// since libms differ in their last bits.
#ifndef CONVERTER_STRETCH_MATH_H
#define CONVERTER_STRETCH_MATH_H

#include "double_double.h"

// ln t, for t > 0.
double_double ln_of(double t);

// asinh z and sinh z, for z >= 0.
double_double asinh_of(double z);
double_double sinh_of(double z);

// x^a for x in [0, 1] and a > 0, the double nearest it.
double power_of(double x, double a);

#endif
