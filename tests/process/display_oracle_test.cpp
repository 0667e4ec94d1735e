// -percent (one number or LO,HI), -invert, display ranges on 8 or 16 bits
// and 64-bit integer images, run as a process.  The expected output of each
// conversion comes from tests/scripts/oracle/display_oracle.py, which works
// it out with numpy from the stored samples.
#include "fits_bytes.h"
#include "process.h"

#include "oracle/expected_display.h"

#include <cstring>
#include <gtest/gtest.h>

// The oracle's fixture as FITS bytes.
static std::string display_file(const char *name)
{
    for (const display_fixture &f : DISPLAY_FIXTURES) {
        if (strcmp(f.name, name) != 0)
            continue;
        std::vector<int> axes = {f.axes[0], f.axes[1]};
        if (f.axes[2] > 0)
            axes.push_back(f.axes[2]);
        std::vector<std::string> cards;
        for (const auto &card : f.cards)
            if (card[0] != nullptr)
                cards.push_back(fits_card(card[0], card[1]));
        return image_header(f.bitpix, axes, cards) +
               pad_block(std::string(f.data, f.data_size));
    }
    ADD_FAILURE() << "no fixture " << name;
    return "";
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
