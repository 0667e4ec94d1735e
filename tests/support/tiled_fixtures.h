// Tile-compressed fixtures made at test time by the field's own tools: a
// FITS file built in the test is compressed by fpack, and funpack or imcopy
// uncompress the result again, so that what fitsconv reads is checked
// against what those tools write, never against fitsconv's own output.
#ifndef TILED_FIXTURES_H
#define TILED_FIXTURES_H

#include <gtest/gtest.h>

#include <string>

// Whether fpack, funpack and imcopy can all be run.
bool have_fpack_tools();

// Whether the run is a CI run (CI set and not empty), where a missing tool
// fails a test instead of skipping it.
bool is_ci_run();

// At the top of a test that needs the tools: skips the test when they are
// missing, and fails it instead in a CI run, so that CI can never pass by
// skipping (scripts/deps.sh installs them).
#define REQUIRE_FPACK_TOOLS()                                              \
    do {                                                                   \
        if (!have_fpack_tools()) {                                         \
            if (is_ci_run()) {                                             \
                FAIL() << "fpack, funpack or imcopy missing (libcfitsio-bin)"; \
            }                                                              \
            GTEST_SKIP() << "fpack, funpack or imcopy missing (libcfitsio-bin)"; \
        }                                                                  \
    } while (0)

// Writes fits (a whole FITS file) as NAME.fits in the test's temporary
// folder, compresses it with "fpack FLAGS" (flags as on a command line,
// "-h -s 4" say) into NAME.fz and returns the path of NAME.fz.  fpack
// keeps the primary HDU uncompressed: an image in the primary becomes
// HDU 1 of the .fz, behind an empty primary.  Throws, with fpack's
// messages, when fpack fails.
std::string fpack_fixture(const std::string &name, const std::string &fits,
                          const std::string &flags);

// fz_path uncompressed by "funpack -O" (the image goes back where it came
// from: the primary, for an image fpack took from the primary) or by
// "imcopy" (which keeps the HDUs as they are in the .fz: the image in
// HDU 1).  Return the path of the uncompressed file, named after fz_path
// with ".funpack.fits" or ".imcopy.fits" added.  Throw with the tool's
// messages when it fails.
std::string funpack_file(const std::string &fz_path);
std::string imcopy_file(const std::string &fz_path);

#endif
