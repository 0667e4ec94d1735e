// Bad inputs, run as processes: every one must be refused with exactly one
// error line on standard error (after whatever progress messages came
// before it), exit status 1 and nothing on standard output.
#include "files.h"
#include "fits_bytes.h"
#include "process.h"

#include <gtest/gtest.h>

struct bad_input_case {
    const char *name;
    std::string bytes;
    std::vector<std::string> args;
    input_mode input;
    const char *stdout_path; // nullptr: a pipe; "-": closed
    std::vector<std::string> progress;
    std::string error;
};

static std::vector<std::string> with_range(std::vector<std::string> extra = {})
{
    return range_cards("0", "255", extra);
}

static std::string repeat(const std::string &s, int times)
{
    std::string out;
    for (int i = 0; i < times; i++)
        out += s;
    return out;
}

// An 8-bit 300 x 300 image: its 90000 bytes pass the stream's buffer, so a
// write fails while the image is written; a 1 x 1 image fails only when
// standard output is closed.
static std::string large_image()
{
    return image_header(8, {300, 300}, with_range()) + pad_block(std::string(90000, '\7'));
}

static std::string tiny_image()
{
    return image_header(8, {1, 1}, with_range()) + pad_block(std::string(1, '\7'));
}

static std::vector<bad_input_case> bad_inputs()
{
    const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) +
                            std::string(300, '\x5a');
    const std::string cards = fits_card("SIMPLE", "T") + fits_card("BITPIX", "8") +
                              fits_card("NAXIS", "2") + fits_card("NAXIS1", "2") +
                              fits_card("NAXIS2", "2");
    const std::string huge = "2147483647";
    return {
        {"empty file", "", {}, BY_NAME, nullptr, {}, HEADER_ERROR},
        {"empty standard input", "", {}, ON_STDIN, nullptr, {}, HEADER_ERROR},
        {"PNG bytes", png, {}, BY_NAME, nullptr, {}, HEADER_ERROR},
        {"only white space", repeat(" \t\r\n", 1440), {}, BY_NAME, nullptr, {},
         HEADER_ERROR},
        // Whole blocks of cards and no END: the reader runs to the end of input.
        {"no END card", cards + repeat(fits_card("COMMENT"), 31) +
                            repeat(fits_card("HISTORY"), 72), {}, BY_NAME, nullptr, {},
         HEADER_ERROR},
        {"header cut mid-card", image_header(8, {2, 2}).substr(0, 200), {}, BY_NAME,
         nullptr, {}, HEADER_ERROR},
        {"header cut at a block boundary", image_header(8, {2, 2}, std::vector<std::string>(
                                                            40, fits_card("COMMENT")))
                                               .substr(0, 2880),
         {}, BY_NAME, nullptr, {}, HEADER_ERROR},
        {"data cut short during the scan",
         image_header(16, {10, 10}) + std::string(150, '\1'), {}, BY_NAME, nullptr,
         {SCANNING}, READ_ERROR},
        {"data cut short during the raster read",
         image_header(16, {10, 10}, with_range()) + std::string(150, '\1'), {}, BY_NAME,
         nullptr, {WRITING_PGM}, READ_ERROR},
        {"data cut short on standard input",
         image_header(-64, {10, 10}, with_range()) + std::string(799, '\1'), {}, ON_STDIN,
         nullptr, {WRITING_PGM}, READ_ERROR},
        {"data cut short in the second plane of a colour image",
         image_header(8, {10, 10, 3}, with_range()) + std::string(150, '\1'), {}, BY_NAME,
         nullptr,
         {"fitsconv: writing PPM file", "fitsconv: reading image plane 1 of 3",
          "fitsconv: reading image plane 2 of 3"},
         READ_ERROR},
        // The image is converted a row at a time, whatever its size: a file
        // far too short for it is refused before anything is written, as any
        // short file is.
        {"2147483647 x 2147483647, data absent, range given",
         image_header(8, {2147483647, 2147483647}, with_range()), {}, BY_NAME, nullptr,
         {WRITING_PGM}, READ_ERROR},
        {"2147483647 x 2147483647, data absent, range scanned",
         image_header(8, {2147483647, 2147483647}), {}, BY_NAME, nullptr, {SCANNING},
         READ_ERROR},
        // 40000 x 40000 x 12 bytes is 19.2e9: past 32 bits, within 64.  A
        // file too short for its image is refused without taking the memory,
        // so the answer is the same on every machine.
        {"40000 x 40000, data absent, range given",
         image_header(16, {40000, 40000}, with_range()), {}, BY_NAME, nullptr,
         {WRITING_PGM}, READ_ERROR},
        // One row pointer per row: 17 GB of them would be written (and 43 GB
        // asked for) before the first missing sample, were the memory taken
        // before the data is known to be there.
        {"1 x 2147483647, data absent, range given",
         image_header(8, {1, 2147483647}, with_range()), {}, BY_NAME, nullptr,
         {WRITING_PGM}, READ_ERROR},
        {"40000 x 40000, data absent, range scanned", image_header(16, {40000, 40000}),
         {}, BY_NAME, nullptr, {SCANNING}, READ_ERROR},
        // The scan reads every plane, so it meets the end of the data.
        {"NAXIS3 2147483647 with -image 1 and one plane of data",
         image_header(8, {2, 2, 2147483647}) + pad_block(std::string(4, '\1')),
         {"-image", "1"}, BY_NAME, nullptr, {SCANNING}, READ_ERROR},
        {"negative NAXIS1", image_header(8, {-5, 2}, with_range()) + pad_block("\1"), {},
         BY_NAME, nullptr, {}, "fitsconv: invalid image size -5 x 2, can't read"},
        {"negative NAXIS2 of -2147483648",
         image_header(8, {2, -2147483647 - 1}, with_range()) + pad_block("\1"), {}, BY_NAME,
         nullptr, {}, "fitsconv: invalid image size 2 x -2147483648, can't read"},
        {"BITPIX 0", image_header(0, {2, 2}, with_range()) + pad_block("\1"), {}, BY_NAME,
         nullptr, {}, "fitsconv: unusual bits per pixel (0), can't read"},
        {"BITPIX 7", image_header(7, {2, 2}, with_range()) + pad_block("\1"), {}, BY_NAME,
         nullptr, {}, "fitsconv: unusual bits per pixel (7), can't read"},
        {"BITPIX -16", image_header(-16, {2, 2}, with_range()) + pad_block("\1"), {},
         BY_NAME, nullptr, {}, "fitsconv: unusual bits per pixel (-16), can't read"},
        // The value is echoed in the error: a newline in it must not split
        // the line, nor an escape sequence reach the terminal.
        {"XTENSION value holding a newline and an escape sequence",
         header_bytes({fits_card("SIMPLE", "T"), fits_card("BITPIX", "8"),
                       fits_card("NAXIS", "0")}) +
             extension_header("'BIN\nTAB\x1b[31m\x7f'", 8, {4}) + pad_block("\1"),
         {"-hdu", "1"}, BY_NAME, nullptr, {},
         "fitsconv: HDU 1 is a BIN?TAB?[31m? extension, not an image"},
        {"a directory", "", {temp_dir()}, NO_INPUT, nullptr, {},
         "fitsconv: can't open " + temp_dir() + ": Is a directory"},
        {"a missing file", "", {temp_dir() + "/missing.fits"}, NO_INPUT, nullptr, {},
         "fitsconv: can't open " + temp_dir() + "/missing.fits: No such file or directory"},
        {"standard output on /dev/full", large_image(), {}, BY_NAME, "/dev/full",
         {WRITING_PGM}, "fitsconv: error writing output: No space left on device"},
        {"standard output on /dev/full, image within the buffer", tiny_image(), {},
         BY_NAME, "/dev/full", {WRITING_PGM},
         "fitsconv: error writing standard output: No space left on device"},
        {"range line to /dev/full", tiny_image(), {"-printmax"}, BY_NAME, "/dev/full", {},
         "fitsconv: error writing standard output: No space left on device"},
        {"standard output closed", large_image(), {}, BY_NAME, "-", {WRITING_PGM},
         "fitsconv: error writing output: Bad file descriptor"},
        {"standard output closed, image within the buffer", tiny_image(), {}, BY_NAME, "-",
         {WRITING_PGM}, "fitsconv: error writing standard output: Bad file descriptor"},
    };
}

TEST(BadInput, EachIsRefusedWithOneErrorLineAndNoOutput)
{
    for (const bad_input_case &c : bad_inputs()) {
        SCOPED_TRACE(c.name);
        // The rule itself: before the one error line stand only progress lines.
        for (const std::string &line : c.progress)
            ASSERT_TRUE(is_progress_line(line)) << line;
        ASSERT_FALSE(is_progress_line(c.error));

        std::vector<std::string> want = c.progress;
        want.push_back(c.error);
        const process_case run = {c.name, c.bytes, c.args, 1, "", want, c.input, c.stdout_path};
        check_process_cases(&run, 1);
    }
}
