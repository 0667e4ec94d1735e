#!/usr/bin/python3
"""Expected conversions for -section and -bin, worked out independently of
fitsconv: the section by numpy slicing of the stored samples, the blocks
of -bin by a plain Python sum in file order, held against astropy's
block_reduce(data, N, numpy.nanmean).

    /usr/bin/python3 tests/scripts/oracle/section_bin_oracle.py

with Debian's python3-numpy and python3-astropy 5.2 (installed, or their
files unpacked with dpkg -x and named in PYTHONPATH) writes
tests/scripts/oracle/expected_section_bin.h beside this script, which
tests/process/section_bin_test.cpp reads.  The header is committed;
run this again only when the cases below change.

Each fixture is an image given by its stored samples (a numpy array of the
file's type, planes x rows x columns, written big-endian as the file holds
them) and header cards; a fixture with fpack flags is handed to fitsconv
tile-compressed by fpack with those flags (lossless for integers), so its
expected output is that of the same samples uncompressed.

- -section X1:X2,Y1:Y2 is stored[..., Y1-1:Y2, X1-1:X2] (1-based,
  inclusive, X along NAXIS1, "*" the whole axis); -flip does not change
  which samples it takes.  A section outside the image, empty or reversed
  is "section X1:X2,Y1:Y2 is outside the W x H image" (a "*" written as
  1:W or 1:H), status 1, nothing written.
- -bin N (after the section): the physical value of a sample is
  float(stored) * BSCALE + BZERO; NaN, infinities and samples equal to
  BLANK are left out; each block's sum is a Python float (an IEEE double)
  taken over its rows top to bottom, each row left to right, one addition
  at a time, divided once by the count; a block with no value is NaN.
  Rows and columns that do not fill a block are dropped.  N larger than
  either side is "-bin N is larger than the W x H image".  The binned
  image is then a double image of those values, with no BSCALE, BZERO or
  BLANK and the header's DATAMIN and DATAMAX.  Every block's value is also
  held against astropy's block_reduce with numpy.nanmean (left-out values
  made NaN): the two may differ in the last bits only where numpy sums in
  its own order, and must give NaN in the same blocks.
- the rest as for a whole image (display_oracle.py): the range from -min,
  -max, DATAMIN/DATAMAX or the extremes of the defined values (a scan),
  -percent's ranks, maxval, trunc((v - min) * (maxval / (max - min)))
  within 0..maxval, maxval where undefined.
"""

import importlib.util
import math
import os
import sys
import types

import numpy as np
from oracle_common import (BITPIX, c_bytes, c_string, lcg, linear_maxval, linear_samples,
                           percent_range, pnm_bytes, writing_messages)

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "expected_section_bin.h")
SCANNING = "fitsconv: Scanning file for scaling parameters"


def astropy_block_reduce():
    """astropy.nddata.blocks.block_reduce, loaded from its own file: the
    nddata package's __init__ brings in astropy.wcs and its C library,
    which block_reduce does not use.  Its one import from the package, the
    support_nddata decorator, only unwraps NDData arguments, and plain
    arrays are passed here, so it is taken as the identity."""
    import astropy
    folder = os.path.join(os.path.dirname(astropy.__file__), "nddata")
    package = types.ModuleType("astropy.nddata")
    package.__path__ = [folder]
    decorators = types.ModuleType("astropy.nddata.decorators")
    decorators.support_nddata = lambda f: f
    sys.modules["astropy.nddata"] = package
    sys.modules["astropy.nddata.decorators"] = decorators
    spec = importlib.util.spec_from_file_location("astropy.nddata.blocks",
                                                  os.path.join(folder, "blocks.py"))
    blocks = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(blocks)
    return blocks.block_reduce, astropy.__version__


BLOCK_REDUCE, ASTROPY_VERSION = astropy_block_reduce()


def scaled_16bit():
    """11 x 9 16-bit samples, each distinct, BLANK at every 13th."""
    r = lcg(5, 11 * 9)
    v = np.array([i * 37 + (x >> 22) % 30 - 1500 for i, x in enumerate(r)], dtype=np.int16)
    v[4::13] = -32768
    return v.reshape(1, 9, 11)


def floats_with_nan():
    """10 x 7 floats of very different sizes (so the order of the sum
    shows), NaN here and there, a 2 x 2 and a 3 x 3 block all NaN, and one
    infinity of each sign."""
    r = lcg(17, 10 * 7)
    v = np.array([((x >> 8) % 100000) * 10.0 ** ((x >> 4) % 9 - 4) * (1 if x & 1 else -1)
                  for x in r], dtype=np.float32).reshape(7, 10)
    v[0:2, 2:4] = np.nan
    v[3:6, 6:9] = np.nan
    v[6, 0] = np.nan
    v[1, 9] = np.nan
    v[2, 1] = np.inf
    v[5, 2] = -np.inf
    return v.reshape(1, 7, 10)


