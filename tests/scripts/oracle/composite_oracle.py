#!/usr/bin/python3
"""Expected colour composites: three images as the red, green and blue
channels, each on its own range, and the asinh composite of Lupton et al.
(2004), worked out independently of fitsconv with numpy and astropy.

    PYTHONPATH=<astropy's dist-packages> /usr/bin/python3 \\
        tests/scripts/oracle/composite_oracle.py

writes tests/scripts/oracle/expected_composite.h beside this script, which
tests/process/composite_test.cpp reads.  The header is committed; run this
again only when the cases below change.

Each fixture is an image given by its stored samples and header cards; a
sample is undefined when it is NaN or an integer equal to BLANK.  With
three images, each channel is what a conversion of that image alone would
write with the same options (the range from -min/-max, the header, the
scan, -percent or astropy's ZScaleInterval, the curve from astropy's
stretches; see stretch_zscale_oracle.py, whose functions are used here),
except that maxval is always 255 (65535 with -depth 16), and a pixel
undefined in any channel is maxval in all three (0 with -invert).

-stretch lupton is astropy's make_lupton_rgb(r, g, b, minimum, stretch,
Q) on the physical values cast to float64, byte for byte, except that a
pixel undefined in any channel is maxval in all three (make_lupton_rgb
leaves NaN to the cast to uint8).  For -depth 16, which make_lupton_rgb
does not make, the same steps are taken with 65535 in every place of 255:
a step-by-step copy of the algorithm, which must give make_lupton_rgb's
bytes on every 8-bit case first.  fitsconv's asinh is rounded correctly;
each case is worked out with it (in decimal arithmetic) and with numpy's
arcsinh, and refused if the two give different bytes.
"""

import math
import os
import sys
import warnings

import numpy as np
from oracle_common import (fixture_table, c_bytes, c_string, lcg, linear_samples, percent_range,
                           pnm_bytes, writing_messages)
from stretch_zscale_oracle import DEFAULTS, exact_function, stretched_samples, zscale_limits
from astropy.visualization import make_lupton_rgb

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "expected_composite.h")
SCANNING = "fitsconv: Scanning file for scaling parameters"
COLS, ROWS = 16, 12


def sky(seed, level, spread, stars, nan_at=()):
    """A float32 sky: level plus noise, a few bright stars, NaN at nan_at."""
    r = lcg(seed, COLS * ROWS)
    v = np.array([level + ((x >> 20) % 1000) * spread / 1000.0 for x in r], dtype=np.float32)
    for i, at in enumerate(stars):
        v[at] = level + spread * (20 + 7 * i)
    for at in nan_at:
        v[at] = np.nan
    return v.reshape(ROWS, COLS)


def blue_16bit():
    """16-bit samples under BSCALE 0.5 and BZERO 1000, BLANK at a few."""
    r = lcg(71, COLS * ROWS)
    v = np.array([(x >> 18) % 3000 - 1500 for x in r], dtype=np.int16)
    v[[9, 40, 41, 150]] = -32768
    return v.reshape(ROWS, COLS)


def lupton_plane(seed, bright):
    """Faint values around 0 (negatives among them), some bright ones that
    saturate, and the pixels the tests need: zero in all three at 0, a zero
    sum at 1 and 2, a negative sum at 3."""
    r = lcg(seed, COLS * ROWS)
    v = np.array([((x >> 16) % 4000) / 100.0 - 5.0 for x in r], dtype=np.float64)
    for i, at in enumerate(bright):
        v[at] = 300.0 * (i + 1) + seed
    return v


def lupton_planes():
    r = lupton_plane(5, [20, 21, 100, 130])
    g = lupton_plane(6, [21, 22, 101, 140])
    b = lupton_plane(7, [22, 23, 100, 150])
    r[0], g[0], b[0] = 0.0, 0.0, 0.0
    r[1], g[1], b[1] = 2.0, -1.0, -1.0
    r[2], g[2], b[2] = -3.5, 0.0, 3.5
    r[3], g[3], b[3] = -4.0, 1.0, 1.0
    r[60], g[61], b[62] = np.nan, np.nan, np.nan
    return [p.astype(np.float32).reshape(ROWS, COLS) for p in (r, g, b)]


