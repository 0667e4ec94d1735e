#!/usr/bin/python3
"""Checks the benchmark's small rows against images worked out here.

    bench_reference.py MAKE_INPUTS FITSCONV SOURCE_DIR

Makes the benchmark's small inputs with its own generator, converts each
with the options of its row in bench/run.sh, and compares the bytes with an
image computed by this script alone: its own header reader and sample
decoding, and the conversion as the manual states it.  The expected image
never comes from fitsconv.  The row's checksum in bench/reference.sha256
must be that of the image computed here too.
"""

import hashlib
import math
import os
import re
import struct
import subprocess
import sys
import tempfile

CARD = 80
BLOCK = 2880
MAXVAL_LIMIT = 65535

# Big-endian sample formats, by BITPIX.
SAMPLE_FORMATS = {8: "B", 16: "h", 32: "i", -32: "f", -64: "d"}


def read_fits(path):
    """The header's keywords (as text) and the data bytes of a primary HDU."""
    with open(path, "rb") as f:
        raw = f.read()
    cards = {}
    at = 0
    while True:
        if at + CARD > len(raw):
            raise ValueError(f"{path}: no END card")
        card = raw[at:at + CARD].decode("ascii")
        at += CARD
        key = card[:8].strip()
        if key == "END":
            break
        if card[8:10] == "= ":
            cards[key] = card[10:].split("/")[0].strip()
    data_start = (at + BLOCK - 1) // BLOCK * BLOCK
    return cards, raw[data_start:]


def small_rows(source_dir):
    """(name, input, options) of every small- row of bench/run.sh."""
    with open(os.path.join(source_dir, "bench", "run.sh")) as f:
        text = f.read()
    table = re.search(r"^ROWS='\n(.*?)^'", text, re.S | re.M).group(1)
    rows = []
    for line in table.splitlines():
        fields = [x.strip() for x in line.split("|")]
        if fields[0].startswith("small-"):
            rows.append((fields[0], fields[1], fields[2].split()))
    return rows


def expected_image(path, options):
    """The PGM or PPM image the manual's rules give for the file."""
    cards, data = read_fits(path)
    bitpix = int(cards["BITPIX"])
    naxis = int(cards["NAXIS"])
    cols, rows = int(cards["NAXIS1"]), int(cards["NAXIS2"])
    planes = int(cards["NAXIS3"]) if naxis == 3 else 1
    bscale = float(cards.get("BSCALE", "1"))
    bzero = float(cards.get("BZERO", "0"))
    image = int(options[options.index("-image") + 1]) if "-image" in options else 0
    if options and options != ["-image", str(image)]:
        raise ValueError(f"options this reference does not model: {options}")

    per_plane = cols * rows
    fmt = ">%d%s" % (per_plane * planes, SAMPLE_FORMATS[bitpix])
    size = struct.calcsize(fmt)
    samples = struct.unpack(fmt, data[:size])
    plane_values = [samples[p * per_plane:(p + 1) * per_plane] for p in range(planes)]

    # Colour: three planes and no -image; otherwise one plane, gray.
    if planes == 3 and image == 0:
        used = plane_values
    else:
        used = [plane_values[(image or 1) - 1]]

    # The range: the header's DATAMIN and DATAMAX, else the smallest and
    # largest sample of the planes used (NaN left out), as physical values.
    if "DATAMIN" in cards and "DATAMAX" in cards:
        low, high = float(cards["DATAMIN"]), float(cards["DATAMAX"])
    else:
        finite = [v for plane in used for v in plane if not math.isnan(v)]
        low = min(finite) * bscale + bzero
        high = max(finite) * bscale + bzero
        if bscale < 0:
            low, high = high, low

    width = high - low
    maxval = int(width) if width < MAXVAL_LIMIT else MAXVAL_LIMIT
    scale = 1.0 if width == 0 else maxval / width

    def mapped(v):
        k = ((v * bscale + bzero) - low) * scale
        if k < 0:
            return 0
        if k < maxval:
            return int(k)
        return maxval  # also NaN

    shown_maxval = max(maxval, 1)
    sample_format = ">B" if shown_maxval < 256 else ">H"
    out = bytearray()
    kind = "P6" if len(used) == 3 else "P5"
    out += f"{kind}\n{cols} {rows}\n{shown_maxval}\n".encode()
    maps = [[mapped(v) for v in plane] for plane in used]
    pack = struct.Struct(sample_format).pack
    for i in range(per_plane):
        for plane in maps:
            out += pack(plane[i])
    return bytes(out)


def recorded_sums(source_dir):
    sums = {}
    with open(os.path.join(source_dir, "bench", "reference.sha256")) as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                name, digest = line.split()
                sums[name] = digest
    return sums


def main():
    make_inputs, fitsconv, source_dir = sys.argv[1:4]
    rows = small_rows(source_dir)
    if not rows:
        print("FAIL: bench/run.sh has no small row")
        return 1
    sums = recorded_sums(source_dir)
    failed = 0
    with tempfile.TemporaryDirectory(prefix="fitsconv-bench-") as folder:
        subprocess.run([make_inputs, folder, "small"], check=True)
        for name, input_name, options in rows:
            path = os.path.join(folder, input_name)
            want = expected_image(path, options)
            run = subprocess.run([fitsconv, "-quiet"] + options + [path],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            faults = []
            if run.returncode != 0 or run.stderr:
                faults.append(f"status {run.returncode}, {run.stderr!r}")
            elif run.stdout != want:
                at = next((i for i, (a, b) in enumerate(zip(run.stdout, want)) if a != b),
                          min(len(run.stdout), len(want)))
                faults.append(f"fitsconv's {len(run.stdout)} bytes differ from the "
                              f"{len(want)} worked out here, first at byte {at}")
            if sums.get(name) != hashlib.sha256(want).hexdigest():
                faults.append("bench/reference.sha256 does not hold the image worked out here")
            for fault in faults:
                print(f"FAIL: {name}: {fault}")
            if not faults:
                print(f"{name}: {len(want)} bytes, as worked out here")
            failed += len(faults) > 0
    print(f"{len(rows) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
