// The source: the input's HDU, and sample bytes by plane and position.
#include "source.h"

#include "file_at.h"
#include "parts.h"

#include "fits_hdu.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <string>
#include <vector>
#include <unistd.h>

// Bytes read and dropped at a time when input read in order is moved on.
static const size_t DROP_CHUNK_BYTES = 1 << 16;

// The holding limits, read from the environment by the first input opened.
static int hold_limits_read = 0;
static hold_limits limits;

void open_input(fits_input *input, const char *name, const hdu_choice *hdu)
{
    memset(input, 0, sizeof *input);
    if (!hold_limits_read) {
        limits = hold_limits_from_environment();
        hold_limits_read = 1;
    }
    init_held_bytes(&input->hold, &limits);
    if (hdu != nullptr)
        input->hdu = *hdu;
    // Standard input goes through pm_openr too, so that compressed data on
    // a pipe is decompressed.  It cannot be reopened for a scan, so it
    // keeps no name.
    input->in = pm_openr(name != nullptr ? name : "-");
    input->name = name;
    // Only a regular file gives the same bytes when opened again: a FIFO,
    // a character device, /dev/stdin or /proc/self/fd/N would wait for
    // bytes that never come, or give what follows, so they are read once,
    // as standard input is.
    struct stat st;
    input->reopens = name != nullptr && stat(name, &st) == 0 && S_ISREG(st.st_mode);
}

// The input stands at the first data byte: notes how the data can be read.
static void note_data_start(fits_input *input)
{
    input->random_access = 0;
    input->position = 0;
    struct stat st;
    const int fd = fileno(input->in);
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    const off_t at = ftello(input->in);
    if (at < 0)
        return;
    input->random_access = 1;
    input->data_at = at;
}

// Input read in order cannot be read again, so the tile-compressed HDU's
// data (its table and heap) is held, read now, and its tiles are read from
// what is held: in memory, or in the temporary file at offsets.
static void hold_tiled_data(fits_input *input, tile_data *data)
{
    if (input->hdu.data_size < 0 || (uint64_t)input->hdu.data_size > SIZE_MAX)
        pm_error("error reading compressed image: %s", "its table cannot be sized");
    const uint64_t data_size = (uint64_t)input->hdu.data_size;
    held_bytes *h = &input->hold;
    // What is held grows as the data arrives, so that a header claiming
    // more than the input holds costs only what it holds.  What is missing
    // of the data is found missing tile by tile.
    uint64_t got = 0;
    while (got < data_size) {
        uint64_t room;
        unsigned char *to = held_room(h, data_size - got, 1, data_size, data_size, &room);
        const size_t n = fread(to, 1, (size_t)room, input->in);
        held_commit(h, n);
        got += n;
        if (n < room)
            break;
    }
    // The table is all that is read of the input: decompressed input is
    // checked to its end now, before anything is written.
    finish_input(input);
    data->fd = h->on_disk ? h->fd : -1;
    data->at = 0;
    data->memory = h->on_disk ? nullptr : h->memory;
    data->size = (int64_t)h->size;
}

// Opens the tile-compressed HDU just found and takes its header values from
// the table's header, as the uncompressed HDU would give them.
static void open_tiled(fits_input *input, image_info *image, const std::string &table_cards)
{
    tile_data data = {-1, 0, nullptr, 0};
    struct stat st;
    // A regular file is read where it stands; other input is held.
    if (input->random_access && fstat(fileno(input->in), &st) == 0) {
        data.fd = fileno(input->in);
        data.at = input->data_at;
        data.size = st.st_size > input->data_at ? (int64_t)st.st_size - input->data_at : 0;
    } else {
        hold_tiled_data(input, &data);
    }
    input->random_access = 0;
    tiled_open(&input->tile, table_cards.data(), table_cards.size(), input->hdu.data_size,
               &data);
    input->tiled = 1;
    fits_header h = {};
    int has_blank = 0;
    long long blank = 0;
    tiled_header(&input->tile, &h, &has_blank, &blank);
    h.blank_given = has_blank;
    h.blank = blank;
    image->header = h;
}

