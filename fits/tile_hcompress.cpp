#include "tile_hcompress.h"
