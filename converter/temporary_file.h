// The nameless temporary files of a run: the decoded planes of a
// tile-compressed image, and held input past what is held in memory.
#ifndef CONVERTER_TEMPORARY_FILE_H
#define CONVERTER_TEMPORARY_FILE_H

#include <cstdint>

// A temporary file in TMPDIR (/tmp when it is unset or empty), open for
// reading and writing, made with no name (O_TMPFILE), or with a fresh one
// removed at once where the file system cannot make a file without one, so
// that it is gone when the run ends, however it ends.  -1 when neither can
// be made, with errno telling why.
int make_temporary_file();

// The largest file this process may write (ulimit -f): a write past it
// would end the run with SIGXFSZ, so callers make none and treat it as a
// file that is full.
uint64_t file_size_limit();

#endif
