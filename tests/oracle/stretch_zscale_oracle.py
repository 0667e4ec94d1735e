#!/usr/bin/python3
"""Expected stretch samples and zscale ranges, worked out independently of
fitsconv: with astropy.visualization's own stretch classes and
ZScaleInterval, on numpy arrays, and (for the exact value of each curve)
with Python's decimal module at 80 digits or more.

    /usr/bin/python3 tests/oracle/stretch_zscale_oracle.py

writes tests/oracle/expected_stretch_zscale.h beside this script, which
tests/stretch_zscale_test.cpp reads.  The header is committed; run this
again only when the cases below change.

Each stretch case gives the sample astropy's y makes, trunc(y * maxval)
within 0..maxval (maxval for NaN), and two values of y: astropy's, and the
exact one, each step of the formula (x / A, the function, the division)
rounded once to the nearest double.  numpy may take its transcendental
functions from a vector library good to a few units in the last place, so
the two can differ in their last bits; fitsconv is held to the exact one
bit for bit, and to astropy's sample.  A case whose y * maxval lies so near
a whole number that those last bits could move the sample is refused here.

The zscale inputs are made by a recipe of integer hashing and exact
scalings (fixture_values below), which the test repeats in C++; the header
carries each input's count and sum so that the two can be seen to agree.
A case is refused when some value lies so near the rejection threshold in
any round that the last bits of the fit could move it across.

astropy fits its line with numpy's polyfit, an SVD solver whose rounding
shows in the limits (by some 1e-13 of the values' magnitude with a large
offset).  So each zscale case also carries the limits that the least-squares
line itself gives: the same rejections, the slope worked out in exact
rational arithmetic and rounded once, and the rest of the formula in
doubles as astropy has it.
"""

import decimal
import fractions
import math
import os
import sys
import warnings

import numpy as np
from astropy.visualization import (AsinhStretch, LogStretch, PowerStretch,
                                   SinhStretch, SqrtStretch, SquaredStretch,
                                   ZScaleInterval)

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "expected_stretch_zscale.h")

# --- stretches ---------------------------------------------------------------

DEFAULTS = {"power": 1.0, "log": 1000.0, "asinh": 0.1, "sinh": 1.0 / 3.0}
SPECS = ["linear", "sqrt", "squared", "power", "power:2.5", "power:0.3",
         "log", "log:10", "asinh", "asinh:0.5", "sinh", "sinh:0.8"]


def astropy_stretch(name, a):
    if name == "sqrt":
        return SqrtStretch()
    if name == "squared":
        return SquaredStretch()
    if name == "power":
        return PowerStretch(a)
    if name == "log":
        return LogStretch(a)
    if name == "asinh":
        return AsinhStretch(a)
    if name == "sinh":
        return SinhStretch(a)
    raise ValueError(name)


def digits_for(z):
    """Working digits that leave 80 after the cancellation near 0."""
    z = abs(float(z))
    return 80 + (0 if z == 0 or z >= 1 else -math.floor(math.log10(z)))


def exact_function(name, z):
    """The function at the double z, rounded once to the nearest double."""
    with decimal.localcontext() as ctx:
        ctx.prec = digits_for(z)
        d = decimal.Decimal(z)
        if name == "ln":
            r = d.ln()
        elif name == "asinh":
            r = (d + (d * d + 1).sqrt()).ln()
        elif name == "sinh":
            e = d.exp()
            r = (e - 1 / e) / 2
        elif name == "exp":
            r = d.exp()
        else:
            raise ValueError(name)
        return float(+r)  # float() of a Decimal rounds to nearest


def exact_power(x, a):
    if x == 0:
        return 0.0
    with decimal.localcontext() as ctx:
        ctx.prec = 90
        return float((decimal.Decimal(a) * decimal.Decimal(x).ln()).exp())


def exact_y(name, a, x):
    """astropy's formula with every step rounded once, in exact arithmetic."""
    if math.isnan(x):
        return math.nan
    if name == "sqrt":
        return math.sqrt(x)
    if name == "squared":
        return x * x
    if name == "power":
        return exact_power(x, a)
    if name == "log":
        return exact_function("ln", a * x + 1.0) / exact_function("ln", a + 1.0)
    if name == "asinh":
        return exact_function("asinh", x / a) / exact_function("asinh", 1.0 / a)
    if name == "sinh":
        return exact_function("sinh", x / a) / exact_function("sinh", 1.0 / a)
    raise ValueError(name)


