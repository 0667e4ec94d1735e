#include "tile_hcompress.h"
#include <gtest/gtest.h>