static void close_tiled(fits_input *input)
{
    if (!input->tiled)
        return;
    tiled_close(&input->tile);
    release_held_bytes(&input->hold);
    free(input->tiled_row);
    input->tiled_row = nullptr;
    input->tiled = 0;
}

void read_input_header(fits_input *input, image_info *image)
{
    hdu_walk walk;
    start_hdu_walk(&walk, input->in, 1);
    if (choose_hdu(&walk, &input->hdu, &image->header) == HDU_SEARCH_STOPPED &&
        input->reopens) {
        // The run goes on with the primary as if no search had been made,
        // so a named file is read again from its start.  Standard input
        // cannot go back; a primary without axes has no data there to
        // miss.
        reopen_input(input, image);
    }
    note_data_start(input);
    if (input->hdu.tiled)
        open_tiled(input, image, walk.table_cards);
}

void reopen_input(fits_input *input, image_info *image)
{
    // Held input is read again from what it holds.
    if (input->replay)
        return;
    close_tiled(input);
    pm_close(input->in);
    input->in = pm_openr(input->name);
    read_input_header(input, image);
    if (image->cut.bin)
        bin_header(&image->header);
}

uint64_t plane_samples(const image_info *image)
{
    uint64_t n;
    if (__builtin_mul_overflow((uint64_t)image->cols, (uint64_t)image->rows, &n))
        return UINT64_MAX;
    return n;
}

uint64_t plane_bytes(const image_info *image)
{
    uint64_t n;
    if (__builtin_mul_overflow(plane_samples(image), (uint64_t)image->type->bytes, &n))
        return UINT64_MAX;
    return n;
}

// The bytes of a plane as the file holds it, and of the section of it the
// run reads; UINT64_MAX past 64 bits, which no input holds.
static uint64_t file_plane_bytes(const image_info *image)
{
    const image_cut *c = &image->cut;
    uint64_t n;
    if (__builtin_mul_overflow((uint64_t)c->file_cols, (uint64_t)c->file_rows, &n) ||
        __builtin_mul_overflow(n, (uint64_t)c->file_type->bytes, &n))
        return UINT64_MAX;
    return n;
}

static uint64_t cut_plane_bytes(const image_info *image)
{
    const image_cut *c = &image->cut;
    uint64_t n;
    if (__builtin_mul_overflow((uint64_t)c->cols, (uint64_t)c->rows, &n) ||
        __builtin_mul_overflow(n, (uint64_t)c->file_type->bytes, &n))
        return UINT64_MAX;
    return n;
}

// The data offset of sample first (counted in the file's plane) of plane;
// 0 when past 64 bits, where no input reaches.
static int data_offset(const image_info *image, int64_t plane, uint64_t first,
                       uint64_t *offset)
{
    uint64_t before, within;
    return !__builtin_mul_overflow((uint64_t)(plane - 1), file_plane_bytes(image), &before) &&
           !__builtin_mul_overflow(first, (uint64_t)image->cut.file_type->bytes, &within) &&
           !__builtin_add_overflow(before, within, offset);
}

// Reads exactly n bytes at offset of the file, or ends the run.
static void read_at(int fd, int64_t offset, unsigned char *bytes, uint64_t n)
{
    if (!read_file_at(fd, (uint64_t)offset, bytes, n))
        pm_error("EOF / read error");
}

// Input read in order: reads exactly n bytes, or ends the run.
static void read_in_order(fits_input *input, unsigned char *bytes, uint64_t n)
{
    if (n > 0 && fread(bytes, 1, (size_t)n, input->in) != (size_t)n)
        pm_error("EOF / read error");
    input->position += n;
}

