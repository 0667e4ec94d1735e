// The mapping of samples onto 0..maxval.
#include "mapping.h"

#include <cmath>
#include <type_traits>

void compute_scaling(int depth, scaling *s)
{
    const double width = s->datamax - s->datamin;
    if (s->stretch.kind != STRETCH_LINEAR || s->display_range)
        s->maxval = depth == 16 ? 65535 : 255;
    else if (depth == 8)
        s->maxval = 255;
    else if (depth == 16)
        s->maxval = 65535;
    else if (width < PNM_MAXVAL_LIMIT)
        s->maxval = (uint32_t)width;
    else
        s->maxval = PNM_MAXVAL_LIMIT; // also when the width is not a number
    s->scale = linear_scale(s->datamin, s->datamax, s->maxval);
}

uint32_t map_stretched(double v, double datamin, double datamax,
                       uint32_t maxval, const stretch_spec *spec)
{
    if (spec->kind == STRETCH_LINEAR)
        return clamp_to_maxval((v - datamin) * linear_scale(datamin, datamax, maxval),
                               maxval);
    const double x = stretch_place(v, datamin, datamax);
    if (std::isnan(x))
        return maxval;
    return clamp_to_maxval(stretch_value(spec, x) * maxval, maxval);
}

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

// The types that the SSE2 loops take four at a time: 32-bit integers,
// single and double floats.  SSE2 cannot widen 64-bit integers, which
// take the plain loops.
template <typename S>
constexpr bool loads_four = S::SIZE >= 4 && !(S::INTEGER && S::SIZE == 8);

// The index of a sample in the table: its bytes as an unsigned number.
static unsigned table_index(const unsigned char *p, int size)
{
    return size == 1 ? p[0] : (unsigned)p[0] << 8 | p[1];
}

