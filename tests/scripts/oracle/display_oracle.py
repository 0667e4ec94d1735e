#!/usr/bin/python3
"""Expected conversions for the display options (-percent with one number
or a pair LO,HI, -invert, maxval 255 or 65535 for a display range) and for
64-bit integer images, worked out independently of fitsconv with numpy.

    /usr/bin/python3 tests/scripts/oracle/display_oracle.py

writes tests/scripts/oracle/expected_display.h beside this script, which
tests/process/display_oracle_test.cpp reads.  The header is committed; run
this again only when the cases below change.

Each fixture is an image given by its stored samples (a numpy array of the
file's type, written big-endian as the file holds them) and header cards.
What fitsconv must write is worked out as the manual says, in numpy's
float64:

- physical value = (double) stored * BSCALE + BZERO, the cast rounding a
  64-bit integer to the nearest double; a sample is undefined when it is
  NaN, or when an integer image's stored value equals BLANK exactly (the
  integers are compared, not their doubles);
- the range: -min/-max, else DATAMIN/DATAMAX, else the extremes of the
  defined values; with -percent the values at two ranks of the defined
  physical values sorted (numpy's sort): for -percent P, with
  q = (100 - P) / 200, ranks floor(q * (n - 1)) and n - 1 minus that; for
  -percent LO,HI, floor((LO / 100) * (n - 1)) and
  (n - 1) - floor(((100 - HI) / 100) * (n - 1)), each in doubles in that
  order;
- maxval: 255 (65535 with -depth 16) with -percent, else -depth's, else
  the range's width truncated, at most 65535;
- each sample trunc((v - min) * (maxval / (max - min))) within 0..maxval,
  maxval when undefined or NaN; with -invert, maxval - s, where a maxval
  of 0 is written, and inverted, as 1.
"""

import os

import numpy as np
from oracle_common import (fixture_table, c_bytes, c_string, lcg, linear_maxval, linear_samples,
                           percent_range, pnm_bytes, writing_messages)

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "expected_display.h")
SCANNING = "fitsconv: Scanning file for scaling parameters"
TWO53 = 1 << 53


def ties_and_nan():
    """Float values from a small set (so many ties), NaN at every 7th
    sample, and two outliers far above the rest."""
    r = lcg(11, 16 * 12)
    v = np.array([(x >> 24) % 9 * 0.25 + 100 for x in r], dtype=np.float32)
    v[::7] = np.nan
    v[5] = 5000
    v[77] = -300
    return v.reshape(12, 16)


def reversed_16bit():
    """16-bit samples under a negative BSCALE, BLANK at every 11th."""
    r = lcg(23, 20 * 10)
    v = np.array([(x >> 16) % 4000 - 2000 for x in r], dtype=np.int16)
    v[3::11] = -32768
    return v.reshape(10, 20)


def big_64bit():
    """Signed 64-bit samples beyond 2^53, both signs, with the neighbours
    that round to one double, and the two extremes of the type."""
    r = lcg(37, 48)
    v = [((a << 32 | b) - (1 << 63)) for a, b in zip(r[0::2], r[1::2])]
    v += [TWO53, TWO53 + 1, TWO53 + 2, TWO53 + 3, -TWO53 - 1, -TWO53,
          (1 << 63) - 1, -(1 << 63)]
    v += [x % 1000 - 500 for x in r[:16]]
    return np.array(v[:48], dtype=np.int64).reshape(6, 8)


def unsigned_64bit():
    """Unsigned 64-bit samples, stored with BZERO = 2^63 as signed ones."""
    r = lcg(41, 40)
    u = [(a << 32 | b) for a, b in zip(r[0::2], r[1::2])]
    u += [0, 1, (1 << 64) - 1, (1 << 64) - 2, 1 << 63, (1 << 63) + 1, 12345, 99]
    u = u[:24]
    return np.array([x - (1 << 63) for x in u], dtype=np.int64).reshape(4, 6)


def blank_64bit():
    """64-bit samples with BLANK = 2^53 + 1, whose neighbours 2^53 and
    2^53 + 2 round to doubles of their own only one of which equals the
    blank's."""
    r = lcg(43, 30)
    v = [TWO53 + (x % 64) for x in r]
    v[0::5] = [TWO53 + 1] * len(v[0::5])
    v[1], v[2] = TWO53, TWO53 + 2
    return np.array(v, dtype=np.int64).reshape(5, 6)


