// The paths that work on many samples at once (the scan's extremes, the
// mapping, with and without a table) against the rule for one sample at a
// time: read_value, then the comparison or map_sample.
#include "converter.h"
#include "mapping.h"
#include "extremes.h"
#include "fits_sample.h"

#include "files.h"
#include "fits_bytes.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>

// The scan's rule, one sample at a time in file order, passing over the
// samples equal to blank (none when there is no blank).
static void fold_one_by_one(int bitpix, const std::string &bytes, const double *blank,
                            double *lo, double *hi)
{
    FILE *in = stream_from_bytes(bytes);
    const size_t count = bytes.size() / fits_sample_bytes(bitpix);
    for (size_t i = 0; i < count; i++) {
        double v;
        read_value(in, bitpix, &v);
        if (blank != nullptr && v == *blank)
            continue;
        if (v > *hi)
            *hi = v;
        if (v < *lo)
            *lo = v;
    }
    fclose(in);
}

// Equal, and the same zero: -0 and +0 are told apart.
static bool same_value(double a, double b)
{
    return a == b && std::signbit(a) == std::signbit(b);
}

// Pseudo-random samples for bitpix, with the awkward values mixed in.
static std::vector<double> mixed_samples(int bitpix, size_t count, uint32_t seed)
{
    std::vector<double> v(count);
    for (size_t i = 0; i < count; i++) {
        seed = seed * 1664525u + 1013904223u;
        switch (bitpix) {
        case 8:
            v[i] = seed >> 24;
            break;
        case 16:
            v[i] = (int16_t)(seed >> 16);
            break;
        case 32:
            v[i] = (int32_t)seed;
            break;
        case 64:
            // Within 2^53, where the test's doubles hold every sample.
            v[i] = (double)((int64_t)(int32_t)seed * ((int64_t)1 << 21) + (seed >> 11));
            break;
        default: {
            static const double odd[] = {NAN, INFINITY, -INFINITY, 0.0, -0.0, 1e-310};
            v[i] = seed % 7 == 0 ? odd[(seed >> 8) % 6] : ((int32_t)seed) / 1024.0;
            break;
        }
        }
    }
    return v;
}

// Every third sample (from the first) set to blank, and the values next to
// it in each byte mixed in, which must not count as blank.
static std::vector<double> with_blanks(int bitpix, std::vector<double> v, int64_t blank)
{
    const int64_t low = bitpix == 8    ? 0
                        : bitpix == 16 ? INT16_MIN
                        : bitpix == 32 ? INT32_MIN
                                       : -((int64_t)1 << 53);
    const int64_t high = bitpix == 8    ? UINT8_MAX
                         : bitpix == 16 ? INT16_MAX
                         : bitpix == 32 ? INT32_MAX
                                        : (int64_t)1 << 53;
    for (size_t i = 0; i < v.size(); i += 3)
        v[i] = (double)blank;
    size_t at = 1;
    for (int64_t near : {blank - 1, blank + 1, blank ^ 0x100, blank ^ 0x10000, blank ^ 0x1000000})
        if (near >= low && near <= high && at < v.size()) {
            v[at] = (double)near;
            at += 3;
        }
    return v;
}

