// The Lupton et al. (2004) colour composite.
#include "lupton.h"

#include "stretch.h"
#include "stretch_math.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

// The length characters at text as a finite decimal number, read as a
// stretch's parameter is.
static int decimal_part(const char *text, size_t length, double *value)
{
    char number[64];
    // Rejects an empty part, as in "lupton:" or "lupton:8,", and keeps one byte for the
    // terminator, so at most 63 characters are taken.
    if (length == 0 || length >= sizeof number)
        return 0;
    memcpy(number, text, length);
    number[length] = '\0';
    return whole_decimal(number, value) && std::isfinite(*value);
}

// The defaults and parsed numbers stay in locals until everything has passed, which is what leaves
// spec untouched on failure. "lupton:10" gives Q 10 and keeps S at 5.
int parse_lupton(const char *text, lupton_spec *spec)
{
    static const char NAME[] = "lupton";
    const size_t name_length = sizeof NAME - 1;
    if (strncmp(text, NAME, name_length) != 0)
        return 0;
    double q = 8.0, s = 5.0;
    const char *rest = text + name_length;
    if (*rest == ':') {
        rest++;
        const char *comma = strchr(rest, ',');
        const size_t q_length = comma != nullptr ? (size_t)(comma - rest) : strlen(rest);
        if (!decimal_part(rest, q_length, &q) || !(q >= 0))
            return 0;
        // Everything after the first comma must be one number, so a second comma fails.
        if (comma != nullptr &&
            (!decimal_part(comma + 1, strlen(comma + 1), &s) || !(s > 0)))
            return 0;
    } else if (*rest != '\0') {
        return 0;
    }
    spec->given = 1;
    spec->q = q;
    spec->stretch = s;
    return 1;
}

void init_lupton_mapping(lupton_mapping *m, const lupton_spec *spec,
                         double minimum, uint32_t maxval)
{
    double q = spec->q;
    // The reference's bounds on Q: 2^-23 is single precision's epsilon.
    if (std::fabs(q) < 1.0 / 8388608.0)
        q = 0.1;
    else if (q > 1e10)
        q = 1e10;
    const double frac = 0.1;
    m->minimum = minimum;
    m->top = (double)maxval;
    m->maxval = maxval;
    // The bounds above keep Q over 0, so this divisor is never 0. With Q 8, S 5 and maxval 255,
    // soften is 1.6 and an intensity of 0.5 gives asinh(0.8) * slope = 25.5, a tenth of top.
    m->slope = frac * m->top / asinh_of(frac * q).hi;
    m->soften = q / spec->stretch;
}

// A channel's final value, as a cast to the output's unsigned type takes it
// for values in 0..top (which every defined pixel's are): NaN gives 0.
static uint32_t lupton_sample(double c, uint32_t maxval)
{
    if (!(c > 0))
        return 0;
    // Tested before the cast, so infinity never reaches the integer conversion.
    if (c >= (double)maxval)
        return maxval;
    return (uint32_t)c;
}

void map_lupton_pixels(const lupton_mapping *m, const double *red,
                       const double *green, const double *blue, size_t count,
                       pixel *row)
{
    const double top = m->top;
    for (size_t i = 0; i < count; i++) {
        if (std::isnan(red[i]) || std::isnan(green[i]) || std::isnan(blue[i])) {
            row[i].r = row[i].g = row[i].b = m->maxval;
            continue;
        }
        double r = red[i] - m->minimum;
        double g = green[i] - m->minimum;
        double b = blue[i] - m->minimum;
        const double intensity = (r + g + b) / 3.0;
        double fac = 0.0;
        // Written as a negation so that a NaN intensity, from infinities of opposite sign, makes
        // fac NaN and the samples 0. Zero intensity skips the division.
        if (!(intensity <= 0)) {
            const double curve = asinh_of(intensity * m->soften).hi;
            fac = curve * m->slope / intensity;
        }
        r *= fac;
        g *= fac;
        b *= fac;
        // A channel can be negative under a positive mean: -3, 6 and 9 average 4. Clamping after
        // the scaling lets it still count in the intensity.
        if (r < 0)
            r = 0;
        if (g < 0)
            g = 0;
        if (b < 0)
            b = 0;
        const double largest = r > g ? (r > b ? r : b) : (g > b ? g : b);
        // Scaling all three by one ratio keeps the hue: 510, 255, 0 with top 255 become 255,
        // 127.5, 0, stored as 255, 127, 0.
        if (largest >= top) {
            r = r * top / largest;
            g = g * top / largest;
            b = b * top / largest;
        }
        row[i].r = lupton_sample(r, m->maxval);
        row[i].g = lupton_sample(g, m->maxval);
        row[i].b = lupton_sample(b, m->maxval);
    }
}
