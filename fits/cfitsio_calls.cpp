#include "cfitsio_calls.h"

#include "imagelib.h"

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
    fill(library, &calls.ffcmsg, "ffcmsg");
    fill(library, &calls.ffclos, "ffclos");
    fill(library, &calls.ffgcno, "ffgcno");
    fill(library, &calls.ffgerr, "ffgerr");
    fill(library, &calls.ffghsp, "ffghsp");
    fill(library, &calls.ffgidm, "ffgidm");
    fill(library, &calls.ffgiszll, "ffgiszll");
    fill(library, &calls.ffgidt, "ffgidt");
    fill(library, &calls.ffmahd, "ffmahd");
    fill(library, &calls.ffdkopn, "ffdkopn");
    fill(library, &calls.ffomem, "ffomem");
    fill(library, &calls.ffgcv, "ffgcv");
    fill(library, &calls.ffgdesll, "ffgdesll");
    fill(library, &calls.ffgmsg, "ffgmsg");
    fill(library, &calls.ffgky, "ffgky");
    fill(library, &calls.ffgrec, "ffgrec");
    fill(library, &calls.ffgsv, "ffgsv");
    fill(library, &calls.ffghadll, "ffghadll");
    fill(library, &calls.ffgtclll, "ffgtclll");
    fill(library, &calls.ffgkey, "ffgkey");
    fill(library, &calls.ffpscl, "ffpscl");
    fill(library, &calls.is_compressed_image, "fits_is_compressed_image");
    loaded = 1;
    return calls;
}
