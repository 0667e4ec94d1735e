#!/usr/bin/env python3
"""Turns a PGM or PPM image (raw or plain) into an 8-bit PNG, with nothing
but Python's own zlib.  It made the pictures in this folder from fitsconv's
output; fitsconv does not need it.

    fitsconv -min 850 -max 1600 examples/starfield.fits \\
        | python3 docs/to_png.py > docs/starfield-sky.png

Reads standard input (or the file named first) and writes standard output
(or the file named second).  Samples are rescaled from 0..maxval to 0..255,
rounded to nearest, so a maxval of 255 is copied exactly.
"""
import struct
import sys
import zlib


def read_tokens(data, count, pos):
    """The next count white-space separated numbers of a header, skipping
    '#' comments; returns them and the position after the last one."""
    values = []
    while len(values) < count:
        while pos < len(data) and (data[pos:pos + 1].isspace() or data[pos:pos + 1] == b"#"):
            if data[pos:pos + 1] == b"#":
                while pos < len(data) and data[pos:pos + 1] not in (b"\n", b"\r"):
                    pos += 1
            else:
                pos += 1
        start = pos
        while pos < len(data) and data[pos:pos + 1].isdigit():
            pos += 1
        if start == pos:
            raise ValueError("not a PGM or PPM image: bad header")
        values.append(int(data[start:pos]))
    return values, pos


def read_pnm(data):
    """(cols, rows, channels, samples 0..255 as bytes)"""
    magic = data[:2]
    if magic not in (b"P2", b"P3", b"P5", b"P6"):
        raise ValueError("not a PGM or PPM image: magic %r" % magic)
    channels = 3 if magic in (b"P3", b"P6") else 1
    (cols, rows, maxval), pos = read_tokens(data, 3, 2)
    if not 0 < maxval < 65536:
        raise ValueError("maxval %d out of range" % maxval)
    count = cols * rows * channels
    if magic in (b"P5", b"P6"):
        pos += 1  # the single white-space character after maxval
        width = 1 if maxval < 256 else 2
        raw = data[pos:pos + count * width]
        if len(raw) != count * width:
            raise ValueError("image data is short")
        if width == 1:
            samples = list(raw)
        else:
            samples = list(struct.unpack(">%dH" % count, raw))
    else:
        samples, _ = read_tokens(data, count, pos)
    out = bytes((min(s, maxval) * 255 + maxval // 2) // maxval for s in samples)
    return cols, rows, channels, out


def png_chunk(kind, body):
    crc = zlib.crc32(kind + body) & 0xFFFFFFFF
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", crc)


def png_bytes(cols, rows, channels, samples):
    stride = cols * channels
    lines = bytearray()
    for r in range(rows):
        # Filter 1 (Sub): each byte minus the same channel of the pixel to
        # its left, which suits a smooth sky.
        row = samples[r * stride:(r + 1) * stride]
        lines.append(1)
        lines += bytes((row[i] - (row[i - channels] if i >= channels else 0)) & 0xFF
                       for i in range(stride))
    colour_type = 2 if channels == 3 else 0
    ihdr = struct.pack(">IIBBBBB", cols, rows, 8, colour_type, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) +
            png_chunk(b"IDAT", zlib.compress(bytes(lines), 9)) + png_chunk(b"IEND", b""))


def main():
    source = open(sys.argv[1], "rb") if len(sys.argv) > 1 else sys.stdin.buffer
    target = open(sys.argv[2], "wb") if len(sys.argv) > 2 else sys.stdout.buffer
    target.write(png_bytes(*read_pnm(source.read())))
    target.flush()


if __name__ == "__main__":
    main()
