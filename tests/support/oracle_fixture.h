// The fixtures of the oracle scripts' generated headers (tests/scripts/
// oracle/) as FITS bytes: each a record of name, bitpix, axes (NAXIS3 0 for
// two axes), header cards after the axes and the samples as the file holds
// them, as oracle_common.fixture_table writes it.
#ifndef ORACLE_FIXTURE_H
#define ORACLE_FIXTURE_H

#include "fits_bytes.h"

#include <cstddef>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

// The fixture named name in the table, as a whole FITS file.
template <typename F, size_t N>
std::string oracle_fixture_file(const F (&fixtures)[N], const char *name)
{
    for (const F &f : fixtures) {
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

#endif
