#!/usr/bin/env python3
"""Writes COUNT random FITS files into FOLDER, for comparing two builds of
fitsconv on inputs nobody wrote by hand.  The same seed gives the same
files, byte for byte, and file number i depends only on the seed and i, so
a file named in a report can be made again on its own.

    python3 tools/random_fits.py FOLDER COUNT [SEED]

What the files hold, each drawn independently:
  - every BITPIX (8, 16, 32, 64, -32, -64); two axes, three (NAXIS3 1 to 4),
    now and then none, one or four;
  - sizes from 1 x 1 to a few hundred a side, wide and tall strips
    (3000 x 2, 2 x 3000) and a few bigger images (700 x 500);
  - DATAMIN/DATAMAX absent, present, one of them, reversed or equal;
    BZERO/BSCALE absent, BZERO 32768, a negative or zero BSCALE;
  - constant, noisy, ramp and full-range data; in floating-point data NaN,
    infinities, -0.0, denormals, huge values, random bit patterns, and
    images that are all NaN;
  - the image in the primary, or in an IMAGE extension behind an empty
    primary (sometimes after a BINTABLE or a one-axis IMAGE extension),
    tables and tile-compressed tables, more HDUs after the image;
  - files cut short in the header, in the data or in a later plane,
    trailing garbage, and now and then a bad header;
  - a share of them gzip-compressed (.fits.gz), some of those in two
    members, cut short or with a wrong check value; some bzip2-compressed
    (.fits.bz2), likewise; a few in a compression fitsconv does not read
    (xz, or the signature of zstd or Unix compress: .fits.packed).

The name of each file says what it is, e.g. 0042-b16-p3-31x7-ext.fits.
Python 3.9 or later, its standard library only.
"""
import array
import bz2
import gzip
import lzma
import os
import random
import sys
import zlib

CARD = 80
BLOCK = 2880

TYPECODE = {8: "B", 16: "h", 32: "i", 64: "q", -32: "f", -64: "d"}
INT_LIMITS = {8: (0, 255), 16: (-32768, 32767), 32: (-2147483648, 2147483647),
              64: (-(1 << 63), (1 << 63) - 1)}
BIG_ENDIAN = sys.byteorder == "big"

# Never a file bigger than about this many samples (over all planes).
MAX_SAMPLES = 400000


def card(text):
    return text.ljust(CARD)[:CARD].encode("ascii")


def value_card(key, value, comment=None):
    text = "%-8s= %20s" % (key, value)
    if comment:
        text += " / " + comment
    return card(text)


def header(cards):
    h = b"".join(cards) + card("END")
    return h + b" " * (-len(h) % BLOCK)


def pad(data):
    return data + b"\0" * (-len(data) % BLOCK)


def typecode(code, size):
    for c in (code, code.upper(), "l", "L", "q", "Q"):
        try:
            if array.array(c).itemsize == size:
                return c
        except ValueError:
            pass
    raise RuntimeError("no array type of %d bytes" % size)


def encode(bitpix, values):
    """Big-endian samples."""
    size = abs(bitpix) // 8
    a = array.array(typecode(TYPECODE[bitpix], size), values)
    if not BIG_ENDIAN and size > 1:
        a.byteswap()
    return a.tobytes()


# ---------------------------------------------------------------- the data

FLOAT_SPECIALS = [float("nan"), float("inf"), float("-inf"), -0.0, 0.0,
                  1e-40, -1e-42, 1.4e-45, 5e-324, 2.2e-308, 1e-310,
                  3.4e38, -3.4e38, 1e300, -1e300, 1.0, -1.0]