LR, LG, LB = lupton_planes()

# name: (stored samples, header cards after the axes).
FIXTURES = {
    "red sky": (sky(61, 100.0, 20.0, [17, 90, 91, 170], nan_at=[5, 120]), []),
    "green sky": (sky(62, 5000.0, 400.0, [33, 90, 160]), []),
    "blue 16-bit": (blue_16bit(), [("BSCALE", "0.5"), ("BZERO", "1000"), ("BLANK", "-32768")]),
    "green with range": (sky(63, 10.0, 5.0, [50]), [("DATAMIN", "10"), ("DATAMAX", "20")]),
    "lupton red": (LR, []),
    "lupton green": (LG, []),
    "lupton blue": (LB, []),
    "lupton cube": (np.stack([LR, LG, LB]), []),
}

THREE = ["red sky", "green sky", "blue 16-bit"]
LUPTON = ["lupton red", "lupton green", "lupton blue"]

# (case, fixtures: three, or one three-plane cube; options)
CONVERSIONS = [
    ("scan per channel", THREE, []),
    ("scan per channel, flipped", THREE, ["-flip"]),
    ("header range on one channel", ["red sky", "green with range", "blue 16-bit"], []),
    ("one range for all", THREE, ["-min", "0", "-max", "2000"]),
    ("printmax per channel", THREE, ["-printmax"]),
    ("zscale per channel", THREE, ["-zscale"]),
    ("zscale per channel, printmax", THREE, ["-zscale", "-printmax"]),
    ("percent per channel", THREE, ["-percent", "1,99"]),
    ("percent per channel, depth 16", THREE, ["-percent", "95", "-depth", "16"]),
    ("zscale and asinh per channel", THREE, ["-zscale", "-stretch", "asinh"]),
    ("sqrt per channel", THREE, ["-stretch", "sqrt"]),
    ("log per channel, inverted", THREE, ["-stretch", "log", "-invert"]),
    ("inverted", THREE, ["-invert"]),
    ("lupton", LUPTON, ["-stretch", "lupton"]),
    ("lupton Q 3 S 20, minimum -2", LUPTON, ["-stretch", "lupton:3,20", "-min", "-2"]),
    ("lupton Q 0 is Q 0.1", THREE, ["-stretch", "lupton:0,2000", "-min", "90"]),
    ("lupton, depth 16", LUPTON, ["-stretch", "lupton", "-depth", "16"]),
    ("lupton, inverted, flipped", LUPTON, ["-stretch", "lupton", "-invert", "-flip"]),
    ("lupton from a cube", ["lupton cube"], ["-stretch", "lupton"]),
    ("lupton from a cube, Q 1 S 100", ["lupton cube"], ["-stretch", "lupton:1,100"]),
    ("lupton, skies and 16-bit", THREE, ["-stretch", "lupton:8,500", "-min", "50"]),
]


def option_values(options):
    o = {"min": None, "max": None, "depth": 0, "percent": None, "zscale": False,
         "stretch": "linear", "invert": False, "printmax": False, "flip": False}
    i = 0
    while i < len(options):
        name = options[i]
        if name in ("-min", "-max"):
            o[name[1:]] = float(options[i + 1])
            i += 1
        elif name == "-depth":
            o["depth"] = int(options[i + 1])
            i += 1
        elif name == "-percent":
            o["percent"] = [float(p) for p in options[i + 1].split(",")]
            i += 1
        elif name == "-stretch":
            o["stretch"] = options[i + 1]
            i += 1
        elif name in ("-zscale", "-invert", "-printmax", "-flip"):
            o[name[1:]] = True
        else:
            raise ValueError(name)
        i += 1
    return o


