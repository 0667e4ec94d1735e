// Reading the planes into the pixel array and writing the image.
#include "converter.h"

#include "fits_sample.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>

// The raster reads at most this many bytes at a time: whole samples, in
// cache.
static const size_t RASTER_CHUNK_BYTES = 1 << 16;

// A table pays for itself when the image has several times as many samples
// as the table has entries.
static const size_t TABLE_WORTH = 4;

// The index of a sample in the table: its bytes as an unsigned number.
static unsigned table_index(const unsigned char *p, int size)
{
    return size == 1 ? p[0] : (unsigned)p[0] << 8 | p[1];
}

void init_sample_mapping(sample_mapping *m, const run_state *run,
                         size_t samples)
{
    const fits_header *h = &run->header;
    m->bitpix = h->bitpix;
    m->bscale = h->bscale;
    m->bzero = h->bzero;
    m->datamin = run->datamin;
    m->scale = run->scale;
    m->maxval = run->maxval;
    const int size = fits_sample_bytes(h->bitpix);
    const size_t entries = size == 1 ? 256 : MAPPING_TABLE_SIZE;
    m->use_table = (h->bitpix == 8 || h->bitpix == 16) &&
                   samples >= TABLE_WORTH * entries;
    if (!m->use_table)
        return;
    // Every entry is worked out from the bytes it stands for, through the
    // same decoding and mapping as a single sample.
    for (size_t i = 0; i < entries; i++) {
        unsigned char bytes[2] = {(unsigned char)(size == 1 ? i : i >> 8),
                                  (unsigned char)i};
        double v = size == 1 ? decode_u8(bytes) : decode_s16(bytes);
        m->table[table_index(bytes, size)] = (uint16_t)map_sample(
            v, m->bscale, m->bzero, m->datamin, m->scale, m->maxval);
    }
}

// One loop per field and sample type, so the per-sample work has no
// branch on either.
template <uint32_t pixel::*field, int size>
static void map_by_table(const sample_mapping *m, const unsigned char *p,
                         size_t count, pixel *row)
{
    for (size_t i = 0; i < count; i++)
        row[i].*field = m->table[table_index(p + i * size, size)];
}

template <uint32_t pixel::*field, typename T, T load(const unsigned char *)>
static void map_each(const sample_mapping *m, const unsigned char *p,
                     size_t count, pixel *row)
{
    const double bscale = m->bscale, bzero = m->bzero;
    const double datamin = m->datamin, scale = m->scale;
    const uint32_t maxval = m->maxval;
    for (size_t i = 0; i < count; i++)
        row[i].*field = map_sample((double)load(p + i * sizeof(T)), bscale,
                                   bzero, datamin, scale, maxval);
}

#ifdef __SSE2__
// map_sample on two samples at once: the same operations in the same
// order, each exact in its lane, and the clamp as a minimum and a maximum.
// MINPD gives its second operand unless the first is smaller, so a NaN k
// becomes maxval, and k at or above maxval becomes maxval; MAXPD then
// turns anything below 0 into 0.  What is left lies in 0..maxval, where
// the conversion truncates as map_sample's does.
struct mapping_lanes {
    __m128d bscale, bzero, datamin, scale, top, zero;
};

static mapping_lanes lanes_of(const sample_mapping *m)
{
    return mapping_lanes{_mm_set1_pd(m->bscale), _mm_set1_pd(m->bzero),
                         _mm_set1_pd(m->datamin), _mm_set1_pd(m->scale),
                         _mm_set1_pd((double)m->maxval), _mm_setzero_pd()};
}

// Two mapped values, in the low two 32-bit lanes.
static inline __m128i map_two(const mapping_lanes *l, __m128d v)
{
    __m128d k = _mm_mul_pd(_mm_sub_pd(_mm_add_pd(_mm_mul_pd(v, l->bscale), l->bzero),
                                      l->datamin),
                           l->scale);
    k = _mm_max_pd(_mm_min_pd(k, l->top), l->zero);
    return _mm_cvttpd_epi32(k);
}

// Four mapped values from four samples of type T (int32_t, float or
// double).
template <typename T>
static inline __m128i map_four(const mapping_lanes *l, const unsigned char *p)
{
    __m128d a, b;
    if (std::is_same<T, float>::value) {
        const __m128 f = load4_f32(p);
        a = _mm_cvtps_pd(f);
        b = _mm_cvtps_pd(_mm_movehl_ps(f, f));
    } else if (std::is_same<T, int32_t>::value) {
        const __m128i x = load4_be32(p);
        a = _mm_cvtepi32_pd(x);
        b = _mm_cvtepi32_pd(_mm_shuffle_epi32(x, _MM_SHUFFLE(1, 0, 3, 2)));
    } else {
        a = load2_f64(p);
        b = load2_f64(p + 16);
    }
    return _mm_unpacklo_epi64(map_two(l, a), map_two(l, b));
}
#endif

