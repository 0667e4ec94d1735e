// The stretches and zscale against what astropy and exact arithmetic give
// (tests/scripts/oracle/stretch_zscale_oracle.py wrote the expected values), and
// the rules of their own: reading -stretch's argument, the streamed sample.
#include "converter.h"
#include "mapping.h"
#include "stretch.h"
#include "zscale.h"

#include "oracle/expected_stretch_zscale.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

// Equal to the last bit; NaN equals NaN.
static bool same_bits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

static testing::AssertionResult bitwise(double got, double want)
{
    if (same_bits(got, want))
        return testing::AssertionSuccess();
    char text[96];
    snprintf(text, sizeof text, "got %a, want %a", got, want);
    return testing::AssertionFailure() << text;
}

TEST(Stretch, MatchesAstropyAndTheExactCurve)
{
    for (const oracle_stretch_case &c : ORACLE_STRETCH_CASES) {
        SCOPED_TRACE(std::string(c.spec) + ", " + c.label + ", maxval " +
                     std::to_string(c.maxval));
        stretch_spec spec;
        ASSERT_TRUE(parse_stretch(c.spec, &spec));
        EXPECT_EQ(map_stretched(c.v, c.datamin, c.datamax, c.maxval, &spec), c.sample);
        if (spec.kind != STRETCH_LINEAR) {
            EXPECT_TRUE(bitwise(stretch_value(&spec, c.x), c.y_exact)) << "x = " << c.x;
        }
    }
}

TEST(Stretch, RoundsEachStepCorrectly)
{
    // Where the curves are hardest to get right: tiny x, the last double
    // below 1, and either side of where the method changes.
    for (const oracle_curve_point &p : ORACLE_CURVE_POINTS) {
        stretch_spec spec;
        ASSERT_TRUE(parse_stretch(p.spec, &spec)) << p.spec;
        EXPECT_TRUE(bitwise(stretch_value(&spec, p.x), p.y_exact))
            << p.spec << " at x = " << std::hexfloat << p.x;
    }
}

TEST(Stretch, LinearIsThePlainMappingByteForByte)
{
    struct range { double datamin, datamax; uint32_t maxval; };
    const range ranges[] = {
        {0, 255, 255}, {100.5, 130, 29}, {-1e6, 1e6, 65535}, {5, 5, 0},
        {5, 5, 255}, {0, 0.5, 255}, {-1e308, 1e308, 65535}, {1e-300, 3e-300, 65535},
    };
    const double values[] = {0, -0.0, 1, 5, 5.25, 100.5, 129.99, 130, 1e6, -1e6,
                             0.25, 0.4999, 1e308, -1e308, INFINITY, -INFINITY, NAN,
                             2e-300, 123456.789};
    stretch_spec linear;
    ASSERT_TRUE(parse_stretch("linear", &linear));
    for (const range &r : ranges) {
        // The run's scale, as compute_scaling works it out.
        const double scale =
            r.datamax == r.datamin ? 1.0 : r.maxval / (r.datamax - r.datamin);
        for (double v : values)
            EXPECT_EQ(map_stretched(v, r.datamin, r.datamax, r.maxval, &linear),
                      map_sample(v, 1.0, 0.0, r.datamin, scale, r.maxval))
                << v << " on " << r.datamin << ".." << r.datamax;
    }
}

TEST(Stretch, RisesWithXAcrossEveryChangeOfMethod)
{
    // A curve computed in pieces must not step back where one piece hands
    // over to the next; 2000 doubles around each hand-over, and a sweep.
    const char *specs[] = {"power:2.5", "log", "log:1e-3", "asinh", "asinh:1",
                           "sinh", "sinh:0.02", "sinh:0.0015"};
    for (const char *text : specs) {
        stretch_spec spec;
        ASSERT_TRUE(parse_stretch(text, &spec));
        std::vector<double> xs;
        for (double z : {0.125, 1.0, 40.0}) {
            double x = z * spec.a;
            if (!(x > 0 && x < 1))
                continue;
            for (int i = 0; i < 1000; i++)
                x = std::nextafter(x, 0.0);
            for (int i = 0; i < 2000; i++, x = std::nextafter(x, 1.0))
                xs.push_back(x);
        }
        for (int i = 0; i <= 4096; i++)
            xs.push_back(i / 4096.0);
        double last = -1;
        double last_x = -1;
        for (double x : xs) {
            if (x < last_x)
                last = -1; // a new run of x
            const double y = stretch_value(&spec, x);
            ASSERT_GE(y, last) << text << " at x = " << std::hexfloat << x;
            last = y;
            last_x = x;
        }
    }
}

