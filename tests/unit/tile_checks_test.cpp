// The HCOMPRESS and PLIO checks held to cfitsio's own encoders and
// decoders: the codes the encoders write fit, no shorter cut of them does,
// and every damaged code that the checks let through is decoded by cfitsio
// within its bytes, writing every pixel.
#include "tile_checks.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

// cfitsio's HCOMPRESS and PLIO encoders and decoders, which the library
// exports (its fitsio2.h declares them).  The sizes are passed columns
// first: ny is the number of columns, nx of rows.
extern "C" {
int fits_hcompress(int *a, int ny, int nx, int scale, char *output, long *nbytes, int *status);
int fits_hcompress64(long long *a, int ny, int nx, int scale, char *output, long *nbytes,
                     int *status);
int fits_hdecompress(unsigned char *input, int smooth, int *a, int *ny, int *nx, int *scale,
                     int *status);
int fits_hdecompress64(unsigned char *input, int smooth, long long *a, int *ny, int *nx,
                       int *scale, int *status);
int pl_p2li(int *pxsrc, int xs, short *lldst, int npix);
int pl_l2pi(short *ll_src, int xs, int *px_dst, int npix);
int fits_init_cfitsio(void);
}

namespace {

// The same pseudo-random numbers on every run.
struct random_bits {
    uint64_t state;
};

uint64_t next_random(random_bits *r)
{
    uint64_t z = (r->state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// A number in [0, n).
uint64_t random_below(random_bits *r, uint64_t n)
{
    return next_random(r) % n;
}

// The decoders report faults under cfitsio's lock, which it makes
// reentrant when it first opens a file, as fitsconv's runs do before any
// tile is decoded.  Without that, a decoder that reports a fault waits on
// itself forever.
class cfitsio_set_up : public testing::Environment {
    void SetUp() override
    {
        ASSERT_EQ(fits_init_cfitsio(), 0);
    }
};

const testing::Environment *const CFITSIO_SET_UP =
    testing::AddGlobalTestEnvironment(new cfitsio_set_up);

// --- memory that ends at a page no one may touch ----------------------------

// Pages of memory followed by one that faults when read or written: bytes
// placed at the end of the usable part are the last before it.
struct guarded_memory {
    unsigned char *base;
    size_t usable;
    size_t mapped;
};

guarded_memory map_guarded(size_t bytes)
{
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    guarded_memory g;
    g.usable = (bytes + page - 1) / page * page;
    g.mapped = g.usable + page;
    void *p = mmap(nullptr, g.mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        abort();
    g.base = (unsigned char *)p;
    if (mprotect(g.base + g.usable, page, PROT_NONE) != 0)
        abort();
    return g;
}

void unmap_guarded(guarded_memory *g)
{
    munmap(g->base, g->mapped);
}

// Where n bytes end at the guard page.
unsigned char *last_bytes(const guarded_memory &g, size_t n)
{
    if (n > g.usable)
        abort();
    return g.base + g.usable - n;
}

// A damaged code that faults the decoder ends the run; this says which.
char faulting_case[200];

extern "C" void report_fault(int signal_number)
{
    const char prefix[] = "\nfault while decoding: ";
    ssize_t ignored = write(2, prefix, sizeof prefix - 1);
    ignored = write(2, faulting_case, strlen(faulting_case));
    ignored = write(2, "\n", 1);
    (void)ignored;
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

struct fault_report {
    struct sigaction old_segv, old_bus;
    fault_report()
    {
        struct sigaction a;
        memset(&a, 0, sizeof a);
        a.sa_handler = report_fault;
        sigaction(SIGSEGV, &a, &old_segv);
        sigaction(SIGBUS, &a, &old_bus);
    }
    ~fault_report()
    {
        sigaction(SIGSEGV, &old_segv, nullptr);
        sigaction(SIGBUS, &old_bus, nullptr);
    }
};

// --- HCOMPRESS ---------------------------------------------------------------

// What a tile holds.
enum content { ZEROS, CONSTANT, SMALL_RANDOM, FULL_RANDOM, SMOOTH, EXTREMES };
const char *const CONTENT_NAMES[] = {"zeros",       "constant", "random 0..7",
                                     "random full", "smooth",   "extremes"};

// A tile of rows x cols of 16-bit values (32-bit when wide).
std::vector<long long> tile_values(content kind, int rows, int cols, int wide)
{
    const long long low = wide ? INT_MIN : -32768;
    const long long high = wide ? INT_MAX : 32767;
    random_bits r = {(uint64_t)(rows * 1000 + cols + 77 * kind + wide)};
    std::vector<long long> v((size_t)rows * cols);
    for (int y = 0; y < rows; y++) {
        for (int x = 0; x < cols; x++) {
            long long &p = v[(size_t)y * cols + x];
            switch (kind) {
            case ZEROS:
                p = 0;
                break;
            case CONSTANT:
                p = wide ? 123456789 : -1234;
                break;
            case SMALL_RANDOM:
                p = (long long)random_below(&r, 8);
                break;
            case FULL_RANDOM:
                p = low + (long long)random_below(&r, (uint64_t)(high - low + 1));
                break;
            case SMOOTH:
                p = 1000 + 7 * y + 3 * x + (x * x + y * y) / 8;
                break;
            case EXTREMES:
                p = (x + y) % 2 ? high : low;
                break;
            }
        }
    }
    return v;
}

struct hcompress_case {
    std::string name;
    content kind;
    int rows, cols, wide;
    std::vector<unsigned char> code;
};

// The code cfitsio's encoder writes for the tile.
std::vector<unsigned char> hcompress_encode(const std::vector<long long> &values, int rows,
                                            int cols, int scale, int wide)
{
    std::vector<char> out(values.size() * 16 + 1024);
    long length = (long)out.size();
    int status = 0;
    if (wide) {
        std::vector<long long> a(values);
        fits_hcompress64(a.data(), cols, rows, scale, out.data(), &length, &status);
    } else {
        std::vector<int> a(values.begin(), values.end());
        fits_hcompress(a.data(), cols, rows, scale, out.data(), &length, &status);
    }
    EXPECT_EQ(status, 0);
    return std::vector<unsigned char>(out.begin(), out.begin() + length);
}

struct tile_shape {
    int rows, cols;
};

// One pixel; odd sides; one row and one column (long enough that
// cfitsio's decoder, let loose on them, overruns its scratch buffer by
// more than the allocator's spare bytes); larger ones, one of a side of a
// power of 2 and one a row of tiles as fpack makes them.
const tile_shape SHAPES[] = {{1, 1},   {5, 7},   {13, 9},  {2, 3},  {1, 2},
                             {1, 300}, {301, 1}, {64, 48}, {16, 101}};

std::string case_name(const tile_shape &s, content kind, int scale, int wide)
{
    return std::to_string(s.rows) + "x" + std::to_string(s.cols) + " " + CONTENT_NAMES[kind] +
           ", scale " + std::to_string(scale) + (wide ? ", 32-bit" : ", 16-bit");
}

// Every shape, content and scale (lossless and lossy), 16- and 32-bit.
std::vector<hcompress_case> encoder_codes()
{
    std::vector<hcompress_case> cases;
    for (const tile_shape &s : SHAPES) {
        for (int kind = ZEROS; kind <= EXTREMES; kind++) {
            for (int scale : {0, 16}) {
                for (int wide : {0, 1}) {
                    const std::vector<long long> v = tile_values((content)kind, s.rows, s.cols, wide);
                    cases.push_back({case_name(s, (content)kind, scale, wide), (content)kind,
                                     s.rows, s.cols, wide,
                                     hcompress_encode(v, s.rows, s.cols, scale, wide)});
                }
            }
        }
    }
    return cases;
}

// A tile one pixel high or wide (of more than one pixel) has a quadrant
// of no pixels that shares its bit-plane count (the code's byte 23) with
// a quadrant that has pixels; the encoder writes each of those planes as
// a quadtree, which cfitsio's decoder expands into a scratch buffer of no
// bytes.  Such a code is refused; any other that the encoder writes fits.
bool encoder_code_should_fit(const hcompress_case &c)
{
    const bool thin = (c.rows == 1 || c.cols == 1) && c.rows * c.cols > 1;
    return !thin || c.code[23] == 0;
}

TEST(HcompressCheck, EncoderCodesFitAndNoShorterCutDoes)
{
    int fitting = 0, refused = 0;
    long long cuts = 0;
    for (const hcompress_case &c : encoder_codes()) {
        SCOPED_TRACE(c.name);
        const long long pixels = (long long)c.rows * c.cols;
        const int fits = hcompress_code_fits(c.code.data(), c.code.size(), pixels, c.wide);
        ASSERT_EQ(fits, encoder_code_should_fit(c) ? 1 : 0);
        if (!fits) {
            refused++;
            continue;
        }
        fitting++;
        // The same code claimed for another number of pixels does not fit.
        EXPECT_FALSE(hcompress_code_fits(c.code.data(), c.code.size(), pixels + 1, c.wide));
        int fitting_cuts = 0;
        for (size_t cut = 0; cut < c.code.size(); cut++)
            fitting_cuts += hcompress_code_fits(c.code.data(), cut, pixels, c.wide);
        EXPECT_EQ(fitting_cuts, 0) << "of " << c.code.size() << " cuts";
        cuts += (long long)c.code.size();
    }
    printf("[          ] HCOMPRESS encoder codes: %d fit, %d refused (one pixel high or wide), "
           "%lld shorter cuts refused\n",
           fitting, refused, cuts);
}

// Decodes code (pixels pixels) with cfitsio, the code's last byte just
// before a guard page and the output's last byte likewise, twice: with the
// output filled with one pattern, then with another.  Both decodings must
// succeed and write the same bytes: every pixel written, none outside.
void expect_decoded_in_bounds(const std::vector<unsigned char> &code, long long pixels, int wide,
                              int smooth, const guarded_memory &in, const guarded_memory &out)
{
    unsigned char *input = last_bytes(in, code.size());
    memcpy(input, code.data(), code.size());
    const size_t output_bytes = (size_t)pixels * (wide ? sizeof(long long) : sizeof(int));
    unsigned char *output = last_bytes(out, output_bytes);
    std::vector<unsigned char> first;
    for (int fill : {0xA5, 0x5A}) {
        memset(output, fill, output_bytes);
        int nx = 0, ny = 0, scale = 0, status = 0;
        if (wide)
            fits_hdecompress64(input, smooth, (long long *)output, &ny, &nx, &scale, &status);
        else
            fits_hdecompress(input, smooth, (int *)output, &ny, &nx, &scale, &status);
        ASSERT_EQ(status, 0);
        if (first.empty())
            first.assign(output, output + output_bytes);
    }
    EXPECT_EQ(memcmp(first.data(), output, output_bytes), 0) << "pixels left unwritten";
}

// A code of a bit stream written by hand: a header, then bits.
struct code_writer {
    std::vector<unsigned char> bytes;
    int bits_in_last = 8;
};

void put_bits(code_writer *w, unsigned value, int bits)
{
    for (int i = bits - 1; i >= 0; i--) {
        if (w->bits_in_last == 8) {
            w->bytes.push_back(0);
            w->bits_in_last = 0;
        }
        w->bytes.back() |= (unsigned char)(((value >> i) & 1) << (7 - w->bits_in_last));
        w->bits_in_last++;
    }
}

// Starts the next bits at a whole byte.
void next_byte(code_writer *w)
{
    w->bits_in_last = 8;
}

code_writer hcompress_header(int rows, int cols, int planes0, int planes1, int planes2)
{
    code_writer w;
    put_bits(&w, 0xDD99, 16);
    put_bits(&w, (unsigned)rows, 32);
    put_bits(&w, (unsigned)cols, 32);
    put_bits(&w, 0, 32);     // scale
    put_bits(&w, 0, 32);     // the sum of all pixels, high half
    put_bits(&w, 1000, 32);  // and low half
    put_bits(&w, (unsigned)planes0, 8);
    put_bits(&w, (unsigned)planes1, 8);
    put_bits(&w, (unsigned)planes2, 8);
    return w;
}

// A 2 x 2 tile whose first quadrant (its first pixel) has planes bit
// planes, each written directly: the top one sets the pixel.
std::vector<unsigned char> deep_planes(int planes)
{
    code_writer w = hcompress_header(2, 2, planes, 0, 0);
    for (int p = planes - 1; p >= 0; p--) {
        put_bits(&w, 0, 4);                       // written directly
        put_bits(&w, p == planes - 1 ? 8 : 0, 4); // the one cell's bits
    }
    put_bits(&w, 0, 4); // the end marker
    next_byte(&w);
    put_bits(&w, 1, 1); // the sign of the one pixel set
    return w.bytes;
}

// A tile of 1 x 2: quadrant 1 and 2 of a pixel each, 3 and 4 of none.  Its
// second and third quadrants have a bit plane, the third's in the given
// format, then the end marker is end.
std::vector<unsigned char> one_row(unsigned empty_format, unsigned end)
{
    code_writer w = hcompress_header(1, 2, 0, 1, 0);
    put_bits(&w, 0, 4);  // quadrant 2: written directly,
    put_bits(&w, 8, 4);  // its pixel set
    put_bits(&w, empty_format, 4);
    if (empty_format == 15)
        put_bits(&w, 0x3e, 6); // the quadtree's top value: 0
    put_bits(&w, end, 4);
    next_byte(&w);
    put_bits(&w, 0, 1);
    return w.bytes;
}

// Codes written by hand that the encoder never writes: those the decoder
// handles fit; those whose values it cannot hold, that make it write past
// its scratch buffer, or that it stops on are refused.
TEST(HcompressCheck, ValuesTheDecoderCannotHandleAreRefused)
{
    const struct {
        const char *name;
        std::vector<unsigned char> code;
        long long pixels;
        int wide;
        bool fits;
        bool decoder_stops; // with an error, before reading past the code
    } cases[] = {
        {"31 bit planes, 16-bit", deep_planes(31), 4, 0, true, false},
        {"32 bit planes, 16-bit", deep_planes(32), 4, 0, false, false},
        {"63 bit planes, 32-bit", deep_planes(63), 4, 1, true, false},
        {"64 bit planes, 32-bit", deep_planes(64), 4, 1, false, false},
        {"a direct plane in a quadrant of no pixels", one_row(0, 0), 2, 0, true, false},
        {"a quadtree plane in a quadrant of no pixels", one_row(15, 0), 2, 0, false, false},
        // (cfitsio stops on this one too, leaking its scratch buffer.)
        {"a bad format code", one_row(7, 0), 2, 0, false, false},
        {"a bad end marker", one_row(0, 1), 2, 0, false, true},
    };
    guarded_memory in = map_guarded(4096), out = map_guarded(4096);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hcompress_code_fits(c.code.data(), c.code.size(), c.pixels, c.wide),
                  c.fits ? 1 : 0);
        if (c.fits) {
            expect_decoded_in_bounds(c.code, c.pixels, c.wide, 0, in, out);
        } else if (c.decoder_stops) {
            // Room to spare: the decoder reports the fault itself.
            std::vector<unsigned char> padded(c.code);
            padded.resize(padded.size() + 64);
            std::vector<long long> a((size_t)c.pixels);
            int nx = 0, ny = 0, scale = 0, status = 0;
            fits_hdecompress(padded.data(), 0, (int *)a.data(), &ny, &nx, &scale, &status);
            EXPECT_NE(status, 0);
        }
    }
    unmap_guarded(&in);
    unmap_guarded(&out);
}

// A damaged copy of code: a bit or a few flipped, a byte replaced (in the
// header's sizes and counts, or anywhere), or a flip in a cut of it.
std::vector<unsigned char> damaged(const std::vector<unsigned char> &code, size_t header,
                                   random_bits *r)
{
    std::vector<unsigned char> d(code);
    auto flip = [&]() {
        const uint64_t bit = random_below(r, d.size() * 8);
        d[bit / 8] ^= (unsigned char)(1 << (bit % 8));
    };
    switch (random_below(r, 6)) {
    case 0:
    case 1:
        flip();
        break;
    case 2:
        for (uint64_t n = 2 + random_below(r, 3); n > 0; n--)
            flip();
        break;
    case 3:
        d[random_below(r, d.size())] = (unsigned char)next_random(r);
        break;
    case 4:
        d[random_below(r, std::min(header, d.size()))] = (unsigned char)next_random(r);
        break;
    default:
        d.resize(header + random_below(r, d.size() - header + 1));
        if (!d.empty())
            flip();
        break;
    }
    return d;
}

// Damaged codes of every sort of tile: whatever passes the check, cfitsio
// decodes within the code's bytes (the guard page after them faults on a
// read past them) and writes every pixel (smoothing or not).
TEST(HcompressCheck, DamagedCodesThatPassDecodeInBounds)
{
    const int MUTATIONS = 200;
    std::vector<hcompress_case> bases;
    for (const hcompress_case &c : encoder_codes()) {
        // Tiles of several bit planes, of each shape, width and scale.
        if (c.kind == SMALL_RANDOM || c.kind == FULL_RANDOM || c.kind == SMOOTH)
            bases.push_back(c);
    }
    size_t largest = 0;
    for (const hcompress_case &c : bases)
        largest = std::max(largest, std::max(c.code.size(), (size_t)c.rows * c.cols * 8));
    guarded_memory in = map_guarded(largest), out = map_guarded(largest);
    random_bits r = {2024};
    long long mutations = 0, passed = 0;
    fault_report report;
    for (const hcompress_case &c : bases) {
        const long long pixels = (long long)c.rows * c.cols;
        for (int m = 0; m < MUTATIONS; m++) {
            const std::vector<unsigned char> d = damaged(c.code, 25, &r);
            mutations++;
            if (!hcompress_code_fits(d.data(), d.size(), pixels, c.wide))
                continue;
            passed++;
            snprintf(faulting_case, sizeof faulting_case, "%s, damage %d", c.name.c_str(), m);
            SCOPED_TRACE(faulting_case);
            expect_decoded_in_bounds(d, pixels, c.wide, m % 2, in, out);
            if (testing::Test::HasFailure())
                break;
        }
    }
    printf("[          ] HCOMPRESS: %zu codes, %lld damaged copies, %lld passed the check and "
           "were decoded\n",
           bases.size(), mutations, passed);
    EXPECT_GT(passed, mutations / 20) << "too few damaged codes pass to show anything";
    unmap_guarded(&in);
    unmap_guarded(&out);
}

// --- PLIO ----------------------------------------------------------------------

struct plio_case {
    std::string name;
    std::vector<short> list;
    long long pixels;
};

// Lines PLIO holds: values from 0 to 2^24 - 1.
std::vector<int> line_values(content kind, int pixels)
{
    random_bits r = {(uint64_t)(pixels * 31 + kind)};
    std::vector<int> v((size_t)pixels);
    for (int i = 0; i < pixels; i++) {
        switch (kind) {
        case ZEROS:
            v[i] = 0;
            break;
        case CONSTANT:
            v[i] = 5;
            break;
        case SMALL_RANDOM: // runs of a few values, as in a mask
            v[i] = i > 0 && random_below(&r, 4) != 0 ? v[i - 1] : (int)random_below(&r, 4);
            break;
        case FULL_RANDOM:
            v[i] = (int)random_below(&r, 1 << 24);
            break;
        case SMOOTH:
            v[i] = 3000 + i / 3;
            break;
        case EXTREMES:
            v[i] = i % 3 == 0 ? (1 << 24) - 1 : 0;
            break;
        }
    }
    return v;
}

std::vector<plio_case> encoder_lists()
{
    std::vector<plio_case> cases;
    for (int pixels : {1, 2, 7, 37, 300, 5000}) {
        for (int kind = ZEROS; kind <= EXTREMES; kind++) {
            std::vector<int> v = line_values((content)kind, pixels);
            std::vector<short> list((size_t)pixels * 4 + 16);
            const int length = pl_p2li(v.data(), 1, list.data(), pixels);
            list.resize((size_t)length);
            cases.push_back(
                {std::to_string(pixels) + " pixels " + CONTENT_NAMES[kind], list, pixels});
        }
    }
    return cases;
}

TEST(PlioCheck, EncoderListsFitAndNoShorterCutDoes)
{
    long long cuts = 0;
    const std::vector<plio_case> lists = encoder_lists();
    for (const plio_case &c : lists) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(plio_code_fits(c.list.data(), (long long)c.list.size(), c.pixels));
        EXPECT_NE(plio_head_fits(c.list.data(), c.list.back(), (long long)c.list.size(), c.pixels),
                  0);
        int fitting_cuts = 0;
        for (size_t cut = 0; cut < c.list.size(); cut++)
            fitting_cuts += plio_code_fits(c.list.data(), (long long)cut, c.pixels);
        EXPECT_EQ(fitting_cuts, 0) << "of " << c.list.size() << " cuts";
        cuts += (long long)c.list.size();
    }
    printf("[          ] PLIO encoder lists: %zu fit, %lld shorter cuts refused\n",
           lists.size(), cuts);
}

// Decodes list with cfitsio as expect_decoded_in_bounds does a code.
void expect_plio_decoded_in_bounds(const std::vector<short> &list, long long pixels,
                                   const guarded_memory &in, const guarded_memory &out)
{
    short *input = (short *)last_bytes(in, list.size() * sizeof(short));
    memcpy(input, list.data(), list.size() * sizeof(short));
    const size_t output_bytes = (size_t)pixels * sizeof(int);
    unsigned char *output = last_bytes(out, output_bytes);
    std::vector<unsigned char> first;
    for (int fill : {0xA5, 0x5A}) {
        memset(output, fill, output_bytes);
        pl_l2pi(input, 1, (int *)output, (int)pixels);
        if (first.empty())
            first.assign(output, output + output_bytes);
    }
    EXPECT_EQ(memcmp(first.data(), output, output_bytes), 0) << "pixels left unwritten";
}

// Lists written by hand: the decoder stays within those that fit, and
// leaves the pixels unwritten for one whose length is 0.
TEST(PlioCheck, ListsWrittenByHand)
{
    // A header of 7 words giving the length, then a value of 9 set by an
    // opcode 1 (data 9, then 0 in the next word), then a run of 4 pixels
    // of it (opcode 4).
    const std::vector<short> list = {0, 7, -100, 10, 0, 0, 0, 4096 + 9, 0, 4 * 4096 + 4};
    // The same, its length 11 but its last instruction another opcode 1:
    // run past the end unless the output is full before it.
    std::vector<short> set_last = list;
    set_last[3] = 11;
    set_last.push_back(4096 + 1);
    std::vector<short> spare = set_last;
    spare.push_back(0);
    std::vector<short> empty = list;
    empty[3] = 0;
    std::vector<short> before = list;
    before[1] = -3; // the first instruction at word -2
    const struct {
        const char *name;
        std::vector<short> list;
        long long pixels;
        bool fits;
    } cases[] = {
        {"as written", list, 4, true},
        {"more pixels than it gives: zeros", list, 9, true},
        {"a set-value instruction last, output full before it", set_last, 4, true},
        {"a set-value instruction last, reached", set_last, 5, false},
        {"the same with a word to spare", spare, 5, true},
        {"no instructions", empty, 4, false},
        {"instructions before the list", before, 4, false},
    };
    guarded_memory in = map_guarded(4096), out = map_guarded(4096);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plio_code_fits(c.list.data(), (long long)c.list.size(), c.pixels),
                  c.fits ? 1 : 0);
        if (c.fits)
            expect_plio_decoded_in_bounds(c.list, c.pixels, in, out);
    }
    // The list of no instructions is read within its words, but nothing
    // is written.
    std::vector<int> a(4, 7), b(4, 8);
    pl_l2pi(empty.data(), 1, a.data(), 4);
    pl_l2pi(empty.data(), 1, b.data(), 4);
    EXPECT_NE(a, b);
    unmap_guarded(&in);
    unmap_guarded(&out);
}