// Input read in order: moves on to data offset, reading and dropping what
// comes before it.
static void move_to(fits_input *input, uint64_t offset)
{
    if (offset < input->position)
        pm_error("internal error: data at %llu asked for after %llu",
                 (unsigned long long)offset, (unsigned long long)input->position);
    unsigned char drop[DROP_CHUNK_BYTES];
    while (input->position < offset) {
        const uint64_t left = offset - input->position;
        read_in_order(input, drop, left < sizeof drop ? left : sizeof drop);
    }
}

// Samples of a tile-compressed image, counted in the section: whole rows
// as the tiled reader gives them, and the part of a row a read starts or ends
// inside through a row of its own.
static void read_tiled_samples(fits_input *input, const image_info *image,
                               int64_t plane, uint64_t first, uint64_t count,
                               unsigned char *bytes)
{
    const image_cut *c = &image->cut;
    const uint64_t cols = (uint64_t)c->cols;
    const uint64_t size = (uint64_t)c->file_type->bytes;
    while (count > 0) {
        const uint64_t row = first / cols, col = first % cols;
        if (col == 0 && count >= cols) {
            const uint64_t rows = count / cols;
            tiled_read_row_parts(&input->tile, plane, (long long)(c->y0 + row), (long long)rows,
                                 c->x0, c->cols, bytes);
            first += rows * cols;
            count -= rows * cols;
            bytes += rows * cols * size;
            continue;
        }
        if (input->tiled_row == nullptr) {
            input->tiled_row = (unsigned char *)malloc((size_t)(cols * size));
            if (input->tiled_row == nullptr)
                pm_error("out of memory");
        }
        tiled_read_row_parts(&input->tile, plane, (long long)(c->y0 + row), 1, c->x0, c->cols,
                             input->tiled_row);
        const uint64_t n = cols - col < count ? cols - col : count;
        memcpy(bytes, input->tiled_row + col * size, (size_t)(n * size));
        first += n;
        count -= n;
        bytes += n * size;
    }
}

// Whether plane (from 1) is held in memory.
static int plane_is_held(const fits_input *input, int64_t plane)
{
    return input->hold.size > 0 && plane >= input->held_first &&
           plane < input->held_first + input->held_count;
}

// count samples from sample first (counted in the file's plane) of plane,
// read from the file into bytes: at their offset, or in order.
static void read_file_samples(fits_input *input, const image_info *image, int64_t plane,
                              uint64_t first, uint64_t count, unsigned char *bytes)
{
    const uint64_t size = (uint64_t)image->cut.file_type->bytes;
    uint64_t offset;
    if (!data_offset(image, plane, first, &offset))
        pm_error("EOF / read error");
    if (input->random_access) {
        read_at(fileno(input->in), input->data_at + (int64_t)offset, bytes, count * size);
    } else {
        move_to(input, offset);
        read_in_order(input, bytes, count * size);
    }
}

// count samples from sample first (counted in the section) of plane, read
// from the file into bytes: one read when the section is as wide as the
// image, else one for each part of a row.
static void read_section_from_file(fits_input *input, const image_info *image,
                                   int64_t plane, uint64_t first, uint64_t count,
                                   unsigned char *bytes)
{
    const image_cut *c = &image->cut;
    const uint64_t file_cols = (uint64_t)c->file_cols, cols = (uint64_t)c->cols;
    if (cols == file_cols) {
        read_file_samples(input, image, plane, (uint64_t)c->y0 * file_cols + first, count,
                          bytes);
        return;
    }
    const uint64_t size = (uint64_t)c->file_type->bytes;
    while (count > 0) {
        const uint64_t row = first / cols, col = first % cols;
        const uint64_t n = cols - col < count ? cols - col : count;
        read_file_samples(input, image, plane,
                          ((uint64_t)c->y0 + row) * file_cols + (uint64_t)c->x0 + col, n, bytes);
        first += n;
        count -= n;
        bytes += n * size;
    }
}

