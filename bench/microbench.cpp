// Microbenchmarks of the pieces a conversion spends its time in: sample
// decoding per bitpix, the scan's extremes, the mapping, and the writer.
//
//     build-bench/bench/microbench [--benchmark_filter=REGEX]
#include "converter.h"
#include "mapping.h"
#include "extremes.h"
#include "fits_sample.h"
#include "fits_samples.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

static const int BITPIXES[] = {8, 16, 32, -32, -64};

// count samples of a star-field-like spread, encoded for bitpix.
static std::vector<unsigned char> sample_bytes(int bitpix, size_t count)
{
    const int size = fits_sample_bytes(bitpix);
    std::vector<unsigned char> out(count * size);
    uint32_t state = 12345;
    for (size_t i = 0; i < count; i++) {
        state = state * 1664525u + 1013904223u;
        double v = 1000 + (state >> 20) % 200;
        if (state % 997 == 0)
            v = 60000;
        // Brought into the integer types' range: the low byte for 8 bits,
        // less 32768 for 16.
        if (bitpix == 8)
            v = (uint32_t)v & 0xFF;
        else if (bitpix == 16)
            v -= 32768;
        put_sample(&out[i * size], bitpix, v);
    }
    return out;
}

static void set_bitpix_args(benchmark::internal::Benchmark *b)
{
    for (int bitpix : BITPIXES)
        b->Arg(bitpix);
}

// --- decoding -------------------------------------------------------------

static const size_t STREAM_SAMPLES = 1 << 20;

static void BM_read_value(benchmark::State &state)
{
    const int bitpix = (int)state.range(0);
    std::vector<unsigned char> bytes = sample_bytes(bitpix, STREAM_SAMPLES);
    for (auto _ : state) {
        FILE *in = fmemopen(bytes.data(), bytes.size(), "rb");
        double v = 0, sum = 0;
        for (size_t i = 0; i < STREAM_SAMPLES; i++) {
            read_value(in, bitpix, &v);
            sum += v;
        }
        benchmark::DoNotOptimize(sum);
        fclose(in);
    }
    state.SetItemsProcessed(state.iterations() * STREAM_SAMPLES);
}
BENCHMARK(BM_read_value)->Apply(set_bitpix_args);

static void BM_read_values(benchmark::State &state)
{
    const int bitpix = (int)state.range(0);
    std::vector<unsigned char> bytes = sample_bytes(bitpix, STREAM_SAMPLES);
    std::vector<double> values(4096);
    for (auto _ : state) {
        FILE *in = fmemopen(bytes.data(), bytes.size(), "rb");
        for (size_t i = 0; i < STREAM_SAMPLES; i += values.size())
            read_values(in, bitpix, values.data(), values.size());
        benchmark::DoNotOptimize(values.data());
        fclose(in);
    }
    state.SetItemsProcessed(state.iterations() * STREAM_SAMPLES);
}
BENCHMARK(BM_read_values)->Apply(set_bitpix_args);

// --- the scan's extremes --------------------------------------------------

