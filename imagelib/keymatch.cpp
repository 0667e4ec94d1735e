// Keyword matching for the tool's options.
#include "imagelib.h"

#include <cstring>

int pm_keymatch(const char *arg, const char *keyword, int least_length)
{
    if (arg[0] != '-' || keyword[0] != '-')
        return 0;
    // "--max" is "-max": drop the second dash and compare with one.
    if (arg[1] == '-')
        arg++;
    size_t len = strlen(arg);
    if ((int)len < least_length || len > strlen(keyword))
        return 0;
    return strncmp(arg, keyword, len) == 0;
}
