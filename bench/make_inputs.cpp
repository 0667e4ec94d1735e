// Writes the benchmark's input images: synthetic star fields (sky noise, a
// gradient, a few thousand stars, the brightest of them saturated) in every
// shape the benchmark times.
//
//     make_inputs FOLDER [all | small]
//     make_inputs FOLDER huge SIZE
//     make_inputs FOLDER region X0 Y0 COLS ROWS
//     make_inputs FOLDER composite
//
// The second form writes huge-u16-SIZE.fits, a SIZE x SIZE 16-bit image
// whose samples follow a formula (pattern_value) that bench/check_stream
// checks the converted output against, so that an image larger than memory
// is checked without being stored twice.  The third writes
// region-u16-X0-Y0-COLSxROWS.fits, the COLS x ROWS region of that image
// from column X0 and row Y0 (from 0), cut out beforehand: what -section
// gives from the whole image.  The fourth writes f32-g.fits and f32-b.fits
// (and their small- forms): the field of f32.fits through two more
// filters, the same stars fainter and the sky higher, as the second and
// third planes of a cube are; with f32.fits, three images of one composite.
// Deterministic: the same bytes on every run and every machine.  The random
// numbers are our own, and the field is built with additions,
// multiplications, divisions and square roots only, which IEEE 754 rounds
// the same way everywhere; no library function decides a byte.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static const int FITS_CARD_SIZE = 80;
static const int FITS_BLOCK_SIZE = 2880;

#include "fits_samples.h"
#include "pattern.h"

struct rng {
    uint64_t state;
};

