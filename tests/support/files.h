// Files and text for the tests: a temporary folder, files written into it
// and read back, read streams over bytes, and the lines of a text.
#ifndef FILES_H
#define FILES_H

#include <cstdio>
#include <string>
#include <vector>

// A read stream over the bytes (a temporary file, rewound).
FILE *stream_from_bytes(const std::string &bytes);

// A file in a temporary folder made for this test program; returns its path.
std::string write_temp_file(const std::string &name, const std::string &bytes);
// The folder: made on first use, removed with everything in it when the
// test program exits.
std::string temp_dir();

// The whole content of a file; throws when it cannot be read.
std::string file_bytes(const std::string &path);

// The lines of a text, without their newlines.
std::vector<std::string> lines_of(const std::string &text);

#endif
