#!/usr/bin/env python3
"""Writes the fuzzer's seed corpus: tiny valid FITS files of every BITPIX,
with two and three axes, with and without range cards, and tile-compressed
ones of every compression.  The last three bytes of each file choose the
options it runs with (see fuzz_input.h); they stand in the data padding, so
they change no sample.  Deterministic.

    python3 fuzz/make_seeds.py [output-folder]
"""
import bz2
import gzip
import os
import shutil
import struct
import subprocess
import sys
import tempfile

BLOCK = 2880

NORAW, SCANMAX, PRINTMAX, MIN, MAX = 0x01, 0x02, 0x04, 0x08, 0x10
IMAGE1, IMAGE2, IMAGE_HUGE, STDIN = 0x20, 0x40, 0x60, 0x80
# The byte before the last.
FLIP, DEPTH8, DEPTH16 = 0x01, 0x02, 0x04
PERCENT50, PERCENT99_5, PERCENT100 = 0x08, 0x10, 0x18
HDU0, HDU1, HDU2, HDU_SCI = 0x20, 0x40, 0x60, 0x80

PACK = {8: ">B", 16: ">h", 32: ">i", 64: ">q", -32: ">f", -64: ">d"}


def card(text):
    return text.ljust(80)[:80].encode("ascii")


def value_card(key, value):
    return card("%-8s= %20s" % (key, value))


def hdu(first_card, bitpix, axes, values, extra=()):
    """One HDU: its header, then its data padded to whole blocks."""
    cards = [first_card, value_card("BITPIX", bitpix), value_card("NAXIS", len(axes))]
    cards += [value_card("NAXIS%d" % (i + 1), n) for i, n in enumerate(axes)]
    cards += [value_card(k, v) for k, v in extra]
    head = b"".join(cards) + card("END")
    head += b" " * (-len(head) % BLOCK)
    data = b"".join(struct.pack(PACK[bitpix], v) for v in values)
    return head + data + b"\0" * (-len(data) % BLOCK)


def with_options(data, selector, display):
    """The options in the last two bytes, which must be padding (the third
    from the end stays zero: no -zscale, no -stretch)."""
    if data[-3:] != b"\0\0\0":
        data += b"\0" * BLOCK
    return data[:-2] + bytes([display, selector])


def image(bitpix, axes, values, extra=(), selector=0, display=0):
    data = hdu(value_card("SIMPLE", "T"), bitpix, axes, values, extra)
    return with_options(data, selector, display)


def extension(kind, bitpix, axes, values, extra=()):
    return hdu(card("XTENSION= '%-8s'" % kind), bitpix, axes, values,
               (("PCOUNT", 0), ("GCOUNT", 1)) + tuple(extra))


RANGE = (("DATAMIN", 0), ("DATAMAX", 200))