TEST(FoldExtremes, MatchesTheOneByOneScan)
{
    struct fold_case {
        const char *name;
        int bitpix;
        std::vector<double> samples;
        sample_blank blank = {false, 0};
    };
    std::vector<fold_case> cases = {
        {"one sample", 16, {7}},
        {"nothing but NaN", -32, {NAN, NAN, NAN}},
        {"NaN first", -64, {NAN, 3, -2, NAN}},
        {"infinities", -32, {1, INFINITY, -INFINITY, 2}},
        {"only +inf", -64, {INFINITY, INFINITY}},
        // +0 meets the scan first; a -0 later in a lower lane must not win.
        {"+0 then -0 in another lane", -32, {5, 0.0, 4, 3, 2, 6, 7, 8, -0.0, 9}},
        {"-0 then +0", -64, {5, -0.0, 4, 3, 2, 6, 7, 8, 0.0, 9}},
        {"zero as the top end", -32, {-5, -0.0, -4, -3, -2, -6, -7, -8, 0.0, -9}},
        {"zero as the top end, +0 first", -64, {-5, 0.0, -4, -3, -2, -6, -7, -8, -0.0}},
        // A NaN last in every lane must not hide the lane's extremes.
        {"NaN closing every lane", -32,
         {3, 1, 4, 1, 5, 9, 2, 6, NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN, 7}},
        {"NaN closing every lane, double", -64,
         {3, 1, 4, 1, 5, 9, 2, 6, NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN}},
        {"NaN opening every lane", -32,
         {NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN, 3, 1, 4, 1, 5, 9, 2, 6}},
        {"u8 extremes", 8, {0, 255, 17}},
        {"s16 extremes", 16, {-32768, 32767, 0}},
        {"s32 extremes", 32, {-2147483648.0, 2147483647.0, 5}},
        // Undefined samples at either end, first and last, or everywhere.
        {"u8 BLANK 0 below the rest", 8, {0, 5, 0, 9, 0}, {true, 0}},
        {"u8 BLANK 255 above the rest", 8, {255, 5, 9, 255}, {true, 255}},
        {"s16 BLANK -32768", 16, {-32768, 100, -32768, -7, 200}, {true, -32768}},
        {"s16 BLANK inside the range", 16, {-5, 3, 1, 3, 12}, {true, 3}},
        {"s32 BLANK at the top", 32, {5, 2147483647.0, -5, 7}, {true, 2147483647}},
        {"s32 BLANK at the bottom", 32, {-2147483648.0, 9, -3}, {true, INT32_MIN}},
        {"nothing but BLANK", 16, {-1, -1, -1}, {true, -1}},
        {"nothing but BLANK, 32-bit", 32, {77, 77}, {true, 77}},
    };
    for (int bitpix : {8, 16, 32, 64, -32, -64})
        for (size_t count : {1, 7, 8, 9, 63, 1000, 4099})
            cases.push_back({"mixed", bitpix, mixed_samples(bitpix, count, (uint32_t)count)});
    for (int bitpix : {8, 16, 32, 64})
        for (size_t count : {2, 9, 1000, 4099}) {
            const std::vector<double> v = mixed_samples(bitpix, count, (uint32_t)count + 5);
            const int64_t blank = (int64_t)v[count / 2];
            cases.push_back({"mixed with BLANK", bitpix, with_blanks(bitpix, v, blank),
                             sample_blank{true, blank}});
        }

    for (const fold_case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", bitpix " + std::to_string(c.bitpix) +
                     ", " + std::to_string(c.samples.size()) + " samples");
        const std::string bytes = encode_samples(c.bitpix, c.samples);
        // Starting ends as the scan has them, and ends already moved.
        const double blank = (double)c.blank.value;
        for (double start : {65535.0, 0.0, 3.0}) {
            double want_lo = start, want_hi = -start;
            fold_one_by_one(c.bitpix, bytes, c.blank.given ? &blank : nullptr,
                            &want_lo, &want_hi);
            // The loops with SSE2 and their plain forms alike.
            for (loop_form form : {LOOP_FAST, LOOP_PLAIN}) {
                double lo = start, hi = -start;
                fold_extremes(c.bitpix, (const unsigned char *)bytes.data(), c.samples.size(),
                              c.blank, &lo, &hi, form);
                EXPECT_TRUE(same_value(lo, want_lo)) << lo << " want " << want_lo;
                EXPECT_TRUE(same_value(hi, want_hi)) << hi << " want " << want_hi;
            }
        }
    }
}

TEST(FoldExtremes, ChunkByChunkIsTheWholeScan)
{
    // The scan folds one chunk after another: the ends carried between
    // chunks must give what one pass over everything gives, signed zeros
    // included.
    std::vector<double> v = mixed_samples(-32, 3000, 99);
    for (double &x : v)
        x = x == 0 ? 1 : std::fabs(x); // NaN stays NaN
    v[10] = 0.0; // the smallest value, first as +0, later as -0
    v[2500] = -0.0;
    const std::string bytes = encode_samples(-32, v);
    double want_lo = 1e300, want_hi = -1e300;
    fold_one_by_one(-32, bytes, nullptr, &want_lo, &want_hi);
    double lo = 1e300, hi = -1e300;
    for (size_t at = 0; at < v.size(); at += 333) {
        size_t n = std::min<size_t>(333, v.size() - at);
        fold_extremes(-32, (const unsigned char *)bytes.data() + at * 4, n, sample_blank{false, 0}, &lo,
                      &hi);
    }
    EXPECT_TRUE(same_value(lo, want_lo));
    EXPECT_TRUE(same_value(lo, 0.0));
    EXPECT_TRUE(same_value(hi, want_hi));
}