// count samples of a held plane from sample first: where they lie in
// memory, or read from the file into scratch.
static const unsigned char *held_samples(const fits_input *input, const image_info *image,
                                         int64_t plane, uint64_t first, uint64_t count,
                                         unsigned char *scratch)
{
    const uint64_t size = (uint64_t)image->cut.file_type->bytes;
    return held_at(&input->hold,
                   (uint64_t)(plane - input->held_first) * cut_plane_bytes(image) + first * size,
                   count * size, scratch);
}

// count stored samples of the section of plane from sample first (counted
// in the section): where read_samples says.
static const unsigned char *read_section(fits_input *input, const image_info *image,
                                         int64_t plane, uint64_t first, uint64_t count,
                                         unsigned char *scratch)
{
    const uint64_t size = (uint64_t)image->cut.file_type->bytes;
    if (input->tiled) {
        const decoded_layout layout = {size, cut_plane_bytes(image)};
        if (count > 0 &&
            !read_decoded(&input->decoded, &layout, plane, first, count, scratch)) {
            read_tiled_samples(input, image, plane, first, count, scratch);
            keep_decoded(&input->decoded, &layout, plane, first, count, scratch);
        }
        return scratch;
    }
    if (plane_is_held(input, plane))
        return held_samples(input, image, plane, first, count, scratch);
    read_section_from_file(input, image, plane, first, count, scratch);
    return scratch;
}

// The means of row (from 0) of blocks of plane, as big-endian doubles: made
// from the section's rows that fill it, unless it is the row made last.
static const unsigned char *binned_row(fits_input *input, const image_info *image,
                                       int64_t plane, uint64_t row)
{
    const image_cut *c = &image->cut;
    const int side = c->bin;
    const uint64_t across = (uint64_t)image->cols * (uint64_t)side;
    if (input->bin_means == nullptr) {
        init_block_sums(&input->bin_sums, image->cols, side);
        input->bin_input = (unsigned char *)malloc((size_t)(across * (uint64_t)c->file_type->bytes));
        input->bin_means = (unsigned char *)malloc((size_t)image->cols * 8);
        if (input->bin_input == nullptr || input->bin_means == nullptr)
            pm_error("out of memory for a row of %d blocks", image->cols);
    } else if (input->bin_plane == plane && input->bin_row == row) {
        return input->bin_means;
    }
    const bin_scaling scaling = {c->file_type, c->bscale, c->bzero, c->blank};
    clear_block_sums(&input->bin_sums);
    for (int i = 0; i < side; i++) {
        const uint64_t section_row = row * (uint64_t)side + (uint64_t)i;
        const unsigned char *samples = read_section(input, image, plane, section_row * (uint64_t)c->cols,
                                                    across, input->bin_input);
        add_row_to_blocks(&input->bin_sums, &scaling, samples);
    }
    block_means(&input->bin_sums, input->bin_means);
    input->bin_plane = plane;
    input->bin_row = row;
    return input->bin_means;
}

// count binned samples of plane from sample first, into scratch.
static const unsigned char *read_binned(fits_input *input, const image_info *image,
                                        int64_t plane, uint64_t first, uint64_t count,
                                        unsigned char *scratch)
{
    const uint64_t cols = (uint64_t)image->cols;
    unsigned char *out = scratch;
    while (count > 0) {
        const uint64_t row = first / cols, col = first % cols;
        const uint64_t n = cols - col < count ? cols - col : count;
        memcpy(out, binned_row(input, image, plane, row) + col * 8, (size_t)(n * 8));
        first += n;
        count -= n;
        out += n * 8;
    }
    return scratch;
}

const unsigned char *read_samples(fits_input *input, const image_info *image,
                                  int64_t plane, uint64_t first, uint64_t count,
                                  unsigned char *scratch)
{
    if (image->cut.bin)
        return read_binned(input, image, plane, first, count, scratch);
    return read_section(input, image, plane, first, count, scratch);
}

