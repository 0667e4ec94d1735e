#!/usr/bin/python3
"""Expected stretch samples and zscale ranges, worked out independently of
fitsconv: with astropy.visualization's own stretch classes and
ZScaleInterval, on numpy arrays, and (for the exact value of each curve)
with Python's decimal module at 80 digits or more.

    /usr/bin/python3 tests/scripts/oracle/stretch_zscale_oracle.py

writes tests/scripts/oracle/expected_stretch_zscale.h beside this script,
which tests/unit/stretch_zscale_test.cpp reads.  The header is committed;
run this again only when the cases below change.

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

The whole conversions (expected_conversions.h, which
tests/process/stretch_zscale_options_test.cpp reads) are small images given
by their sample values, the header cards and the options, and what fitsconv must
write for them: the range settled as the manual says (the header's DATAMIN
and DATAMAX, -min and -max, the smallest and largest value, or
ZScaleInterval on the physical values the conversion reads), maxval (255,
or 65535 with -depth 16, for zscale's range), and
every sample through astropy's stretch, as PGM or PPM bytes, or the
-printmax line.  A case is refused when the exact least-squares line and
astropy's fit would give different bytes, or when a sample's y * maxval
lies too near a whole number.
"""

import decimal
import fractions
import math
import os
import sys
import warnings