def cut(k, maxval):
    """trunc(k) within 0..maxval; NaN gives maxval."""
    if k < 0:
        return 0
    if k < maxval:
        return int(k)
    return maxval


def stretch_cases():
    cases = []
    ranges = [("range", 100.0, 4196.0), ("wide", -2.5e4, 7.0e5)]
    fractions = [0.0007, 0.1234567, 0.5, 0.87654321]
    for spec in SPECS:
        name, _, given = spec.partition(":")
        a = float(given) if given else DEFAULTS.get(name, 0.0)
        for maxval in (255, 65535):
            points = []
            for label, lo, hi in ranges:
                points += [(label + " at min", lo, lo, hi),
                           (label + " at max", hi, lo, hi),
                           (label + " below min", lo - 7.0, lo, hi),
                           (label + " above max", hi * 2, lo, hi),
                           (label + " NaN", math.nan, lo, hi)]
                for f in fractions:
                    points.append(("%s %g of the way" % (label, f),
                                   lo + (hi - lo) * f, lo, hi))
            for v in (50.0, 50.5, 49.0, math.nan):
                points.append(("max = min, value %g" % v, v, 50.0, 50.0))
            for label, v, lo, hi in points:
                c = stretch_case(spec, name, a, label, v, lo, hi, maxval)
                if c is not None:
                    cases.append(c)
    return cases


def stretch_case(spec, name, a, label, v, lo, hi, maxval):
    v64 = np.float64(v)
    if name == "linear":
        # The plain mapping: (v - min) * (maxval / (max - min)), or * 1.
        scale = np.float64(1.0) if hi == lo else np.float64(maxval) / (np.float64(hi) - np.float64(lo))
        k = (v64 - np.float64(lo)) * scale
        return (spec, label, v, lo, hi, maxval, math.nan, math.nan, math.nan,
                cut(float(k), maxval))
    if math.isnan(v):
        x = math.nan
    elif hi == lo:
        x = 1.0 if v > lo else 0.0
    else:
        x = float(np.clip((v64 - np.float64(lo)) / (np.float64(hi) - np.float64(lo)), 0.0, 1.0))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        y_astropy = float(astropy_stretch(name, a)(np.array([x], dtype=np.float64))[0])
    y_exact = exact_y(name, a, x)
    k = y_astropy * maxval
    if not math.isnan(k) and k not in (0.0, float(maxval)):
        if abs(k - round(k)) < 1e-9 * maxval:
            print("refused, too near a whole number:", spec, label, maxval,
                  file=sys.stderr)
            return None
    return (spec, label, v, lo, hi, maxval, x, y_astropy, y_exact,
            cut(k, maxval))


def curve_points():
    """x where the curves are hardest to round, and a spread of others: the
    ends, tiny values, and the places where a careful implementation
    changes method (a series near 0, the exponential further out)."""
    points = []
    specs = ["power:2.5", "power:0.3", "power:7", "log", "log:0.001", "log:1e6",
             "asinh", "asinh:1", "asinh:0.001", "asinh:1000", "sinh", "sinh:0.02",
             "sinh:0.0015", "sinh:4"]
    rng = np.random.default_rng(15)
    for spec in specs:
        name, _, given = spec.partition(":")
        a = float(given) if given else DEFAULTS[name]
        xs = [0.0, 1.0, 5e-324, 1e-300, 1e-17, 2.0 ** -30, 0.5, 1 - 2.0 ** -53]
        # z = x / a at 1/8, 1 and 40, and a few doubles either side
        for z in (0.125, 1.0, 40.0):
            x0 = z * a
            if 0 < x0 < 1:
                xs += [x0, np.nextafter(x0, 0.0), np.nextafter(x0, 1.0)]
        xs += [float(r) for r in rng.random(12)]
        xs += [float(r) ** 9 for r in rng.random(6)]
        for x in xs:
            points.append((spec, float(x), exact_y(name, a, float(x))))
    return points


# --- zscale ------------------------------------------------------------------

MASK = 0xFFFFFFFF


def fixture_hash(i):
    h = (i * 2654435761) & MASK
    h ^= h >> 15
    h = (h * 2246822519) & MASK
    h ^= h >> 13
    return h


def sky(i, level):
    """A sky level with noise in steps of 1/8, a star on about 1 % of the
    values and a cold pixel on about 0.8 %."""
    h = fixture_hash(i)
    v = level + ((h & 255) + ((h >> 8) & 255) + ((h >> 16) & 255) - 382.5) / 4
    if (h >> 24) < 3:
        v += 5000 + (h & 4095) * 4
    elif (h >> 24) >= 254:
        v -= 900
    return v


