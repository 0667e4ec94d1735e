// -stretch and -zscale, run as a process.  The expected output of each
// whole conversion comes from tests/scripts/oracle/stretch_zscale_oracle.py, which
// works it out with astropy's stretches and ZScaleInterval; the rules of
// the command line (usage errors, standard input, compressed input, a range
// with nothing in it) are checked here.
#include "files.h"
#include "fits_bytes.h"
#include "process.h"

#include "oracle/expected_conversions.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>


// The oracle's fixture as FITS bytes.
static std::string oracle_file(const char *name)
{
    for (const oracle_fixture &f : ORACLE_FIXTURES) {
        if (strcmp(f.name, name) != 0)
            continue;
        std::vector<int> axes = {f.axes[0], f.axes[1]};
        if (f.axes[2] > 0)
            axes.push_back(f.axes[2]);
        std::vector<std::string> cards;
        for (const auto &card : f.cards)
            if (card[0] != nullptr)
                cards.push_back(fits_card(card[0], card[1]));
        return fits_image(f.bitpix, axes, std::vector<double>(f.values, f.values + f.count),
                          cards);
    }
    ADD_FAILURE() << "no fixture " << name;
    return "";
}

static process_case oracle_case(const oracle_conversion &c)
{
    process_case p = {c.name, oracle_file(c.fixture), {}, 0, std::string(c.out, c.out_size), {}};
    for (const char *arg : c.args)
        if (arg != nullptr)
            p.args.push_back(arg);
    for (const char *line : c.err)
        if (line != nullptr)
            p.err.push_back(line);
    return p;
}

TEST(StretchRun, WholeConversionsMatchTheOracle)
{
    std::vector<process_case> cases;
    for (const oracle_conversion &c : ORACLE_CONVERSIONS)
        cases.push_back(oracle_case(c));
    check_process_cases(cases.data(), cases.size());
}

TEST(StretchRun, LinearIsTodaysMappingByteForByte)
{
    // With -stretch linear every output is the one without it, whatever
    // else the command line asks for.
    const std::string files[] = {
        oracle_file("calibrated"), oracle_file("16-bit scaled"), oracle_file("every byte"),
        oracle_file("colour"), oracle_file("double"),
    };
    const std::vector<std::string> option_sets[] = {
        {}, {"-depth", "16"}, {"-flip", "-noraw"}, {"-percent", "90"}, {"-min", "0", "-max", "1"},
    };
    for (const std::string &file : files) {
        const std::string path = write_temp_file("linear.fits", file);
        for (const std::vector<std::string> &options : option_sets) {
            std::vector<std::string> plain = options, linear = options;
            plain.push_back(path);
            linear.insert(linear.end(), {"-stretch", "linear", path});
            const run_result want = run_fitsconv(plain);
            const run_result got = run_fitsconv(linear);
            EXPECT_EQ(got.status, want.status);
            EXPECT_EQ(got.out, want.out);
            EXPECT_EQ(got.err, want.err);
        }
    }
}

// The oracle's expected standard output for one of its cases.
static std::string oracle_out(const char *name)
{
    for (const oracle_conversion &c : ORACLE_CONVERSIONS)
        if (strcmp(c.name, name) == 0)
            return std::string(c.out, c.out_size);
    ADD_FAILURE() << "no case " << name;
    return "";
}

TEST(ZscaleRun, CompressedInputAndEarlyEndsOfThePasses)
{
    // Compressed input is read in order: the counting pass, a reopen, the
    // sampling pass (which 16-bit samples, all finite, need alone) and the
    // conversion must give what the oracle has for the plain file.
    const std::string sky = oracle_file("sky with stars");
    const std::string gradient = oracle_file("gradient");
    const process_case cases[] = {
        {"gzip, float", gzip_member(sky), {"-zscale", "-stretch", "asinh"}, 0,
         oracle_out("zscale, sky with stars, asinh"), {SCANNING, WRITING_PGM}},
        {"bzip2, float, -printmax", bzip2_stream(sky), {"-zscale", "-printmax"}, 0,
         oracle_out("zscale, sky with stars"), {SCANNING}},
        {"gzip, 16-bit", gzip_member(gradient), {"-zscale", "-printmax"}, 0,
         oracle_out("zscale, gradient"), {SCANNING}},
        {"gzip, 16-bit, stride 3, full before the end", gzip_member(oracle_file("stride 3, a tail")),
         {"-zscale", "-printmax"}, 0, oracle_out("zscale, stride 3, a tail"), {SCANNING}},
    };
    check_process_cases(cases, sizeof cases / sizeof cases[0]);
}

