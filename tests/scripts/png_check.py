#!/usr/bin/python3
"""Holds fitsconv's PNG output to its PGM/PPM output, through a decoder of its own.

    png_check.py FITSCONV

Builds small FITS images here, converts each twice with the same options,
once to PGM/PPM and once with -png, and decodes the PNG with the few lines
of chunk parsing, zlib and row unfiltering below (no PNG library): every
chunk's CRC, the chunk order, the image header, the five filter types.
The PNG must hold the PGM/PPM's samples, each s written as
round(s * (2^depth - 1) / M) with halves up, M the PGM/PPM's maxval and the
depth 8 when M <= 255, else 16.  Exits 0 when every case holds.

    png_check.py --files PNG PNM [--structure]

Holds one PNG file to one PGM/PPM file the same way (the benchmark checks
its output so); with --structure only the chunks, the image header and the
length of the image data, which is fast on a large image.
"""

import struct
import subprocess
import sys
import tempfile
import zlib

CARD = 80
BLOCK = 2880
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
SAMPLE_FORMATS = {8: "B", 16: "h", 32: "i", -32: "f"}


# --- FITS images built here -------------------------------------------------

def card(key, value):
    return f"{key:<8}= {value:>20}".ljust(CARD).encode("ascii")


def fits_image(bitpix, axes, values, extra=()):
    """A primary HDU: the header, then the samples, big-endian, padded."""
    cards = [card("SIMPLE", "T"), card("BITPIX", str(bitpix)), card("NAXIS", str(len(axes)))]
    cards += [card(f"NAXIS{i + 1}", str(n)) for i, n in enumerate(axes)]
    cards += [card(k, v) for k, v in extra]
    header = b"".join(cards) + b"END".ljust(CARD)
    header += b" " * (-len(header) % BLOCK)
    data = struct.pack(">%d%s" % (len(values), SAMPLE_FORMATS[bitpix]), *values)
    return header + data + b"\0" * (-len(data) % BLOCK)


def noise(count, top, seed):
    """count numbers in 0..top from a small generator, the same on every run."""
    out, x = [], seed
    for _ in range(count):
        x = (x * 1103515245 + 12345) % 2**31
        out.append(x % (top + 1))
    return out


