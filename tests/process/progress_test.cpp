// The progress line: shown only when standard error is a terminal (here a
// pseudo-terminal made by script(1)) and the run is not -quiet, after
// FITSCONV_PROGRESS_DELAY seconds (0 here, so small fixtures show it), and
// erased before every message, the error included, and at the end, so that
// what stays on the screen is the lines of a run without a terminal.
#include "files.h"
#include "fits_bytes.h"
#include "process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace {

// What the terminal received from a run of fitsconv with args, its
// standard input a pipe from stdin_path and standard output to out_path, with
// "\r\n" (the terminal's newline) made "\n" again.
std::string run_on_terminal(const std::vector<std::string> &args, const std::string &stdin_path,
                            const std::string &out_path)
{
    std::string command = "cat '" + stdin_path + "' | FITSCONV_PROGRESS_DELAY=0 " + fitsconv_path();
    for (const std::string &a : args)
        command += " '" + a + "'";
    command += " >'" + out_path + "'";
    const std::string outer = "script -qec \"" + command + "\" /dev/null </dev/null";
    FILE *p = popen(outer.c_str(), "r");
    if (p == nullptr)
        return "";
    std::string got;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        got.append(buffer, n);
    pclose(p);
    return std::regex_replace(got, std::regex("\r\n"), "\n");
}

// One drawing of the progress line (erasing what was there first).
const std::regex DRAWING("\r\x1b\\[Kfitsconv: (reading|writing): [0-9]+ of [0-9]+ (rows|MiB), "
                         "[0-9]+ (rows|MiB)/s");

// The terminal's text with every drawing of the progress line, and every
// erasing, taken out.
std::string without_progress(const std::string &text)
{
    return std::regex_replace(std::regex_replace(text, DRAWING, ""), std::regex("\r\x1b\\[K"),
                              "");
}

// Whether every drawing of the line is followed by another or erased, so
// that no message is written after it on the same line.
bool every_drawing_erased(const std::string &text)
{
    for (auto m = std::sregex_iterator(text.begin(), text.end(), DRAWING);
         m != std::sregex_iterator(); ++m) {
        const size_t end = (size_t)(m->position() + m->length());
        if (text.compare(end, 4, "\r\x1b[K") != 0)
            return false;
    }
    return true;
}

bool have_script()
{
    return system("command -v script >/dev/null 2>&1") == 0;
}

} // namespace

// A pipe held, scanned and written, a colour image and a short file that
// fails while it is read: on a terminal, the line shows each stretch of
// work and is gone before each message and at the end; the image is the
// same.  Without a terminal, or with -quiet, no trace of it.
TEST(Progress, ShownOnATerminalAndErasedBeforeEveryMessage)
{
    if (!have_script()) {
        if (getenv("CI") != nullptr)
            FAIL() << "script(1) is not installed (scripts/deps.sh installs it)";
        GTEST_SKIP() << "script(1) is not installed: no pseudo-terminal to test on";
    }
    std::vector<double> values;
    for (int i = 0; i < 200 * 150 * 3; i++)
        values.push_back(i % 977);
    const std::string cube = fits_image(16, {200, 150, 3}, values);
    const std::string image = fits_image(16, {200, 150}, std::vector<double>(values.begin(),
                                                                             values.begin() + 30000));
    const std::string short_image = image.substr(0, image.size() - 20000);
    const struct {
        const char *name;
        std::string fits;
        std::vector<std::string> args;
        const char *work; // a stretch of work the line must show
    } cases[] = {
        {"a scan on a pipe", image, {"-percent", "95"}, "fitsconv: reading: 0 of 150 rows, "},
        {"a pipe held and written", image, {"-min", "0", "-max", "900"},
         "fitsconv: writing: 0 of 150 rows, "},
        {"colour", cube, {"-min", "0", "-max", "900", "-flip"}, "fitsconv: reading: 0 of 1 MiB, "},
        {"a short pipe", short_image, {"-min", "0", "-max", "900"},
         "fitsconv: reading: 0 of 1 MiB, "},
        // Bands of 4 KiB: the calling thread draws the line as it takes
        // each band or part from the workers.
        {"a scan on threads", image, {"-threads", "3", "-percent", "95"},
         "fitsconv: reading: 0 of 150 rows, "},
        {"writing on threads", image, {"-threads", "3", "-min", "0", "-max", "900"},
         "fitsconv: writing: 0 of 150 rows, "},
    };
    scoped_env bands("FITSCONV_BAND_BYTES", "4K");
    const std::string out_path = temp_dir() + "/progress-out";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in_path = write_temp_file("progress-in.fits", c.fits);
        const run_result plain = run_fitsconv(c.args, c.fits);
        const std::string shown = run_on_terminal(c.args, in_path, out_path);
        EXPECT_NE(shown.find(std::string("\r\x1b[K") + c.work), std::string::npos) << shown;
        EXPECT_EQ(without_progress(shown), plain.err) << shown;
        EXPECT_TRUE(every_drawing_erased(shown)) << shown;
        EXPECT_TRUE(file_bytes(out_path) == plain.out);

        std::vector<std::string> quiet = c.args;
        quiet.push_back("-quiet");
        const std::string quiet_shown = run_on_terminal(quiet, in_path, out_path);
        const run_result quiet_plain = run_fitsconv(quiet, c.fits);
        EXPECT_EQ(quiet_shown, quiet_plain.err);
        EXPECT_EQ(quiet_shown.find('\r'), std::string::npos);
    }
}

// Without a terminal the messages are exactly those of a run without the
// line, whatever the delay.
TEST(Progress, NeverWithoutATerminal)
{
    const std::string fits = fits_image(16, {20, 10}, std::vector<double>(200, 5.0));
    setenv("FITSCONV_PROGRESS_DELAY", "0", 1);
    const run_result r = run_fitsconv({"-percent", "90"}, fits);
    unsetenv("FITSCONV_PROGRESS_DELAY");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(lines_of(r.err), (std::vector<std::string>{SCANNING, WRITING_PGM}));
    EXPECT_EQ(r.err.find('\r'), std::string::npos);
}
