/*
 * Moves bytes between strings and files on disk for the tests, throwing std::runtime_error when a
 * file or folder cannot be opened or made. write_temp_file goes through temp_dir, whose first call
 * makes the folder, keeps its path and the process id in two statics and registers the removal;
 * later calls return the kept path. file_bytes and lines_of bring results back as values a test
 * can compare.
 */
#include "files.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>
#include <vector>

FILE *stream_from_bytes(const std::string &bytes)
{
    FILE *f = tmpfile();
    if (f == nullptr)
        throw std::runtime_error("tmpfile");
    fwrite(bytes.data(), 1, bytes.size(), f);
    rewind(f);
    return f;
}

// The folder temp_dir made, and the process that made it: a child forked
// by a death test exits through the same handlers, and must leave the
// folder to its parent.
static std::string made_dir;
static pid_t made_by = 0;

static void remove_temp_dir()
{
    if (getpid() == made_by) {
        // The error_code overload does not throw on a failed removal; an exception leaving an exit
        // handler would terminate the process.
        std::error_code ignored;
        std::filesystem::remove_all(made_dir, ignored);
    }
}

std::string temp_dir()
{
    if (made_dir.empty()) {
        const char *base = getenv("TMPDIR");
        std::string templ = std::string(base ? base : "/tmp") + "/fitsconv-test-XXXXXX";
        // mkdtemp replaces the X's in place, so it needs a writable copy that ends in a NUL.
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr)
            throw std::runtime_error("mkdtemp");
        made_dir = buf.data();
        made_by = getpid();
        atexit(remove_temp_dir);
    }
    return made_dir;
}

std::string write_temp_file(const std::string &name, const std::string &bytes)
{
    std::string path = temp_dir() + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        throw std::runtime_error("cannot write " + path);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    return path;
}

std::string file_bytes(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        throw std::runtime_error("cannot read " + path);
    std::string bytes;
    char buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        bytes.append(buf, n);
    fclose(f);
    return bytes;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    // "a\n\nb\n" gives "a", "" and "b": blank lines are kept, but the last newline adds no empty
    // line.
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}