def colour_cube():
    """Three 16-bit planes of 6 x 5, every sample distinct."""
    v = np.array([p * 1000 + r * 40 + c * 3 for p in range(3) for r in range(5)
                  for c in range(6)], dtype=np.int16)
    return v.reshape(3, 5, 6)


def small_8bit():
    r = lcg(29, 5 * 4)
    return np.array([(x >> 24) for x in r], dtype=np.uint8).reshape(1, 4, 5)


def tiled_16bit():
    """20 x 13 16-bit samples for fpack with tiles of 4 x 3, so that the
    last column and row of tiles are short."""
    r = lcg(31, 20 * 13)
    v = np.array([(x >> 20) % 3000 + i for i, x in enumerate(r)], dtype=np.int16)
    return v.reshape(1, 13, 20)


def order_shows_doubles():
    """4 x 4 doubles whose blocks cancel: the mean of each 2 x 2 block in
    file order differs from that of any other order of the sum."""
    big, t53 = 1e16, float(1 << 53)
    v = np.array([[big, 1.0, 1.0, big],
                  [-big, 1.0, 1.0, -big],
                  [3.0, t53, 0.1, 0.2],
                  [-t53, 5.0, 0.3, 0.4]], dtype=np.float64)
    return v.reshape(1, 4, 4)


def order_shows_64bit():
    """8 x 2 64-bit integers, every value finite and none BLANK, whose
    first block cancels in file order only."""
    t60 = 1 << 60
    v = np.array([[t60, 1, 7, 9, 1, 1, -5, 2],
                  [-t60, 1, 3, 3, 1, 1, 8, 6]], dtype=np.int64)
    return v.reshape(1, 2, 8)


# Fixtures whose block means block_reduce, summing in numpy's order, gets
# otherwise: only where NaN falls is held against it.
ORDER_SHOWS = {"doubles, the order of the sum shows", "64-bit, the order of the sum shows"}

# name: (stored samples, header cards after the axes, fpack flags or None).
FIXTURES = {
    "16-bit, BSCALE, BLANK": (scaled_16bit(), [("BSCALE", "0.5"), ("BZERO", "10"),
                                               ("BLANK", "-32768")], None),
    "floats, NaN, infinities": (floats_with_nan(), [], None),
    "16-bit colour cube, DATAMIN/DATAMAX": (colour_cube(), [("DATAMIN", "-100"),
                                                            ("DATAMAX", "2500")], None),
    "8-bit": (small_8bit(), [], None),
    "16-bit, tiles 4 x 3": (tiled_16bit(), [], "-r -t 4,3"),
    "doubles, the order of the sum shows": (order_shows_doubles(), [], None),
    "64-bit, the order of the sum shows": (order_shows_64bit(), [], None),
}

