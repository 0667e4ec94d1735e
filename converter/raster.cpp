// Reading the planes into the pixel array and writing the image.
#include "converter.h"

#include "input.h"

#include "fits_sample.h"

#include <cstdlib>
#include <type_traits>

// A table pays for itself when the image has several times as many samples
// as the table has entries.  Through a stretch, one evaluation of the curve
// costs far more than a sample mapped by a table, and as many samples as
// entries are enough.
static const size_t TABLE_WORTH = 4;
static const size_t STRETCHED_TABLE_WORTH = 1;

// A stretch's levels cost about ten evaluations of the curve for each
// sample value (stretch.h); they pay when there are this many samples for
// each.
static const uint64_t LEVELS_WORTH = 16;

// The index of a sample in the table: its bytes as an unsigned number.
static unsigned table_index(const unsigned char *p, int size)
{
    return size == 1 ? p[0] : (unsigned)p[0] << 8 | p[1];
}

void init_sample_mapping(sample_mapping *m, const fits_header *h,
                         const scaling *s, uint64_t samples)
{
    m->bitpix = h->bitpix;
    m->bscale = h->bscale;
    m->bzero = h->bzero;
    m->datamin = s->datamin;
    m->datamax = s->datamax;
    m->scale = s->scale;
    m->maxval = s->maxval;
    m->blank = fits_blank_value(h);
    m->stretch = s->stretch;
    m->use_levels = 0;
    m->use_cuts = 0;
    const int stretched = s->stretch.kind != STRETCH_LINEAR;
    const int size = fits_sample_bytes(h->bitpix);
    const size_t entries = size == 1 ? 256 : MAPPING_TABLE_SIZE;
    m->use_table = (h->bitpix == 8 || h->bitpix == 16) &&
                   samples >= (stretched ? STRETCHED_TABLE_WORTH : TABLE_WORTH) * entries;
    if (!m->use_table) {
        // A curve whose levels cannot be made is evaluated for each sample.
        if (stretched && samples >= LEVELS_WORTH * m->maxval)
            m->use_levels = init_stretch_levels(&m->levels, &m->stretch, m->maxval);
        // The wide types find their samples by physical value: the cuts
        // cost about as much again as the levels.
        if (m->use_levels && size >= 4)
            m->use_cuts = init_stretch_cuts(&m->cuts, &m->levels, m->datamin, m->datamax);
        // The cuts need only the levels' starts, not their grid.
        if (m->use_cuts)
            std::vector<uint16_t>().swap(m->levels.at_grid);
        return;
    }
    // Every entry is worked out from the bytes it stands for, through the
    // same decoding and mapping as a single sample.
    for (size_t i = 0; i < entries; i++) {
        unsigned char bytes[2] = {(unsigned char)(size == 1 ? i : i >> 8),
                                  (unsigned char)i};
        double v = size == 1 ? decode_u8(bytes) : decode_s16(bytes);
        m->table[table_index(bytes, size)] =
            (uint16_t)(stretched ? map_stretched(v * m->bscale + m->bzero, m->datamin,
                                                 m->datamax, m->maxval, &m->stretch)
                                 : map_sample(v, m->bscale, m->bzero, m->datamin,
                                              m->scale, m->maxval));
    }
    // An undefined sample is one entry, so the table costs nothing more.
    if (m->blank != FITS_NO_BLANK) {
        const unsigned char bytes[2] = {
            (unsigned char)(size == 1 ? m->blank : (uint16_t)m->blank >> 8),
            (unsigned char)m->blank};
        m->table[table_index(bytes, size)] = (uint16_t)m->maxval;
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

// blanks: the samples are integers, and those equal to m->blank are
// undefined.
template <uint32_t pixel::*field, typename T, T load(const unsigned char *),
          bool blanks>
static void map_each(const sample_mapping *m, const unsigned char *p,
                     size_t count, pixel *row)
{
    const double bscale = m->bscale, bzero = m->bzero;
    const double datamin = m->datamin, scale = m->scale;
    const uint32_t maxval = m->maxval;
    const T blank = blanks ? (T)m->blank : T();
    for (size_t i = 0; i < count; i++) {
        const T v = load(p + i * sizeof(T));
        row[i].*field = blanks && v == blank
                            ? maxval
                            : map_sample((double)v, bscale, bzero, datamin,
                                         scale, maxval);
    }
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

// Four samples of type T (int32_t, float or double) as doubles, two in a
// and two in b.
template <typename T>
static inline void load_four(const unsigned char *p, __m128d *a, __m128d *b)
{
    if (std::is_same<T, float>::value) {
        const __m128 f = load4_f32(p);
        *a = _mm_cvtps_pd(f);
        *b = _mm_cvtps_pd(_mm_movehl_ps(f, f));
    } else if (std::is_same<T, int32_t>::value) {
        const __m128i x = load4_be32(p);
        *a = _mm_cvtepi32_pd(x);
        *b = _mm_cvtepi32_pd(_mm_shuffle_epi32(x, _MM_SHUFFLE(1, 0, 3, 2)));
    } else {
        *a = load2_f64(p);
        *b = load2_f64(p + 16);
    }
}

// Four mapped values from four samples of type T.
template <typename T>
static inline __m128i map_four(const mapping_lanes *l, const unsigned char *p)
{
    __m128d a, b;
    load_four<T>(p, &a, &b);
    return _mm_unpacklo_epi64(map_two(l, a), map_two(l, b));
}

// stretch_place of two physical values on a range of some width: the same
// operations in the same order, each exact in its lane.  MAXPD with 0
// first gives 0 only when the place is below it, and MINPD with 1 first
// gives 1 only when it is above; a NaN place stays NaN through both.
struct place_lanes {
    __m128d bscale, bzero, datamin, width, zero, one;
};

static inline __m128d place_two(const place_lanes *l, __m128d v)
{
    const __m128d physical = _mm_add_pd(_mm_mul_pd(v, l->bscale), l->bzero);
    const __m128d x = _mm_div_pd(_mm_sub_pd(physical, l->datamin), l->width);
    return _mm_min_pd(l->one, _mm_max_pd(l->zero, x));
}
#endif

// Samples of the wider types (32-bit, single and double): with SSE2 four at
// a time, each value stored straight into its field, and the odd few at
// the end one at a time.  blanks (32-bit only): the lanes whose sample
// equals m->blank take maxval instead.
template <uint32_t pixel::*field, typename T, T load(const unsigned char *),
          bool blanks>
static void map_wide(const sample_mapping *m, const unsigned char *p,
                     size_t count, pixel *row)
{
    size_t i = 0;
#ifdef __SSE2__
    const mapping_lanes l = lanes_of(m);
    const __m128i blank = _mm_set1_epi32(blanks ? (int32_t)m->blank : 0);
    const __m128i top = _mm_set1_epi32((int32_t)m->maxval);
    for (; i + 4 <= count; i += 4) {
        __m128i v = map_four<T>(&l, p + i * sizeof(T));
        if (blanks) {
            const __m128i undefined =
                _mm_cmpeq_epi32(load4_be32(p + i * sizeof(T)), blank);
            v = _mm_or_si128(_mm_andnot_si128(undefined, v),
                             _mm_and_si128(undefined, top));
        }
        row[i].*field = (uint32_t)_mm_cvtsi128_si32(v);
        row[i + 1].*field = (uint32_t)_mm_cvtsi128_si32(_mm_srli_si128(v, 4));
        row[i + 2].*field = (uint32_t)_mm_cvtsi128_si32(_mm_srli_si128(v, 8));
        row[i + 3].*field = (uint32_t)_mm_cvtsi128_si32(_mm_srli_si128(v, 12));
    }
#endif
    map_each<field, T, load, blanks>(m, p + i * sizeof(T), count - i, row + i);
}

// Samples through a stretch without a table: by the levels, with SSE2 the
// places of four at a time, or else by evaluating the curve for each.
template <uint32_t pixel::*field, typename T, T load(const unsigned char *)>
static void map_curve(const sample_mapping *m, const unsigned char *p,
                      size_t count, pixel *row);

// The samples equal to the blank value become maxval.
template <uint32_t pixel::*field, typename T, T load(const unsigned char *)>
static void mark_blanks(const sample_mapping *m, const unsigned char *p,
                        size_t count, pixel *row)
{
    const T blank = (T)m->blank;
    for (size_t i = 0; i < count; i++)
        if (load(p + i * sizeof(T)) == blank)
            row[i].*field = m->maxval;
}

template <uint32_t pixel::*field, typename T, T load(const unsigned char *)>
static void map_curve(const sample_mapping *m, const unsigned char *p,
                      size_t count, pixel *row)
{
    const double bscale = m->bscale, bzero = m->bzero;
    const double datamin = m->datamin, datamax = m->datamax;
    if (!m->use_levels) {
        for (size_t i = 0; i < count; i++)
            row[i].*field = map_stretched((double)load(p + i * sizeof(T)) * bscale + bzero,
                                          datamin, datamax, m->maxval, &m->stretch);
        return;
    }
    size_t i = 0;
    if (m->use_cuts) {
        const stretch_cuts *cuts = &m->cuts;
#ifdef __SSE2__
        // The cells of four values at a time: cut_cell's operations in its
        // order, each exact in its lane.  MAXPD with 0 first and MINPD with
        // the grid first keep a NaN, which the conversion turns into
        // 0x80000000, the one negative cell: that lane takes NaN's cell.
        const __m128d bscale_lanes = _mm_set1_pd(bscale), bzero_lanes = _mm_set1_pd(bzero);
        const __m128d datamin_lanes = _mm_set1_pd(cuts->datamin);
        const __m128d per_cell = _mm_set1_pd(cuts->per_cell);
        const __m128d zero = _mm_setzero_pd(), grid = _mm_set1_pd((double)cuts->grid);
        const __m128i nan_cell = _mm_set1_epi32((int32_t)cuts->grid + 1);
        for (; i + 4 <= count; i += 4) {
            __m128d a, b;
            load_four<T>(p + i * sizeof(T), &a, &b);
            a = _mm_add_pd(_mm_mul_pd(a, bscale_lanes), bzero_lanes);
            b = _mm_add_pd(_mm_mul_pd(b, bscale_lanes), bzero_lanes);
            const __m128d ya = _mm_min_pd(
                grid, _mm_max_pd(zero, _mm_mul_pd(_mm_sub_pd(a, datamin_lanes), per_cell)));
            const __m128d yb = _mm_min_pd(
                grid, _mm_max_pd(zero, _mm_mul_pd(_mm_sub_pd(b, datamin_lanes), per_cell)));
            __m128i cells = _mm_unpacklo_epi64(_mm_cvttpd_epi32(ya), _mm_cvttpd_epi32(yb));
            const __m128i is_nan = _mm_cmplt_epi32(cells, _mm_setzero_si128());
            cells = _mm_or_si128(_mm_andnot_si128(is_nan, cells), _mm_and_si128(is_nan, nan_cell));
            const uint32_t c0 = (uint32_t)_mm_cvtsi128_si32(cells);
            const uint32_t c1 = (uint32_t)_mm_cvtsi128_si32(_mm_srli_si128(cells, 4));
            const uint32_t c2 = (uint32_t)_mm_cvtsi128_si32(_mm_srli_si128(cells, 8));
            const uint32_t c3 = (uint32_t)_mm_cvtsi128_si32(_mm_srli_si128(cells, 12));
            row[i].*field = cut_at(cuts, _mm_cvtsd_f64(a), c0);
            row[i + 1].*field = cut_at(cuts, _mm_cvtsd_f64(_mm_unpackhi_pd(a, a)), c1);
            row[i + 2].*field = cut_at(cuts, _mm_cvtsd_f64(b), c2);
            row[i + 3].*field = cut_at(cuts, _mm_cvtsd_f64(_mm_unpackhi_pd(b, b)), c3);
        }
#endif
        for (; i < count; i++) {
            const double v = (double)load(p + i * sizeof(T)) * bscale + bzero;
            row[i].*field = cut_at(cuts, v, cut_cell(cuts, v));
        }
        return;
    }
    const stretch_levels *levels = &m->levels;
#ifdef __SSE2__
    // load_four is for the wider types; 8- and 16-bit samples go one at a
    // time when they have no table.
    if (sizeof(T) >= 4 && datamax != datamin) {
        const place_lanes l = {_mm_set1_pd(bscale),  _mm_set1_pd(bzero),
                               _mm_set1_pd(datamin), _mm_set1_pd(datamax - datamin),
                               _mm_setzero_pd(),     _mm_set1_pd(1.0)};
        double x[4];
        for (; i + 4 <= count; i += 4) {
            __m128d a, b;
            load_four<T>(p + i * sizeof(T), &a, &b);
            _mm_storeu_pd(x, place_two(&l, a));
            _mm_storeu_pd(x + 2, place_two(&l, b));
            for (int k = 0; k < 4; k++)
                row[i + k].*field = level_at(levels, x[k]);
        }
    }
#endif
    for (; i < count; i++)
        row[i].*field = map_by_levels((double)load(p + i * sizeof(T)) * bscale + bzero,
                                      datamin, datamax, levels);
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
    // Only integer samples have a blank value (fits_blank_value).
    const bool blanks = m->blank != FITS_NO_BLANK;
    if (m->stretch.kind != STRETCH_LINEAR) {
        switch (m->bitpix) {
        case 8:
            map_curve<field, uint8_t, load_u8>(m, p, count, row);
            break;
        case 16:
            map_curve<field, int16_t, load_s16>(m, p, count, row);
            break;
        case 32:
            map_curve<field, int32_t, load_s32>(m, p, count, row);
            break;
        case -32:
            map_curve<field, float, load_f32>(m, p, count, row);
            break;
        case -64:
            map_curve<field, double, load_f64>(m, p, count, row);
            break;
        }
        // An undefined sample becomes maxval, whatever the curve.
        if (blanks && m->bitpix == 8)
            mark_blanks<field, uint8_t, load_u8>(m, p, count, row);
        else if (blanks && m->bitpix == 16)
            mark_blanks<field, int16_t, load_s16>(m, p, count, row);
        else if (blanks && m->bitpix == 32)
            mark_blanks<field, int32_t, load_s32>(m, p, count, row);
        return;
    }
    switch (m->bitpix) {
    case 8:
        if (blanks)
            map_each<field, uint8_t, load_u8, true>(m, p, count, row);
        else
            map_each<field, uint8_t, load_u8, false>(m, p, count, row);
        break;
    case 16:
        if (blanks)
            map_each<field, int16_t, load_s16, true>(m, p, count, row);
        else
            map_each<field, int16_t, load_s16, false>(m, p, count, row);
        break;
    case 32:
        if (blanks)
            map_wide<field, int32_t, load_s32, true>(m, p, count, row);
        else
            map_wide<field, int32_t, load_s32, false>(m, p, count, row);
        break;
    case -32:
        map_wide<field, float, load_f32, false>(m, p, count, row);
        break;
    case -64:
        map_wide<field, double, load_f64, false>(m, p, count, row);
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

// Rows are read in bands of about this many bytes of each plane: few
// reads, and the band stays in cache while its rows are mapped and written.
static const uint64_t BAND_BYTES = 1 << 18;

// How the planes of the conversion are read.
enum plane_reading {
    READ_AT_OFFSETS,  // a regular file: rows read where they stand
    READ_HELD,        // the planes read into memory first
    READ_IN_ORDER,    // rows read in file order as they are written
};

// Announces each plane up to the last one read, as it is reached, and
// reads past or keeps the planes before the rows are written.  A regular
// file is only checked to hold each plane, so that a short one ends with
// the same messages and error as a read through it would.
static void walk_planes(fits_input *input, const image_info *image,
                        plane_reading reading)
{
    const int color = image->kind == OUTPUT_COLOR;
    pm_message(color ? "writing PPM file" : "writing PGM file");
    const int64_t last = color ? image->planes : image->imagenum;
    // The counter is wider than a plane number: a file of 2147483647 planes
    // must not overflow it on the way out of the loop.
    for (int64_t plane = 1; plane <= last; plane++) {
        const int converted = color || plane == image->imagenum;
        if (!converted)
            pm_message("skipping image plane %d of %d", (int)plane, image->planes);
        else if (image->planes > 1)
            pm_message("reading image plane %d of %d", (int)plane, image->planes);
        if (reading == READ_HELD && converted)
            hold_plane(input, image, plane);
        else if (reading != READ_IN_ORDER || !converted)
            skip_plane(input, image, plane);
    }
}

// Maps and writes every row, reading them a band at a time: from the
// bottom up for -flip, and the three planes side by side for colour.
static void write_rows(const run_options *opt, fits_input *input,
                       const image_info *image, const sample_mapping *m,
                       uint32_t maxval)
{
    const int color = image->kind == OUTPUT_COLOR;
    const int format = color ? PPM_FORMAT : PGM_FORMAT;
    const int planes = color ? 3 : 1;
    const int64_t first_plane = color ? 1 : image->imagenum;
    const uint64_t cols = (uint64_t)image->cols;
    const uint64_t row_bytes = cols * (uint64_t)image->type->bytes;
    uint64_t band_rows = BAND_BYTES / row_bytes;
    if (band_rows < 1)
        band_rows = 1;
    if (band_rows > (uint64_t)image->rows)
        band_rows = (uint64_t)image->rows;

    // One row of pixels; a fresh one is all zero bytes, so the first two
    // fields of every gray pixel are already 0.
    pixel **row = (pixel **)pm_allocarray(image->cols, 1, (int)sizeof(pixel));
    unsigned char *scratch[3] = {nullptr, nullptr, nullptr};
    if (input->held == nullptr) {
        for (int p = 0; p < planes; p++) {
            scratch[p] = (unsigned char *)malloc((size_t)(band_rows * row_bytes));
            if (scratch[p] == nullptr)
                pm_error("out of memory for a band of %llu rows",
                         (unsigned long long)band_rows);
        }
    }

    pnm_writepnminit(stdout, image->cols, image->rows, maxval, format, opt->noraw);
    const uint64_t rows = (uint64_t)image->rows;
    for (uint64_t done = 0; done < rows; done += band_rows) {
        const uint64_t n = rows - done < band_rows ? rows - done : band_rows;
        // The band of input rows that gives the next n output rows.
        const uint64_t first_row = opt->flip ? rows - done - n : done;
        const unsigned char *band[3];
        for (int p = 0; p < planes; p++)
            band[p] = read_samples(input, image, first_plane + p, first_row * cols,
                                   n * cols, scratch[p]);
        for (uint64_t i = 0; i < n; i++) {
            const uint64_t r = opt->flip ? n - 1 - i : i;
            if (color) {
                const unsigned char *const at[3] = {band[0] + r * row_bytes,
                                                    band[1] + r * row_bytes,
                                                    band[2] + r * row_bytes};
                map_color_samples(m, at, (size_t)cols, row[0]);
            } else {
                map_samples(m, band[0] + r * row_bytes, (size_t)cols, row[0], 2);
            }
            pnm_writepnmrow(stdout, row[0], image->cols, maxval, format, opt->noraw);
        }
    }
    for (int p = 0; p < planes; p++)
        free(scratch[p]);
    pm_freearray((void **)row, 1);
}

// Decodes every tile of the planes converted and drops the samples, so
// that a damaged tile of an image no scan has read is found before the
// first byte is written.
static void check_tiles(fits_input *input, const image_info *image)
{
    const uint64_t per_chunk = BAND_BYTES / (uint64_t)image->type->bytes;
    const uint64_t per_plane = plane_samples(image);
    unsigned char *scratch = (unsigned char *)malloc((size_t)BAND_BYTES);
    if (scratch == nullptr)
        pm_error("out of memory");
    const int color = image->kind == OUTPUT_COLOR;
    for (int64_t plane = color ? 1 : image->imagenum;
         plane <= (color ? 3 : image->imagenum); plane++) {
        for (uint64_t first = 0; first < per_plane; first += per_chunk) {
            const uint64_t n = per_plane - first < per_chunk ? per_plane - first : per_chunk;
            read_samples(input, image, plane, first, n, scratch);
        }
    }
    free(scratch);
}

void convert_image(const run_options *opt, fits_input *input,
                   const image_info *image, const scaling *s)
{
    // Static: the table is too large for the stack, and one run maps once.
    static sample_mapping mapping;
    init_sample_mapping(&mapping, &image->header, s, plane_samples(image));

    // A regular file was sized; other input is read whole before the first
    // byte is written, so that what ends it early leaves standard output
    // empty.  Only input a scan has just read through, of one plane read
    // from the top down, is streamed as it is read.
    plane_reading reading = READ_AT_OFFSETS;
    // A tile-compressed image's rows are decoded in any order too.
    if (!input->random_access && !input->tiled)
        reading = s->scanned && image->kind == OUTPUT_GRAY && !opt->flip
                      ? READ_IN_ORDER
                      : READ_HELD;
    walk_planes(input, image, reading);
    if (input->tiled && !s->scanned)
        check_tiles(input, image);
    // Decompressed input is checked to its end before its image is written.
    if (reading == READ_HELD)
        finish_input(input);

    write_rows(opt, input, image, &mapping, s->maxval);
    if (reading == READ_IN_ORDER)
        finish_input(input);
}
