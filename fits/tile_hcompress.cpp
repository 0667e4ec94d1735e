#include "tile_hcompress.h"
int hcompress_decode(const unsigned char *, size_t, long long, long long, int, int64_t *) { return 0; }
