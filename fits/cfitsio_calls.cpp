#include "cfitsio_calls.h"

#include "imagelib.h"

#include <cstring>
#include <dlfcn.h>

// The shared library by the soname of the cfitsio whose header this was
// built with (fitsio.h gives its number).
#define CFITSIO_QUOTED(x) #x
#define CFITSIO_NAME_OF(number) "libcfitsio.so." CFITSIO_QUOTED(number)
#ifdef CFITSIO_SONAME
static const char CFITSIO_LIBRARY[] = CFITSIO_NAME_OF(CFITSIO_SONAME);
#else
static const char CFITSIO_LIBRARY[] = "libcfitsio.so";
#endif

// The address of name in library, or the end of the run.
static void *symbol_of(void *library, const char *name)
{
    dlerror();
    void *address = dlsym(library, name);
    const char *failure = dlerror();
    if (address == nullptr || failure != nullptr)
        pm_error("error reading compressed image: cannot load cfitsio: %s",
                 failure != nullptr ? failure : name);
    return address;
}

// Each pointer from the symbol of its own name.
template <typename F>
static void fill(void *library, F *function, const char *name)
{
    *function = reinterpret_cast<F>(symbol_of(library, name));
}

const cfitsio_calls &loaded_cfitsio()
{
    static cfitsio_calls calls;
    static int loaded = 0;
    if (loaded)
        return calls;
    void *library = dlopen(CFITSIO_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        pm_error("error reading compressed image: cannot load cfitsio: %s", dlerror());
#define CFITSIO_FILL(symbol) fill(library, &calls.symbol, #symbol);
    CFITSIO_FUNCTIONS(CFITSIO_FILL)
#undef CFITSIO_FILL
    loaded = 1;
    return calls;
}

// The line for a cfitsio failure: cfitsio's name for the status, then,
// after " - ", the oldest message on its error stack (the one nearest the
// fault) when it says more than the name; a message ending in a colon is
// completed by the next one ("Unknown image compression type: FOO").  A
// status cfitsio has no name for (a decoder's own code) is given by its
// number.  The stack is cleared.
void cfitsio_error(int status)
{
    char text[2 * FLEN_STATUS];
    CFITSIO(fits_get_errstatus)(status, text);
    if (status == OVERFLOW_ERR) // a code of its own, which it gives no name
        snprintf(text, sizeof text, "overflow during datatype conversion");
    else if (strcmp(text, "unknown error status") == 0 ||
             strcmp(text, "non-CFITSIO program error") == 0)
        snprintf(text, sizeof text, "decoder status %d", status);
    char detail[2 * FLEN_ERRMSG] = "";
    CFITSIO(fits_read_errmsg)(detail);
    size_t len = strlen(detail);
    while (len > 0 && detail[len - 1] == ' ')
        detail[--len] = '\0';
    char next[FLEN_ERRMSG] = "";
    if (len > 0 && detail[len - 1] == ':' && CFITSIO(fits_read_errmsg)(next))
        snprintf(detail + len, sizeof detail - len, " %s", next);
    CFITSIO(fits_clear_errmsg)();
    if (detail[0] == '\0' || strstr(text, detail) != nullptr)
        pm_error("error reading compressed image: %s", text);
    pm_error("error reading compressed image: %s - %s", text, detail);
}

void check_cfitsio(int status)
{
    if (status != 0)
        cfitsio_error(status);
}