TEST(StretchLevels, LookUpTheSameSamplesAsTheCurve)
{
    struct levels_case {
        const char *spec;
        uint32_t maxval;
    };
    const levels_case cases[] = {
        {"sqrt", 255},      {"squared", 255},    {"power:2.5", 255},
        {"power:0.3", 1000}, {"log", 255},        {"log:0.001", 255},
        {"asinh", 255},     {"asinh", 65535},    {"sinh", 255},
        {"sinh:0.0015", 255}, // sinh(1/A) near the largest double
    };
    static stretch_levels levels;
    for (const levels_case &c : cases) {
        SCOPED_TRACE(std::string(c.spec) + ", maxval " + std::to_string(c.maxval));
        stretch_spec spec;
        ASSERT_TRUE(parse_stretch(c.spec, &spec));
        ASSERT_TRUE(init_stretch_levels(&levels, &spec, c.maxval));
        // Right at each start and the double below it, where a lookup that
        // is one off would show, on a range that is not [0, 1].
        const double datamin = -3, datamax = 125;
        std::vector<double> values = {NAN, -INFINITY, INFINITY, -3, 125, -4, 126, 0};
        const uint32_t step = c.maxval > 300 ? 61 : 1;
        for (uint32_t k = 1; k <= c.maxval; k += step)
            for (double x : {levels.start[k], std::nextafter(levels.start[k], 0.0)})
                values.push_back(datamin + x * (datamax - datamin));
        for (int i = 0; i <= 5000; i++)
            values.push_back(datamin + (datamax - datamin) * std::pow(i / 5000.0, 3));
        for (double v : values)
            ASSERT_EQ(map_by_levels(v, datamin, datamax, &levels),
                      map_stretched(v, datamin, datamax, c.maxval, &spec))
                << std::hexfloat << v;
        // And on a range of zero width.
        for (double v : {4.0, 4.5, 3.5, (double)NAN})
            ASSERT_EQ(map_by_levels(v, 4, 4, &levels), map_stretched(v, 4, 4, c.maxval, &spec));

        // The levels carried over to physical values: right at each cut
        // and the double below it, and across the cells, on ranges of
        // several widths and places.
        static stretch_cuts cuts;
        for (const double *r : {(const double[2]){-3, 125}, (const double[2]){1e-300, 3e-300},
                                (const double[2]){-1e300, 1e300}, (const double[2]){1, 1.0000001}}) {
            SCOPED_TRACE("range " + std::to_string(r[0]) + " to " + std::to_string(r[1]));
            ASSERT_TRUE(init_stretch_cuts(&cuts, &levels, r[0], r[1]));
            std::vector<double> at = {NAN, -INFINITY, INFINITY, r[0], r[1],
                                      std::nextafter(r[0], -INFINITY), std::nextafter(r[1], INFINITY)};
            for (uint32_t k = 1; k <= c.maxval; k += step)
                for (double v : {cuts.start[k], std::nextafter(cuts.start[k], -INFINITY)})
                    at.push_back(v);
            for (int i = 0; i <= 5000; i++)
                at.push_back(r[0] + (r[1] - r[0]) * std::pow(i / 5000.0, 3));
            for (double v : at)
                ASSERT_EQ(cut_at(&cuts, v, cut_cell(&cuts, v)),
                          map_stretched(v, r[0], r[1], c.maxval, &spec))
                    << std::hexfloat << v;
        }
    }

    // Ranges with no cells of a finite width have no cuts.
    {
        stretch_spec spec;
        ASSERT_TRUE(parse_stretch("asinh", &spec));
        ASSERT_TRUE(init_stretch_levels(&levels, &spec, 255));
        static stretch_cuts cuts;
        EXPECT_FALSE(init_stretch_cuts(&cuts, &levels, 4, 4));
        EXPECT_FALSE(init_stretch_cuts(&cuts, &levels, -1e308, 1e308));
        EXPECT_FALSE(init_stretch_cuts(&cuts, &levels, 0, 1e-320));
    }

    // Curves that do not run from 0 to maxval, and linear, have no levels.
    for (const char *text : {"linear", "log:1e-20"}) {
        stretch_spec spec;
        ASSERT_TRUE(parse_stretch(text, &spec));
        EXPECT_FALSE(init_stretch_levels(&levels, &spec, 255)) << text;
    }
}