// What read_samples_in_parallel cannot give is handed back to the worker's
// loop as a failure, for the calling thread to read on the one path.
[[noreturn]] static void read_on_one_thread()
{
    throw pm_failure();
}

int input_reads_in_parallel(const fits_input *input, const image_info *image)
{
    return !image->cut.bin && (input->random_access || input->tiled || input->replay ||
                               input->hold.size > 0);
}

const unsigned char *read_samples_in_parallel(const fits_input *input,
                                              const image_info *image, int64_t plane,
                                              uint64_t first, uint64_t count,
                                              unsigned char *scratch)
{
    const uint64_t size = (uint64_t)image->cut.file_type->bytes;
    if (image->cut.bin)
        read_on_one_thread();
    if (input->tiled) {
        const decoded_layout layout = {size, cut_plane_bytes(image)};
        if (count > 0 &&
            read_kept_decoded(&input->decoded, &layout, plane, first, count, scratch) != 1)
            read_on_one_thread();
        return scratch;
    }
    if (plane_is_held(input, plane))
        return held_samples(input, image, plane, first, count, scratch);
    if (!input->random_access)
        read_on_one_thread();
    // A section as wide as the image is one read; another, a read per row.
    const image_cut *c = &image->cut;
    const uint64_t file_cols = (uint64_t)c->file_cols, cols = (uint64_t)c->cols;
    unsigned char *bytes = scratch;
    while (count > 0) {
        const uint64_t row = first / cols, col = first % cols;
        const uint64_t n = cols == file_cols ? count : cols - col < count ? cols - col : count;
        const uint64_t at = ((uint64_t)c->y0 + row) * file_cols + (uint64_t)c->x0 + col;
        uint64_t offset;
        if (!data_offset(image, plane, at, &offset))
            pm_error("EOF / read error");
        read_at(fileno(input->in), input->data_at + (int64_t)offset, bytes, n * size);
        first += n;
        count -= n;
        bytes += n * size;
    }
    return scratch;
}

int input_is_short(const fits_input *input, const image_info *image,
                   int64_t planes)
{
    struct stat st;
    // A tile-compressed image's tiles are checked as they are decoded.
    if (input->tiled || !input->random_access || fstat(fileno(input->in), &st) != 0)
        return 0;
    uint64_t needed;
    if (__builtin_mul_overflow((uint64_t)planes, file_plane_bytes(image), &needed))
        return 1;
    const int64_t left = st.st_size - input->data_at;
    return left < 0 || (uint64_t)left < needed;
}

void skip_plane(fits_input *input, const image_info *image, int64_t plane)
{
    if (input->tiled || plane_is_held(input, plane))
        return;
    if (input->random_access) {
        if (input_is_short(input, image, plane))
            pm_error("EOF / read error");
        return;
    }
    uint64_t end;
    if (!data_offset(image, plane + 1, 0, &end))
        pm_error("EOF / read error");
    move_to(input, end);
}

void start_sample_walk(fits_input *input, const image_info *image,
                       int64_t last_plane, size_t chunk_bytes, sample_walk *walk)
{
    if (input_is_short(input, image, last_plane))
        pm_error("EOF / read error");
    walk->plane = 1;
    walk->last_plane = last_plane;
    walk->first = 0;
    walk->per_plane = plane_samples(image);
    walk->per_chunk = chunk_bytes / (size_t)image->type->bytes;
    const int64_t read = image->kind == OUTPUT_COLOR ? last_plane : 1;
    pm_progress_start("reading", "rows", (uint64_t)read * (uint64_t)image->rows);
    walk->rows_before = 0;
}