// Samples of the wider types (32-bit, single and double): with SSE2 four at
// a time, each value stored straight into its field, and the odd few at
// the end one at a time.
template <uint32_t pixel::*field, typename T, T load(const unsigned char *)>
static void map_wide(const sample_mapping *m, const unsigned char *p,
                     size_t count, pixel *row)
{
    size_t i = 0;
#ifdef __SSE2__
    const mapping_lanes l = lanes_of(m);
    for (; i + 4 <= count; i += 4) {
        __m128i v = map_four<T>(&l, p + i * sizeof(T));
        row[i].*field = (uint32_t)_mm_cvtsi128_si32(v);
        row[i + 1].*field = (uint32_t)_mm_cvtsi128_si32(_mm_srli_si128(v, 4));
        row[i + 2].*field = (uint32_t)_mm_cvtsi128_si32(_mm_srli_si128(v, 8));
        row[i + 3].*field = (uint32_t)_mm_cvtsi128_si32(_mm_srli_si128(v, 12));
    }
#endif
    map_each<field, T, load>(m, p + i * sizeof(T), count - i, row + i);
}

template <uint32_t pixel::*field>
static void map_into(const sample_mapping *m, const unsigned char *p,
                     size_t count, pixel *row)
{
    if (m->use_table) {
        if (m->bitpix == 8)
            map_by_table<field, 1>(m, p, count, row);
        else
            map_by_table<field, 2>(m, p, count, row);
        return;
    }
    switch (m->bitpix) {
    case 8:
        map_each<field, uint8_t, load_u8>(m, p, count, row);
        break;
    case 16:
        map_each<field, int16_t, load_s16>(m, p, count, row);
        break;
    case 32:
        map_wide<field, int32_t, load_s32>(m, p, count, row);
        break;
    case -32:
        map_wide<field, float, load_f32>(m, p, count, row);
        break;
    case -64:
        map_wide<field, double, load_f64>(m, p, count, row);
        break;
    }
}

void map_samples(const sample_mapping *m, const unsigned char *bytes,
                 size_t count, pixel *row, int field)
{
    if (field == 0)
        map_into<&pixel::r>(m, bytes, count, row);
    else if (field == 1)
        map_into<&pixel::g>(m, bytes, count, row);
    else
        map_into<&pixel::b>(m, bytes, count, row);
}

// With a table, each pixel is written whole, once, instead of one field at
// a time.
template <int size>
static void map_color_by_table(const sample_mapping *m,
                               const unsigned char *const bytes[3],
                               size_t count, pixel *row)
{
    const unsigned char *r = bytes[0], *g = bytes[1], *b = bytes[2];
    const uint16_t *table = m->table;
    for (size_t i = 0; i < count; i++)
        row[i] = pixel{table[table_index(r + i * size, size)],
                       table[table_index(g + i * size, size)],
                       table[table_index(b + i * size, size)]};
}

void map_color_samples(const sample_mapping *m,
                       const unsigned char *const bytes[3], size_t count,
                       pixel *row)
{
    if (m->use_table && m->bitpix == 8) {
        map_color_by_table<1>(m, bytes, count, row);
    } else if (m->use_table) {
        map_color_by_table<2>(m, bytes, count, row);
    } else {
        for (int field = 0; field < 3; field++)
            map_samples(m, bytes[field], count, row, field);
    }
}

// field: 0 red, 1 green, 2 blue; nullptr rows means read and drop.
static void read_plane(run_state *run, const sample_mapping *m, pixel **rows,
                       int field)
{
    unsigned char chunk[RASTER_CHUNK_BYTES];
    const int bitpix = run->header.bitpix;
    // check_header has admitted only known sample types.
    const size_t size = (size_t)fits_sample_bytes(bitpix);
    const size_t per_chunk = RASTER_CHUNK_BYTES / (size ? size : 1);
    for (int r = 0; r < run->rows; r++) {
        // -flip chooses the destination row, so the image is still read in
        // one pass, in file order.
        const int dest = run->flip ? run->rows - 1 - r : r;
        pixel *row = rows != nullptr ? rows[dest] : nullptr;
        size_t c = 0;
        while (c < (size_t)run->cols) {
            size_t n = (size_t)run->cols - c;
            if (n > per_chunk)
                n = per_chunk;
            read_sample_bytes(run->in, bitpix, chunk, n);
            if (row != nullptr)
                map_samples(m, chunk, n, row + c, field);
            c += n;
        }
    }
}