TEST(ParseStretch, ReadsNamesAndParameters)
{
    struct parse_case {
        const char *text;
        stretch_kind kind;
        double a;
    };
    const parse_case good[] = {
        {"linear", STRETCH_LINEAR, 0}, {"sqrt", STRETCH_SQRT, 0},
        {"squared", STRETCH_SQUARED, 0}, {"power", STRETCH_POWER, 1},
        {"power:2.5", STRETCH_POWER, 2.5}, {"power:1e-3", STRETCH_POWER, 1e-3},
        {"log", STRETCH_LOG, 1000}, {"log:2.5E2", STRETCH_LOG, 250},
        {"log:+7", STRETCH_LOG, 7}, {"asinh", STRETCH_ASINH, 0.1},
        {"asinh:.5", STRETCH_ASINH, 0.5}, {"asinh:3", STRETCH_ASINH, 3},
        {"sinh", STRETCH_SINH, 1.0 / 3.0}, {"sinh:0.8", STRETCH_SINH, 0.8},
    };
    for (const parse_case &c : good) {
        stretch_spec spec;
        ASSERT_TRUE(parse_stretch(c.text, &spec)) << c.text;
        EXPECT_EQ(spec.kind, c.kind) << c.text;
        EXPECT_EQ(spec.a, c.a) << c.text;
    }

    const char *bad[] = {
        "", "Log", "LOG", "logs", "lo", "log:", "log:0", "log:-3", "log:-0",
        "log:abc", "log:5x", "log: 5", "log:5 ", "log:1e999", "log:inf",
        "log:nan", "log:0x10", "log:1:2", "log:1e-400", "asinh:0", "sinh:-1",
        "power:0", "power:-2", "sqrt:2", "squared:1", "linear:1", ":5", "asinh:",
    };
    for (const char *text : bad) {
        stretch_spec spec = {STRETCH_SINH, 7, 9};
        EXPECT_FALSE(parse_stretch(text, &spec)) << text;
        EXPECT_EQ(spec.kind, STRETCH_SINH) << text;
        EXPECT_EQ(spec.a, 7) << text;
    }
}

// --- zscale -----------------------------------------------------------------

// The oracle's fixture recipes, repeated: integer hashing and exact
// scalings, so that both sides make the same doubles.
static uint32_t fixture_hash(uint32_t i)
{
    uint32_t h = i * 2654435761u;
    h ^= h >> 15;
    h *= 2246822519u;
    h ^= h >> 13;
    return h;
}

static double sky(uint32_t i, double level)
{
    const uint32_t h = fixture_hash(i);
    double v = level + ((double)(h & 255) + (double)((h >> 8) & 255) +
                        (double)((h >> 16) & 255) - 382.5) / 4;
    if ((h >> 24) < 3)
        v += 5000 + (double)(h & 4095) * 4;
    else if ((h >> 24) >= 254)
        v -= 900;
    return v;
}

static std::vector<double> fixture_values(const std::string &recipe)
{
    std::vector<double> out;
    if (recipe == "sky with stars") {
        for (uint32_t i = 0; i < 6400; i++)
            out.push_back(i % 613 == 5 ? NAN : i == 100 ? INFINITY
                                         : i == 2000    ? -INFINITY
                                                        : sky(i, 1000.0));
    } else if (recipe == "sky far from zero") {
        for (uint32_t i = 0; i < 4000; i++)
            out.push_back(1.0e6 + sky(i, 0.0));
    } else if (recipe == "gradient") {
        for (uint32_t i = 0; i < 3000; i++)
            out.push_back(200.0 + 1.5 * (i / 60) + 0.25 * (i % 60));
    } else if (recipe == "stride cut") {
        for (uint32_t i = 0; i < 2999; i++)
            out.push_back(i < 2000 ? 50.0 + (double)(fixture_hash(i) & 1023) / 64
                                   : 1.0e6 + i);
    } else if (recipe == "colour cube") {
        const double levels[3] = {100.0, 500.0, 2000.0};
        for (uint32_t p = 0; p < 3; p++)
            for (uint32_t i = 0; i < 1200; i++)
                out.push_back(sky(p * 1200 + i, levels[p]));
    } else if (recipe == "fewer than five") {
        out = {3.5, NAN, -1.0, 7.25};
    } else if (recipe == "five") {
        out = {5.0, 1.0, 4.0, 2.0, 30.0};
    } else if (recipe == "all equal") {
        out.assign(500, 42.5);
    } else if (recipe == "twelve with an outlier") {
        out = {10.0, 11.0, 10.5, 9.75, 10.25, 11.5, 10.0, 500.0, 9.5, 10.75, 11.25, 10.125};
    }
    return out;
}