TEST(ZscaleRun, SamplingStopsWhenFullYetTheFileIsReadThrough)
{
    // 65800 16-bit samples, stride 65: the sample is full at sample 64935,
    // in the second 64 KiB the pass reads, and the third is not needed for
    // it.  Cut short in that third part, the input must still fail, as a
    // scan's would, whether it is sized on the disk or read in order; the
    // 16-bit samples need no counting pass, so the sampling pass is the
    // one that reads through.
    std::vector<double> values(65800);
    for (size_t i = 0; i < values.size(); i++)
        values[i] = 1000 + (double)(i % 7);
    const std::string file = fits_image(16, {200, 329}, values);
    const std::string cut = file.substr(0, 2880 + 2 * 65700);
    const process_case cases[] = {
        {"a file cut short", cut, {"-zscale", "-printmax"}, 1, "",
         {SCANNING, "fitsconv: EOF / read error"}},
        {"gzip data cut short", gzip_member(cut), {"-zscale", "-printmax"}, 1, "",
         {SCANNING, "fitsconv: EOF / read error"}},
        {"a float cube cut short in a plane after the one read",
         gzip_member(image_header(-32, {2, 2, 3}) + encode_samples(-32, std::vector<double>(10, 1))),
         {"-zscale", "-image", "1", "-printmax"}, 1, "", {SCANNING, "fitsconv: EOF / read error"}},
        {"a 16-bit cube cut short in a plane after the one read",
         gzip_member(image_header(16, {2, 2, 3}) + encode_samples(16, std::vector<double>(10, 1))),
         {"-zscale", "-image", "1", "-printmax"}, 1, "", {SCANNING, "fitsconv: EOF / read error"}},
    };
    check_process_cases(cases, sizeof cases / sizeof cases[0]);
}

TEST(ZscaleRun, ALargeImageTakesTheSampleThatAlonePicks)
{
    // 1.5 million finite values and undefined ones among them: the passes
    // count and pass over the values a thousand at a time, from their
    // bytes where they can.  The sample they take, every 1500th finite
    // value, written as an image of its own (stride 1), must give the same
    // range, whatever the type and the scaling.
    struct sampled_case {
        const char *name;
        int bitpix;
        double bscale, bzero;
        double star;                   // a bright value, stored
        std::vector<double> undefined; // stored values left out of the sample
        std::vector<std::string> extra;
    };
    const sampled_case cases[] = {
        {"float, NaN and infinities", -32, 1, 0, 30000, {NAN, INFINITY, -INFINITY}, {}},
        {"double, NaN and infinities", -64, 1, 0, 30000, {NAN, -INFINITY}, {}},
        // The largest doubles times 1.5 are infinite: the values must be
        // worked out to be counted, and the stars are left out.
        {"double whose BSCALE overflows the stars", -64, 1.5, 0, 1.6e308, {NAN},
         {fits_card("BSCALE", "1.5")}},
        {"16-bit with BLANK and BZERO", 16, 1, 32768, 30000, {-32768},
         {fits_card("BZERO", "32768"), fits_card("BLANK", "-32768")}},
        {"32-bit with BLANK", 32, 1, 0, 30000, {7}, {fits_card("BLANK", "7")}},
    };
    const size_t stride = 1500, finite = stride * 1000 + 321;
    for (const sampled_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> all, taken;
        uint32_t state = 99;
        size_t counted = 0;
        while (counted < finite) {
            state = state * 1664525u + 1013904223u;
            if (state % 61 == 0) {
                all.push_back(c.undefined[(state >> 8) % c.undefined.size()]);
                continue;
            }
            const double physical = 1000 + (state >> 16) % 300;
            all.push_back(state % 97 == 0 ? c.star : (physical - c.bzero) / c.bscale);
            if (!std::isfinite(all.back() * c.bscale + c.bzero))
                continue;
            if (counted % stride == 0 && taken.size() < 1000)
                taken.push_back(all.back());
            counted++;
        }
        ASSERT_EQ(taken.size(), 1000u);
        const std::string big = write_temp_file(
            "sampled-big.fits", fits_image(c.bitpix, {(int)all.size(), 1}, all, c.extra));
        const std::string small = write_temp_file(
            "sampled-small.fits", fits_image(c.bitpix, {1000, 1}, taken, c.extra));
        const run_result whole = run_fitsconv({"-zscale", "-printmax", big});
        const run_result sample = run_fitsconv({"-zscale", "-printmax", small});
        EXPECT_EQ(whole.status, 0) << whole.err;
        EXPECT_EQ(sample.status, 0) << sample.err;
        EXPECT_NE(whole.out, "");
        EXPECT_EQ(whole.out, sample.out);
    }
}