def colour_cube():
    """Three 16-bit planes of different levels."""
    r = lcg(53, 6 * 5 * 3)
    v = np.array([(p // 30) * 1000 + (x >> 20) % 900 for p, x in enumerate(r)],
                 dtype=np.int16)
    return v.reshape(3, 5, 6)


def narrow_floats():
    return np.array([[0.0, 0.1, 0.25], [0.3, np.nan, 0.5]], dtype=np.float64)


# name: (stored samples, header cards after the axes).
FIXTURES = {
    "ties and NaN": (ties_and_nan(), []),
    "16-bit, BSCALE negative, BLANK": (reversed_16bit(), [("BSCALE", "-0.5"), ("BZERO", "100"),
                                                         ("BLANK", "-32768")]),
    "64-bit beyond 2^53": (big_64bit(), []),
    "64-bit unsigned": (unsigned_64bit(), [("BZERO", "9223372036854775808")]),
    "64-bit scaled, BLANK": (blank_64bit(), [("BSCALE", "1E-6"), ("BZERO", "-7.5"),
                                             ("BLANK", str(TWO53 + 1))]),
    "16-bit colour cube": (colour_cube(), [("DATAMIN", "0"), ("DATAMAX", "3000")]),
    "narrow floats": (narrow_floats(), []),
}

CONVERSIONS = [
    # -percent with one number: today's ranks, mapped onto 8 or 16 bits.
    ("percent 90", "ties and NaN", ["-percent", "90"]),
    ("percent 90, depth 16", "ties and NaN", ["-percent", "90", "-depth", "16"]),
    ("percent 100 is the scan's range on 8 bits", "ties and NaN", ["-percent", "100"]),
    ("percent 90, printmax", "ties and NaN", ["-percent", "90", "-printmax"]),
    # -percent LO,HI: ties and NaN, a negative BSCALE with BLANK.
    ("percent 1,99", "ties and NaN", ["-percent", "1,99"]),
    ("percent 0,50", "ties and NaN", ["-percent", "0,50"]),
    ("percent 12.5,87.5", "ties and NaN", ["-percent", "12.5,87.5"]),
    ("percent 0,100", "ties and NaN", ["-percent", "0,100", "-printmax"]),
    ("percent 33.3,99.9, printmax", "ties and NaN", ["-percent", "33.3,99.9", "-printmax"]),
    ("percent 5,95, BSCALE negative", "16-bit, BSCALE negative, BLANK", ["-percent", "5,95"]),
    ("percent 2,60, BSCALE negative, printmax", "16-bit, BSCALE negative, BLANK",
     ["-percent", "2,60", "-printmax"]),
    ("percent 2,98, depth 16", "16-bit, BSCALE negative, BLANK",
     ["-percent", "2,98", "-depth", "16"]),
    # 64-bit integers.
    ("64-bit, scanned", "64-bit beyond 2^53", []),
    ("64-bit, printmax", "64-bit beyond 2^53", ["-printmax"]),
    ("64-bit, depth 8", "64-bit beyond 2^53", ["-depth", "8"]),
    ("64-bit, percent 10,90", "64-bit beyond 2^53", ["-percent", "10,90"]),
    ("64-bit, percent 10,90, printmax", "64-bit beyond 2^53", ["-percent", "10,90", "-printmax"]),
    ("64-bit, -min and -max", "64-bit beyond 2^53", ["-min", "-1000", "-max", "1000"]),
    ("64-bit unsigned, scanned", "64-bit unsigned", ["-printmax"]),
    ("64-bit unsigned, depth 8", "64-bit unsigned", ["-depth", "8"]),
    ("64-bit unsigned, percent 25,75", "64-bit unsigned", ["-percent", "25,75"]),
    ("64-bit, BLANK beyond 2^53", "64-bit scaled, BLANK", ["-printmax"]),
    ("64-bit, BLANK beyond 2^53, converted", "64-bit scaled, BLANK", []),
    ("64-bit, BLANK beyond 2^53, percent 50", "64-bit scaled, BLANK", ["-percent", "50"]),
    # -invert, gray and colour.
    ("invert, gray", "ties and NaN", ["-invert"]),
    ("invert, percent 1,99", "ties and NaN", ["-invert", "-percent", "1,99"]),
    ("invert, 64-bit with BLANK", "64-bit scaled, BLANK", ["-invert", "-depth", "16"]),
    ("invert, colour", "16-bit colour cube", ["-invert"]),
    ("invert, colour, percent 1,99", "16-bit colour cube", ["-invert", "-percent", "1,99"]),
    ("invert, colour plane 2, depth 16", "16-bit colour cube",
     ["-image", "2", "-invert", "-depth", "16"]),
    ("invert, maxval 0 written as 1", "narrow floats", ["-invert", "-min", "0", "-max", "0.5"]),
    ("maxval 0 written as 1", "narrow floats", ["-min", "0", "-max", "0.5"]),
]


def option_values(options):
    o = {"min": None, "max": None, "depth": 0, "percent": None, "invert": False,
         "printmax": False, "image": 0}
    i = 0
    while i < len(options):
        name = options[i]
        if name in ("-min", "-max"):
            o[name[1:]] = float(options[i + 1])
            i += 1
        elif name in ("-depth", "-image"):
            o[name[1:]] = int(options[i + 1])
            i += 1
        elif name == "-percent":
            o["percent"] = [float(p) for p in options[i + 1].split(",")]
            i += 1
        elif name == "-invert":
            o["invert"] = True
        elif name == "-printmax":
            o["printmax"] = True
        else:
            raise ValueError(name)
        i += 1
    return o


def conversion(case, fixture, options):
    stored, cards = FIXTURES[fixture]
    o = option_values(options)
    header = dict(cards)
    bscale = float(header.get("BSCALE", "1"))
    bzero = float(header.get("BZERO", "0"))
    physical = stored.astype(np.float64) * np.float64(bscale) + np.float64(bzero)
    undefined = np.isnan(physical)
    if "BLANK" in header:
        undefined |= stored == np.int64(int(header["BLANK"]))
    planes = stored.shape[0] if stored.ndim == 3 else 1
    physical = physical.reshape(planes, stored.shape[-2], stored.shape[-1])
    undefined = undefined.reshape(physical.shape)
    if planes == 3 and o["image"] == 0:
        counted = [0, 1, 2]
    else:
        counted = [max(o["image"], 1) - 1]
    defined = np.concatenate([physical[p][~undefined[p]] for p in counted])

    lo = o["min"] if o["min"] is not None else (
        float(header["DATAMIN"]) if "DATAMIN" in header else None)
    hi = o["max"] if o["max"] is not None else (
        float(header["DATAMAX"]) if "DATAMAX" in header else None)
    scanned = o["percent"] is not None or lo is None or hi is None
    if o["percent"] is not None:
        plo, phi = percent_range(defined, o["percent"])
        lo = o["min"] if o["min"] is not None else plo
        hi = o["max"] if o["max"] is not None else phi
    elif scanned:
        lo = float(defined.min()) if lo is None else lo
        hi = float(defined.max()) if hi is None else hi
    err = [SCANNING] if scanned else []
    if o["printmax"]:
        return ("%f %f\n" % (lo, hi)).encode(), err

    maxval = linear_maxval(o["depth"], o["percent"] is not None, lo, hi)
    written = max(maxval, 1)
    samples = []
    for p in counted:
        s = linear_samples(physical[p], undefined[p], lo, hi, maxval)
        samples.append(written - s if o["invert"] else s)
    rows, cols = physical.shape[1], physical.shape[2]
    return (pnm_bytes(samples, cols, rows, written),
            err + writing_messages(len(counted), planes, o["image"]))


def main():
    lines = [
        "// Generated by tests/scripts/oracle/display_oracle.py from numpy %s; do not" %
        np.__version__,
        "// edit.  Fixtures as the file holds their samples, the options, and what",
        "// fitsconv must write.",
        "#ifndef EXPECTED_DISPLAY_H",
        "#define EXPECTED_DISPLAY_H",
        "",
        "#include <cstddef>",
        "",
    ]
    lines += fixture_table("display", "DISPLAY_FIXTURES", FIXTURES)
    lines += [
        "",
        "struct display_conversion {",
        "    const char *name;",
        "    const char *fixture; // its name in DISPLAY_FIXTURES",
        "    const char *args[8]; // the options; the file name follows them",
        "    const char *out;     // standard output",
        "    size_t out_size;",
        "    const char *err[5];  // the lines of standard error",
        "};",
        "",
        "static const display_conversion DISPLAY_CONVERSIONS[] = {",
    ]
    for case, fixture, options in CONVERSIONS:
        out, err = conversion(case, fixture, options)
        lines.append("    {%s, %s, {%s}," % (c_string(case), c_string(fixture),
                                           ", ".join(c_string(a) for a in options)))
        lines.append("     " + c_bytes(out, 5) + ",")
        lines.append("     %d, {%s}}," % (len(out), ", ".join(c_string(e) for e in err)))
    lines += ["};", "", "#endif", ""]
    with open(OUT, "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