// astropy fits its line with an SVD solver, whose rounding shows in the
// limits: up to some hundreds of units in the last place of the largest
// value, with a large offset.  fitsconv's limits must agree with astropy's
// to 2^-42 of the largest magnitude among the values, and to the last bit
// with the exact least-squares line's.
static double zscale_tolerance(const std::vector<double> &values)
{
    double largest = 0;
    for (double v : values)
        if (std::isfinite(v))
            largest = std::fmax(largest, std::fabs(v));
    return std::ldexp(largest, -42);
}

TEST(ZscaleRange, MatchesAstropyWhenStreamedInChunks)
{
    for (const oracle_zscale_case &c : ORACLE_ZSCALE_CASES) {
        SCOPED_TRACE(c.recipe);
        const std::vector<double> values = fixture_values(c.recipe);
        // The fixture is the one the oracle saw.
        ASSERT_EQ((int)values.size(), c.count);
        double sum = 0;
        for (double v : values)
            sum += std::isfinite(v) ? v : 0;
        ASSERT_EQ(sum, c.finite_sum);

        // Two passes, as over a file: count, then sample, in uneven chunks
        // the way rows and planes would cut the stream.
        const size_t chunk = 37;
        uint64_t finite = 0;
        for (size_t at = 0; at < values.size(); at += chunk)
            finite += count_finite(values.data() + at, std::min(chunk, values.size() - at));
        ASSERT_EQ(finite, (uint64_t)c.finite);
        static zscale_sampler sampler;
        zscale_sampler_init(&sampler, finite);
        for (size_t at = 0; at < values.size(); at += chunk)
            zscale_sampler_add(&sampler, values.data() + at,
                               std::min(chunk, values.size() - at));
        ASSERT_EQ((int)sampler.taken, c.npix);

        double lo = NAN, hi = NAN;
        ASSERT_TRUE(zscale_range(sampler.samples, sampler.taken, &lo, &hi));
        EXPECT_TRUE(bitwise(lo, c.exact_lo));
        EXPECT_TRUE(bitwise(hi, c.exact_hi));
        const double tolerance = zscale_tolerance(values);
        EXPECT_NEAR(lo, c.lo, tolerance);
        EXPECT_NEAR(hi, c.hi, tolerance);

        // The whole finite array at once samples itself the same way.
        std::vector<double> all;
        for (double v : values)
            if (std::isfinite(v))
                all.push_back(v);
        double lo2 = NAN, hi2 = NAN;
        ASSERT_TRUE(zscale_range(all.data(), all.size(), &lo2, &hi2));
        EXPECT_TRUE(bitwise(lo2, lo));
        EXPECT_TRUE(bitwise(hi2, hi));
    }
}

TEST(ZscaleSampler, TakesEveryStrideThFiniteValueUpToAThousand)
{
    struct sampler_case {
        const char *name;
        size_t finite;      // finite values in the stream
        size_t nan_every;   // a NaN after every so many finite values; 0 none
        uint64_t stride;
        size_t taken;
    };
    const sampler_case cases[] = {
        {"fewer than a thousand", 999, 0, 1, 999},
        {"exactly a thousand", 1000, 7, 1, 1000},
        {"just under twice", 1999, 3, 1, 1000},
        {"twice", 2000, 5, 2, 1000},
        {"stride 3, only the first 3000 reached", 3998, 11, 3, 1000},
    };
    for (const sampler_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The finite values count up, so each sample tells its rank.
        std::vector<double> stream;
        for (size_t i = 0; i < c.finite; i++) {
            stream.push_back((double)i);
            if (c.nan_every && i % c.nan_every == 0)
                stream.push_back(i % 2 ? NAN : -INFINITY);
        }
        ASSERT_EQ(count_finite(stream.data(), stream.size()), (uint64_t)c.finite);
        static zscale_sampler s;
        zscale_sampler_init(&s, c.finite);
        EXPECT_EQ(s.stride, c.stride);
        for (size_t at = 0; at < stream.size(); at += 100)
            zscale_sampler_add(&s, stream.data() + at, std::min<size_t>(100, stream.size() - at));
        ASSERT_EQ(s.taken, c.taken);
        for (size_t j = 0; j < s.taken; j++)
            ASSERT_EQ(s.samples[j], (double)(j * c.stride)) << j;
        EXPECT_EQ(zscale_sampler_full(&s), c.taken == 1000);
        if (c.taken == 1000) {
            // Once full, more of the stream changes nothing.
            const double more[] = {-5, -6};
            zscale_sampler_add(&s, more, 2);
            EXPECT_EQ(s.taken, c.taken);
            EXPECT_EQ(s.samples[s.taken - 1], (double)((c.taken - 1) * c.stride));
        }
    }
}