def seeds():
    ramp = [0, 50, 100, 150, 200, 250]
    signed = [-30000, -5, 0, 7, 1000, 32000]
    wide = [-2000000000, -1, 0, 65536, 70000, 2000000000]
    floats = [-1.5, 0.0, 0.25, 1.0, 1e30, float("nan")]
    cube = [p * 10 + i for p in range(3) for i in range(4)]
    yield "u8-2axis-scan", image(8, [3, 2], ramp)
    yield "u8-2axis-range-noraw", image(8, [3, 2], ramp, RANGE, NORAW)
    yield "s16-2axis-scan-printmax", image(16, [3, 2], signed, (), PRINTMAX)
    yield "s16-2axis-bzero", image(16, [3, 2], signed,
                                   (("BZERO", 32768), ("BSCALE", 1)), SCANMAX)
    yield "s32-2axis-scan", image(32, [2, 3], wide)
    # 64-bit integers beyond a double's 53 bits, unsigned by BZERO, with a
    # BLANK whose neighbours round to its double.
    huge = [-(1 << 63), (1 << 53), (1 << 53) + 1, (1 << 53) + 2, 7, (1 << 63) - 1]
    yield "s64-2axis-scan", image(64, [3, 2], huge)
    yield "s64-2axis-unsigned-percent99.5", image(64, [2, 3], huge,
                                                  (("BZERO", "9223372036854775808"),), 0,
                                                  PERCENT99_5)
    yield "s64-2axis-blank-scan-stdin", image(64, [3, 2], huge, (("BLANK", (1 << 53) + 1),),
                                              STDIN)
    yield "s32-2axis-minmax", image(32, [2, 3], wide, (), MIN | MAX)
    yield "f32-2axis-scan", image(-32, [3, 2], floats)
    yield "f32-2axis-range-noraw", image(-32, [3, 2], floats, RANGE, NORAW)
    yield "f64-2axis-bscale-neg", image(-64, [3, 2], floats,
                                        (("BSCALE", -2.5), ("BZERO", "1.0D+02")))
    yield "f64-2axis-range-stdin", image(-64, [3, 2], floats, RANGE, STDIN)
    yield "u8-3axis-color-scan", image(8, [2, 2, 3], cube)
    yield "u8-3axis-color-range-noraw", image(8, [2, 2, 3], cube, RANGE, NORAW)
    yield "s16-3axis-plane2-scan", image(16, [2, 2, 3], cube, (), IMAGE2)
    yield "s32-3axis-four-planes-plane1", image(32, [2, 1, 4], cube[:8], RANGE, IMAGE1)
    yield "f32-3axis-color-minmax-stdin", image(-32, [2, 2, 3], cube, (),
                                                MIN | MAX | STDIN)
    yield "f64-3axis-one-plane-huge-image", image(-64, [2, 2, 1], cube[:4], RANGE,
                                                  IMAGE_HUGE)
    yield "s16-2axis-percent50-flip", image(16, [3, 2], signed, (), 0,
                                            PERCENT50 | FLIP)
    yield "f64-2axis-percent99.5-depth8", image(-64, [3, 2], floats, (), 0,
                                                PERCENT99_5 | DEPTH8)
    yield "f32-3axis-color-percent100-depth16", image(-32, [2, 2, 3], cube, (), 0,
                                                      PERCENT100 | DEPTH16)
    yield "s32-2axis-range-flip-depth16", image(32, [2, 3], wide, RANGE, NORAW,
                                                FLIP | DEPTH16)
    yield "u8-3axis-plane2-percent50", image(8, [2, 2, 3], cube, (), IMAGE2,
                                             PERCENT50)
    empty = hdu(value_card("SIMPLE", "T"), 8, [], [], (("EXTEND", "T"),))
    yield "hdu-empty-primary-then-image", with_options(
        empty + extension("IMAGE", 16, [3, 2], signed), 0, 0)
    yield "hdu-1-image-range", with_options(
        empty + extension("IMAGE", -32, [3, 2], floats, RANGE), NORAW, HDU1)
    yield "hdu-2-past-a-table", with_options(
        hdu(value_card("SIMPLE", "T"), 8, [3, 2], ramp) +
        extension("BINTABLE", 8, [6, 2], list(range(12))) +
        extension("IMAGE", 32, [2, 3], wide), 0, HDU2)
    # Undefined integer samples: BLANK at an end of the range, inside it,
    # and in a float image (where it marks nothing).
    yield "s16-2axis-blank-scan", image(16, [3, 2], signed, (("BLANK", -30000),))
    yield "u8-2axis-blank-percent50", image(8, [3, 2], ramp, (("BLANK", 100),), 0,
                                            PERCENT50)
    yield "s32-2axis-blank-range-noraw", image(32, [2, 3], wide, (("BLANK", -1),) + RANGE,
                                               NORAW)
    yield "f32-2axis-blank-ignored", image(-32, [3, 2], floats, (("BLANK", 0),))
    # An HDU by name, and a one-axis lookup table before the image.
    yield "hdu-named-sci-1", with_options(
        empty + extension("IMAGE", 16, [3, 2], signed, (("EXTNAME", "'ERR'"),)) +
        extension("IMAGE", 16, [3, 2], signed, (("EXTNAME", "'SCI     '"), ("EXTVER", 1))),
        0, HDU_SCI)
    yield "hdu-lookup-table-then-image", with_options(
        empty + extension("IMAGE", 16, [6], signed) + extension("IMAGE", 8, [3, 2], ramp),
        0, 0)
    # gzip data, the options in two bytes after the member, which a reader
    # of gzip data ignores.
    plain = image(8, [3, 2], ramp, RANGE)
    yield "gzip-u8-2axis-range", gzip.compress(plain, mtime=0) + bytes([0, 0])
    yield "gzip-s16-2axis-scan-stdin", gzip.compress(
        image(16, [3, 2], signed), mtime=0) + bytes([0, STDIN])
    # bzip2 likewise: two streams, the options after the last.
    yield "bzip2-u8-2axis-range", bz2.compress(plain[:100]) + bz2.compress(
        plain[100:]) + bytes([0, 0])
    yield "bzip2-s16-2axis-scan-stdin", bz2.compress(
        image(16, [3, 2], signed), 1) + bytes([0, STDIN])


# Tile-compressed seeds, one for each of fpack's compressions, made by
# fpack itself (Debian's libcfitsio-bin) from small images of this script.
# The third byte from the end chooses -zscale and -stretch (fuzz_input.h);
# it stands in the heap's padding.
ZSCALE, ASINH, LOG = 0x01, 0x02, 0x04
TILED = [
    ("r-s16", 16, "-r", 0), ("g1-s16", 16, "-g1", 0), ("g2-s16", 16, "-g2", 0),
    ("h-s16", 16, "-h", 0), ("hs-s16", 16, "-h -s 4", 0), ("nocompress-s16", 16, "-d", 0),
    ("plio-u8", 8, "-p", 0), ("q4-f32", -32, "-q 4", 0), ("qz4-f32", -32, "-qz 4", 0),
    ("h-s32", 32, "-h", ZSCALE), ("g2-q4-f32", -32, "-g2 -q 4", ASINH),
    ("g-lossless-f32", -32, "-g -q 0", ZSCALE | LOG), ("nocompress-f32", -32, "-d", 0),
    ("plio-s16", 16, "-p", ASINH), ("g1-tiles-s16", 16, "-g1 -t 8,4", ZSCALE),
    ("r-tiles-s16", 16, "-r -t 8,4", 0), ("h-tiles-s16", 16, "-h -t 8,4", 0),
]

