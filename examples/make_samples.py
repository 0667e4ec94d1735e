#!/usr/bin/env python3
"""Writes the bundled sample images: a synthetic 16-bit star field, a
three-plane star field for colour, and a field seen through three filters
(g, r, i), each an image extension of one file, for colour composites.
Deterministic: the same bytes every run.

    python3 examples/make_samples.py [output-folder]
"""
import math
import os
import struct
import sys

BLOCK = 2880


def card(text):
    return text.ljust(80)[:80].encode("ascii")


def header(cards):
    data = b"".join(card(c) for c in cards) + card("END")
    return data + b" " * (-len(data) % BLOCK)


class lcg:
    """A small linear congruential generator, so no library's random
    numbers decide the bytes."""

    def __init__(self, seed):
        self.state = seed

    def next(self):
        self.state = (self.state * 6364136223846793005 + 1442695040888963407) % (1 << 64)
        return (self.state >> 33) / float(1 << 31)


def star_field(cols, rows, seed, stars):
    rng = lcg(seed)
    sky = [[0.0] * cols for _ in range(rows)]
    for r in range(rows):
        for c in range(cols):
            # sky background with a gentle gradient and some noise
            sky[r][c] = 900.0 + 0.8 * r + 0.4 * c + 60.0 * (rng.next() - 0.5)
    for _ in range(stars):
        x = rng.next() * cols
        y = rng.next() * rows
        flux = 200.0 + 40000.0 * rng.next() ** 4
        sigma = 1.0 + 1.5 * rng.next()
        reach = int(4 * sigma) + 1
        for r in range(max(0, int(y) - reach), min(rows, int(y) + reach + 1)):
            for c in range(max(0, int(x) - reach), min(cols, int(x) + reach + 1)):
                d2 = (c - x) ** 2 + (r - y) ** 2
                sky[r][c] += flux * math.exp(-d2 / (2 * sigma * sigma))
    return sky


def plane_bytes(values, bzero):
    out = bytearray()
    for row in values:
        for v in row:
            stored = int(min(65535.0, max(0.0, v))) - bzero
            out += struct.pack(">h", stored)
    return bytes(out)


def write(path, cards, data):
    with open(path, "wb") as f:
        f.write(header(cards))
        f.write(data)
        f.write(b"\0" * (-len(data) % BLOCK))


def filter_field(cols, rows, seed, stars):
    """The same sky through the g, r and i filters: stars of many colours
    (a blue one is brighter in g, a red one in i), a reddish elliptical
    galaxy, and a sky brighter towards the red."""
    rng = lcg(seed)
    skies = (400.0, 420.0, 440.0)
    planes = [[[0.0] * cols for _ in range(rows)] for _ in range(3)]
    for p in range(3):
        for r in range(rows):
            for c in range(cols):
                planes[p][r][c] = skies[p] + 40.0 * (rng.next() - 0.5)

    def add(x, y, sigma_x, sigma_y, fluxes):
        reach_x, reach_y = int(4 * sigma_x) + 1, int(4 * sigma_y) + 1
        for r in range(max(0, int(y) - reach_y), min(rows, int(y) + reach_y + 1)):
            for c in range(max(0, int(x) - reach_x), min(cols, int(x) + reach_x + 1)):
                shape = math.exp(-((c - x) / sigma_x) ** 2 / 2 - ((r - y) / sigma_y) ** 2 / 2)
                for p in range(3):
                    planes[p][r][c] += fluxes[p] * shape

    add(cols * 0.62, rows * 0.45, 14.0, 7.0, (900.0, 1500.0, 2100.0))
    for _ in range(stars):
        x = rng.next() * cols
        y = rng.next() * rows
        flux = 150.0 + 30000.0 * rng.next() ** 4
        colour = rng.next()  # 0 blue to 1 red
        sigma = 1.0 + 0.8 * rng.next()
        add(x, y, sigma, sigma, (flux * (1.4 - colour), flux, flux * (0.6 + colour)))
    return planes


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    cols, rows = 320, 240
    field = star_field(cols, rows, 12345, 160)
    write(os.path.join(folder, "starfield.fits"),
          ["SIMPLE  =                    T / a synthetic star field",
           "BITPIX  =                   16",
           "NAXIS   =                    2",
           "NAXIS1  =                  %3d" % cols,
           "NAXIS2  =                  %3d" % rows,
           "BZERO   =                32768 / unsigned 16-bit samples",
           "BSCALE  =                    1"],
          plane_bytes(field, 32768))

    cols, rows = 240, 180
    planes = b""
    for seed in (11, 22, 33):
        planes += plane_bytes(star_field(cols, rows, seed, 90), 32768)
    write(os.path.join(folder, "starfield-rgb.fits"),
          ["SIMPLE  =                    T / three planes: red, green, blue",
           "BITPIX  =                   16",
           "NAXIS   =                    3",
           "NAXIS1  =                  %3d" % cols,
           "NAXIS2  =                  %3d" % rows,
           "NAXIS3  =                    3",
           "BZERO   =                32768",
           "BSCALE  =                    1"],
          planes)

    cols, rows = 240, 180
    data = header(["SIMPLE  =                    T / g, r and i in the extensions",
                   "BITPIX  =                   16",
                   "NAXIS   =                    0",
                   "EXTEND  =                    T"])
    for name, plane in zip(("G", "R", "I"), filter_field(cols, rows, 4242, 120)):
        samples = plane_bytes(plane, 32768)
        data += header(["XTENSION= 'IMAGE   '           / the field through filter %s" % name.lower(),
                        "BITPIX  =                   16",
                        "NAXIS   =                    2",
                        "NAXIS1  =                  %3d" % cols,
                        "NAXIS2  =                  %3d" % rows,
                        "PCOUNT  =                    0",
                        "GCOUNT  =                    1",
                        "EXTNAME = '%-8s'" % name,
                        "BZERO   =                32768",
                        "BSCALE  =                    1"])
        data += samples + b"\0" * (-len(samples) % BLOCK)
    with open(os.path.join(folder, "field-gri.fits"), "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