import numpy as np
from oracle_common import c_bytes, c_string, writing_messages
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
    """The inputs, in file order.  tests/unit/stretch_zscale_test.cpp repeats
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


# --- whole conversions -------------------------------------------------------

CONVERSIONS_OUT = os.path.join(HERE, "expected_conversions.h")

SCANNING = "fitsconv: Scanning file for scaling parameters"


def as_float32(values):
    """The values as single-precision samples hold them."""
    return [float(np.float32(v)) for v in values]


def calibrated():
    """A calibrated float image, 6 x 4: faint sky of a few thousandths, a
    source, negative noise, NaN and both infinities."""
    return as_float32([
        0.0012, -0.0004, 0.0021, 0.0008, math.nan, 0.0015,
        0.0031, 0.0102, 0.0245, 0.0113, 0.0027, -0.0011,
        0.0019, 0.0298, 0.0501, 0.0337, 0.0016, math.inf,
        0.0007, 0.0044, 0.0121, 0.0053, -math.inf, 0.0009])


def every_byte():
    """All 256 8-bit values in a shuffled order, 16 x 16."""
    return [(i * 167 + 13) % 256 for i in range(256)]


def sky_image(count, level, nan_every=0):
    """The sky recipe of fixture_values, single-precision exact, with NaN
    every nan_every values."""
    out = []
    for i in range(count):
        out.append(math.nan if nan_every and i % nan_every == 7 else sky(i, level))
    return as_float32(out)


def sky_cube(plane_count, levels):
    return as_float32([sky(p * plane_count + i, levels[p])
                       for p in range(3) for i in range(plane_count)])


# Each fixture: bitpix, axes, sample values, header cards.
FIXTURES = {
    "calibrated": (-32, (6, 4), calibrated(),
                   [("DATAMIN", "-0.002"), ("DATAMAX", "0.05")]),
    "every byte": (8, (16, 16), every_byte(),
                   [("DATAMIN", "10"), ("DATAMAX", "240")]),
    "16-bit scaled": (16, (5, 3),
                      [-300, 12, 900, 4000, -32768, 32767, 77, 0, 1500, 250,
                       -5, 60, 2900, 18000, 410],
                      [("BSCALE", "0.5"), ("BZERO", "100")]),
    "16-bit reversed": (16, (4, 2), [10, 200, -50, 3000, 700, 0, 45, 1200],
                        [("BSCALE", "-1")]),
    "32-bit": (32, (5, 2),
               [-2000000, 150, 98765, 1999999, 0, 42, -7, 500000, 1234567, 31],
               [("BZERO", "2000000")]),
    "double": (-64, (4, 2),
               [1e-3, 2.5e-2, 0.75, 1.0, -0.5, math.nan, 0.3333, 0.125], []),
    "equal range": (-32, (3, 2), [4.0, 5.0, 6.0, math.nan, 5.0, 4.5], []),
    "colour": (-32, (4, 3, 3),
               as_float32([0.1 * i + (i % 5) * 0.37 for i in range(36)]), []),
    "sky with stars": (-32, (40, 30), sky_image(1200, 1000.0, 97), []),
    "sky, stride 2": (-32, (50, 44), sky_image(2200, 1000.0, 131), []),
    "gradient": (16, (40, 30), [6 * (i // 40) + (i % 40) for i in range(1200)],
                 [("BSCALE", "0.25"), ("BZERO", "200")]),
    # 64-bit integers far from zero (each still a double exactly).
    "64-bit sky": (64, (40, 30), [3000000000000 + math.floor(v) for v in
                                  sky_image(1200, 1000.0)], [("BZERO", "-3E12")]),
    "gradient reversed": (16, (40, 30), [6 * (i // 40) + (i % 40) for i in range(1200)],
                          [("BSCALE", "-0.25"), ("BZERO", "200")]),
    "fewer than five": (-32, (2, 2), [3.5, math.nan, -1.0, 7.25], []),
    "all equal": (16, (10, 10), [42] * 100, []),
    "sky cube": (-32, (20, 20, 3), sky_cube(400, (100.0, 500.0, 2000.0)), []),
    "small sky cube": (-32, (6, 5, 3), sky_cube(30, (100.0, 500.0, 2000.0)), []),
    # 2250 values over three planes, stride 2.
    "16-bit sky cube": (16, (30, 25, 3), [math.floor(v) for v in
                                         sky_cube(750, (100.0, 500.0, 2000.0))], []),
    # Stride 3: the sample is full after the first 2998 values, and the two
    # after them, far above the rest, cannot reach it.
    "stride 3, a tail": (16, (100, 30), [1000 + i % 7 if i < 2998 else 30000
                                         for i in range(3000)], []),
    # Physical values past the largest double are left out as infinities
    # are: 1999 finite values of 2001, stride 1 (counting all 2001 would
    # make it 2).  The 16-bit samples would overflow only at -32768.
    "overflowing doubles": (-64, (23, 87), [1e308, 1.5e308] + list(range(2, 2001)),
                            [("BSCALE", "2")]),
    "overflowing 16-bit": (16, (23, 87), [-32768, -32768] + list(range(2, 2001)),
                           [("BSCALE", "1E304")]),
}

# Each case: name, fixture, options (the file name follows them).
CONVERSIONS = [
    ("sqrt", "calibrated", ["-stretch", "sqrt"]),
    ("squared", "calibrated", ["-stretch", "squared"]),
    ("power, default A", "calibrated", ["-stretch", "power"]),
    ("power 2.5", "calibrated", ["-stretch", "power:2.5"]),
    ("log, default A", "calibrated", ["-stretch", "log"]),
    ("log 10", "calibrated", ["-stretch", "log:10"]),
    ("asinh, default A", "calibrated", ["-stretch", "asinh"]),
    ("asinh 0.5", "calibrated", ["-stretch", "asinh:0.5"]),
    ("sinh, default A", "calibrated", ["-stretch", "sinh"]),
    ("sinh 0.8", "calibrated", ["-stretch", "sinh:0.8"]),
    ("asinh, depth 16", "calibrated", ["-stretch", "asinh", "-depth", "16"]),
    ("sqrt, depth 8", "calibrated", ["-depth", "8", "-stretch", "sqrt"]),
    ("linear, depth 8", "calibrated", ["-stretch", "linear", "-depth", "8"]),
    ("no stretch, depth 8", "calibrated", ["-depth", "8"]),
    ("asinh, -min and -max", "calibrated", ["-stretch", "asinh", "-min", "0", "-max", "0.03"]),
    ("every byte, asinh", "every byte", ["-stretch", "asinh"]),
    ("every byte, log, depth 16", "every byte", ["-stretch", "log", "-depth", "16"]),
    ("every byte, linear", "every byte", ["-stretch", "linear"]),
    ("16-bit scaled, scanned, log 100", "16-bit scaled", ["-stretch", "log:100"]),
    ("16-bit scaled, scanned, sqrt, flipped", "16-bit scaled", ["-stretch", "sqrt", "-flip"]),
    ("16-bit, BSCALE -1, sqrt", "16-bit reversed", ["-stretch", "sqrt"]),
    ("32-bit, power 0.3", "32-bit", ["-stretch", "power:0.3"]),
    ("double, sinh 0.8", "double", ["-stretch", "sinh:0.8"]),
    ("max = min, sqrt", "equal range", ["-stretch", "sqrt", "-min", "5", "-max", "5"]),
    ("max = min, log", "equal range", ["-stretch", "log", "-min", "5", "-max", "5"]),
    ("colour, sqrt", "colour", ["-stretch", "sqrt"]),
    ("colour, plane 2, squared", "colour", ["-image", "2", "-stretch", "squared"]),
    # zscale
    ("zscale, sky with stars", "sky with stars", ["-zscale", "-printmax"]),
    ("zscale, sky with stars, converted", "sky with stars", ["-zscale"]),
    ("zscale, sky with stars, asinh", "sky with stars", ["-zscale", "-stretch", "asinh"]),
    ("zscale, stride 2", "sky, stride 2", ["-printmax", "-zscale"]),
    ("zscale, gradient", "gradient", ["-zscale", "-printmax"]),
    ("zscale, gradient, BSCALE negative", "gradient reversed", ["-zscale", "-printmax"]),
    ("zscale, fewer than five", "fewer than five", ["-zscale", "-printmax"]),
    ("zscale, fewer than five, converted", "fewer than five", ["-zscale", "-depth", "8"]),
    ("zscale, sky with stars, depth 16", "sky with stars", ["-zscale", "-depth", "16"]),
    ("zscale, gradient, converted", "gradient", ["-zscale"]),
    ("zscale, 64-bit sky", "64-bit sky", ["-zscale", "-printmax"]),
    ("zscale, 64-bit sky, converted", "64-bit sky", ["-zscale"]),
    ("zscale, 64-bit sky, asinh", "64-bit sky", ["-zscale", "-stretch", "asinh"]),
    ("zscale, all equal", "all equal", ["-zscale", "-printmax"]),
    ("zscale, all equal, sqrt", "all equal", ["-zscale", "-stretch", "sqrt"]),
    ("zscale, colour cube", "sky cube", ["-zscale", "-printmax"]),
    ("zscale, plane 2 of the cube", "sky cube", ["-zscale", "-image", "2", "-printmax"]),
    ("zscale, colour cube, asinh", "small sky cube", ["-zscale", "-stretch", "asinh"]),
    ("zscale, 16-bit colour cube", "16-bit sky cube", ["-zscale", "-printmax"]),
    ("zscale, -min replaces the bottom", "sky with stars", ["-zscale", "-min", "0", "-printmax"]),
    ("zscale, -max replaces the top", "sky with stars", ["-max", "1200", "-zscale", "-printmax"]),
    ("zscale, the header's range is not used", "calibrated", ["-zscale", "-printmax"]),
    ("zscale, stride 3, a tail", "stride 3, a tail", ["-zscale", "-printmax"]),
    ("zscale, overflowing doubles", "overflowing doubles", ["-zscale", "-printmax"]),
    ("zscale, overflowing 16-bit", "overflowing 16-bit", ["-zscale", "-printmax"]),
]


def option_values(options):
    """The options as a record: what each of them asks for."""
    o = {"min": None, "max": None, "depth": 0, "stretch": "linear", "zscale": False,
         "printmax": False, "image": 0, "flip": False}
    i = 0
    while i < len(options):
        name = options[i]
        if name in ("-min", "-max", "-depth", "-stretch", "-image"):
            value = options[i + 1]
            i += 1
            if name in ("-min", "-max"):
                o[name[1:]] = float(value)
            elif name == "-stretch":
                o["stretch"] = value
            else:
                o[name[1:]] = int(value)
        elif name == "-zscale":
            o["zscale"] = True
        elif name == "-printmax":
            o["printmax"] = True
        elif name == "-flip":
            o["flip"] = True
        else:
            raise ValueError(name)
        i += 1
    return o


def zscale_limits(values):
    """(astropy's limits, the exact line's limits) for the values, after
    the same checks as zscale_cases."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        values = np.array(values, dtype=np.float64)
        lo, hi = ZScaleInterval().get_limits(values)
        rlo, rhi, margin, _, elo, ehi = zscale_margin(values)
    if (float(rlo), float(rhi)) != (float(lo), float(hi)):
        sys.exit("the step-by-step copy disagrees with ZScaleInterval")
    if margin < 1e-9:
        sys.exit("a residual lies too near the threshold")
    return (float(lo), float(hi)), (float(elo), float(ehi))


