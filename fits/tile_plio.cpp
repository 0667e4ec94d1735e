#include "tile_plio.h"
