// The display stretches: their names and parameters, and their curves.
#include "stretch.h"

#include "stretch_math.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

// Text such as "asinh:0.2" is matched against a table by parse_stretch, which passes the kind and
// parameter here; stretch_value then evaluates the curve from the filled spec. The norm is worked
// out once and divides each log, asinh or sinh result, so the spec must be filled before
// stretch_value reads it. At x = 1 numerator and norm come from the same rounded steps, so y is
// exactly 1 while norm is finite and nonzero.
void init_stretch(stretch_spec *spec, stretch_kind kind, double a)
{
    spec->kind = kind;
    spec->a = a;
    spec->norm = 1.0;
    if (kind == STRETCH_LOG)
        spec->norm = ln_of(a + 1.0).hi;
    else if (kind == STRETCH_ASINH)
        spec->norm = asinh_of(1.0 / a).hi;
    else if (kind == STRETCH_SINH)
        spec->norm = sinh_of(1.0 / a).hi;
}

struct stretch_name {
    const char *name;
    stretch_kind kind;
    int takes_parameter;
    double default_a;
};

static const stretch_name STRETCH_NAMES[] = {
    {"linear", STRETCH_LINEAR, 0, 0.0}, {"sqrt", STRETCH_SQRT, 0, 0.0},
    {"squared", STRETCH_SQUARED, 0, 0.0}, {"power", STRETCH_POWER, 1, 1.0},
    {"log", STRETCH_LOG, 1, 1000.0},    {"asinh", STRETCH_ASINH, 1, 0.1},
    {"sinh", STRETCH_SINH, 1, 1.0 / 3.0},
};

int whole_decimal(const char *text, double *value)
{
    // strtod by itself would also take leading spaces, "0x10", "inf" and "nan".
    if (*text == '\0' || strspn(text, "0123456789+-.eE") != strlen(text))
        return 0;
    char *end = nullptr;
    double v = strtod(text, &end);
    // The character check lets "1-2" and "+" through: strtod stops at the "-" of the first and
    // converts nothing in the second.
    if (end == text || *end != '\0')
        return 0;
    *value = v;
    return 1;
}

int parse_stretch(const char *text, stretch_spec *spec)
{
    const char *colon = strchr(text, ':');
    const size_t name_length = colon ? (size_t)(colon - text) : strlen(text);
    for (const stretch_name &entry : STRETCH_NAMES) {
        // Without the length test "sin" would match "sinh", since strncmp compares just
        // name_length characters.
        if (strlen(entry.name) != name_length ||
            strncmp(entry.name, text, name_length) != 0)
            continue;
        double a = entry.default_a;
        if (colon != nullptr) {
            // "1e999" converts to infinity and "1e-999" to 0, so the range tests must follow the
            // conversion.
            if (!entry.takes_parameter || !whole_decimal(colon + 1, &a) ||
                !std::isfinite(a) || !(a > 0))
                return 0;
        }
        init_stretch(spec, entry.kind, a);
        return 1;
    }
    return 0;
}

double stretch_value(const stretch_spec *spec, double x)
{
    if (std::isnan(x))
        return x;
    switch (spec->kind) {
    case STRETCH_LINEAR:
        return x;
    case STRETCH_SQRT:
        return std::sqrt(x);
    case STRETCH_SQUARED:
        return x * x;
    case STRETCH_POWER:
        return power_of(x, spec->a);
    case STRETCH_LOG: {
        // Two roundings, as the product and the sum are two steps.
        const double product = spec->a * x;
        return ln_of(product + 1.0).hi / spec->norm;
    }
    case STRETCH_ASINH:
        return asinh_of(x / spec->a).hi / spec->norm;
    case STRETCH_SINH:
        return sinh_of(x / spec->a).hi / spec->norm;
    }
    return x;
}