CONVERSIONS = [
    # Sections: corners, "*", one pixel, the whole image, -flip, BLANK inside.
    ("section, top-left corner", "16-bit, BSCALE, BLANK", ["-section", "1:3,1:2"]),
    ("section, bottom-right corner", "16-bit, BSCALE, BLANK", ["-section", "9:11,8:9"]),
    ("section, whole image by numbers", "16-bit, BSCALE, BLANK", ["-section", "1:11,1:9"]),
    ("section, whole image by stars", "16-bit, BSCALE, BLANK", ["-section", "*,*"]),
    ("section, all columns", "16-bit, BSCALE, BLANK", ["-section", "*,4:6"]),
    ("section, all rows", "16-bit, BSCALE, BLANK", ["-section", "5:5,*"]),
    ("section, one pixel", "8-bit", ["-se", "4:4,3:3"]),
    ("section, one pixel, printmax", "16-bit, BSCALE, BLANK", ["-section", "6:6,2:2", "-p"]),
    ("section, flip", "16-bit, BSCALE, BLANK", ["-section", "2:6,3:8", "-flip"]),
    ("section, printmax", "16-bit, BSCALE, BLANK", ["-section", "3:7,2:5", "-printmax"]),
    ("section, percent 10,90", "16-bit, BSCALE, BLANK", ["-section", "2:10,2:8", "-percent", "10,90"]),
    ("section, min and max", "16-bit, BSCALE, BLANK", ["-section", "2:10,2:8", "-min", "0",
                                                      "-max", "300"]),
    ("section, floats", "floats, NaN, infinities", ["-section", "4:7,1:2", "-depth", "8"]),
    ("section, colour", "16-bit colour cube, DATAMIN/DATAMAX", ["-section", "2:5,2:4"]),
    ("section, colour, flip", "16-bit colour cube, DATAMIN/DATAMAX",
     ["-section", "3:6,1:3", "-flip"]),
    ("section, colour, scanned", "16-bit colour cube, DATAMIN/DATAMAX",
     ["-section", "2:4,3:5", "-scanmax"]),
    ("section, plane 2", "16-bit colour cube, DATAMIN/DATAMAX",
     ["-image", "2", "-section", "4:6,2:3", "-scanmax"]),
    ("section of tiles, cut through", "16-bit, tiles 4 x 3", ["-section", "6:15,5:10"]),
    ("section of tiles, inside one tile", "16-bit, tiles 4 x 3", ["-section", "6:7,5:6"]),
    ("section of tiles, last short tiles", "16-bit, tiles 4 x 3", ["-section", "18:20,11:13"]),
    ("section of tiles, flip", "16-bit, tiles 4 x 3", ["-section", "3:18,2:12", "-flip"]),
    # Blocks: N = 1, non-divisible sizes, NaN, BLANK, infinities, with a section.
    ("bin 1", "16-bit, BSCALE, BLANK", ["-bin", "1"]),
    ("bin 2, trailing row and column dropped", "16-bit, BSCALE, BLANK", ["-bin", "2"]),
    ("bin 3", "16-bit, BSCALE, BLANK", ["-bi", "3"]),
    ("bin 4, printmax", "16-bit, BSCALE, BLANK", ["-bin", "4", "-printmax"]),
    ("bin 9, one row of blocks", "16-bit, BSCALE, BLANK", ["-bin", "9"]),
    ("bin 2 of a section", "16-bit, BSCALE, BLANK", ["-section", "2:9,3:9", "-bin", "2"]),
    ("bin 2, flip", "16-bit, BSCALE, BLANK", ["-bin", "2", "-flip"]),
    ("bin 2, floats", "floats, NaN, infinities", ["-bin", "2"]),
    ("bin 3, floats, a block all NaN", "floats, NaN, infinities", ["-bin", "3", "-depth", "16"]),
    ("bin 7, floats", "floats, NaN, infinities", ["-bin", "7", "-printmax"]),
    ("bin 1, floats", "floats, NaN, infinities", ["-bin", "1", "-depth", "8"]),
    ("bin 2, floats, percent 90", "floats, NaN, infinities", ["-bin", "2", "-percent", "90"]),
    ("bin 4, floats, a section", "floats, NaN, infinities",
     ["-section", "2:10,1:6", "-bin", "4", "-printmax"]),
    ("bin 2, colour, header range", "16-bit colour cube, DATAMIN/DATAMAX", ["-bin", "2"]),
    ("bin 2, colour, scanned", "16-bit colour cube, DATAMIN/DATAMAX", ["-bin", "2", "-scanmax"]),
    ("bin 3 of tiles", "16-bit, tiles 4 x 3", ["-bin", "3"]),
    ("bin 3 of a section of tiles", "16-bit, tiles 4 x 3", ["-section", "3:18,2:12", "-bin", "3"]),
    ("bin 2, the order of the sum shows", "doubles, the order of the sum shows",
     ["-bin", "2", "-min", "0", "-max", "4", "-depth", "16"]),
    ("bin 4, the order of the sum shows", "doubles, the order of the sum shows",
     ["-bin", "4", "-printmax"]),
    ("bin 2, 64-bit, the order of the sum shows", "64-bit, the order of the sum shows",
     ["-bin", "2", "-min", "0", "-max", "8", "-depth", "16"]),
    # Refused.
    ("section past the right edge", "16-bit, BSCALE, BLANK", ["-section", "9:12,1:2"]),
    ("section from column 0", "16-bit, BSCALE, BLANK", ["-section", "0:3,1:2"]),
    ("section reversed", "16-bit, BSCALE, BLANK", ["-section", "5:4,1:2"]),
    ("section past the last row, rows *", "16-bit, BSCALE, BLANK", ["-section", "*,3:10"]),
    ("section of tiles past the image", "16-bit, tiles 4 x 3", ["-section", "1:21,1:13"]),
    ("bin larger than the image", "16-bit, BSCALE, BLANK", ["-bin", "10"]),
    ("bin larger than the section", "16-bit, BSCALE, BLANK", ["-section", "1:3,1:2", "-bin", "3"]),
    ("bin larger, printmax", "8-bit", ["-bin", "5", "-printmax"]),
]


