"""What the oracle scripts beside this file share: a fixed pseudo-random
sequence, the ranks of -percent, the sample types by numpy's dtypes, and
the writing of bytes and text as C string literals for the headers they
generate."""

import math

import numpy as np

# BITPIX of each numpy sample type a fixture may hold.
BITPIX = {np.dtype(np.uint8): 8, np.dtype(np.int16): 16, np.dtype(np.int32): 32,
          np.dtype(np.int64): 64, np.dtype(np.float32): -32, np.dtype(np.float64): -64}


def lcg(seed, count):
    """count pseudo-random 32-bit numbers, the same on every run."""
    out = []
    for _ in range(count):
        seed = (seed * 1664525 + 1013904223) % (1 << 32)
        out.append(seed)
    return out


def percent_range(values, percent):
    """The values at the two ranks of -percent, from numpy's sort: for
    -percent P, with q = (100 - P) / 200, ranks floor(q * (n - 1)) and n - 1
    minus that; for -percent LO,HI, floor((LO / 100) * (n - 1)) and
    (n - 1) - floor(((100 - HI) / 100) * (n - 1)), each in doubles in that
    order."""
    v = np.sort(values)
    n = len(v)
    last = float(n - 1)
    if len(percent) == 1:
        q = (100 - percent[0]) / 200
        low = math.floor(q * last)
        high = n - 1 - low
    else:
        lo, hi = percent
        low = math.floor((lo / 100) * last)
        high = (n - 1) - math.floor(((100 - hi) / 100) * last)
    return float(v[low]), float(v[high])


def c_string(text):
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')


def c_bytes(data, indent):
    """Bytes as C string pieces: a line of text (the -printmax line) plainly,
    an image's header plainly and its samples in octal escapes, at most 18
    bytes a line."""
    if data.endswith(b"\n") and all(32 <= b < 127 for b in data[:-1]):
        return c_string(data.decode()).replace("\n", "\\n")
    pieces = []
    body = data
    if data[:1] == b"P":
        end = 0
        for _ in range(3):
            end = data.index(b"\n", end) + 1
        pieces.append(c_string(data[:end].decode()).replace("\n", "\\n"))
        body = data[end:]
    for at in range(0, len(body), 18):
        pieces.append('"' + "".join("\\%03o" % b for b in body[at:at + 18]) + '"')
    return ("\n" + " " * indent).join(pieces or ['""'])


def linear_maxval(depth, display_range, lo, hi):
    """maxval of a linear mapping: -depth's, 255 for a display range (-percent,
    -zscale), else the range's width truncated, at most 65535."""
    if depth == 16:
        return 65535
    if depth == 8 or display_range:
        return 255
    width = hi - lo
    return int(width) if width < 65535 else 65535


def linear_samples(physical, undefined, lo, hi, maxval):
    """trunc((v - min) * (maxval / (max - min))) within 0..maxval for a plane
    of physical values, maxval where undefined or NaN."""
    scale = np.float64(1.0) if hi == lo else np.float64(maxval) / (np.float64(hi) - np.float64(lo))
    with np.errstate(invalid="ignore"):
        k = (physical - np.float64(lo)) * scale
    return np.where(np.isnan(k) | undefined | (k >= maxval), maxval,
                    np.where(k > 0, np.trunc(np.nan_to_num(k)), 0)).astype(np.int64)


def pnm_bytes(samples, cols, rows, written, flip=False):
    """Raw PGM (one plane of samples) or PPM (three) with maxval written."""
    width = 1 if written < 256 else 2
    out = bytearray(("P%d\n%d %d\n%d\n" % (6 if len(samples) == 3 else 5, cols, rows,
                                          written)).encode())
    for r in (range(rows - 1, -1, -1) if flip else range(rows)):
        for c in range(cols):
            for s in samples:
                out += int(s[r, c]).to_bytes(width, "big")
    return bytes(out)


def writing_messages(counted, planes, image):
    """What a conversion says once it writes: PPM of three planes, or PGM of
    one, with the planes it skips and reads when the image has several."""
    if counted == 3:
        return (["fitsconv: writing PPM file"] +
                ["fitsconv: reading image plane %d of 3" % p for p in (1, 2, 3)])
    err = ["fitsconv: writing PGM file"]
    if planes > 1:
        err += ["fitsconv: skipping image plane %d of %d" % (p, planes) for p in range(1, image)]
        err.append("fitsconv: reading image plane %d of %d" % (image, planes))
    return err


def fixture_table(kind, table, fixtures):
    """The C record KIND_fixture of images given by their stored samples, and
    the table TABLE of them, as header lines: fixtures maps each name to
    (numpy samples of the file's type, header cards after the axes)."""
    lines = [
        "struct %s_fixture {" % kind,
        "    const char *name;",
        "    int bitpix;",
        "    int axes[3];             // NAXIS1, NAXIS2 and NAXIS3; 0: two axes",
        "    const char *cards[3][2]; // header cards after the axes: keyword, value",
        "    const char *data;        // the samples, big-endian, unpadded",
        "    size_t data_size;",
        "};",
        "",
        "static const %s_fixture %s[] = {" % (kind, table),
    ]
    for name, (stored, cards) in fixtures.items():
        axes = list(reversed(stored.shape)) + [0] * (3 - stored.ndim)
        data = stored.astype(stored.dtype.newbyteorder(">")).tobytes()
        card_text = ", ".join("{%s, %s}" % (c_string(k), c_string(v)) for k, v in cards)
        lines.append("    {%s, %d, {%d, %d, %d}, {%s}," % (
            c_string(name), BITPIX[stored.dtype], axes[0], axes[1], axes[2], card_text))
        lines.append("     " + c_bytes(data, 5) + ",")
        lines.append("     %d}," % len(data))
    return lines + ["};"]