def physical_planes(fixture):
    """The fixture's planes of physical values (float64, NaN where
    undefined) and its header."""
    stored, cards = FIXTURES[fixture]
    header = dict(cards)
    bscale = np.float64(float(header.get("BSCALE", "1")))
    bzero = np.float64(float(header.get("BZERO", "0")))
    physical = stored.astype(np.float64) * bscale + bzero
    if "BLANK" in header:
        physical[stored == int(header["BLANK"])] = np.nan
    if physical.ndim == 2:
        physical = physical.reshape(1, ROWS, COLS)
    return list(physical), header


def channel_samples(case, plane, header, o, maxval, alternative_done=None):
    """One channel as a conversion of its image alone maps it, onto maxval;
    also its range and whether it was scanned.  For -zscale, alternative_done
    is the range to use, or None to work out both and compare them."""
    flat = plane.reshape(-1)
    defined = flat[~np.isnan(flat)]
    lo = o["min"] if o["min"] is not None else (
        float(header["DATAMIN"]) if "DATAMIN" in header else None)
    hi = o["max"] if o["max"] is not None else (
        float(header["DATAMAX"]) if "DATAMAX" in header else None)
    scanned = o["percent"] is not None or o["zscale"] or lo is None or hi is None
    if o["zscale"]:
        # The range is the exact least-squares line's; astropy's fit must
        # give the same bytes and the same printed range.
        astropy_limits, exact_limits = zscale_limits(list(defined))
        if alternative_done is None:
            lo, hi = exact_limits
            other = channel_samples(case, plane, header, o, maxval, astropy_limits)
            mine = channel_samples(case, plane, header, o, maxval, exact_limits)
            if not np.array_equal(other[0], mine[0]) or \
                    "%f %f" % other[1] != "%f %f" % mine[1]:
                sys.exit("astropy's fit gives other bytes in " + case)
            return mine
        lo, hi = alternative_done
    elif o["percent"] is not None:
        lo, hi = percent_range(defined, o["percent"])
    elif scanned:
        lo = float(defined.min()) if lo is None else lo
        hi = float(defined.max()) if hi is None else hi
    name, _, given = o["stretch"].partition(":")
    if name == "linear":
        s = linear_samples(plane, np.isnan(plane), lo, hi, maxval)
    else:
        a = float(given) if given else DEFAULTS.get(name, 0.0)
        s = np.array(stretched_samples(name, a, list(flat), lo, hi, maxval, case),
                     dtype=np.int64).reshape(ROWS, COLS)
    return s, (lo, hi), scanned


def lupton_steps(planes, minimum, q, stretch, top, asinh):
    """make_lupton_rgb's steps, one double operation at a time, with top in
    every place of 255; asinh is the function used."""
    if abs(q) < 1.0 / 2 ** 23:
        q = 0.1
    elif q > 1e10:
        q = 1e10
    slope = 0.1 * top / asinh(0.1 * q)
    soften = q / float(stretch)
    out = [np.zeros((ROWS, COLS), dtype=np.int64) for _ in range(3)]
    for y in range(ROWS):
        for x in range(COLS):
            r, g, b = (float(p[y, x]) - minimum for p in planes)
            intensity = (r + g + b) / 3.0
            if math.isnan(intensity):
                fac = math.nan  # an undefined pixel, whose bytes are set after
            else:
                fac = 0.0 if intensity <= 0 else asinh(intensity * soften) * slope / intensity
            c = [max(v * fac, 0.0) if v * fac >= 0 else 0.0 for v in (r, g, b)]
            r0, g0, b0 = c
            m = (r0 if r0 > b0 else b0) if r0 > g0 else (g0 if g0 > b0 else b0)
            if m >= top:
                c = [v * top / m for v in c]
            for i in range(3):
                out[i][y, x] = 0 if math.isnan(c[i]) else min(int(c[i]), int(top))
    return out


