// The cfitsio functions the tile-compressed reader calls, reached through
// pointers that are filled when the first of them is called: cfitsio is
// loaded (dlopen) only when a run meets a tile-compressed image.  Linked
// in, it would be loaded by every run with the forty-odd libraries its
// network drivers need (curl, TLS, Kerberos, LDAP), which cost a small
// conversion several times its own time.
//
// Included after fitsio.h by the one file that calls cfitsio, it turns
// each of cfitsio's long names used there into a call through the table.
#ifndef CFITSIO_CALLS_H
#define CFITSIO_CALLS_H

#include <fitsio.h>

struct cfitsio_calls {
    decltype(&::ffcmsg) ffcmsg;
    decltype(&::ffclos) ffclos;
    decltype(&::ffgcno) ffgcno;
    decltype(&::ffgerr) ffgerr;
    decltype(&::ffghsp) ffghsp;
    decltype(&::ffgidm) ffgidm;
    decltype(&::ffgiszll) ffgiszll;
    decltype(&::ffgidt) ffgidt;
    decltype(&::ffmahd) ffmahd;
    decltype(&::ffdkopn) ffdkopn;
    decltype(&::ffomem) ffomem;
    decltype(&::ffgcv) ffgcv;
    decltype(&::ffgdesll) ffgdesll;
    decltype(&::ffgmsg) ffgmsg;
    decltype(&::ffgky) ffgky;
    decltype(&::ffgrec) ffgrec;
    decltype(&::ffgsv) ffgsv;
    decltype(&::ffghadll) ffghadll;
    decltype(&::ffgtclll) ffgtclll;
    decltype(&::ffgkey) ffgkey;
    decltype(&::ffpscl) ffpscl;
    decltype(&::fits_is_compressed_image) is_compressed_image;
};

// The table, loaded on the first call.  A cfitsio that cannot be loaded,
// or that lacks one of the functions, ends the run with
// "error reading compressed image: cannot load cfitsio: TEXT".
const cfitsio_calls &loaded_cfitsio();

#undef fits_clear_errmsg
#define fits_clear_errmsg loaded_cfitsio().ffcmsg
#undef fits_close_file
#define fits_close_file loaded_cfitsio().ffclos
#undef fits_get_colnum
#define fits_get_colnum loaded_cfitsio().ffgcno
#undef fits_get_errstatus
#define fits_get_errstatus loaded_cfitsio().ffgerr
#undef fits_get_hdrspace
#define fits_get_hdrspace loaded_cfitsio().ffghsp
#undef fits_get_img_dim
#define fits_get_img_dim loaded_cfitsio().ffgidm
#undef fits_get_img_sizell
#define fits_get_img_sizell loaded_cfitsio().ffgiszll
#undef fits_get_img_type
#define fits_get_img_type loaded_cfitsio().ffgidt
#undef fits_movabs_hdu
#define fits_movabs_hdu loaded_cfitsio().ffmahd
#undef fits_open_diskfile
#define fits_open_diskfile loaded_cfitsio().ffdkopn
#undef fits_open_memfile
#define fits_open_memfile loaded_cfitsio().ffomem
#undef fits_read_col
#define fits_read_col loaded_cfitsio().ffgcv
#undef fits_read_descriptll
#define fits_read_descriptll loaded_cfitsio().ffgdesll
#undef fits_read_errmsg
#define fits_read_errmsg loaded_cfitsio().ffgmsg
#undef fits_read_key
#define fits_read_key loaded_cfitsio().ffgky
#undef fits_read_record
#define fits_read_record loaded_cfitsio().ffgrec
#undef fits_read_subset
#define fits_read_subset loaded_cfitsio().ffgsv
#undef fits_get_hduaddrll
#define fits_get_hduaddrll loaded_cfitsio().ffghadll
#undef fits_get_coltypell
#define fits_get_coltypell loaded_cfitsio().ffgtclll
#undef fits_read_keyword
#define fits_read_keyword loaded_cfitsio().ffgkey
#undef fits_set_bscale
#define fits_set_bscale loaded_cfitsio().ffpscl
#undef fits_is_compressed_image
#define fits_is_compressed_image loaded_cfitsio().is_compressed_image

#endif