def mixed(cols, rows, top, seed):
    """Smooth ramps, flat runs and noise in bands of rows, so that the encoder
    has reason to choose each of its row filters."""
    rand = noise(cols * rows, top, seed)
    values = []
    for r in range(rows):
        for c in range(cols):
            band = (r // 4) % 4
            if band == 0:
                v = (c * top) // max(cols - 1, 1)
            elif band == 1:
                v = (r * top) // max(rows - 1, 1)
            elif band == 2:
                v = ((c + r) * top) // (cols + rows)
            else:
                v = rand[r * cols + c]
            values.append(v)
    return values


def with_range(lo, hi):
    return (("DATAMIN", str(lo)), ("DATAMAX", str(hi)))


# --- the decoders -----------------------------------------------------------

def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def unfilter(raw, height, stride, bpp, filters_seen):
    """The rows of bytes, each undone from its filter against the row above."""
    rows, prior, at = [], bytearray(stride), 0
    for _ in range(height):
        kind = raw[at]
        line = bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        if kind > 4:
            raise ValueError(f"filter type {kind}")
        filters_seen.add(kind)
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prior[i]
            c = prior[i - bpp] if i >= bpp else 0
            pred = (0, a, b, (a + b) // 2, paeth(a, b, c))[kind]
            line[i] = (line[i] + pred) & 0xFF
        rows.append(line)
        prior = line
    if at != len(raw):
        raise ValueError(f"{len(raw) - at} bytes of image data past the last row")
    return rows


def png_structure(data):
    """(width, height, depth, channels, the filtered image data) of a PNG of
    the kinds fitsconv writes: gray or RGB, 8 or 16 bits, not interlaced."""
    if data[:8] != PNG_SIGNATURE:
        raise ValueError("no PNG signature")
    at, chunks = 8, []
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        (crc,) = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        if len(body) != length or zlib.crc32(kind + body) != crc:
            raise ValueError(f"chunk {kind!r}: short or bad CRC")
        chunks.append((kind, body))
        at += 12 + length
    kinds = [k for k, _ in chunks]
    if kinds[0] != b"IHDR" or kinds[-1] != b"IEND" or chunks[-1][1] != b"":
        raise ValueError(f"chunks {kinds}")
    idat = [i for i, k in enumerate(kinds) if k == b"IDAT"]
    if not idat or idat != list(range(idat[0], idat[-1] + 1)):
        raise ValueError(f"IDAT chunks not one run: {kinds}")
    width, height, depth, color_type, method, filtering, interlace = struct.unpack(
        ">IIBBBBB", chunks[0][1])
    if (color_type, method, filtering, interlace) not in ((0, 0, 0, 0), (2, 0, 0, 0)):
        raise ValueError(f"IHDR {color_type} {method} {filtering} {interlace}")
    if depth not in (8, 16):
        raise ValueError(f"depth {depth}")
    channels = 3 if color_type == 2 else 1
    bpp = channels * depth // 8
    inflater = zlib.decompressobj()
    raw = inflater.decompress(b"".join(chunks[i][1] for i in idat))
    if not inflater.eof or inflater.unused_data:
        raise ValueError("the zlib stream does not end with the image data")
    if len(raw) != height * (1 + width * bpp):
        raise ValueError(f"{len(raw)} bytes of image data for {width} x {height}")
    return width, height, depth, channels, raw


def decode_png(data, filters_seen):
    """(width, height, depth, channels, samples row by row) of a PNG."""
    width, height, depth, channels, raw = png_structure(data)
    bpp = channels * depth // 8
    rows = unfilter(raw, height, width * bpp, bpp, filters_seen)
    if depth == 16:
        samples = [list(struct.unpack(">%dH" % (width * channels), bytes(r))) for r in rows]
    else:
        samples = [list(r) for r in rows]
    return width, height, depth, channels, samples


def decode_pnm(data):
    """(width, height, maxval, channels, samples row by row) of a raw PGM/PPM."""
    fields, at = [], 2
    while len(fields) < 3:
        while data[at:at + 1].isspace():
            at += 1
        start = at
        while not data[at:at + 1].isspace():
            at += 1
        fields.append(int(data[start:at]))
    at += 1
    width, height, maxval = fields
    channels = {b"P5": 1, b"P6": 3}[data[:2]]
    count = width * height * channels
    if maxval < 256:
        flat = list(data[at:at + count])
    else:
        flat = list(struct.unpack(">%dH" % count, data[at:at + 2 * count]))
    if len(flat) != count or len(data) != at + count * (1 if maxval < 256 else 2):
        raise ValueError("PGM/PPM of the wrong length")
    step = width * channels
    return width, height, maxval, channels, [flat[i:i + step] for i in range(0, count, step)]


def rescaled(s, maxval):
    """The rule, in integers: round(s * top / M), halves up."""
    m = maxval or 1
    top = 255 if m <= 255 else 65535
    return (2 * s * top + m) // (2 * m)


# --- the cases --------------------------------------------------------------

def cases():
    """(name, FITS bytes, options, on standard input, depth wanted)."""
    cube = mixed(13, 9, 1000, 3) + mixed(13, 9, 1000, 4) + mixed(13, 9, 1000, 5)
    nan = float("nan")
    floats = [v / 7.0 for v in mixed(40, 30, 5000, 6)]
    floats[5] = nan
    floats[77] = nan
    return [
        ("8-bit, maxval 255: unchanged", fits_image(8, [37, 23], mixed(37, 23, 255, 1)),
         ["-min", "0", "-max", "255"], False, 8),
        ("maxval 9, rounded onto 8 bits", fits_image(16, [31, 17], mixed(31, 17, 9, 2),
                                                     with_range(0, 9)), [], False, 8),
        ("maxval 1", fits_image(16, [5, 4], noise(20, 1, 7), with_range(0, 1)), [], False, 8),
        ("maxval 0, all black", fits_image(16, [3, 2], [5] * 6, with_range(5, 5)), [], False, 8),
        ("maxval 0 inverted: all white", fits_image(16, [3, 2], [5] * 6, with_range(5, 5)),
         ["-invert"], False, 8),
        ("maxval 255 from the width of the range", fits_image(16, [9, 9], mixed(9, 9, 255, 8),
                                                              with_range(0, 255)), [], False, 8),
        ("maxval 256, rounded onto 16 bits", fits_image(16, [19, 11], mixed(19, 11, 256, 9),
                                                        with_range(0, 256)), [], False, 16),
        ("maxval 300, flipped and inverted", fits_image(16, [19, 11], mixed(19, 11, 300, 10),
                                                        with_range(0, 300)),
         ["-flip", "-invert"], False, 16),
        ("-depth 16: unchanged", fits_image(16, [33, 21], [v - 32768 for v in
                                                          mixed(33, 21, 65535, 11)]),
         ["-depth", "16"], False, 16),
        ("RGB cube, maxval 1000, flipped", fits_image(16, [13, 9, 3], cube, with_range(0, 1000)),
         ["-flip"], False, 16),
        ("RGB cube, 8 bits, on standard input", fits_image(16, [13, 9, 3], cube),
         ["-depth", "8", "-invert"], True, 8),
        ("float with NaN, zscale and asinh", fits_image(-32, [40, 30], floats),
         ["-zscale", "-stretch", "asinh"], False, 8),
        ("plane 2 of a cube", fits_image(16, [13, 9, 3], cube, with_range(0, 1000)),
         ["-image", "2"], False, 16),
        # A section of a cube, binned: the PNG has the reduced image's size.
        ("RGB cube, a section binned by 2", fits_image(16, [13, 9, 3], cube),
         ["-section", "2:12,*", "-bin", "2", "-zscale"], False, 8),
        ("float with NaN, binned by 3 on standard input", fits_image(-32, [40, 30], floats),
         ["-bin", "3", "-depth", "16"], True, 16),
        # Colour composites: three images (the same file thrice, "IMAGE" being
        # its path), and the Lupton composite of a cube.
        ("three images, zscale each, flipped", fits_image(-32, [40, 30], floats),
         ["-zscale", "-flip", "IMAGE", "IMAGE"], False, 8),
        ("three images, 16 bits", fits_image(16, [13, 9, 3], cube),
         ["-image", "3", "-depth", "16", "IMAGE", "IMAGE"], False, 16),
        ("RGB cube through -stretch lupton", fits_image(16, [13, 9, 3], cube),
         ["-stretch", "lupton:3,500"], False, 8),
        # Noise compresses badly: the image data runs over many IDAT chunks.
        ("many IDAT chunks", fits_image(16, [300, 200], mixed(300, 200, 4000, 12),
                                        with_range(0, 4000)), [], False, 16),
    ]


def run(fitsconv, options, fits, on_stdin, path):
    args = [fitsconv, "-quiet"] + [path if o == "IMAGE" else o for o in options]
    if not on_stdin:
        args.append(path)
    done = subprocess.run(args, input=fits if on_stdin else b"", capture_output=True)
    if done.returncode != 0:
        raise ValueError(f"{args}: status {done.returncode}: {done.stderr.decode()}")
    return done.stdout


def wanted_png(pnm):
    """The PNG's kind and samples that a PGM/PPM asks for."""
    width, height, maxval, channels, samples = pnm
    depth = 8 if maxval <= 255 else 16
    return (width, height, depth, channels,
            [[rescaled(s, maxval) for s in row] for row in samples])


def check_files(png_path, pnm_path, structure_only):
    with open(png_path, "rb") as f:
        png = f.read()
    with open(pnm_path, "rb") as f:
        pnm = decode_pnm(f.read())
    if structure_only:
        width, height, maxval, channels, _ = pnm
        got = png_structure(png)[:4]
        want = (width, height, 8 if maxval <= 255 else 16, channels)
    else:
        want = wanted_png(pnm)
        got = decode_png(png, set())
    if got != want:
        print(f"FAIL: {png_path} does not hold the image of {pnm_path}")
        return 1
    return 0


def main():
    if sys.argv[1] == "--files":
        return check_files(sys.argv[2], sys.argv[3], "--structure" in sys.argv[4:])
    fitsconv = sys.argv[1]
    passed = failures = 0
    filters_seen = set()
    with tempfile.TemporaryDirectory() as work:
        path = work + "/image.fits"
        for name, fits, options, on_stdin, want_depth in cases():
            try:
                with open(path, "wb") as f:
                    f.write(fits)
                pnm = decode_pnm(run(fitsconv, options, fits, on_stdin, path))
                png = decode_png(run(fitsconv, ["-png"] + options, fits, on_stdin, path),
                                 filters_seen)
                width, height, maxval, channels, _ = pnm
                want = wanted_png(pnm)
                if want[2] != want_depth:
                    raise ValueError(f"maxval {maxval}: depth {want[2]}, not {want_depth}")
                if png[:4] != want[:4]:
                    raise ValueError(f"PNG {png[:4]}, wanted {want[:4]}")
                if png[4] != want[4]:
                    raise ValueError("the samples differ from the PGM/PPM's rescaled")
                print(f"ok: {name} ({width} x {height}, maxval {maxval}, "
                      f"{want_depth} bits, {channels} channels)")
                passed += 1
            except ValueError as e:
                failures += 1
                print(f"FAIL: {name}: {e}")
    # Each filter type must have been decoded, so that a fault in one of
    # them could not hide.
    if filters_seen != {0, 1, 2, 3, 4}:
        failures += 1
        print(f"FAIL: the filter types seen were {sorted(filters_seen)}, not all five")
    print(f"{passed} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