static void read_gray(run_state *run, const sample_mapping *m, pixel **pixels)
{
    pm_message("writing PGM file");
    // The counter is wider than a plane number: a file of 2147483647 planes
    // must not overflow it on the way out of the loop.
    for (int64_t plane = 1; plane <= run->imagenum; plane++) {
        if (plane != run->imagenum) {
            pm_message("skipping image plane %d of %d", (int)plane, run->planes);
            read_plane(run, m, nullptr, 0);
        } else {
            if (run->planes > 1)
                pm_message("reading image plane %d of %d", (int)plane, run->planes);
            // A fresh array is all zero bytes, so the first two fields of
            // every gray pixel are already 0.
            read_plane(run, m, pixels, 2);
        }
    }
}

// Where the next bytes of one plane are, in a file that can be read at any
// offset.
struct plane_cursor {
    int fd;
    off_t at;
};

// Reads exactly n bytes at the cursor and moves it on.  0 when the file
// cannot give them all: its end, or a read error.
static int read_at(plane_cursor *cursor, unsigned char *bytes, size_t n)
{
    while (n > 0) {
        ssize_t got = pread(cursor->fd, bytes, n, cursor->at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return 0;
        bytes += got;
        n -= (size_t)got;
        cursor->at += got;
    }
    return 1;
}

// Maps count samples of each plane, numbered in file order from first,
// into their pixels, row by row (-flip choosing the row as in read_plane).
static void store_color_samples(const run_state *run, const sample_mapping *m,
                                const unsigned char *const chunks[3],
                                size_t first, size_t count, pixel **pixels)
{
    const size_t size = (size_t)fits_sample_bytes(run->header.bitpix);
    const size_t cols = (size_t)run->cols;
    size_t done = 0;
    while (done < count) {
        const size_t r = (first + done) / cols, c = (first + done) % cols;
        const size_t dest = run->flip ? (size_t)run->rows - 1 - r : r;
        const size_t n = cols - c < count - done ? cols - c : count - done;
        const unsigned char *const at[3] = {chunks[0] + done * size,
                                            chunks[1] + done * size,
                                            chunks[2] + done * size};
        map_color_samples(m, at, n, pixels[dest] + c);
        done += n;
    }
}

// Each plane of a colour image read side by side is read this many bytes
// at a time: the three chunks and their pixels stay in cache together.
static const size_t SIDE_BY_SIDE_CHUNK_BYTES = 1 << 15;

// Reading plane number `failed` (counted from 0) went wrong, with every
// plane before it read up to the same place.  Plane by plane, each plane
// before it would have been read to its end first, the next plane
// announced, and so on up to the failed one: do just that, so that the
// messages and the error come out the same.
[[noreturn]] static void fail_as_plane_by_plane(run_state *run,
                                                plane_cursor *cursors,
                                                int failed, off_t data_at,
                                                off_t plane_bytes,
                                                unsigned char *chunk)
{
    for (int p = 0; p < failed; p++) {
        const off_t end = data_at + (p + 1) * plane_bytes;
        while (cursors[p].at < end) {
            off_t n = end - cursors[p].at;
            if (n > (off_t)SIDE_BY_SIDE_CHUNK_BYTES)
                n = (off_t)SIDE_BY_SIDE_CHUNK_BYTES;
            if (!read_at(&cursors[p], chunk, (size_t)n))
                pm_error("EOF / read error");
        }
        pm_message("reading image plane %d of %d", p + 2, run->planes);
    }
    pm_error("EOF / read error");
}

// Colour from a file that can be read at any offset: the three planes are
// read side by side, a chunk of each, so that each pixel gets its three
// fields at once and the array is written in one pass instead of one pass
// per plane.  The messages come out in the same order as plane by plane
// (the later planes' when all is read), and so does a failure.
static void read_color_side_by_side(run_state *run, const sample_mapping *m,
                                    pixel **pixels, off_t data_at)
{
    unsigned char chunks[3][SIDE_BY_SIDE_CHUNK_BYTES];
    const unsigned char *const planes[3] = {chunks[0], chunks[1], chunks[2]};
    const size_t size = (size_t)fits_sample_bytes(run->header.bitpix);
    const size_t per_chunk = SIDE_BY_SIDE_CHUNK_BYTES / size;
    const size_t per_plane = (size_t)run->rows * (size_t)run->cols;
    const off_t plane_bytes = (off_t)(per_plane * size);
    const int fd = fileno(run->in);
    plane_cursor cursors[3] = {{fd, data_at},
                               {fd, data_at + plane_bytes},
                               {fd, data_at + 2 * plane_bytes}};
    pm_message("reading image plane %d of %d", 1, run->planes);
    for (size_t first = 0; first < per_plane; first += per_chunk) {
        const size_t n = per_plane - first < per_chunk ? per_plane - first
                                                        : per_chunk;
        for (int p = 0; p < 3; p++) {
            if (!read_at(&cursors[p], chunks[p], n * size))
                fail_as_plane_by_plane(run, cursors, p, data_at, plane_bytes,
                                       chunks[p]);
        }
        store_color_samples(run, m, planes, first, n, pixels);
    }
    pm_message("reading image plane %d of %d", 2, run->planes);
    pm_message("reading image plane %d of %d", 3, run->planes);
}

static void read_color(run_state *run, const sample_mapping *m,
                       pixel **pixels)
{
    pm_message("writing PPM file");
    struct stat st;
    const off_t data_at = ftello(run->in);
    // Samples read only to be dropped go plane by plane: there are no
    // pixels to fill side by side.
    if (pixels != nullptr && data_at >= 0 && fstat(fileno(run->in), &st) == 0 &&
        S_ISREG(st.st_mode)) {
        read_color_side_by_side(run, m, pixels, data_at);
        return;
    }
    // A pipe or a decompressing stream can only be read in order.
    for (int plane = 1; plane <= run->planes; plane++) {
        pm_message("reading image plane %d of %d", plane, run->planes);
        read_plane(run, m, pixels, plane - 1);
    }
}

// nullptr pixels: every plane is read and dropped.
static void read_planes(run_state *run, const sample_mapping *m, pixel **pixels)
{
    if (run->kind == OUTPUT_GRAY)
        read_gray(run, m, pixels);
    else
        read_color(run, m, pixels);
}

// The bytes of the samples this phase reads: every plane up to the chosen
// one, or the three of a colour image.  UINT64_MAX when past 64 bits.
static uint64_t raster_bytes(const run_state *run)
{
    uint64_t planes = run->kind == OUTPUT_GRAY ? (uint64_t)run->imagenum : 3;
    uint64_t bytes = 0;
    if (__builtin_mul_overflow((uint64_t)run->cols, (uint64_t)run->rows, &bytes) ||
        __builtin_mul_overflow(bytes, planes, &bytes) ||
        __builtin_mul_overflow(bytes, (uint64_t)fits_sample_bytes(run->header.bitpix),
                               &bytes))
        return UINT64_MAX;
    return bytes;
}

// Whether the input is a regular file with fewer bytes left than this phase
// reads.  A pipe cannot tell, and is never taken for short.
static int input_is_short(const run_state *run)
{
    struct stat st;
    if (fstat(fileno(run->in), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    off_t at = ftello(run->in);
    if (at < 0 || at > st.st_size)
        return 0;
    return (uint64_t)(st.st_size - at) < raster_bytes(run);
}

void convert_raster(run_state *run)
{
    // A size that could never be allocated is refused before anything else.
    pm_check_array_size(run->cols, run->rows, (int)sizeof(pixel));
    // Static: the table is too large for the stack, and one run maps once.
    static sample_mapping mapping;
    init_sample_mapping(&mapping, run, (size_t)run->cols * (size_t)run->rows);
    // A file too short for the planes read here fails part way through the
    // read in any case.  Read it with nowhere to keep the samples: the same
    // messages and the same "EOF / read error", without first taking the
    // memory, and writing a row pointer for every row, of an image that can
    // never be written (a few bytes of header could otherwise cost
    // gigabytes and many seconds).  Should the file have grown meanwhile,
    // the samples are there after all: start again at the first data byte.
    if (input_is_short(run)) {
        off_t data_start = ftello(run->in);
        read_planes(run, &mapping, nullptr);
        if (fseeko(run->in, data_start, SEEK_SET) != 0)
            pm_error("EOF / read error");
    }

    pixel **pixels =
        (pixel **)pm_allocarray(run->cols, run->rows, (int)sizeof(pixel));
    read_planes(run, &mapping, pixels);
    // A decompressed file is checked to its end before its image is written.
    pm_finish_input(run->in);

    pnm_writepnm(stdout, pixels, run->cols, run->rows, run->maxval,
                 run->kind == OUTPUT_GRAY ? PGM_FORMAT : PPM_FORMAT,
                 run->noraw);
    pm_freearray((void **)pixels, run->rows);
    pm_close(run->in);
    pm_close(stdout);
    exit(0);
}