int next_samples(fits_input *input, const image_info *image, sample_walk *walk,
                 unsigned char *scratch, const unsigned char **bytes,
                 uint64_t *count)
{
    // The plane counter is wider than a plane number, so the last plane
    // cannot overflow it.
    while (walk->plane <= walk->last_plane) {
        const int read = walk->plane == image->imagenum || image->kind == OUTPUT_COLOR;
        if (!read || walk->first >= walk->per_plane) {
            if (!read && !input->random_access)
                skip_plane(input, image, walk->plane);
            if (read)
                walk->rows_before += (uint64_t)image->rows;
            walk->plane++;
            walk->first = 0;
            continue;
        }
        const uint64_t left = walk->per_plane - walk->first;
        const uint64_t n = left < walk->per_chunk ? left : walk->per_chunk;
        pm_progress_update(walk->rows_before + walk->first / (uint64_t)image->cols);
        *bytes = read_samples(input, image, walk->plane, walk->first, n, scratch);
        *count = n;
        walk->first += n;
        return 1;
    }
    pm_progress_end();
    return 0;
}

void end_sample_walk(fits_input *input, const image_info *image,
                     const sample_walk *walk)
{
    pm_progress_end();
    if (!input->random_access)
        skip_plane(input, image, walk->last_plane);
}

void hold_plane(fits_input *input, const image_info *image, int64_t plane)
{
    if (plane_is_held(input, plane))
        return;
    if (input->hold.size == 0) {
        input->held_first = plane;
        input->held_count = 0;
    }
    // Only the section's samples are held.
    const uint64_t size = (uint64_t)image->cut.file_type->bytes;
    const uint64_t bytes = cut_plane_bytes(image);
    const uint64_t kept = input->hold.size;
    uint64_t filled = 0;
    pm_progress_start("reading", "MiB", (bytes + (1 << 20) - 1) >> 20);
    while (filled < bytes) {
        pm_progress_update(filled >> 20);
        uint64_t room;
        unsigned char *to = held_room(&input->hold, bytes - filled, size, kept + bytes, 0, &room);
        read_section_from_file(input, image, plane, filled / size, room / size, to);
        held_commit(&input->hold, room);
        filled += room;
    }
    pm_progress_end();
    // Input read in order is read to the plane's end, so that input short
    // anywhere in it is refused as a whole plane's reading would refuse it.
    if (!input->random_access && bytes != file_plane_bytes(image)) {
        uint64_t end;
        if (!data_offset(image, plane + 1, 0, &end))
            pm_error("EOF / read error");
        move_to(input, end);
    }
    input->held_count++;
}

void hold_input_for_passes(fits_input *input, const image_info *image)
{
    // A tile-compressed image read in order is held whole already, for
    // its tiles; other input holds its planes, all of them, since a pass
    // reads through every plane.
    if (!input->tiled)
        for (int64_t plane = 1; plane <= image->planes; plane++)
            hold_plane(input, image, plane);
    input->replay = 1;
}

plane_reading conversion_reading(const fits_input *input, int streamed)
{
    if (input->random_access || input->tiled)
        return READ_AT_OFFSETS;
    if (input->replay)
        return READ_HELD;
    return streamed ? READ_IN_ORDER : READ_HELD;
}

// The tiles are decoded in the chunks a pass reads, so what is kept of the
// decoded planes is the same whichever pass came first.
static const size_t DECODE_CHUNK_BYTES = 1 << 18;

static void fold_nothing(void *, int, int, const unsigned char *, uint64_t) {}
static void take_nothing(void *, int) {}

void decode_planes_ahead(fits_input *input, const image_info *image)
{
    if (!input->tiled)
        return;
    const int64_t last_plane = image->kind == OUTPUT_COLOR ? image->planes : image->imagenum;
    const sample_pass pass = {nullptr, fold_nothing, take_nothing};
    if (run_sample_pass(input, image, last_plane, &pass))
        return;
    unsigned char *scratch = (unsigned char *)malloc(DECODE_CHUNK_BYTES);
    if (scratch == nullptr)
        pm_error("out of memory");
    const int64_t last = image->kind == OUTPUT_COLOR ? image->planes : image->imagenum;
    sample_walk walk;
    start_sample_walk(input, image, last, DECODE_CHUNK_BYTES, &walk);
    const unsigned char *bytes;
    uint64_t n;
    while (next_samples(input, image, &walk, scratch, &bytes, &n)) {
    }
    free(scratch);
}