def option_values(options):
    o = {"min": None, "max": None, "depth": 0, "percent": None, "printmax": False,
         "image": 0, "flip": False, "scanmax": False, "section": None, "bin": None}
    i = 0
    while i < len(options):
        name = options[i]
        if name in ("-min", "-max"):
            o[name[1:]] = float(options[i + 1])
            i += 1
        elif name in ("-depth", "-image"):
            o[name[1:]] = int(options[i + 1])
            i += 1
        elif name in ("-bin", "-bi"):
            o["bin"] = int(options[i + 1])
            i += 1
        elif name in ("-section", "-se"):
            o["section"] = options[i + 1]
            i += 1
        elif name == "-percent":
            o["percent"] = [float(p) for p in options[i + 1].split(",")]
            i += 1
        elif name in ("-printmax", "-p"):
            o["printmax"] = True
        elif name == "-flip":
            o["flip"] = True
        elif name == "-scanmax":
            o["scanmax"] = True
        else:
            raise ValueError(name)
        i += 1
    return o


def section_bounds(text, cols, rows):
    """(x1, x2, y1, y2), 1-based and inclusive, "*" the whole axis."""
    bounds = []
    for axis, size in zip(text.split(","), (cols, rows)):
        if axis == "*":
            bounds += [1, size]
        else:
            a, b = axis.split(":")
            bounds += [int(a), int(b)]
    return bounds


def file_order_means(physical, undefined, n):
    """The means of the N x N blocks: one Python float sum per block, rows
    top to bottom, each left to right, one addition at a time."""
    rows, cols = physical.shape[0] // n, physical.shape[1] // n
    out = np.empty((rows, cols), dtype=np.float64)
    for br in range(rows):
        for bc in range(cols):
            total = 0.0
            count = 0
            for r in range(br * n, br * n + n):
                for c in range(bc * n, bc * n + n):
                    v = float(physical[r, c])
                    if undefined[r, c] or not math.isfinite(v):
                        continue
                    total = total + v
                    count += 1
            out[br, bc] = total / count if count else math.nan
    return out


def check_against_block_reduce(case, fixture, physical, undefined, means, n):
    """astropy's nanmean of the same blocks, left-out values made NaN: the
    same NaN blocks, and values equal or a few units in the last place
    apart (numpy sums in its own order).  Returns how many differ."""
    left_out = undefined | ~np.isfinite(physical)
    with np.errstate(invalid="ignore"), np.testing.suppress_warnings() as sup:
        sup.filter(RuntimeWarning)
        theirs = BLOCK_REDUCE(np.where(left_out, np.nan, physical), n, np.nanmean)
    assert theirs.shape == means.shape, case
    assert np.array_equal(np.isnan(theirs), np.isnan(means)), case
    both = ~np.isnan(means)
    if fixture not in ORDER_SHOWS:
        assert np.allclose(theirs[both], means[both], rtol=1e-12, atol=0), case
    return int(np.count_nonzero(theirs[both] != means[both]))