// splitmix64: small, fast and well mixed.
static uint64_t next_u64(rng *g)
{
    uint64_t z = (g->state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Uniform in [0, 1), from the top 53 bits.
static double next_unit(rng *g)
{
    return (double)(next_u64(g) >> 11) * (1.0 / 9007199254740992.0);
}

struct field_shape {
    int cols;
    int rows;
    double sky;       // mean sky level
    double gradient;  // added across the image, left to right and top to bottom
    double noise;     // spread of the sky noise
    double full_well; // the brightest value a pixel can hold
    int stars;
};

struct star {
    double x, y;
    double peak;
};

// Star positions and peaks for one field; the planes of a cube share them.
static std::vector<star> make_stars(const field_shape *f, uint64_t seed)
{
    rng g = {seed};
    std::vector<star> stars((size_t)f->stars);
    for (star &s : stars) {
        s.x = next_unit(&g) * f->cols;
        s.y = next_unit(&g) * f->rows;
        // Many faint stars, few bright ones: the peak falls off as 1/u^2,
        // and the brightest few percent pass the full well.
        double u = next_unit(&g);
        s.peak = f->noise * 3.0 / (u * u + 0.0004);
    }
    return stars;
}

// One plane of physical values.  brightness scales the stars (a colour of
// its own for each plane of a cube); sky_shift moves the sky level.
static std::vector<double> make_plane(const field_shape *f,
                                      const std::vector<star> &stars,
                                      uint64_t seed, double brightness,
                                      double sky_shift)
{
    rng g = {seed};
    const size_t n = (size_t)f->cols * (size_t)f->rows;
    std::vector<double> v(n);
    const double per_col = f->gradient / f->cols / 2;
    const double per_row = f->gradient / f->rows / 2;
    // The sum of four uniform numbers is close enough to Gaussian noise.
    const double spread = f->noise / 0.5773502691896258;
    for (int r = 0; r < f->rows; r++) {
        double *row = &v[(size_t)r * f->cols];
        for (int c = 0; c < f->cols; c++) {
            uint64_t bits = next_u64(&g);
            double sum = (double)(bits & 0xFFFF) + (double)(bits >> 16 & 0xFFFF) +
                         (double)(bits >> 32 & 0xFFFF) + (double)(bits >> 48);
            double noise = (sum / 65536.0 - 2.0) * spread;
            row[c] = f->sky + sky_shift + c * per_col + r * per_row + noise;
        }
    }
    // A Moffat profile, peak / (1 + r^2/a^2)^2, out to where it fades into
    // a tenth of the noise.
    const double a = 1.8;
    for (const star &s : stars) {
        double peak = s.peak * brightness;
        double reach = a * std::sqrt(std::sqrt(peak / (f->noise * 0.1)));
        if (reach > 60)
            reach = 60;
        int c0 = (int)(s.x - reach), c1 = (int)(s.x + reach);
        int r0 = (int)(s.y - reach), r1 = (int)(s.y + reach);
        for (int r = r0 < 0 ? 0 : r0; r <= r1 && r < f->rows; r++) {
            for (int c = c0 < 0 ? 0 : c0; c <= c1 && c < f->cols; c++) {
                double dx = c + 0.5 - s.x, dy = r + 0.5 - s.y;
                double q = 1 + (dx * dx + dy * dy) / (a * a);
                v[(size_t)r * f->cols + c] += peak / (q * q);
            }
        }
    }
    for (double &x : v) {
        if (x > f->full_well)
            x = f->full_well;
        if (x < 0)
            x = 0;
    }
    return v;
}

static std::string card(const char *key, const std::string &value)
{
    char buf[FITS_CARD_SIZE + 1];
    snprintf(buf, sizeof buf, "%-8s= %20s", key, value.c_str());
    std::string c = buf;
    c.resize(FITS_CARD_SIZE, ' ');
    return c;
}

struct image_spec {
    const char *name;
    int bitpix;
    int size;       // cols = rows
    int planes;     // 0: a two-axis image
    double bzero;
    int with_range; // DATAMIN and DATAMAX in the header
    int with_nan;   // a bad column and scattered NaN samples
};

// channel: 0 for the image itself; 1 or 2 for the same field through
// another filter, written as NAME-g or NAME-b.
static void write_image(const std::string &folder, const image_spec *spec,
                        const char *prefix, int channel = 0)
{
    field_shape f;
    f.cols = f.rows = spec->size;
    const int integer = spec->bitpix > 0;
    if (spec->bitpix == 8) {
        f.sky = 20;
        f.gradient = 15;
        f.noise = 3;
        f.full_well = 255;
    } else {
        f.sky = 1000;
        f.gradient = 400;
        f.noise = 25;
        f.full_well = 65535;
    }
    // A few thousand stars on the large images (4000 on 8192 x 8192, 3000
    // on 4096 x 4096), at the density of the largest on the small ones.
    if (f.cols >= 8192)
        f.stars = 4000;
    else if (f.cols >= 4096)
        f.stars = 3000;
    else
        f.stars = 30 + (int)((double)f.cols * f.rows / (8192.0 * 8192.0) * 4000);

    static const char *const CHANNEL_SUFFIX[] = {"", "-g", "-b"};
    std::string path = folder + "/" + prefix + spec->name + CHANNEL_SUFFIX[channel] + ".fits";
    FILE *out = fopen(path.c_str(), "wb");
    if (out == nullptr) {
        perror(path.c_str());
        exit(1);
    }

    std::vector<std::string> cards = {
        card("SIMPLE", "T"), card("BITPIX", std::to_string(spec->bitpix)),
        card("NAXIS", spec->planes ? "3" : "2"),
        card("NAXIS1", std::to_string(f.cols)),
        card("NAXIS2", std::to_string(f.rows))};
    if (spec->planes)
        cards.push_back(card("NAXIS3", std::to_string(spec->planes)));
    if (spec->bzero != 0)
        cards.push_back(card("BZERO", std::to_string((long)spec->bzero)));
    cards.push_back(card("BSCALE", "1"));
    if (spec->with_range) {
        cards.push_back(card("DATAMIN", "0"));
        cards.push_back(card("DATAMAX", std::to_string((long)f.full_well)));
    }
    std::string header;
    for (const std::string &c : cards)
        header += c;
    header += std::string("END").append(FITS_CARD_SIZE - 3, ' ');
    header.resize((header.size() + FITS_BLOCK_SIZE - 1) / FITS_BLOCK_SIZE *
                      FITS_BLOCK_SIZE,
                  ' ');
    fwrite(header.data(), 1, header.size(), out);

    const uint64_t seed = 0x5EED0000u + (uint64_t)spec->bitpix * 131 +
                          (uint64_t)spec->size;
    std::vector<star> stars = make_stars(&f, seed);
    const int planes = spec->planes ? spec->planes : 1;
    size_t data_bytes = 0;
    for (int p = 0; p < planes; p++) {
        // Each plane of a cube, and each filter, has its own colour and sky.
        const int tint = p + channel;
        double brightness = 1.0 - 0.2 * tint;
        std::vector<double> v =
            make_plane(&f, stars, seed * 7 + (uint64_t)tint, brightness, 40.0 * tint);
        if (spec->with_nan) {
            rng g = {seed ^ 0xBAD};
            for (int r = 0; r < f.rows; r++)
                v[(size_t)r * f.cols + f.cols / 3] = NAN;
            for (size_t i = 0; i < v.size() / 5000; i++)
                v[next_u64(&g) % v.size()] = NAN;
        }
        std::vector<unsigned char> bytes(v.size() * encoded_sample_size(spec->bitpix));
        unsigned char *at = bytes.data();
        for (double x : v) {
            double stored = integer ? x - spec->bzero : x;
            at += put_sample(at, spec->bitpix, stored);
        }
        fwrite(bytes.data(), 1, bytes.size(), out);
        data_bytes += bytes.size();
    }
    std::vector<unsigned char> pad((FITS_BLOCK_SIZE - data_bytes % FITS_BLOCK_SIZE) %
                                   FITS_BLOCK_SIZE);
    fwrite(pad.data(), 1, pad.size(), out);
    if (fclose(out) != 0) {
        perror(path.c_str());
        exit(1);
    }
}

// The benchmark's images, at full size; each also comes at 256 x 256 with
// the prefix "small-".
static const image_spec IMAGES[] = {
    {"u16", 16, 8192, 0, 32768, 0, 0},
    {"u16-range", 16, 8192, 0, 32768, 1, 0},
    {"f32", -32, 8192, 0, 0, 0, 1},
    {"u8", 8, 4096, 0, 0, 0, 0},
    {"f64", -64, 4096, 0, 0, 0, 0},
    {"cube3", 16, 4096, 3, 32768, 0, 0},
    {"cube4", 16, 4096, 4, 32768, 0, 0},
};

static const int SMALL_SIZE = 256;

// The huge image: 16-bit samples stored with BZERO 32768, and the range
// 0..65535 in the header, so that every physical value is its own output
// value.  A region of it (cols x rows from column x0 and row y0, from 0)
// is the same pattern from there: the region cut out beforehand, as a
// file of its own.
static void write_pattern_image(const std::string &path, int cols, int rows, int x0, int y0)
{
    FILE *out = fopen(path.c_str(), "wb");
    if (out == nullptr) {
        perror(path.c_str());
        exit(1);
    }
    std::vector<std::string> cards = {
        card("SIMPLE", "T"), card("BITPIX", "16"), card("NAXIS", "2"),
        card("NAXIS1", std::to_string(cols)), card("NAXIS2", std::to_string(rows)),
        card("BZERO", "32768"), card("BSCALE", "1"), card("DATAMIN", "0"),
        card("DATAMAX", "65535")};
    std::string header;
    for (const std::string &c : cards)
        header += c;
    header += std::string("END").append(FITS_CARD_SIZE - 3, ' ');
    header.resize(FITS_BLOCK_SIZE, ' ');
    fwrite(header.data(), 1, header.size(), out);
    std::vector<unsigned char> row((size_t)cols * 2);
    for (int r = 0; r < rows; r++) {
        for (int c = 0; c < cols; c++) {
            // The stored value is the physical one less 32768: the same
            // low 16 bits with the top bit flipped.
            const unsigned v = pattern_value(y0 + r, x0 + c) ^ 0x8000u;
            put_sample_bits(&row[2 * (size_t)c], v, 2);
        }
        if (fwrite(row.data(), 1, row.size(), out) != row.size()) {
            perror(path.c_str());
            exit(1);
        }
    }
    const uint64_t data = (uint64_t)cols * rows * 2;
    std::vector<unsigned char> pad((FITS_BLOCK_SIZE - data % FITS_BLOCK_SIZE) % FITS_BLOCK_SIZE);
    fwrite(pad.data(), 1, pad.size(), out);
    if (fclose(out) != 0) {
        perror(path.c_str());
        exit(1);
    }
}

int main(int argc, char **argv)
{
    if (argc == 4 && strcmp(argv[2], "huge") == 0) {
        const int size = atoi(argv[3]);
        write_pattern_image(std::string(argv[1]) + "/huge-u16-" + argv[3] + ".fits", size, size,
                            0, 0);
        return 0;
    }
    if (argc == 7 && strcmp(argv[2], "region") == 0) {
        const int x0 = atoi(argv[3]), y0 = atoi(argv[4]);
        const int cols = atoi(argv[5]), rows = atoi(argv[6]);
        write_pattern_image(std::string(argv[1]) + "/region-u16-" + argv[3] + "-" + argv[4] +
                                "-" + argv[5] + "x" + argv[6] + ".fits",
                            cols, rows, x0, y0);
        return 0;
    }
    if (argc == 3 && strcmp(argv[2], "composite") == 0) {
        for (const image_spec &spec : IMAGES) {
            if (strcmp(spec.name, "f32") != 0)
                continue;
            image_spec small = spec;
            small.size = SMALL_SIZE;
            for (int channel = 1; channel <= 2; channel++) {
                write_image(argv[1], &small, "small-", channel);
                write_image(argv[1], &spec, "", channel);
            }
        }
        return 0;
    }
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: make_inputs FOLDER [all | small]\n"
                        "       make_inputs FOLDER huge SIZE\n"
                        "       make_inputs FOLDER region X0 Y0 COLS ROWS\n"
                        "       make_inputs FOLDER composite\n");
        return 1;
    }
    const int small_only = argc == 3 && strcmp(argv[2], "small") == 0;
    for (const image_spec &spec : IMAGES) {
        image_spec small = spec;
        small.size = SMALL_SIZE;
        write_image(argv[1], &small, "small-");
        if (!small_only)
            write_image(argv[1], &spec, "");
    }
    return 0;
}