def stretched_samples(name, a, physical, lo, hi, maxval, case):
    """Every physical value through astropy's stretch onto 0..maxval."""
    p = np.array(physical, dtype=np.float64)
    if hi == lo:
        x = np.where(np.isnan(p), np.nan, np.where(p > lo, 1.0, 0.0))
    else:
        with np.errstate(invalid="ignore"):
            x = np.clip((p - np.float64(lo)) / (np.float64(hi) - np.float64(lo)), 0.0, 1.0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        y = astropy_stretch(name, a)(x.copy())
    out = []
    for xi, yi in zip(x, y):
        k = float(yi) * maxval
        sample = cut(k, maxval) if not math.isnan(k) else maxval
        if not math.isnan(k) and k not in (0.0, float(maxval)) and \
                abs(k - round(k)) < 1e-9 * maxval:
            sys.exit("a sample lies too near a whole number in " + case)
        exact = exact_y(name, a, float(xi)) * maxval
        if (cut(exact, maxval) if not math.isnan(exact) else maxval) != sample:
            sys.exit("astropy and the exact curve disagree in " + case)
        out.append(sample)
    return out


def linear_samples(physical, lo, hi, maxval):
    """The plain mapping: (v - min) * scale, truncated within 0..maxval."""
    scale = np.float64(1.0) if hi == lo else np.float64(maxval) / (np.float64(hi) - np.float64(lo))
    out = []
    for v in physical:
        with np.errstate(invalid="ignore"):
            k = float((np.float64(v) - np.float64(lo)) * scale)
        out.append(maxval if math.isnan(k) else cut(k, maxval))
    return out


def image_bytes(samples, cols, rows, planes, maxval, flip):
    """PGM (one plane) or PPM (three) bytes, raw."""
    width = 1 if maxval < 256 else 2
    head = "P%d\n%d %d\n%d\n" % (6 if planes == 3 else 5, cols, rows, maxval)
    data = bytearray()
    order = range(rows - 1, -1, -1) if flip else range(rows)
    for r in order:
        for c in range(cols):
            for p in range(planes):
                s = samples[p][r * cols + c]
                data += s.to_bytes(width, "big")
    return head.encode() + bytes(data)


def conversion(case, fixture, options):
    """The expected standard output and standard error of one run."""
    bitpix, axes, values, cards = FIXTURES[fixture]
    o = option_values(options)
    cols, rows = axes[0], axes[1]
    plane_count = axes[2] if len(axes) > 2 else 1
    per_plane = cols * rows
    header = {k: float(v) for k, v in cards}
    bscale = header.get("BSCALE", 1.0)
    bzero = header.get("BZERO", 0.0)
    with np.errstate(over="ignore"):
        physical = [float(np.float64(v) * np.float64(bscale) + np.float64(bzero))
                    for v in values]
    planes = [physical[p * per_plane:(p + 1) * per_plane] for p in range(plane_count)]
    if plane_count == 3 and o["image"] == 0:
        counted = planes
    else:
        counted = [planes[max(o["image"], 1) - 1]]
    flat = [v for plane in counted for v in plane]

    # The range.
    lo = o["min"] if o["min"] is not None else header.get("DATAMIN")
    hi = o["max"] if o["max"] is not None else header.get("DATAMAX")
    scanned = o["zscale"] or lo is None or hi is None
    alternative = None
    if o["zscale"]:
        astropy_limits, exact_limits = zscale_limits(flat)
        lo = o["min"] if o["min"] is not None else exact_limits[0]
        hi = o["max"] if o["max"] is not None else exact_limits[1]
        alternative = (o["min"] if o["min"] is not None else astropy_limits[0],
                       o["max"] if o["max"] is not None else astropy_limits[1])
    elif scanned:
        numbers = [v for v in flat if not math.isnan(v)]
        lo = o["min"] if o["min"] is not None else min(numbers)
        hi = o["max"] if o["max"] is not None else max(numbers)

    err = [SCANNING] if scanned else []
    if o["printmax"]:
        out = ("%f %f\n" % (lo, hi)).encode()
        if alternative is not None and ("%f %f\n" % alternative).encode() != out:
            sys.exit("astropy's fit prints another range in " + case)
        return out, err

    name, _, given = o["stretch"].partition(":")
    a = float(given) if given else DEFAULTS.get(name, 0.0)

    def mapped(lo, hi):
        if name == "linear":
            # A display range (zscale's) maps onto 8 bits, or 16 with
            # -depth 16; any other range keeps its width.
            width = hi - lo
            if o["depth"] == 16:
                maxval = 65535
            elif o["depth"] == 8 or o["zscale"]:
                maxval = 255
            else:
                maxval = int(width) if width < 65535 else 65535
            return maxval, [linear_samples(p, lo, hi, maxval) for p in counted]
        maxval = 65535 if o["depth"] == 16 else 255
        return maxval, [stretched_samples(name, a, p, lo, hi, maxval, case) for p in counted]

    maxval, samples = mapped(lo, hi)
    if maxval == 0:
        sys.exit("maxval 0 in " + case)
    out = image_bytes(samples, cols, rows, len(counted), maxval, o["flip"])
    # On values all equal astropy's solver can leave a slope a little below
    # 0 and so a range whose ends are reversed by some units in the last
    # place, which no conversion can use; the exact line's slope is 0.
    if alternative is not None and alternative[0] <= alternative[1] and \
            image_bytes(*((lambda m, s: (s, cols, rows, len(counted), m, o["flip"]))(
                *mapped(*alternative)))) != out:
        sys.exit("astropy's fit gives other bytes in " + case)

    return out, err + writing_messages(len(counted), plane_count, o["image"])


def conversion_cases():
    cases = []
    for case, fixture, options in CONVERSIONS:
        out, err = conversion(case, fixture, options)
        cases.append((case, fixture, options, out, err))
    return cases


def write_conversions_header(cases):
    lines = [
        "// Generated by tests/scripts/oracle/stretch_zscale_oracle.py from astropy %s and"
        % __import__("astropy").__version__,
        "// numpy %s; do not edit.  Whole conversions: the fixture (its samples as" % np.__version__,
        "// the file holds them), the options, and what fitsconv must write.",
        "#ifndef EXPECTED_CONVERSIONS_H",
        "#define EXPECTED_CONVERSIONS_H",
        "",
        "#include <cmath>",
        "#include <cstddef>",
        "",
        "struct oracle_fixture {",
        "    const char *name;",
        "    int bitpix;",
        "    int axes[3];          // NAXIS1, NAXIS2 and NAXIS3; 0: two axes",
        "    const double *values; // the samples, in file order",
        "    int count;",
        "    const char *cards[3][2]; // header cards after the axes: keyword, value",
        "};",
        "",
    ]
    # Each list of values once, in the shortest decimal form that reads
    # back as the same double.
    names = list(FIXTURES)
    arrays = []
    for name in names:
        _, _, values, _ = FIXTURES[name]
        if any(values is a or values == a for a in arrays):
            continue
        arrays.append(values)
        lines.append("static const double ORACLE_FIXTURE_VALUES_%d[] = {" % (len(arrays) - 1))
        text = [repr(v) if math.isfinite(v) else literal(v) for v in values]
        line = "   "
        for t in text:
            if len(line) + len(t) + 2 > 96:
                lines.append(line)
                line = "   "
            line += " " + t + ","
        lines.append(line)
        lines.append("};")
    lines += ["", "static const oracle_fixture ORACLE_FIXTURES[] = {"]
    for name in names:
        bitpix, axes, values, cards = FIXTURES[name]
        index = next(i for i, a in enumerate(arrays) if values is a or values == a)
        axes3 = list(axes) + [0] * (3 - len(axes))
        card_text = ", ".join("{%s, %s}" % (c_string(k), c_string(v)) for k, v in cards)
        lines.append("    {%s, %d, {%d, %d, %d}, ORACLE_FIXTURE_VALUES_%d, %d, {%s}}," % (
            c_string(name), bitpix, axes3[0], axes3[1], axes3[2], index, len(values),
            card_text))
    lines += [
        "};",
        "",
        "struct oracle_conversion {",
        "    const char *name;",
        "    const char *fixture;   // its name in ORACLE_FIXTURES",
        "    const char *args[8];   // the options; the file name follows them",
        "    const char *out;       // standard output",
        "    size_t out_size;",
        "    const char *err[5];    // the lines of standard error",
        "};",
        "",
        "static const oracle_conversion ORACLE_CONVERSIONS[] = {",
    ]
    for case, fixture, options, out, err in cases:
        lines.append("    {%s, %s, {%s}," % (c_string(case), c_string(fixture),
                                           ", ".join(c_string(a) for a in options)))
        lines.append("     " + c_bytes(out, 5) + ",")
        lines.append("     %d, {%s}}," % (len(out), ", ".join(c_string(e) for e in err)))
    lines += ["};", "", "#endif", ""]
    with open(CONVERSIONS_OUT, "w") as f:
        f.write("\n".join(lines))


# --- the header --------------------------------------------------------------

def literal(v):
    if math.isnan(v):
        return "NAN"
    if math.isinf(v):
        return "INFINITY" if v > 0 else "-INFINITY"
    return float(v).hex()


def write_header(stretches, curves, zscales):
    lines = [
        "// Generated by tests/scripts/oracle/stretch_zscale_oracle.py from astropy %s and"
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
    conversions = conversion_cases()
    write_conversions_header(conversions)
    differ = sum(1 for c in stretches
                 if not math.isnan(c[7]) and c[7] != c[8])
    print("%d stretch cases (astropy's y differs from the exact one in %d), "
          "%d curve points, %d zscale cases: %s"
          % (len(stretches), differ, len(curves), len(zscales), OUT))
    print("%d whole conversions: %s" % (len(conversions), CONVERSIONS_OUT))


if __name__ == "__main__":
    main()