// A damaged copy of a list: a word replaced (often in the header), bits
// flipped, a cut; sometimes decoded for another number of pixels.
std::vector<short> damaged_list(const std::vector<short> &list, random_bits *r,
                                long long *pixels)
{
    std::vector<short> d(list);
    switch (random_below(r, 5)) {
    case 0:
        d[random_below(r, std::min<size_t>(7, d.size()))] = (short)next_random(r);
        break;
    case 1:
        d[random_below(r, d.size())] = (short)next_random(r);
        break;
    case 2:
        for (uint64_t n = 1 + random_below(r, 3); n > 0; n--) {
            const uint64_t bit = random_below(r, d.size() * 16);
            d[bit / 16] = (short)(d[bit / 16] ^ (1 << (bit % 16)));
        }
        break;
    case 3:
        d[7 + random_below(r, d.size() - 7)] = (short)(4096 * random_below(r, 8) +
                                                       random_below(r, 4096));
        break;
    default:
        d.resize(random_below(r, d.size() + 1));
        break;
    }
    if (random_below(r, 8) == 0)
        *pixels = std::max<long long>(1, *pixels + (long long)random_below(r, 40) - 10);
    return d;
}

TEST(PlioCheck, DamagedListsThatPassDecodeInBounds)
{
    const int MUTATIONS = 150;
    std::vector<plio_case> bases;
    for (const plio_case &c : encoder_lists()) {
        if (c.list.size() > 7)
            bases.push_back(c);
    }
    guarded_memory in = map_guarded(5000 * 8 + 64), out = map_guarded(5100 * 4);
    random_bits r = {99};
    long long mutations = 0, passed = 0, head_settled = 0;
    fault_report report;
    for (const plio_case &c : bases) {
        for (int m = 0; m < MUTATIONS; m++) {
            long long pixels = c.pixels;
            const std::vector<short> d = damaged_list(c.list, &r, &pixels);
            mutations++;
            const int fits = plio_code_fits(d.data(), (long long)d.size(), pixels);
            // The verdict from the list's first words and its last alone,
            // given only those (the rest of the copy is garbage), is the
            // same one.
            short head[PLIO_HEAD_WORDS];
            std::fill(head, head + PLIO_HEAD_WORDS, (short)0x5A5A);
            std::copy(d.begin(), d.begin() + (long)std::min<size_t>(d.size(), PLIO_HEAD_WORDS), head);
            const int settled =
                plio_head_fits(head, d.empty() ? (short)0 : d.back(), (long long)d.size(), pixels);
            if (settled >= 0) {
                EXPECT_EQ(settled, fits) << c.name << ", damage " << m;
                head_settled++;
            }
            if (!fits)
                continue;
            passed++;
            snprintf(faulting_case, sizeof faulting_case, "%s, damage %d", c.name.c_str(), m);
            SCOPED_TRACE(faulting_case);
            expect_plio_decoded_in_bounds(d, pixels, in, out);
            if (testing::Test::HasFailure())
                break;
        }
    }
    printf("[          ] PLIO: %zu lists, %lld damaged copies, %lld passed the check and were "
           "decoded, %lld settled by their first words\n",
           bases.size(), mutations, passed, head_settled);
    EXPECT_GT(passed, mutations / 20) << "too few damaged lists pass to show anything";
    unmap_guarded(&in);
    unmap_guarded(&out);
}

} // namespace