# Smaller ones (17 x 13, runs of a few microseconds), of every compression
# and every sample width, with tiles that do not divide the image, cubes of
# three planes and every quantization.  Quantized seeds take fpack's -qt
# and -qzt (the dither's seed from the first tile's checksum, not from the
# clock) and -C (no checksum with the date in it), so that they are made
# the same every time.
SMALL = [17, 13]
CUBE = [17, 13, 3]
TILED_SMALL = [
    ("r-u8", 8, "-r", SMALL, 0), ("r-s32", 32, "-r", SMALL, 0),
    ("r-s16-t7x5", 16, "-r -t 7,5", SMALL, 0), ("r-s16-cube", 16, "-r", CUBE, IMAGE2),
    ("g1-u8", 8, "-g1", SMALL, 0), ("g1-s32-t7x5", 32, "-g1 -t 7,5", SMALL, 0),
    ("g2-s32", 32, "-g2", SMALL, 0), ("g2-u8-cube", 8, "-g2 -t 7,5", CUBE, IMAGE1),
    ("h-u8", 8, "-h", SMALL, 0), ("h-s32-t7x5", 32, "-h -t 7,5", SMALL, 0),
    ("h-s16-cube", 16, "-h", CUBE, IMAGE2), ("hs4-s16", 16, "-h -s 4", SMALL, 0),
    ("hs4-s32-t7x5", 32, "-h -s 4 -t 7,5", SMALL, 0),
    ("p-u8", 8, "-p", SMALL, 0), ("p-s16-t7x5", 16, "-p -t 7,5", SMALL, 0),
    ("p-s16-cube", 16, "-p", CUBE, IMAGE1),
    ("q4-f32", -32, "-qt 4", SMALL, 0), ("q4-f64", -64, "-qt 4", SMALL, 0),
    ("qz4-f32-t7x5", -32, "-qzt 4 -t 7,5", SMALL, 0), ("qz4-f64", -64, "-qzt 4", SMALL, 0),
    ("q0-4-f32", -32, "-q0 4", SMALL, 0), ("q0-4-f64-cube", -64, "-q0 4", CUBE, IMAGE2),
    ("h-q4-f32", -32, "-h -qt 4", SMALL, 0), ("g1-q4-f64", -64, "-g1 -qt 4", SMALL, 0),
    ("g2-q0-4-f32-t7x5", -32, "-g2 -q0 4 -t 7,5", SMALL, 0),
    ("g-lossless-f32", -32, "-g -q 0", SMALL, 0),
    ("g2-lossless-f64-cube", -64, "-g2 -q 0", CUBE, IMAGE1),
    ("d-s16", 16, "-d", SMALL, 0), ("d-s32-t7x5", 32, "-d -t 7,5", SMALL, 0),
    ("d-f32-cube", -32, "-d", CUBE, IMAGE2),
]


def tiled_seed(work, folder, name, bitpix, flags, axes, tail, selector=0):
    count = 1
    for n in axes:
        count *= n
    values = [(i * 37 + (i // 20) * 11) % 3000 for i in range(count)]
    if bitpix == 8:
        values = [v % 200 for v in values]
    if bitpix < 0:
        values = [v / 7.0 if i % 17 else float("nan")
                  for i, v in enumerate(values)]
    source = os.path.join(work, name + ".fits")
    with open(source, "wb") as f:
        f.write(image(bitpix, axes, values))
    target = os.path.join(folder, "tiled-" + name + ".fits.fz")
    if os.path.exists(target):
        os.remove(target)
    subprocess.run(["fpack"] + flags.split() + ["-O", target, source], check=True)
    if tail or selector:
        with open(target, "r+b") as f:
            f.seek(-3, os.SEEK_END)
            if f.read(3) != b"\0\0\0":
                raise SystemExit(target + " ends in no padding")
            f.seek(-3, os.SEEK_END)
            f.write(bytes([tail, 0, selector]))


def tiled_seeds(folder):
    if shutil.which("fpack") is None:
        print("fpack is missing: no tile-compressed seeds", file=sys.stderr)
        return
    with tempfile.TemporaryDirectory() as work:
        for name, bitpix, flags, tail in TILED:
            tiled_seed(work, folder, name, bitpix, flags, [20, 12], tail)
        for name, bitpix, flags, axes, selector in TILED_SMALL:
            tiled_seed(work, folder, name + "-17x13", bitpix, "-C " + flags, axes, 0,
                       selector)


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds():
        with open(os.path.join(folder, name + ".fits"), "wb") as f:
            f.write(data)
    tiled_seeds(folder)


if __name__ == "__main__":
    main()