void init_sample_mapping(sample_mapping *m, const fits_header *h,
                         const scaling *s, uint64_t samples)
{
    m->type = find_sample_type(h->bitpix);
    m->bscale = h->bscale;
    m->bzero = h->bzero;
    m->blank = fits_blank(h);
    m->range = *s;
    m->form = LOOP_FAST;
    m->use_levels = 0;
    m->use_cuts = 0;
    const int stretched = s->stretch.kind != STRETCH_LINEAR;
    const int size = m->type->bytes;
    const size_t entries = size == 1 ? 256 : MAPPING_TABLE_SIZE;
    m->use_table = size <= 2 &&
                   samples >= (stretched ? STRETCHED_TABLE_WORTH : TABLE_WORTH) * entries;
    if (!m->use_table) {
        // A curve whose levels cannot be made is evaluated for each sample.
        if (stretched && samples >= LEVELS_WORTH * s->maxval)
            m->use_levels = init_stretch_levels(&m->levels, &s->stretch, s->maxval);
        // The wide types find their samples by physical value: the cuts
        // cost about as much again as the levels.
        if (m->use_levels && size >= 4)
            m->use_cuts = init_stretch_cuts(&m->cuts, &m->levels, s->datamin, s->datamax);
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
        double v = size == 1 ? load_u8(bytes) : load_s16(bytes);
        m->table[table_index(bytes, size)] =
            (uint16_t)(stretched ? map_stretched(v * m->bscale + m->bzero, s->datamin,
                                                 s->datamax, s->maxval, &s->stretch)
                                 : map_sample(v, m->bscale, m->bzero, s->datamin,
                                              s->scale, s->maxval));
    }
    // An undefined sample is one entry, so the table costs nothing more.
    if (m->blank.given) {
        const int64_t blank = m->blank.value;
        const unsigned char bytes[2] = {
            (unsigned char)(size == 1 ? blank : (uint16_t)blank >> 8),
            (unsigned char)blank};
        m->table[table_index(bytes, size)] = (uint16_t)s->maxval;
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

// blanks: the samples are integers, and those equal to the blank value are
// undefined.
template <uint32_t pixel::*field, typename S, bool blanks>
static void map_each(const sample_mapping *m, const unsigned char *p,
                     size_t count, pixel *row)
{
    typedef typename S::value T;
    const double bscale = m->bscale, bzero = m->bzero;
    const double datamin = m->range.datamin, scale = m->range.scale;
    const uint32_t maxval = m->range.maxval;
    const T blank = blanks ? (T)m->blank.value : T();
    for (size_t i = 0; i < count; i++) {
        const T v = S::load(p + i * S::SIZE);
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
                         _mm_set1_pd(m->range.datamin), _mm_set1_pd(m->range.scale),
                         _mm_set1_pd((double)m->range.maxval), _mm_setzero_pd()};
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

// Four samples of the wider types (32-bit, single and double) as doubles,
// two in a and two in b.
template <typename S>
static inline void load_four(const unsigned char *p, __m128d *a, __m128d *b)
{
    typedef typename S::value T;
    static_assert(loads_four<S>, "four samples of the wider types");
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

// Four mapped values from four samples.
template <typename S>
static inline __m128i map_four(const mapping_lanes *l, const unsigned char *p)
{
    __m128d a, b;
    load_four<S>(p, &a, &b);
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
// equals the blank value take maxval instead.
template <uint32_t pixel::*field, typename S, bool blanks>
static void map_wide(const sample_mapping *m, const unsigned char *p,
                     size_t count, pixel *row)
{
    size_t i = 0;
#ifdef __SSE2__
    const mapping_lanes l = lanes_of(m);
    const __m128i blank = _mm_set1_epi32(blanks ? (int32_t)m->blank.value : 0);
    const __m128i top = _mm_set1_epi32((int32_t)m->range.maxval);
    for (; m->form == LOOP_FAST && i + 4 <= count; i += 4) {
        __m128i v = map_four<S>(&l, p + i * S::SIZE);
        if (blanks) {
            const __m128i undefined =
                _mm_cmpeq_epi32(load4_be32(p + i * S::SIZE), blank);
            v = _mm_or_si128(_mm_andnot_si128(undefined, v),
                             _mm_and_si128(undefined, top));
        }
        row[i].*field = (uint32_t)_mm_cvtsi128_si32(v);
        row[i + 1].*field = (uint32_t)_mm_cvtsi128_si32(_mm_srli_si128(v, 4));
        row[i + 2].*field = (uint32_t)_mm_cvtsi128_si32(_mm_srli_si128(v, 8));
        row[i + 3].*field = (uint32_t)_mm_cvtsi128_si32(_mm_srli_si128(v, 12));
    }
#endif
    map_each<field, S, blanks>(m, p + i * S::SIZE, count - i, row + i);
}

// The samples equal to the blank value become maxval.
template <uint32_t pixel::*field, typename S>
static void mark_blanks(const sample_mapping *m, const unsigned char *p,
                        size_t count, pixel *row)
{
    const typename S::value blank = (typename S::value)m->blank.value;
    for (size_t i = 0; i < count; i++)
        if (S::load(p + i * S::SIZE) == blank)
            row[i].*field = m->range.maxval;
}

// Samples through a stretch without a table: by the levels, with SSE2 the
// places of four at a time, or else by evaluating the curve for each.

template <uint32_t pixel::*field, typename S>
static void map_curve(const sample_mapping *m, const unsigned char *p,
                      size_t count, pixel *row)
{
    const double bscale = m->bscale, bzero = m->bzero;
    const double datamin = m->range.datamin, datamax = m->range.datamax;
    if (!m->use_levels) {
        for (size_t i = 0; i < count; i++)
            row[i].*field = map_stretched((double)S::load(p + i * S::SIZE) * bscale + bzero,
                                          datamin, datamax, m->range.maxval,
                                          &m->range.stretch);
        return;
    }
    size_t i = 0;
    if (m->use_cuts) {
        // Cuts are made for the wider types only.
        const stretch_cuts *cuts = &m->cuts;
#ifdef __SSE2__
        if constexpr (loads_four<S>) {
        // The cells of four values at a time: cut_cell's operations in its
        // order, each exact in its lane.  MAXPD with 0 first and MINPD with
        // the grid first keep a NaN, which the conversion turns into
        // 0x80000000, the one negative cell: that lane takes NaN's cell.
        const __m128d bscale_lanes = _mm_set1_pd(bscale), bzero_lanes = _mm_set1_pd(bzero);
        const __m128d datamin_lanes = _mm_set1_pd(cuts->datamin);
        const __m128d per_cell = _mm_set1_pd(cuts->per_cell);
        const __m128d zero = _mm_setzero_pd(), grid = _mm_set1_pd((double)cuts->grid);
        const __m128i nan_cell = _mm_set1_epi32((int32_t)cuts->grid + 1);
        for (; m->form == LOOP_FAST && i + 4 <= count; i += 4) {
            __m128d a, b;
            load_four<S>(p + i * S::SIZE, &a, &b);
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
        }
#endif
        for (; i < count; i++) {
            const double v = (double)S::load(p + i * S::SIZE) * bscale + bzero;
            row[i].*field = cut_at(cuts, v, cut_cell(cuts, v));
        }
        return;
    }
    const stretch_levels *levels = &m->levels;
#ifdef __SSE2__
    // load_four is for the wider types; 8-, 16- and 64-bit integers go one
    // at a time when they have no table.
    if constexpr (loads_four<S>) {
    if (m->form == LOOP_FAST && datamax != datamin) {
        const place_lanes l = {_mm_set1_pd(bscale),  _mm_set1_pd(bzero),
                               _mm_set1_pd(datamin), _mm_set1_pd(datamax - datamin),
                               _mm_setzero_pd(),     _mm_set1_pd(1.0)};
        double x[4];
        for (; i + 4 <= count; i += 4) {
            __m128d a, b;
            load_four<S>(p + i * S::SIZE, &a, &b);
            _mm_storeu_pd(x, place_two(&l, a));
            _mm_storeu_pd(x + 2, place_two(&l, b));
            for (int k = 0; k < 4; k++)
                row[i + k].*field = level_at(levels, x[k]);
        }
    }
    }
#endif
    for (; i < count; i++)
        row[i].*field = map_by_levels((double)S::load(p + i * S::SIZE) * bscale + bzero,
                                      datamin, datamax, levels);
}

template <uint32_t pixel::*field>
static void map_into(const sample_mapping *m, const unsigned char *p,
                     size_t count, pixel *row)
{
    if (m->use_table) {
        if (m->type->bytes == 1)
            map_by_table<field, 1>(m, p, count, row);
        else
            map_by_table<field, 2>(m, p, count, row);
        return;
    }
    // Only integer samples have a blank value (fits_blank).
    const bool stretched = m->range.stretch.kind != STRETCH_LINEAR;
    dispatch_samples(m->type->kind, m->blank.given, [&](auto s, auto b) {
        using S = decltype(s);
        constexpr bool blanks = decltype(b)::value;
        if (stretched) {
            map_curve<field, S>(m, p, count, row);
            // An undefined sample becomes maxval, whatever the curve.
            if (blanks)
                mark_blanks<field, S>(m, p, count, row);
        } else if constexpr (loads_four<S>) {
            map_wide<field, S, blanks>(m, p, count, row);
        } else {
            map_each<field, S, blanks>(m, p, count, row);
        }
    });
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
    if (m->use_table && m->type->bytes == 1) {
        map_color_by_table<1>(m, bytes, count, row);
    } else if (m->use_table) {
        map_color_by_table<2>(m, bytes, count, row);
    } else {
        for (int field = 0; field < 3; field++)
            map_samples(m, bytes[field], count, row, field);
    }
}


// The physical values v * BSCALE + BZERO of count samples, given as the
// bytes read from the file; an undefined sample (its stored value is the
// blank value) becomes NaN.
template <typename S, bool blanks>
static void physical_of(const unsigned char *p, size_t count, double bscale,
                        double bzero, int64_t blank, double *out)
{
    for (size_t i = 0; i < count; i++) {
        const typename S::value v = S::load(p + i * S::SIZE);
        out[i] = blanks && (int64_t)v == blank ? NAN : (double)v * bscale + bzero;
    }
}

void physical_values(const image_info *image, const unsigned char *bytes,
                     size_t count, double *out)
{
    const double bscale = image->header.bscale, bzero = image->header.bzero;
    const sample_blank blank = fits_blank(&image->header);
    dispatch_samples(image->type->kind, blank.given, [&](auto s, auto b) {
        physical_of<decltype(s), decltype(b)::value>(bytes, count, bscale, bzero, blank.value,
                                                     out);
    });
}

int may_be_undefined(const image_info *image)
{
    return !image->type->integer || fits_blank(&image->header).given;
}

void whiten_undefined(const image_info *image, const unsigned char *bytes,
                      size_t count, pixel *row, uint32_t maxval)
{
    const sample_blank blank = fits_blank(&image->header);
    auto whiten = [&](size_t i) { row[i].r = row[i].g = row[i].b = maxval; };
    dispatch_samples(image->type->kind, blank.given, [&](auto s, auto b) {
        using S = decltype(s);
        size_t i = 0;
        if constexpr (!S::INTEGER) {
#ifdef __SSE2__
            // Most rows hold no NaN: four or two samples are tested at once.
            if constexpr (S::SIZE == 4) {
                for (; i + 4 <= count; i += 4) {
                    const __m128 v = load4_f32(bytes + i * 4);
                    for (int m = _mm_movemask_ps(_mm_cmpunord_ps(v, v)), k = 0; m != 0;
                         m >>= 1, k++)
                        if (m & 1)
                            whiten(i + (size_t)k);
                }
            } else {
                for (; i + 2 <= count; i += 2) {
                    const __m128d v = load2_f64(bytes + i * 8);
                    for (int m = _mm_movemask_pd(_mm_cmpunord_pd(v, v)), k = 0; m != 0;
                         m >>= 1, k++)
                        if (m & 1)
                            whiten(i + (size_t)k);
                }
            }
#endif
            for (; i < count; i++)
                if (S::is_nan(bytes + i * S::SIZE))
                    whiten(i);
        } else if constexpr (decltype(b)::value) {
            for (; i < count; i++)
                if ((int64_t)S::load(bytes + i * S::SIZE) == blank.value)
                    whiten(i);
        }
    });
}