def fixture_values(recipe):
    """The inputs, in file order.  tests/stretch_zscale_test.cpp repeats
    these recipes; keep the two alike."""
    if recipe == "sky with stars":
        out = []
        for i in range(6400):
            if i % 613 == 5:
                out.append(math.nan)
            elif i == 100:
                out.append(math.inf)
            elif i == 2000:
                out.append(-math.inf)
            else:
                out.append(sky(i, 1000.0))
        return out
    if recipe == "sky far from zero":
        return [1.0e6 + sky(i, 0.0) for i in range(4000)]
    if recipe == "gradient":
        return [200.0 + 1.5 * (i // 60) + 0.25 * (i % 60) for i in range(3000)]
    if recipe == "stride cut":
        return [50.0 + (fixture_hash(i) & 1023) / 64 if i < 2000 else 1.0e6 + i
                for i in range(2999)]
    if recipe == "colour cube":
        return [sky(p * 1200 + i, (100.0, 500.0, 2000.0)[p])
                for p in range(3) for i in range(1200)]
    if recipe == "fewer than five":
        return [3.5, math.nan, -1.0, 7.25]
    if recipe == "five":
        return [5.0, 1.0, 4.0, 2.0, 30.0]
    if recipe == "all equal":
        return [42.5] * 500
    if recipe == "twelve with an outlier":
        return [10.0, 11.0, 10.5, 9.75, 10.25, 11.5, 10.0, 500.0, 9.5, 10.75,
                11.25, 10.125]
    raise ValueError(recipe)


RECIPES = ["sky with stars", "sky far from zero", "gradient", "stride cut",
           "colour cube", "fewer than five", "five", "all equal",
           "twelve with an outlier"]


def zscale_margin(values):
    """astropy's get_limits step by step (its own code, unchanged in
    substance), returning its limits and the smallest distance of any
    residual from the threshold, relative to the threshold."""
    z = ZScaleInterval()
    values = np.asarray(values)
    values = values[np.isfinite(values)]
    stride = int(max(1.0, values.size / z.n_samples))
    samples = values[::stride][: z.n_samples]
    samples.sort()
    npix = len(samples)
    vmin, vmax = samples[0], samples[-1]
    minpix = max(z.min_npixels, int(npix * z.max_reject))
    x = np.arange(npix)
    ngoodpix, last_ngoodpix = npix, npix + 1
    badpix = np.zeros(npix, dtype=bool)
    ngrow = max(1, int(npix * 0.01))
    kernel = np.ones(ngrow, dtype=bool)
    margin = math.inf
    fitted_mask = None
    for _ in range(z.max_iterations):
        if ngoodpix >= last_ngoodpix or ngoodpix < minpix:
            break
        fitted_mask = badpix.copy()
        fit = np.polyfit(x, samples, deg=1, w=(~badpix).astype(int))
        flat = samples - np.poly1d(fit)(x)
        threshold = z.krej * flat[~badpix].std()
        if threshold > 0:
            margin = min(margin, float(np.min(np.abs(np.abs(flat) - threshold)) / threshold))
        badpix[(flat < -threshold) | (flat > threshold)] = True
        badpix = np.convolve(badpix, kernel, mode="same")
        last_ngoodpix = ngoodpix
        ngoodpix = np.sum(~badpix)
    exact_min, exact_max = vmin, vmax
    if ngoodpix >= minpix:
        slope, _ = fit
        slope = slope / z.contrast
        center_pixel = (npix - 1) // 2
        median = np.median(samples)
        vmin = max(vmin, median - (center_pixel - 1) * slope)
        vmax = min(vmax, median + (npix - center_pixel) * slope)
        # The same with the exact least-squares slope of the last fit.
        slope = np.float64(float(exact_slope(samples, fitted_mask))) / z.contrast
        exact_min = max(exact_min, median - (center_pixel - 1) * slope)
        exact_max = min(exact_max, median + (npix - center_pixel) * slope)
    return vmin, vmax, margin, npix, exact_min, exact_max


def exact_slope(samples, rejected):
    """The least-squares slope through (i, samples[i]) over the kept i, as
    an exact fraction."""
    kept = [i for i in range(len(samples)) if not rejected[i]]
    n = len(kept)
    sx = sum(kept)
    sxx = sum(i * i for i in kept)
    sy = sum(fractions.Fraction(float(samples[i])) for i in kept)
    sxy = sum(i * fractions.Fraction(float(samples[i])) for i in kept)
    return (n * sxy - sx * sy) / (n * sxx - sx * sx)


def zscale_cases():
    cases = []
    for recipe in RECIPES:
        values = fixture_values(recipe)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            lo, hi = ZScaleInterval().get_limits(np.array(values, dtype=np.float64))
            rlo, rhi, margin, npix, elo, ehi = zscale_margin(np.array(values, dtype=np.float64))
        if (float(rlo), float(rhi)) != (float(lo), float(hi)):
            sys.exit("the step-by-step copy disagrees with ZScaleInterval on " + recipe)
        if margin < 1e-9:
            sys.exit("a residual lies too near the threshold in " + recipe)
        finite = [v for v in values if math.isfinite(v)]
        total = 0.0
        for v in finite:
            total += v
        cases.append((recipe, len(values), len(finite), total, npix,
                      float(lo), float(hi), float(elo), float(ehi)))
    return cases


# --- the header --------------------------------------------------------------

def literal(v):
    if math.isnan(v):
        return "NAN"
    if math.isinf(v):
        return "INFINITY" if v > 0 else "-INFINITY"
    return float(v).hex()


def write_header(stretches, curves, zscales):
    lines = [
        "// Generated by tests/oracle/stretch_zscale_oracle.py from astropy %s and"
        % __import__("astropy").__version__,
        "// numpy %s; do not edit.  See the script for what each field is." % np.__version__,
        "#ifndef EXPECTED_STRETCH_ZSCALE_H",
        "#define EXPECTED_STRETCH_ZSCALE_H",
        "",
        "#include <cmath>",
        "#include <cstdint>",
        "",
        "struct oracle_stretch_case {",
        "    const char *spec;  // the argument of -stretch",
        "    const char *label;",
        "    double v, datamin, datamax;",
        "    uint32_t maxval;",
        "    double x;          // the place in the range; NaN for linear",
        "    double y_astropy;  // NaN for linear, which has no curve",
        "    double y_exact;    // each step rounded once",
        "    uint32_t sample;   // from astropy's y (linear: the plain mapping)",
        "};",
        "",
        "static const oracle_stretch_case ORACLE_STRETCH_CASES[] = {",
    ]
    for spec, label, v, lo, hi, maxval, x, ya, ye, sample in stretches:
        lines.append('    {"%s", "%s", %s, %s, %s, %d, %s, %s, %s, %d},' % (
            spec, label, literal(v), literal(lo), literal(hi), maxval,
            literal(x), literal(ya), literal(ye), sample))
    lines += [
        "};",
        "",
        "struct oracle_curve_point {",
        "    const char *spec;",
        "    double x;",
        "    double y_exact;  // each step rounded once",
        "};",
        "",
        "static const oracle_curve_point ORACLE_CURVE_POINTS[] = {",
    ]
    for spec, x, y in curves:
        lines.append('    {"%s", %s, %s},' % (spec, literal(x), literal(y)))
    lines += [
        "};",
        "",
        "struct oracle_zscale_case {",
        "    const char *recipe;  // fixture_values in the script",
        "    int count;           // values in file order",
        "    int finite;          // of them neither NaN nor infinite",
        "    double finite_sum;   // their sum, added in file order",
        "    int npix;            // the sample's size",
        "    double lo, hi;       // ZScaleInterval().get_limits",
        "    double exact_lo, exact_hi; // the same from the exact least-squares line",
        "};",
        "",
        "static const oracle_zscale_case ORACLE_ZSCALE_CASES[] = {",
    ]
    for recipe, count, finite, total, npix, lo, hi, elo, ehi in zscales:
        lines.append('    {"%s", %d, %d, %s, %d, %s, %s, %s, %s},' % (
            recipe, count, finite, literal(total), npix, literal(lo), literal(hi),
            literal(elo), literal(ehi)))
    lines += ["};", "", "#endif", ""]
    with open(OUT, "w") as f:
        f.write("\n".join(lines))


def main():
    stretches = stretch_cases()
    curves = curve_points()
    zscales = zscale_cases()
    write_header(stretches, curves, zscales)
    differ = sum(1 for c in stretches
                 if not math.isnan(c[7]) and c[7] != c[8])
    print("%d stretch cases (astropy's y differs from the exact one in %d), "
          "%d curve points, %d zscale cases: %s"
          % (len(stretches), differ, len(curves), len(zscales), OUT))


if __name__ == "__main__":
    main()