static void BM_fold_extremes(benchmark::State &state)
{
    const int bitpix = (int)state.range(0);
    const size_t count = (1 << 16) / fits_sample_bytes(bitpix);
    std::vector<unsigned char> bytes = sample_bytes(bitpix, count);
    for (auto _ : state) {
        double lo = INFINITY, hi = -INFINITY;
        fold_extremes(bitpix, bytes.data(), count, sample_blank{false, 0}, &lo, &hi);
        benchmark::DoNotOptimize(lo);
        benchmark::DoNotOptimize(hi);
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_fold_extremes)->Apply(set_bitpix_args);

// The same with a BLANK value that about one sample in 200 holds.
static void BM_fold_extremes_blank(benchmark::State &state)
{
    const int bitpix = (int)state.range(0);
    const size_t count = (1 << 16) / fits_sample_bytes(bitpix);
    std::vector<unsigned char> bytes = sample_bytes(bitpix, count);
    const sample_blank blank = {true, bitpix == 16 ? 1100 - 32768 : 1100};
    for (auto _ : state) {
        double lo = INFINITY, hi = -INFINITY;
        fold_extremes(bitpix, bytes.data(), count, blank, &lo, &hi);
        benchmark::DoNotOptimize(lo);
        benchmark::DoNotOptimize(hi);
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_fold_extremes_blank)->Arg(16)->Arg(32);

// --- the mapping ------------------------------------------------------------

// Times mapping the samples into one field of a row, again and again.
static void time_mapping(benchmark::State &state, const sample_mapping *m,
                         const std::vector<unsigned char> &bytes)
{
    const size_t count = bytes.size() / (size_t)m->type->bytes;
    std::vector<pixel> row(count);
    for (auto _ : state) {
        map_samples(m, bytes.data(), count, row.data(), 2);
        benchmark::DoNotOptimize(row.data());
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)count);
}

// Args: bitpix, whether a table may be used (8- and 16-bit only), and
// whether the header has a BLANK value (about one sample in 200 holds it).
static void BM_map_samples(benchmark::State &state)
{
    const int bitpix = (int)state.range(0);
    const size_t count = 8192;
    std::vector<unsigned char> bytes = sample_bytes(bitpix, count);
    fits_header header = {};
    header.bitpix = bitpix;
    header.bscale = 1;
    header.bzero = bitpix == 16 ? 32768 : 0;
    header.blank_given = state.range(2) != 0;
    header.blank = bitpix == 16 ? 1100 - 32768 : 1100;
    scaling range = {};
    range.datamin = 900;
    range.datamax = 60000;
    compute_scaling(0, &range);
    static sample_mapping m;
    init_sample_mapping(&m, &header, &range, state.range(1) ? UINT64_MAX : 0);
    time_mapping(state, &m, bytes);
}
BENCHMARK(BM_map_samples)
    ->Args({8, 0, 0})->Args({8, 1, 0})->Args({16, 0, 0})->Args({16, 1, 0})
    ->Args({32, 0, 0})->Args({-32, 0, 0})->Args({-64, 0, 0})
    ->Args({16, 0, 1})->Args({16, 1, 1})->Args({32, 0, 1});

// Through a stretch, by the curve's levels.  Args: bitpix (the wide types),
// and whether the levels are carried over to physical values (the cuts) or
// each sample's place is worked out first.
static void BM_map_stretched(benchmark::State &state)
{
    const int bitpix = (int)state.range(0);
    const size_t count = 8192;
    std::vector<unsigned char> bytes = sample_bytes(bitpix, count);
    fits_header header = {};
    header.bitpix = bitpix;
    header.bscale = 1;
    scaling range = {};
    range.datamin = 900;
    range.datamax = 60000;
    range.maxval = 255;
    parse_stretch("asinh", &range.stretch);
    static sample_mapping m;
    init_sample_mapping(&m, &header, &range, UINT64_MAX);
    if (!m.use_levels || !m.use_cuts) {
        state.SkipWithError("no levels or cuts for this range");
        return;
    }
    if (state.range(1) == 0) {
        // The levels whole again: the cuts leave only their starts.
        m.use_cuts = 0;
        init_stretch_levels(&m.levels, &m.range.stretch, m.range.maxval);
    }
    time_mapping(state, &m, bytes);
}
BENCHMARK(BM_map_stretched)
    ->Args({32, 0})->Args({32, 1})->Args({-32, 0})->Args({-32, 1})->Args({-64, 0})->Args({-64, 1});

// --- the writer ---------------------------------------------------------------

// Args: maxval, plain.  A 2048 x 2048 gray image written to /dev/null.
static void BM_write_gray(benchmark::State &state)
{
    const int cols = 2048, rows = 2048;
    const uint32_t maxval = (uint32_t)state.range(0);
    pixel **pixels = (pixel **)pm_allocarray(cols, rows, (int)sizeof(pixel));
    uint32_t x = 1;
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < cols; c++) {
            x = x * 1664525u + 1013904223u;
            pixels[r][c].b = (x >> 8) % (maxval + 1);
        }
    // The size of the image written, for a rate in bytes.
    FILE *sized = tmpfile();
    pnm_writepnm(sized, pixels, cols, rows, maxval, PGM_FORMAT, (int)state.range(1));
    const long image_bytes = ftell(sized);
    fclose(sized);
    FILE *out = fopen("/dev/null", "wb");
    for (auto _ : state)
        pnm_writepnm(out, pixels, cols, rows, maxval, PGM_FORMAT, (int)state.range(1));
    fclose(out);
    pm_freearray((void **)pixels, rows);
    state.SetItemsProcessed(state.iterations() * cols * rows);
    state.SetBytesProcessed(state.iterations() * image_bytes);
}
BENCHMARK(BM_write_gray)
    ->Args({255, 0})->Args({65535, 0})->Args({255, 1})->Args({65535, 1})
    ->Unit(benchmark::kMillisecond);

// A colour image, raw, 16-bit.
static void BM_write_color(benchmark::State &state)
{
    const int cols = 2048, rows = 2048;
    pixel **pixels = (pixel **)pm_allocarray(cols, rows, (int)sizeof(pixel));
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < cols; c++)
            pixels[r][c] = pixel{(uint32_t)c, (uint32_t)r, (uint32_t)(r ^ c)};
    FILE *out = fopen("/dev/null", "wb");
    for (auto _ : state)
        pnm_writepnm(out, pixels, cols, rows, 65535, PPM_FORMAT, (int)state.range(0));
    fclose(out);
    pm_freearray((void **)pixels, rows);
    state.SetItemsProcessed(state.iterations() * cols * rows);
}
BENCHMARK(BM_write_color)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
