// -percent (one number or LO,HI), -invert, display ranges on 8 or 16 bits
// and 64-bit integer images, run as a process.  The expected output of each
// conversion comes from tests/scripts/oracle/display_oracle.py, which works
// it out with numpy from the stored samples.
#include "fits_bytes.h"
#include "oracle_fixture.h"
#include "process.h"

#include "oracle/expected_display.h"

#include <cstring>
#include <gtest/gtest.h>

// The oracle's fixture as FITS bytes.
static std::string display_file(const char *name)
{
    return oracle_fixture_file(DISPLAY_FIXTURES, name);
}

// Every case from the named file and from the same bytes on standard input.
TEST(DisplayRun, ConversionsMatchTheOracle)
{
    std::vector<process_case> cases;
    for (const display_conversion &c : DISPLAY_CONVERSIONS) {
        for (input_mode mode : {BY_NAME, ON_STDIN}) {
            process_case p = {c.name, display_file(c.fixture), {}, 0,
                              std::string(c.out, c.out_size), {}, mode};
            for (const char *arg : c.args)
                if (arg != nullptr)
                    p.args.push_back(arg);
            for (const char *line : c.err)
                if (line != nullptr)
                    p.err.push_back(line);
            cases.push_back(p);
        }
    }
    check_process_cases(cases.data(), cases.size());
}
