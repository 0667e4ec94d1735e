#include "tile_rice.h"
#include "tile_plio.h"
#include <gtest/gtest.h>