int input_can_reopen(const fits_input *input)
{
    return input->reopens;
}

const char *input_name(const fits_input *input)
{
    return input->name != nullptr ? input->name : "-";
}

void keep_no_decoded_planes(fits_input *input)
{
    keep_no_more_decoded(&input->decoded);
}

void finish_input(fits_input *input)
{
    pm_finish_input(input->in);
}

void close_input(fits_input *input)
{
    close_tiled(input);
    close_decoded(&input->decoded);
    release_held_bytes(&input->hold);
    if (input->bin_means != nullptr)
        free_block_sums(&input->bin_sums);
    free(input->bin_input);
    free(input->bin_means);
    input->bin_input = nullptr;
    input->bin_means = nullptr;
    pm_close(input->in);
    input->in = nullptr;
}


void sample_pass_size(int *workers, int *slots)
{
    *workers = run_threads();
    *slots = *workers + 2;
}

// A worker's own reader of the tile-compressed image, opened the first
// time the worker decodes: the same table and data, a band of its own.
struct worker_tiles {
    int open;
    tiled_image tile;
};

struct pass_job {
    fits_input *input;
    const image_info *image;
    const sample_pass *pass;
    std::vector<int64_t> planes;     // the planes read, in file order
    uint64_t rows_per_part;
    uint64_t parts_per_plane;
    uint64_t row_bytes;
    std::vector<unsigned char *> scratch; // per slot, a part's samples
    std::vector<int> decoded_here;        // per slot: decoded, to be kept
    std::vector<worker_tiles> tiles;      // per worker
    // The decoded planes as kept when the pass began: the calling thread
    // keeps more as the pass goes on, so the workers read this copy.
    decoded_planes kept;
};

// The part's plane, first row and rows.
static void part_rows(const pass_job *job, uint64_t part, int64_t *plane, uint64_t *row,
                      uint64_t *rows)
{
    const uint64_t total = (uint64_t)job->image->rows;
    *plane = job->planes[(size_t)(part / job->parts_per_plane)];
    *row = part % job->parts_per_plane * job->rows_per_part;
    *rows = total - *row < job->rows_per_part ? total - *row : job->rows_per_part;
}

static void make_pass_part(void *context, uint64_t part, int worker, int slot)
{
    pass_job *job = (pass_job *)context;
    const fits_input *input = job->input;
    const image_info *image = job->image;
    int64_t plane;
    uint64_t row, rows;
    part_rows(job, part, &plane, &row, &rows);
    const uint64_t cols = (uint64_t)image->cols;
    unsigned char *scratch = job->scratch[(size_t)slot];
    if (scratch == nullptr) {
        scratch = (unsigned char *)malloc((size_t)(job->rows_per_part * job->row_bytes) + 1);
        if (scratch == nullptr)
            pm_error("out of memory");
        job->scratch[(size_t)slot] = scratch;
    }
    job->decoded_here[(size_t)slot] = 0;
    const unsigned char *bytes;
    if (input->tiled) {
        const image_cut *c = &image->cut;
        const decoded_layout layout = {(uint64_t)c->file_type->bytes, cut_plane_bytes(image)};
        const int kept = read_kept_decoded(&job->kept, &layout, plane, row * cols,
                                           rows * cols, scratch);
        if (kept == 0)
            read_on_one_thread();
        if (kept < 0) {
            worker_tiles *w = &job->tiles[(size_t)worker];
            if (!w->open) {
                tiled_open_copy(&w->tile, &input->tile);
                w->open = 1;
            }
            tiled_read_row_parts(&w->tile, plane, (long long)(c->y0 + row), (long long)rows,
                                 c->x0, c->cols, scratch);
            job->decoded_here[(size_t)slot] = 1;
        }
        bytes = scratch;
    } else {
        bytes = read_samples_in_parallel(input, image, plane, row * cols, rows * cols, scratch);
    }
    job->pass->fold(job->pass->context, worker, slot, bytes, rows * cols);
}