TEST(ZscaleRange, EdgesOfTheInput)
{
    double lo = 7, hi = 8;
    double none[1] = {0};
    EXPECT_FALSE(zscale_range(none, 0, &lo, &hi));
    EXPECT_EQ(lo, 7);
    EXPECT_EQ(hi, 8);

    // One value is both ends; -0 sorts below +0 whatever the order in.
    double one[1] = {3.25};
    ASSERT_TRUE(zscale_range(one, 1, &lo, &hi));
    EXPECT_EQ(lo, 3.25);
    EXPECT_EQ(hi, 3.25);
    double zeros[4] = {0.0, -0.0, 0.0, -0.0};
    ASSERT_TRUE(zscale_range(zeros, 4, &lo, &hi));
    EXPECT_TRUE(bitwise(lo, -0.0));
    EXPECT_TRUE(bitwise(hi, 0.0));

    // Values past 2^995, where a careless exact product would overflow:
    // all equal, the range is that value.
    std::vector<double> huge(50, 1e300);
    ASSERT_TRUE(zscale_range(huge.data(), huge.size(), &lo, &hi));
    EXPECT_EQ(lo, 1e300);
    EXPECT_EQ(hi, 1e300);
}

TEST(ZscaleCount, StoredFiniteNumbersFromTheirBytes)
{
    // Every exponent pattern that matters, at every place in the runs the
    // four-at-a-time loop takes: infinities, NaNs (quiet, signalling, either
    // sign), the largest finite numbers, subnormals and zeros.
    const float floats[] = {INFINITY, -INFINITY, NAN, -NAN, 3.4028235e38f, -3.4028235e38f,
                            1e-45f, 0.0f, -0.0f, 1.5f};
    const double doubles[] = {INFINITY, -INFINITY, NAN, -NAN, 1.7976931348623157e308,
                              -1.7976931348623157e308, 5e-324, 0.0, -0.0, 1.5};
    for (int size : {4, 8}) {
        uint32_t seed = 12345;
        std::vector<unsigned char> bytes;
        std::vector<bool> finite;
        const size_t count = 1003;
        for (size_t i = 0; i < count; i++) {
            seed = seed * 1664525u + 1013904223u;
            const size_t pick = (seed >> 16) % 10;
            unsigned char b[8];
            if (size == 4) {
                uint32_t bits;
                float f = floats[pick];
                if (pick == 3) // a signalling NaN
                    bits = 0xFF800001u;
                else
                    memcpy(&bits, &f, 4);
                for (int k = 0; k < 4; k++)
                    b[k] = (unsigned char)(bits >> (24 - 8 * k));
                finite.push_back(std::isfinite(f));
            } else {
                uint64_t bits;
                double d = doubles[pick];
                if (pick == 3)
                    bits = 0xFFF0000000000001ull;
                else
                    memcpy(&bits, &d, 8);
                for (int k = 0; k < 8; k++)
                    b[k] = (unsigned char)(bits >> (56 - 8 * k));
                finite.push_back(std::isfinite(d));
            }
            bytes.insert(bytes.end(), b, b + size);
        }
        for (size_t n : {count, count - 1, (size_t)3, (size_t)0}) {
            const uint64_t want = (uint64_t)std::count(finite.begin(), finite.begin() + n, true);
            for (loop_form form : {LOOP_FAST, LOOP_PLAIN})
                EXPECT_EQ(count_stored_finite(bytes.data(), n, size, form), want)
                    << "size " << size << ", " << n << " numbers";
        }
    }
}