TEST(ZscaleRun, RangesWithNothingInThemAndStandardInput)
{
    const process_case cases[] = {
        // No finite value: the range is the scan's, reversed, and refused.
        {"only NaN", fits_image(-32, {2, 1}, {NAN, NAN}), {"-zscale"}, 1, "",
         {SCANNING, "fitsconv: invalid intensity range 3.40282e+38 to -3.40282e+38, can't scale"}},
        {"only NaN and infinities", fits_image(-64, {3, 1}, {NAN, INFINITY, -INFINITY}),
         {"-zscale", "-printmax"}, 1, "",
         {SCANNING,
          "fitsconv: invalid intensity range 1.79769e+308 to -1.79769e+308, can't scale"}},
        {"only NaN, both ends given", fits_image(-32, {2, 1}, {NAN, NAN}),
         {"-zscale", "-min", "1", "-max", "2", "-printmax"}, 0, "1.000000 2.000000\n", {SCANNING}},
    };
    check_process_cases(cases, sizeof cases / sizeof cases[0]);

    // Standard input is read twice from the bytes it holds, as the named
    // file is.
    const std::string file = oracle_file("calibrated");
    const run_result r = run_fitsconv({"-zscale", "-stretch", "sqrt"}, file);
    const run_result named =
        run_fitsconv({"-zscale", "-stretch", "sqrt", write_temp_file("calibrated.fits", file)});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(named.status, 0);
    EXPECT_EQ(r.out, named.out);
    EXPECT_EQ(lines_of(r.err), (std::vector<std::string>{SCANNING, WRITING_PGM}));
}

TEST(StretchRun, OptionValuesAbbreviationsAndUsageErrors)
{
    const std::string file = oracle_file("calibrated");
    const process_case cases[] = {
        {"-st is -stretch", file, {"-st", "sqrt"}, 0, oracle_out("sqrt"), {WRITING_PGM}},
        {"two dashes", file, {"--stretch", "log:10"}, 0, oracle_out("log 10"), {WRITING_PGM}},
        {"the last -stretch counts", file, {"-stretch", "log", "-stretch", "sqrt"}, 0,
         oracle_out("sqrt"), {WRITING_PGM}},
        {"-s is still -scanmax", file, {"-s", "-p"}, 0, "-inf inf\n", {SCANNING}},
        {"-z is -zscale", oracle_file("sky with stars"), {"-z", "-p"}, 0,
         oracle_out("zscale, sky with stars"), {SCANNING}},
        {"-stretch without a value", "", {"-stretch"}, 1, "", {USAGE}},
        {"an unknown curve", file, {"-stretch", "gamma"}, 1, "", {USAGE}},
        {"a name in capitals", file, {"-stretch", "ASINH"}, 1, "", {USAGE}},
        {"log with A 0", file, {"-stretch", "log:0"}, 1, "", {USAGE}},
        {"asinh with A below 0", file, {"-stretch", "asinh:-1"}, 1, "", {USAGE}},
        {"sinh with A nan", file, {"-stretch", "sinh:nan"}, 1, "", {USAGE}},
        {"power with A inf", file, {"-stretch", "power:inf"}, 1, "", {USAGE}},
        {"sqrt takes no A", file, {"-stretch", "sqrt:2"}, 1, "", {USAGE}},
        {"an empty A", file, {"-stretch", "asinh:"}, 1, "", {USAGE}},
        {"-zscale with -percent", file, {"-zscale", "-percent", "99"}, 1, "", {USAGE}},
        {"-percent with -zscale", file, {"-pe", "50", "-z"}, 1, "", {USAGE}},
    };
    for (const process_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        // "-stretch" at the end has no value; every other case gets the file.
        if (!c.file.empty())
            args.push_back(write_temp_file("stretch.fits", c.file));
        const run_result r = run_fitsconv(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(lines_of(r.err), c.err);
    }
}
