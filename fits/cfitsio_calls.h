// The cfitsio functions the tile-compressed reader calls, reached through
// pointers that are filled when the first of them is called: cfitsio is
// loaded (dlopen) only when a run meets a tile-compressed image.  Linked
// in, it would be loaded by every run with the forty-odd libraries its
// network drivers need (curl, TLS, Kerberos, LDAP), which cost a small
// conversion several times its own time.
//
// Included after fitsio.h by the files that call cfitsio, which call each
// function through the table as CFITSIO(fits_read_col)(...).
#ifndef CFITSIO_CALLS_H
#define CFITSIO_CALLS_H

#include <fitsio.h>

// Every cfitsio function called, by its symbol (the long name fitsio.h
// gives it in the comment).  The list makes the table's fields, typed as
// fitsio.h declares the functions, and the names the loader looks up.
#define CFITSIO_FUNCTIONS(X)                                                  \
    X(ffcmsg)                   /* fits_clear_errmsg */                       \
    X(ffclos)                   /* fits_close_file */                         \
    X(ffgcno)                   /* fits_get_colnum */                         \
    X(ffgerr)                   /* fits_get_errstatus */                      \
    X(ffghsp)                   /* fits_get_hdrspace */                       \
    X(ffgidm)                   /* fits_get_img_dim */                        \
    X(ffgiszll)                 /* fits_get_img_sizell */                     \
    X(ffgidt)                   /* fits_get_img_type */                       \
    X(ffmahd)                   /* fits_movabs_hdu */                         \
    X(ffdkopn)                  /* fits_open_diskfile */                      \
    X(ffomem)                   /* fits_open_memfile */                       \
    X(ffgcv)                    /* fits_read_col */                           \
    X(ffgdesll)                 /* fits_read_descriptll */                    \
    X(ffgmsg)                   /* fits_read_errmsg */                        \
    X(ffgky)                    /* fits_read_key */                           \
    X(ffgrec)                   /* fits_read_record */                        \
    X(ffgsv)                    /* fits_read_subset */                        \
    X(ffghadll)                 /* fits_get_hduaddrll */                      \
    X(ffgtclll)                 /* fits_get_coltypell */                      \
    X(ffgkey)                   /* fits_read_keyword */                       \
    X(ffpscl)                   /* fits_set_bscale */                         \
    X(fits_is_compressed_image) /* its own name */                            \
    X(fits_is_reentrant)        /* its own name */                            \
    X(fits_init_randoms)        /* its own name (fitsio2.h) */

// The table of random numbers that undoes a dithered quantization is made
// the first time a tile needs it; fitsio.h does not declare the function
// that makes it.
extern "C" int fits_init_randoms(void);

struct cfitsio_calls {
#define CFITSIO_FIELD(symbol) decltype(&::symbol) symbol;
    CFITSIO_FUNCTIONS(CFITSIO_FIELD)
#undef CFITSIO_FIELD
};

// The table, loaded on the first call.  A cfitsio that cannot be loaded,
// or that lacks one of the functions, ends the run with
// "error reading compressed image: cannot load cfitsio: TEXT".
const cfitsio_calls &loaded_cfitsio();

// A cfitsio function through the table, by its long name: the argument is
// expanded first, so fitsio.h's macro turns the long name into the symbol
// that names the field.
#define CFITSIO(function) loaded_cfitsio().function

// Ends the run with the line for a cfitsio failure of status: "error
// reading compressed image: " and cfitsio's name for the status (its number
// when it has no name), then after " - " the oldest message on cfitsio's
// error stack, the one nearest the fault, when that says more.
[[noreturn]] void cfitsio_error(int status);

// cfitsio_error for a status that is not 0.
void check_cfitsio(int status);

#endif