static void take_pass_part(void *context, uint64_t part, int slot)
{
    pass_job *job = (pass_job *)context;
    int64_t plane;
    uint64_t row, rows;
    part_rows(job, part, &plane, &row, &rows);
    pm_progress_update(part / job->parts_per_plane * (uint64_t)job->image->rows + row);
    if (job->decoded_here[(size_t)slot]) {
        const image_info *image = job->image;
        const decoded_layout layout = {(uint64_t)image->cut.file_type->bytes,
                                       cut_plane_bytes(image)};
        const uint64_t cols = (uint64_t)image->cols;
        keep_decoded(&job->input->decoded, &layout, plane, row * cols, rows * cols,
                     job->scratch[(size_t)slot]);
    }
    job->pass->take(job->pass->context, slot);
}

int run_sample_pass(fits_input *input, const image_info *image, int64_t last_plane,
                    const sample_pass *pass)
{
    int workers, slots;
    sample_pass_size(&workers, &slots);
    const uint64_t cols = (uint64_t)image->cols, rows = (uint64_t)image->rows;
    const uint64_t row_bytes = cols * (uint64_t)image->type->bytes;
    if (workers < 2 || row_bytes == 0 || rows == 0 || image->cut.bin ||
        !(input->random_access || input->tiled || input->replay))
        return 0;
    pass_job job;
    for (int64_t plane = 1; plane <= last_plane; plane++)
        if (image->kind == OUTPUT_COLOR || plane == image->imagenum)
            job.planes.push_back(plane);
    job.row_bytes = row_bytes;
    job.rows_per_part = threaded_part_bytes() / row_bytes;
    if (job.rows_per_part < 1)
        job.rows_per_part = 1;
    // Tiles are decoded a band of tile rows at a time: a part of whole
    // bands decodes each tile once.
    if (input->tiled && input->tile.band_rows > 1) {
        const uint64_t band = (uint64_t)input->tile.band_rows;
        job.rows_per_part = (job.rows_per_part + band - 1) / band * band;
    }
    if (job.rows_per_part > rows)
        job.rows_per_part = rows;
    job.parts_per_plane = (rows + job.rows_per_part - 1) / job.rows_per_part;
    const uint64_t parts = job.parts_per_plane * (uint64_t)job.planes.size();
    if (parts < 4)
        return 0;
    if (input_is_short(input, image, last_plane))
        pm_error("EOF / read error");
    job.input = input;
    job.image = image;
    job.pass = pass;
    job.kept = input->decoded;
    job.scratch.assign((size_t)slots, nullptr);
    job.decoded_here.assign((size_t)slots, 0);
    job.tiles.assign((size_t)workers, worker_tiles{0, tiled_image{}});

    part_work work;
    work.parts = parts;
    work.workers = (uint64_t)workers < parts ? workers : (int)parts;
    work.slots = slots;
    work.context = &job;
    work.make = make_pass_part;
    work.take = take_pass_part;
    // A failed part gives the pass up: what the workers folded outside the
    // slots (the histograms of -percent) may hold parts that were never
    // taken, so the caller makes the whole pass again on one thread, where
    // the first failure in file order ends the run with its own message.
    // What was decoded and kept so far is read back, not decoded again.
    work.give_up_on_failure = 1;
    pm_progress_start("reading", "rows", (uint64_t)job.planes.size() * rows);
    const int done = run_parts(&work);
    pm_progress_end();
    for (worker_tiles &w : job.tiles)
        if (w.open)
            tiled_close(&w.tile);
    for (unsigned char *p : job.scratch)
        free(p);
    return done;
}