// A run state with a range and the mapping it gives; a BLANK card when
// blank_given.
struct mapping_setup {
    const char *name;
    int bitpix;
    double bscale, bzero, datamin, datamax;
    int blank_given = 0;
    int blank = 0;
};

TEST(MapSamples, MatchesMapSampleOfEachDecodedSample)
{
    const mapping_setup setups[] = {
        {"u8 plain", 8, 1, 0, 0, 255},
        {"u8 narrow range", 8, 1, 0, 100.5, 130},
        {"u8 scaled", 8, -2.5, 300, 0, 255},
        {"s16 with BZERO", 16, 1, 32768, 900, 60000},
        {"s16 negative BSCALE", 16, -1, 0, -32767, 32768},
        {"s16 wide range", 16, 1, 0, -1e6, 1e6},
        {"s16 zero width", 16, 1, 0, 5, 5},
        {"s32", 32, 1, 0, -2e9, 2e9},
        {"s32 small range", 32, 0.001, 0, -10, 10},
        {"f32", -32, 1, 0, -100, 100},
        {"f32 width under 1", -32, 1, 0, 0, 0.5},
        {"f64", -64, 1, 0, -1e6, 1e6},
        {"f64 tiny", -64, 1e-300, 0, -1e-290, 1e-290},
        // An undefined sample becomes maxval; its neighbours map as usual.
        {"u8 BLANK 0", 8, 1, 0, 0, 255, 1, 0},
        {"u8 BLANK 255, scaled", 8, -2.5, 300, 0, 255, 1, 255},
        {"s16 BLANK -32768 with BZERO", 16, 1, 32768, 900, 60000, 1, -32768},
        {"s16 BLANK inside a narrow range", 16, 1, 0, -100, 100, 1, 7},
        {"s32 BLANK", 32, 1, 0, -2e9, 2e9, 1, INT32_MIN},
        {"s32 BLANK, BSCALE", 32, 0.001, 0, -10, 10, 1, 0x01020304},
        {"s64", 64, 1, 0, -1e15, 1e15},
        {"s64 BSCALE, BZERO", 64, 1e-9, -3, -2e6, 2e6},
        {"s64 BLANK", 64, 1, 0, -1e15, 1e15, 1, -77},
        // A BLANK no sample of the type can hold marks none: not 255 as
        // -1 cut to 8 bits, nor -25536 as 40000 cut to 16.
        {"u8 BLANK -1", 8, 1, 0, 0, 255, 1, -1},
        {"s16 BLANK 40000", 16, 1, 0, -32768, 32767, 1, 40000},
        // NaN marks the undefined samples of a float image, never BLANK.
        {"f32 with a BLANK card", -32, 1, 0, -100, 100, 1, 0},
        {"f64 with a BLANK card", -64, 1, 0, -1e6, 1e6, 1, 0},
    };
    // The table is used for 8- and 16-bit only; try with and without it,
    // and into every field.
    std::unique_ptr<sample_mapping> m(new sample_mapping);
    for (const mapping_setup &s : setups) {
        fits_header header = {};
        header.bitpix = s.bitpix;
        header.bscale = s.bscale;
        header.bzero = s.bzero;
        header.blank_given = s.blank_given;
        header.blank = s.blank;
        scaling range = {};
        range.datamin = s.datamin;
        range.datamax = s.datamax;
        compute_scaling(0, &range);
        std::vector<double> samples = mixed_samples(s.bitpix, 2001, 7);
        // Integer samples equal to BLANK cut to the type (BLANK itself
        // when the type holds it), and the values next to it; a float image
        // gets zeros, where a BLANK of 0 would wrongly show.
        const bool undefined_possible = s.blank_given && s.bitpix > 0;
        if (undefined_possible) {
            const int64_t cut = s.bitpix == 8    ? (int64_t)(uint8_t)s.blank
                                : s.bitpix == 16 ? (int64_t)(int16_t)s.blank
                                                 : (int64_t)s.blank;
            samples = with_blanks(s.bitpix, samples, cut);
        }
        if (s.blank_given && s.bitpix < 0)
            for (size_t i = 0; i < samples.size(); i += 5)
                samples[i] = 0.0;
        if (s.bitpix < 0) {
            // Near the ends of the range, and exactly on them.
            for (double x : {s.datamin, s.datamax, s.datamin - 1e-9, s.datamax - 1e-9,
                             (s.datamin + s.datamax) / 2, -1e308, 1e308})
                samples.push_back(x);
        }
        const std::string bytes = encode_samples(s.bitpix, samples);
        const unsigned char *p = (const unsigned char *)bytes.data();
        std::vector<double> decoded(samples.size());
        FILE *in = stream_from_bytes(bytes);
        for (double &v : decoded)
            read_value(in, s.bitpix, &v);
        fclose(in);
        for (size_t samples_to_map : {(size_t)1, (size_t)1 << 30}) {
            init_sample_mapping(m.get(), &header, &range, samples_to_map);
            if (samples_to_map > 1 && (s.bitpix == 8 || s.bitpix == 16)) {
                ASSERT_TRUE(m->use_table);
            }
            // The loops with SSE2 and their plain forms alike.
            for (int field = 0; field < 6; field++) {
                m->form = field < 3 ? LOOP_FAST : LOOP_PLAIN;
                SCOPED_TRACE(std::string(s.name) + (m->use_table ? ", table" : "") +
                             (field < 3 ? "" : ", plain") + ", field " +
                             std::to_string(field % 3));
                std::vector<pixel> row(samples.size(), pixel{7, 8, 9});
                map_samples(m.get(), p, samples.size(), row.data(), field % 3);
                for (size_t i = 0; i < samples.size(); i++) {
                    const double v = decoded[i];
                    const bool undefined = undefined_possible && v == s.blank;
                    const uint32_t want =
                        undefined ? range.maxval
                                  : map_sample(v, header.bscale, header.bzero, range.datamin,
                                               range.scale, range.maxval);
                    const uint32_t got[3] = {row[i].r, row[i].g, row[i].b};
                    const uint32_t kept[3] = {7, 8, 9};
                    for (int f = 0; f < 3; f++)
                        ASSERT_EQ(got[f], f == field % 3 ? want : kept[f])
                            << "sample " << i << " = " << v << ", field " << f;
                }
            }
        }
    }
}