def lupton_samples(case, planes, o):
    """The Lupton composite's three channels, checked as the docstring says."""
    _, _, given = o["stretch"].partition(":")
    q, stretch = 8.0, 5.0
    if given:
        parts = given.split(",")
        q = float(parts[0])
        if len(parts) > 1:
            stretch = float(parts[1])
    minimum = o["min"] if o["min"] is not None else 0.0
    undefined = np.isnan(planes[0]) | np.isnan(planes[1]) | np.isnan(planes[2])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        rgb = make_lupton_rgb(planes[0], planes[1], planes[2], minimum=minimum,
                              stretch=stretch, Q=q)
        steps_numpy = lupton_steps(planes, minimum, q, stretch, 255.0,
                                   lambda z: float(np.arcsinh(z)))
    for i in range(3):
        if not np.array_equal(steps_numpy[i][~undefined], rgb[:, :, i][~undefined]):
            sys.exit("the step-by-step copy disagrees with make_lupton_rgb in " + case)
    top = 65535.0 if o["depth"] == 16 else 255.0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        exact = lupton_steps(planes, minimum, q, stretch, top,
                             lambda z: exact_function("asinh", z))
        rounded = lupton_steps(planes, minimum, q, stretch, top,
                               lambda z: float(np.arcsinh(z)))
    for i in range(3):
        if not np.array_equal(exact[i][~undefined], rounded[i][~undefined]):
            sys.exit("numpy's arcsinh and the exact one give other bytes in " + case)
        exact[i][undefined] = int(top)
    return exact, int(top)


def conversion(case, fixtures, options):
    o = option_values(options)
    planes, headers = [], []
    for f in fixtures:
        p, h = physical_planes(f)
        planes += p
        headers += [h] * len(p)
    cube = len(fixtures) == 1
    if o["stretch"].startswith("lupton"):
        samples, maxval = lupton_samples(case, planes, o)
        err = []
    else:
        maxval = 65535 if o["depth"] == 16 else 255
        samples, ranges, err = [], [], []
        for p, h in zip(planes, headers):
            s, r, scanned = channel_samples(case, p, h, o, maxval)
            samples.append(s)
            ranges.append(r)
            if scanned:
                err.append(SCANNING)
        if o["printmax"]:
            return "".join("%f %f\n" % r for r in ranges).encode(), err
        undefined = np.isnan(planes[0]) | np.isnan(planes[1]) | np.isnan(planes[2])
        for s in samples:
            s[undefined] = maxval
    if o["invert"]:
        samples = [maxval - s for s in samples]
    err += writing_messages(3, 3, 0) if cube else ["fitsconv: writing PPM file"]
    return pnm_bytes(samples, COLS, ROWS, maxval, flip=o["flip"]), err


def main():
    lines = [
        "// Generated by tests/scripts/oracle/composite_oracle.py from numpy %s and" %
        np.__version__,
        "// astropy's make_lupton_rgb; do not edit.  Fixtures as the file holds their",
        "// samples, the options, and what fitsconv must write.",
        "#ifndef EXPECTED_COMPOSITE_H",
        "#define EXPECTED_COMPOSITE_H",
        "",
        "#include <cstddef>",
        "",
    ]
    lines += fixture_table("composite", "COMPOSITE_FIXTURES", FIXTURES)
    lines += [
        "",
        "struct composite_conversion {",
        "    const char *name;",
        "    const char *inputs[3]; // fixture names: red, green, blue, or one cube",
        "    const char *args[8];   // the options; the file names follow them",
        "    const char *out;       // standard output",
        "    size_t out_size;",
        "    const char *err[8];    // the lines of standard error",
        "};",
        "",
        "static const composite_conversion COMPOSITE_CONVERSIONS[] = {",
    ]
    for case, fixtures, options in CONVERSIONS:
        out, err = conversion(case, fixtures, options)
        lines.append("    {%s, {%s}, {%s}," % (c_string(case),
                                             ", ".join(c_string(f) for f in fixtures),
                                             ", ".join(c_string(a) for a in options)))
        lines.append("     " + c_bytes(out, 5) + ",")
        lines.append("     %d, {%s}}," % (len(out), ", ".join(c_string(e) for e in err)))
    lines += ["};", "", "#endif", ""]
    with open(OUT, "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