def conversion(case, fixture, options):
    """(exit status, standard output, standard error lines)."""
    stored, cards, _ = FIXTURES[fixture]
    o = option_values(options)
    header = dict(cards)
    planes, rows, cols = stored.shape
    if o["section"] is not None:
        x1, x2, y1, y2 = section_bounds(o["section"], cols, rows)
        if not (1 <= x1 <= x2 <= cols and 1 <= y1 <= y2 <= rows):
            return 1, b"", ["fitsconv: section %d:%d,%d:%d is outside the %d x %d image" %
                            (x1, x2, y1, y2, cols, rows)]
        stored = stored[:, y1 - 1:y2, x1 - 1:x2]
        planes, rows, cols = stored.shape

    bscale = float(header.get("BSCALE", "1"))
    bzero = float(header.get("BZERO", "0"))
    physical = stored.astype(np.float64) * np.float64(bscale) + np.float64(bzero)
    undefined = np.isnan(physical)
    if "BLANK" in header:
        undefined |= stored == np.int64(int(header["BLANK"]))

    if o["bin"] is not None:
        n = o["bin"]
        if n > cols or n > rows:
            return 1, b"", ["fitsconv: -bin %d is larger than the %d x %d image" %
                            (n, cols, rows)]
        binned = []
        for p in range(planes):
            means = file_order_means(physical[p], undefined[p], n)
            differ = check_against_block_reduce(case, fixture, physical[p], undefined[p], means,
                                                n)
            if differ:
                print("%s: plane %d: %d block(s) differ from block_reduce, which sums in its own order" %
                      (case, p + 1, differ))
            binned.append(means)
        physical = np.array(binned)
        undefined = np.isnan(physical)
        planes, rows, cols = physical.shape

    if planes == 3 and o["image"] == 0:
        counted = [0, 1, 2]
    else:
        counted = [max(o["image"], 1) - 1]
    defined = np.concatenate([physical[p][~undefined[p]] for p in counted])

    lo = o["min"] if o["min"] is not None else (
        float(header["DATAMIN"]) if "DATAMIN" in header else None)
    hi = o["max"] if o["max"] is not None else (
        float(header["DATAMAX"]) if "DATAMAX" in header else None)
    scanned = o["percent"] is not None or o["scanmax"] or lo is None or hi is None
    if o["percent"] is not None:
        plo, phi = percent_range(defined, o["percent"])
        lo = o["min"] if o["min"] is not None else plo
        hi = o["max"] if o["max"] is not None else phi
    elif scanned:
        lo = float(defined.min()) if o["min"] is None else o["min"]
        hi = float(defined.max()) if o["max"] is None else o["max"]
    err = [SCANNING] if scanned else []
    if o["printmax"]:
        return 0, ("%f %f\n" % (lo, hi)).encode(), err

    maxval = linear_maxval(o["depth"], o["percent"] is not None, lo, hi)
    samples = [linear_samples(physical[p], undefined[p], lo, hi, maxval) for p in counted]
    return (0, pnm_bytes(samples, cols, rows, max(maxval, 1), o["flip"]),
            err + writing_messages(len(counted), planes, o["image"]))


def main():
    lines = [
        "// Generated by tests/scripts/oracle/section_bin_oracle.py from numpy %s and" %
        np.__version__,
        "// astropy %s; do not edit.  Fixtures as the file holds their samples, the" %
        ASTROPY_VERSION,
        "// options, and what fitsconv must do.",
        "#ifndef EXPECTED_SECTION_BIN_H",
        "#define EXPECTED_SECTION_BIN_H",
        "",
        "#include <cstddef>",
        "",
        "struct section_bin_fixture {",
        "    const char *name;",
        "    int bitpix;",
        "    int axes[3];             // NAXIS1, NAXIS2 and NAXIS3; 0: two axes",
        "    const char *cards[3][2]; // header cards after the axes: keyword, value",
        "    const char *fpack;       // fpack's flags for a tile-compressed file, or nullptr",
        "    const char *data;        // the samples, big-endian, unpadded",
        "    size_t data_size;",
        "};",
        "",
        "static const section_bin_fixture SECTION_BIN_FIXTURES[] = {",
    ]
    for name, (stored, cards, fpack) in FIXTURES.items():
        axes = list(reversed(stored.shape))
        if stored.shape[0] == 1:
            axes[2] = 0
        data = stored.astype(stored.dtype.newbyteorder(">")).tobytes()
        card_text = ", ".join("{%s, %s}" % (c_string(k), c_string(v)) for k, v in cards)
        lines.append("    {%s, %d, {%d, %d, %d}, {%s}, %s," % (
            c_string(name), BITPIX[stored.dtype], axes[0], axes[1], axes[2], card_text,
            c_string(fpack) if fpack else "nullptr"))
        lines.append("     " + c_bytes(data, 5) + ",")
        lines.append("     %d}," % len(data))
    lines += [
        "};",
        "",
        "struct section_bin_conversion {",
        "    const char *name;",
        "    const char *fixture; // its name in SECTION_BIN_FIXTURES",
        "    const char *args[8]; // the options; the file name follows them",
        "    int status;",
        "    const char *out;     // standard output",
        "    size_t out_size;",
        "    const char *err[5];  // the lines of standard error",
        "};",
        "",
        "static const section_bin_conversion SECTION_BIN_CONVERSIONS[] = {",
    ]
    for case, fixture, options in CONVERSIONS:
        status, out, err = conversion(case, fixture, options)
        lines.append("    {%s, %s, {%s}, %d," % (c_string(case), c_string(fixture),
                                               ", ".join(c_string(a) for a in options), status))
        lines.append("     " + c_bytes(out, 5) + ",")
        lines.append("     %d, {%s}}," % (len(out), ", ".join(c_string(e) for e in err)))
    lines += ["};", "", "#endif", ""]
    with open(OUT, "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