// 64-bit samples beyond 2^53, where neighbouring integers round to one
// double: the blank value is the exact stored integer, so a neighbour that
// rounds to the same double is a defined sample, in the scan and in the
// mapping alike; the smallest integer can be the blank value too.
TEST(Samples64, TheBlankValueIsTheExactStoredInteger)
{
    const int64_t two53 = (int64_t)1 << 53;
    const struct {
        const char *name;
        std::vector<int64_t> samples;
        int64_t blank;
        double want_lo, want_hi;
        std::vector<bool> undefined;
    } cases[] = {
        {"neighbours round to the blank's double", {two53, two53 + 1, two53 + 2}, two53 + 1,
         9007199254740992.0, 9007199254740994.0, {false, true, false}},
        {"the blank rounds to a neighbour's double", {two53 + 1, two53, two53 + 2}, two53,
         9007199254740992.0, 9007199254740994.0, {false, true, false}},
        {"the smallest integer as blank", {INT64_MIN, INT64_MIN + 1, INT64_MAX}, INT64_MIN,
         -9223372036854775808.0, 9223372036854775808.0, {true, false, false}},
        {"the largest integer as blank", {INT64_MAX, -5, INT64_MAX - 1}, INT64_MAX,
         -5.0, 9223372036854775808.0, {true, false, false}},
    };
    std::unique_ptr<sample_mapping> m(new sample_mapping);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint64_t> bits(c.samples.begin(), c.samples.end());
        const std::string bytes = encode_sample_bits(64, bits);
        const unsigned char *p = (const unsigned char *)bytes.data();
        for (loop_form form : {LOOP_FAST, LOOP_PLAIN}) {
            double lo = 1e300, hi = -1e300;
            fold_extremes(64, p, c.samples.size(), sample_blank{true, c.blank}, &lo, &hi, form);
            EXPECT_EQ(lo, c.want_lo);
            EXPECT_EQ(hi, c.want_hi);
        }
        fits_header header = {};
        header.bitpix = 64;
        header.bscale = 1;
        header.blank_given = 1;
        header.blank = c.blank;
        scaling range = {};
        range.datamin = c.want_lo;
        range.datamax = c.want_hi;
        compute_scaling(8, &range);
        for (loop_form form : {LOOP_FAST, LOOP_PLAIN}) {
            init_sample_mapping(m.get(), &header, &range, 1);
            m->form = form;
            std::vector<pixel> row(c.samples.size());
            map_samples(m.get(), p, row.size(), row.data(), 0);
            for (size_t i = 0; i < row.size(); i++) {
                const uint32_t want =
                    c.undefined[i] ? range.maxval
                                   : map_sample((double)c.samples[i], 1, 0, range.datamin,
                                                range.scale, range.maxval);
                EXPECT_EQ(row[i].r, want) << "sample " << i;
            }
        }
    }
}

