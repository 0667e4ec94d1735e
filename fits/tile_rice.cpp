#include "tile_rice.h"