def int_values(rng, bitpix, n, kind):
    lo, hi = INT_LIMITS[bitpix]
    rnd = rng.random
    if kind == "constant":
        v = rng.randint(lo, hi)
        return [v] * n
    if kind == "extremes":
        return [rng.choice((lo, hi, lo + 1, hi - 1, 0)) for _ in range(n)]
    if kind == "ramp":
        step = rng.choice((1, 3, 17, 255))
        start = rng.randint(lo, hi)
        span = hi - lo + 1
        return [lo + (start - lo + i * step) % span for i in range(n)]
    # "narrow" and "sky": a small spread, a few bright samples.
    width = rng.choice((1, 2, 5, 40, 1000))
    base = rng.randint(lo, max(lo, hi - width))
    values = [min(hi, base + int(rnd() * (width + 1))) for _ in range(n)]
    if kind == "sky":
        for _ in range(rng.randint(0, 1 + n // 50)):
            values[rng.randrange(n)] = rng.randint(base, hi)
    return values


def float_values(rng, bitpix, n, kind):
    rnd = rng.random
    if kind == "constant":
        v = rng.choice((0.0, 1.0, -2.5, 1e-40, 12345.678, -0.0))
        return [v] * n
    if kind == "allnan":
        return [float("nan")] * n
    if kind == "unit":
        return [rnd() for _ in range(n)]
    if kind == "ramp":
        scale = rng.choice((1e-3, 1.0, 37.5, 1e6))
        return [i * scale for i in range(n)]
    if kind == "specials":
        share = rng.choice((0.01, 0.2, 0.9))
        specials = FLOAT_SPECIALS
        count = len(specials)
        return [specials[int(rnd() * count)] if rnd() < share
                else 1000.0 + 600.0 * (rnd() - 0.5) for _ in range(n)]
    if kind == "wide":
        return [(2.0 * rnd() - 1.0) * 10.0 ** int(rnd() * 61 - 30) for _ in range(n)]
    # "sky": a flat background with noise, some stars, perhaps some NaN.
    values = [850.0 + 40.0 * (rnd() - rnd()) for _ in range(n)]
    for _ in range(rng.randint(0, 1 + n // 50)):
        values[rng.randrange(n)] = rng.uniform(1000.0, 60000.0)
    if rnd() < 0.3:
        for _ in range(rng.randint(1, 1 + n // 20)):
            values[rng.randrange(n)] = float("nan")
    return values


def plane_data(rng, bitpix, n):
    """One plane's samples as bytes, and a word saying what they are."""
    size = abs(bitpix) // 8
    if bitpix > 0:
        kind = rng.choice(("constant", "full", "extremes", "ramp", "narrow",
                           "sky", "sky", "narrow"))
        if kind == "full":
            return rng.randbytes(n * size), kind
        return encode(bitpix, int_values(rng, bitpix, n, kind)), kind
    kind = rng.choice(("constant", "allnan", "unit", "ramp", "specials",
                       "specials", "wide", "sky", "sky", "bits"))
    if kind == "bits":
        # Random bit patterns: every NaN payload, denormals, infinities.
        return rng.randbytes(n * size), kind
    return encode(bitpix, float_values(rng, bitpix, n, kind)), kind


# -------------------------------------------------------------- the header

def number_text(rng, v):
    form = rng.choice(("%d", "%.1f", "%.6E", "%g", "%.3f", "D"))
    if form == "%d":
        return "%d" % int(v) if abs(v) < 1e15 else "%.6E" % v
    if form == "D":
        return ("%.6E" % v).replace("E", "D")
    return form % v


def scaling_cards(rng, bitpix):
    """BZERO/BSCALE, or none."""
    r = rng.random()
    if r < 0.7:
        return [], ""
    if bitpix == 16 and r < 0.8:
        return [value_card("BZERO", "32768")], "u16"
    if bitpix == 32 and r < 0.78:
        return [value_card("BZERO", "2147483648")], "u32"
    if bitpix == 64 and r < 0.78:
        return [value_card("BZERO", "9223372036854775808")], "u64"
    bscale = rng.choice((1.0, 0.5, 2.0, -1.0, -0.25, 1e-3, 0.0, 3.0))
    bzero = rng.choice((0.0, -1000.0, 100.5, 32768.0, -1.5e5))
    cards = [value_card("BZERO", number_text(rng, bzero)),
             value_card("BSCALE", number_text(rng, bscale))]
    if rng.random() < 0.2:
        cards.reverse()
    return cards, "bs"


def range_cards(rng):
    """DATAMIN/DATAMAX: both, one, reversed, equal, or none."""
    r = rng.random()
    if r < 0.5:
        return [], ""
    lo = rng.choice((0.0, -100.0, 850.0, 1.0, -32768.0, 0.001))
    hi = lo + rng.choice((1.0, 255.0, 1000.0, 65535.0, 1e6, 0.5, 2e9))
    kind = rng.choice(("both", "both", "both", "min", "max", "reversed", "equal"))
    if kind == "min":
        return [value_card("DATAMIN", number_text(rng, lo))], "dmin"
    if kind == "max":
        return [value_card("DATAMAX", number_text(rng, hi))], "dmax"
    if kind == "reversed":
        lo, hi = hi, lo
    if kind == "equal":
        hi = lo
    return [value_card("DATAMIN", number_text(rng, lo)),
            value_card("DATAMAX", number_text(rng, hi), "comment")], \
        "dm" if kind == "both" else "dm" + kind[:3]


def chatter_cards(rng):
    """Cards fitsconv reads past: comments, history, blanks, other keys."""
    cards = []
    for _ in range(rng.choice((0, 0, 1, 3, 40))):
        cards.append(rng.choice((
            card("COMMENT   made by random_fits.py"),
            card("HISTORY   scaled, flipped and scaled again"),
            card(""),
            value_card("OBJECT", "'M31     '"),
            value_card("EXPTIME", "%.2f" % rng.uniform(0, 1000), "seconds"),
            value_card("DATAMINX", "5"),
        )))
    return cards


def image_cards(rng, bitpix, axes, first):
    cards = list(first)
    cards.append(value_card("BITPIX", str(bitpix)))
    cards.append(value_card("NAXIS", str(len(axes))))
    cards += [value_card("NAXIS%d" % (i + 1), str(n)) for i, n in enumerate(axes)]
    return cards


# ---------------------------------------------------------------- the file

def choose_size(rng):
    # Most are small: a run's cost is mostly starting the program, and the
    # odd shapes and values show as well in a few pixels as in many.
    r = rng.random()
    if r < 0.05:
        return 1, 1
    if r < 0.55:
        return rng.randint(1, 16), rng.randint(1, 16)
    if r < 0.72:
        return rng.randint(1, 64), rng.randint(1, 64)
    if r < 0.86:
        return rng.randint(1, 300), rng.randint(1, 300)
    if r < 0.96:
        return rng.choice(((3000, 2), (2, 3000), (2500, 1), (1, 2000), (4000, 3),
                           (3, 1500)))
    return rng.choice(((700, 500), (512, 512), (640, 480), (500, 700)))


def choose_axes(rng, cols, rows):
    """The axes and the number of planes they hold."""
    r = rng.random()
    if r < 0.55:
        return [cols, rows], 1
    if r < 0.90:
        planes = rng.choice((1, 2, 3, 3, 4))
        return [cols, rows, planes], planes
    if r < 0.93:
        return [], 0
    if r < 0.96:
        return [cols], 1
    fourth = rng.choice((1, 2))
    planes = rng.choice((1, 3))
    return [cols, rows, planes, fourth], planes * fourth


def image_hdu(rng, first, tags, after_axes=()):
    """An image HDU: header and padded data, and where each plane starts
    (offsets from the HDU's start).  first: the cards before BITPIX;
    after_axes: the cards right after the axes."""
    bitpix = rng.choice((8, 16, 32, 64, -32, -64))
    cols, rows = choose_size(rng)
    axes, planes = choose_axes(rng, cols, rows)
    if len(axes) == 1:
        rows = 1
    size = abs(bitpix) // 8
    while planes * cols * rows > MAX_SAMPLES:
        rows = max(1, rows // 2)
        axes[1] = rows
    tags.append("b%d" % bitpix if bitpix > 0 else "f%d" % -bitpix)
    tags.append("n%d" % len(axes) if len(axes) != 3 else "p%d" % axes[2])
    if axes:
        tags.append("%dx%d" % (cols, rows))

    cards = image_cards(rng, bitpix, axes, first) + list(after_axes)
    extra, tag = scaling_cards(rng, bitpix)
    tags.append(tag)
    more, tag = range_cards(rng)
    tags.append(tag)
    extra += more + chatter_cards(rng)
    if rng.random() < 0.5:
        rng.shuffle(extra)
    head = header(cards + extra)

    if not axes:
        return head, []
    data = b""
    starts = []
    same = rng.random() < 0.3
    plane_bytes = None
    for p in range(planes):
        starts.append(len(head) + len(data))
        if plane_bytes is None or not same:
            plane_bytes, kind = plane_data(rng, bitpix, cols * rows)
            if p == 0:
                tags.append(kind)
        data += plane_bytes
    assert len(data) == planes * cols * rows * size
    return head + pad(data), starts


def extension_first(kind):
    return [card("XTENSION= '%-8s'" % kind)]


def extension_cards_tail():
    return [value_card("PCOUNT", "0"), value_card("GCOUNT", "1")]


def image_extension(rng, tags):
    """An IMAGE extension: its HDU and where its planes start."""
    hdu, starts = image_hdu(rng, extension_first("IMAGE"), tags,
                               extension_cards_tail())
    return hdu, starts


def header_blocks(hdu):
    end = hdu.index(card("END"))
    return hdu[:end + CARD + (-(end + CARD) % BLOCK)]


def one_axis_extension(rng):
    bitpix = rng.choice((8, 16, -32))
    n = rng.randint(1, 500)
    cards = extension_first("IMAGE") + [
        value_card("BITPIX", str(bitpix)), value_card("NAXIS", "1"),
        value_card("NAXIS1", str(n))] + extension_cards_tail()
    data = rng.randbytes(n * abs(bitpix) // 8)
    return header(cards) + pad(data)


def table_extension(rng, compressed=False):
    width = rng.randint(1, 40)
    nrows = rng.randint(0, 100)
    heap = rng.choice((0, 0, 17, 3000))
    cards = extension_first("BINTABLE") + [
        value_card("BITPIX", "8"), value_card("NAXIS", "2"),
        value_card("NAXIS1", str(width)), value_card("NAXIS2", str(nrows)),
        value_card("PCOUNT", str(heap)), value_card("GCOUNT", "1"),
        value_card("TFIELDS", "1"), value_card("TFORM1", "'%dB      '" % width)]
    if compressed:
        cards += [value_card("ZIMAGE", "T"), value_card("ZBITPIX", "16"),
                  value_card("ZNAXIS", "2"), value_card("ZNAXIS1", "10"),
                  value_card("ZNAXIS2", "10")]
    data = rng.randbytes(width * nrows + heap)
    return header(cards) + pad(data)


def empty_primary(rng):
    cards = [value_card("SIMPLE", "T"), value_card("BITPIX", rng.choice(("8", "16", "-32"))),
             value_card("NAXIS", "0")]
    if rng.random() < 0.8:
        cards.append(value_card("EXTEND", "T"))
    return header(cards + chatter_cards(rng))


def layout(rng, tags):
    """The whole file, undamaged, and the offsets where its image's planes
    start (for cutting it short in a later plane)."""
    primary_first = [value_card("SIMPLE", rng.choice(("T", "T", "T", "t")))]
    r = rng.random()
    if r < 0.62:
        data, starts = image_hdu(rng, primary_first, tags)
        if rng.random() < 0.1:
            tags.append("plus")
            data += rng.choice((image_extension(rng, [])[0], table_extension(rng)))
        return data, starts
    if r < 0.90:
        tags.append("ext")
        data = empty_primary(rng)
        before = rng.random()
        if before < 0.2:
            tags.append("aftertable")
            data += table_extension(rng)
        elif before < 0.35:
            tags.append("after1axis")
            data += one_axis_extension(rng)
        elif before < 0.40:
            tags.append("aftertile")
            data += table_extension(rng, compressed=True)
        ext, starts = image_extension(rng, tags)
        starts = [s + len(data) for s in starts]
        data += ext
        if rng.random() < 0.15:
            tags.append("plus")
            data += image_extension(rng, [])[0]
        return data, starts
    if r < 0.93:
        tags.append("tableonly")
        return empty_primary(rng) + table_extension(rng, rng.random() < 0.5), []
    # A bad header.
    bad = rng.choice(("simplef", "bitpix12", "naxis1zero", "naxis3zero",
                      "noend", "notfits", "empty", "negaxis", "nobitpix"))
    tags.append(bad)
    if bad == "empty":
        return b"", []
    if bad == "notfits":
        return b"P5\n3 3\n255\n" + bytes(9) + b"\n" * rng.randint(0, 3000), []
    data, starts = image_hdu(rng, primary_first, [])
    cards = [data[i:i + CARD] for i in range(0, len(header_blocks(data)), CARD)]

    def replace(key, new):
        for i, c in enumerate(cards):
            if c[:8] == key.ljust(8).encode():
                cards[i] = new
                return True
        return False

    if bad == "simplef":
        replace("SIMPLE", value_card("SIMPLE", "F"))
    elif bad == "bitpix12":
        replace("BITPIX", value_card("BITPIX", "12"))
    elif bad == "nobitpix":
        replace("BITPIX", card("COMMENT no BITPIX"))
    elif bad == "naxis1zero":
        replace("NAXIS1", value_card("NAXIS1", "0"))
    elif bad == "naxis3zero":
        if not replace("NAXIS3", value_card("NAXIS3", "0")):
            replace("NAXIS", value_card("NAXIS", "3"))
    elif bad == "negaxis":
        replace("NAXIS2", value_card("NAXIS2", "-5"))
    elif bad == "noend":
        cards = [c for c in cards if c[:4] != b"END "]
        return b"".join(cards), []
    head = b"".join(cards)
    return head + data[len(head):], starts


def damage(rng, data, starts, tags):
    """Cut the file short, or add garbage after it, or neither."""
    r = rng.random()
    if r < 0.72 or not data:
        return data
    first_data = starts[0] if starts else len(data)
    if r < 0.77:
        tags.append("cuthead")
        return data[:rng.randint(0, max(0, first_data - 1))]
    if r < 0.84 and starts:
        tags.append("cutdata")
        return data[:rng.randint(first_data, len(data) - 1)]
    if r < 0.88 and len(starts) > 1:
        tags.append("cutplane")
        p = rng.randint(1, len(starts) - 1)
        return data[:rng.randint(starts[p], starts[p] + (starts[1] - starts[0]) // 2)]
    if r < 0.91 and starts:
        tags.append("nopad")
        end = len(data.rstrip(b"\0"))
        return data[:max(end, first_data)]
    tags.append("garbage")
    kind = rng.random()
    if kind < 0.4:
        return data + rng.randbytes(rng.randint(1, 5000))
    if kind < 0.7:
        return data + b"SIMPLE  =" + b"x" * rng.randint(0, 200)
    return data + b"\0" * rng.randint(1, 3 * BLOCK)


def compress_gzip(rng, data, tags):
    """gzip bytes (mtime 0, so the same for the same input); sometimes two
    members, cut short, with a wrong check value or garbage after."""
    if rng.random() < 0.15 and len(data) > 1:
        cut = rng.randint(1, len(data) - 1)
        tags.append("2members")
        z = gzip.compress(data[:cut], mtime=0) + gzip.compress(data[cut:], mtime=0)
    else:
        z = gzip.compress(data, compresslevel=rng.choice((1, 6, 9)), mtime=0)
    r = rng.random()
    if r < 0.12:
        tags.append("gzcut")
        z = z[:rng.randint(0, len(z) - 1)]
    elif r < 0.17:
        tags.append("gzcrc")
        crc = (zlib.crc32(data) ^ 0x5A5A5A5A) & 0xFFFFFFFF
        z = z[:-8] + crc.to_bytes(4, "little") + z[-4:]
    elif r < 0.20:
        tags.append("gzjunk")
        z += b"not gzip at all"
    return z


def compress_bzip2(rng, data, tags):
    """bzip2 bytes; sometimes two streams, cut short or with a byte changed."""
    if rng.random() < 0.15 and len(data) > 1:
        cut = rng.randint(1, len(data) - 1)
        tags.append("2streams")
        z = bz2.compress(data[:cut]) + bz2.compress(data[cut:])
    else:
        z = bz2.compress(data, rng.choice((1, 9)))
    r = rng.random()
    if r < 0.12:
        tags.append("bzcut")
        z = z[:rng.randint(0, len(z) - 1)]
    elif r < 0.17 and len(z) > 12:
        tags.append("bzflip")
        i = rng.randint(10, len(z) - 1)
        z = z[:i] + bytes([z[i] ^ 0x10]) + z[i + 1:]
    return z


def compress_other(rng, data, tags):
    """A compression fitsconv does not read: xz data, or the signature of
    zstd or Unix compress before the bytes."""
    kind = rng.choice(("xz", "zstd", "Z"))
    tags.append(kind)
    if kind == "xz":
        return lzma.compress(data)
    if kind == "zstd":
        return b"\x28\xb5\x2f\xfd" + data
    return b"\x1f\x9d\x90" + data


def make_file(seed, index):
    rng = random.Random("random_fits %d %d" % (seed, index))
    tags = []
    data, starts = layout(rng, tags)
    data = damage(rng, data, starts, tags)
    suffix = ".fits"
    r = rng.random()
    if r < 0.15:
        data = compress_gzip(rng, data, tags)
        suffix = ".fits.gz"
    elif r < 0.21:
        data = compress_bzip2(rng, data, tags)
        suffix = ".fits.bz2"
    elif r < 0.23:
        data = compress_other(rng, data, tags)
        suffix = ".fits.packed"
    return "%04d-%s%s" % (index, "-".join(t for t in tags if t), suffix), data

def main(argv):
    if len(argv) not in (3, 4):
        sys.stderr.write("usage: random_fits.py FOLDER COUNT [SEED]\n")
        return 2
    folder, count = argv[1], int(argv[2])
    seed = int(argv[3]) if len(argv) == 4 else 1
    os.makedirs(folder, exist_ok=True)
    for i in range(count):
        name, data = make_file(seed, i)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