TEST(MapSamples, ColourAtOnceMatchesEachFieldAlone)
{
    std::unique_ptr<sample_mapping> m(new sample_mapping);
    for (int bitpix : {8, 16, 32, 64, -32, -64}) {
        for (int blank_given : {0, 1}) {
            fits_header header = {};
            header.bitpix = bitpix;
            header.bscale = 1;
            header.bzero = bitpix == 16 ? 32768 : 0;
            header.blank_given = blank_given;
            header.blank = bitpix == 8 ? 200 : -1234;
            scaling range = {};
            range.datamin = bitpix == 8 ? 10 : -3000;
            range.datamax = bitpix == 8 ? 240 : 70000;
            compute_scaling(0, &range);
            std::string planes[3];
            for (int p = 0; p < 3; p++) {
                std::vector<double> v = mixed_samples(bitpix, 1001, 40 + p);
                // The BLANK value in every plane, at other places in each.
                if (blank_given)
                    for (size_t i = p; i < v.size(); i += 4)
                        v[i] = header.blank;
                planes[p] = encode_samples(bitpix, v);
            }
            const unsigned char *at[3];
            for (int p = 0; p < 3; p++)
                at[p] = (const unsigned char *)planes[p].data();
            for (size_t samples_to_map : {(size_t)1, (size_t)1 << 30}) {
                init_sample_mapping(m.get(), &header, &range, samples_to_map);
                SCOPED_TRACE("bitpix " + std::to_string(bitpix) +
                             (m->use_table ? ", table" : "") + (blank_given ? ", BLANK" : ""));
                std::vector<pixel> whole(1001, pixel{7, 8, 9}), each(1001, pixel{7, 8, 9});
                map_color_samples(m.get(), at, whole.size(), whole.data());
                for (int p = 0; p < 3; p++)
                    map_samples(m.get(), at[p], each.size(), each.data(), p);
                for (size_t i = 0; i < whole.size(); i++) {
                    ASSERT_EQ(whole[i].r, each[i].r) << i;
                    ASSERT_EQ(whole[i].g, each[i].g) << i;
                    ASSERT_EQ(whole[i].b, each[i].b) << i;
                }
            }
        }
    }
}

TEST(MapSamples, StretchedPathsMatchTheCurveForEachSample)
{
    // Through a stretch a sample is mapped by the table (8- and 16-bit),
    // by the curve's levels (with SSE2 four places at a time), or by the
    // curve itself, as the number of samples decides: each must give
    // map_stretched of the sample's physical value.
    struct stretched_setup {
        const char *name;
        int bitpix;
        double bscale, bzero, datamin, datamax;
        const char *stretch;
        int depth;
    };
    const stretched_setup setups[] = {
        {"u8 asinh", 8, 1, 0, 10, 240, "asinh", 0},
        {"u8 scaled, sqrt, depth 16", 8, -2.5, 300, 0, 255, "sqrt", 16},
        {"s16 with BZERO, log", 16, 1, 32768, 900, 60000, "log", 0},
        {"s16 zero width, squared", 16, 1, 0, 5, 5, "squared", 0},
        {"s32, power 2.5", 32, 0.001, 0, -10, 10, "power:2.5", 0},
        {"f32 asinh", -32, 1, 0, -100, 100, "asinh", 0},
        {"f32 scaled, sinh, depth 16", -32, 2, -3, -100, 100, "sinh", 16},
        {"f32 zero width, log 10", -32, 1, 0, 0.5, 0.5, "log:10", 0},
        {"f64 sqrt", -64, 1, 0, -1e6, 1e6, "sqrt", 8},
        {"f64 on an infinitely wide range", -64, 1, 0, -1e308, 1e308, "asinh:0.5", 0},
        {"f32 log 1e9, many samples in the first cell", -32, 1, 0, 0, 1000, "log:1e9", 0},
        {"s32 scaled, asinh, depth 16", 32, 3, 7, -5e9, 6e9, "asinh", 16},
    };
    std::unique_ptr<sample_mapping> m(new sample_mapping);
    for (const stretched_setup &s : setups) {
        fits_header header = {};
        header.bitpix = s.bitpix;
        header.bscale = s.bscale;
        header.bzero = s.bzero;
        scaling range = {};
        range.datamin = s.datamin;
        range.datamax = s.datamax;
        ASSERT_TRUE(parse_stretch(s.stretch, &range.stretch));
        compute_scaling(s.depth, &range);
        ASSERT_EQ(range.maxval, s.depth == 16 ? 65535u : 255u);
        std::vector<double> samples = mixed_samples(s.bitpix, 2001, 11);
        if (s.bitpix < 0) {
            // Spread over the range and a little past it, and its ends.
            for (int i = -50; i <= 1050; i++)
                samples.push_back(((s.datamin + (s.datamax - s.datamin) * i / 1000) - s.bzero) /
                                  s.bscale);
            for (double v : {s.datamin, s.datamax, (double)NAN, (double)INFINITY,
                             -(double)INFINITY, 0.0, -0.0})
                samples.push_back(v);
        }
        const std::string bytes = encode_samples(s.bitpix, samples);
        const unsigned char *p = (const unsigned char *)bytes.data();
        std::vector<uint32_t> want(samples.size());
        FILE *in = stream_from_bytes(bytes);
        for (uint32_t &w : want) {
            double v;
            read_value(in, s.bitpix, &v);
            w = map_stretched(v * s.bscale + s.bzero, s.datamin, s.datamax, range.maxval,
                              &range.stretch);
        }
        fclose(in);
        // One sample evaluates the curve; 65535 samples at maxval 255 pay
        // for levels but not for a 16-bit table; 2^30 pay for either.
        for (size_t samples_to_map : {(size_t)1, (size_t)65535, (size_t)1 << 30}) {
            init_sample_mapping(m.get(), &header, &range, samples_to_map);
            const char *path = m->use_table    ? "table"
                               : m->use_cuts   ? "cuts"
                               : m->use_levels ? "levels"
                                               : "curve";
            if (samples_to_map == 1) {
                ASSERT_STREQ(path, "curve");
            }
            if (samples_to_map == (size_t)1 << 30) {
                // The wide types look their samples up by physical value
                // unless the range has no finite width to lay cells on.
                const bool finite_width =
                    s.datamax > s.datamin && std::isfinite(s.datamax - s.datamin);
                ASSERT_STREQ(path, s.bitpix == 8 || s.bitpix == 16 ? "table"
                                   : finite_width                 ? "cuts"
                                                                  : "levels");
            }
            // The loops with SSE2 and their plain forms alike.
            for (int field = 0; field < 6; field++) {
                m->form = field < 3 ? LOOP_FAST : LOOP_PLAIN;
                SCOPED_TRACE(std::string(s.name) + ", " + path + (field < 3 ? "" : ", plain") +
                             ", field " + std::to_string(field % 3));
                std::vector<pixel> row(samples.size(), pixel{7, 8, 9});
                map_samples(m.get(), p, samples.size(), row.data(), field % 3);
                for (size_t i = 0; i < samples.size(); i++) {
                    const uint32_t got[3] = {row[i].r, row[i].g, row[i].b};
                    const uint32_t kept[3] = {7, 8, 9};
                    for (int f = 0; f < 3; f++)
                        ASSERT_EQ(got[f], f == field % 3 ? want[i] : kept[f])
                            << "sample " << i << " = " << samples[i];
                }
            }
        }
    }
}
