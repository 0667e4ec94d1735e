/*
 * Runs the fpack, funpack and imcopy commands through the shell and hands back the path of the
 * file each one wrote. The .fz path that fpack_fixture returns is what funpack_file and
 * imcopy_file take as input. All three go through run_tool, which turns a nonzero status into an
 * exception.
 */
#include "tiled_fixtures.h"

#include "files.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

// A path as one shell word.
static std::string quoted(const std::string &text)
{
    std::string q = "'";
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added and a new one opened: a'b becomes 'a'\''b'.
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

// Runs a shell command with its messages kept in a log beside output; an
// old output is removed first (fpack and funpack refuse to overwrite).
static void run_tool(const std::string &command, const std::string &output)
{
    remove(output.c_str());
    const std::string log = output + ".log";
    const std::string line = command + " >" + quoted(log) + " 2>&1";
    const int status = system(line.c_str());
    if (status != 0)
        throw std::runtime_error(line + " failed (status " + std::to_string(status) +
                                 "): " + file_bytes(log));
}

bool have_fpack_tools()
{
    // The && chain gives status 0 only when the shell finds all three commands.
    return system("{ command -v fpack && command -v funpack && command -v imcopy; }"
                  " >/dev/null 2>&1") == 0;
}

bool is_ci_run()
{
    const char *ci = getenv("CI");
    return ci != nullptr && *ci != '\0';
}

std::string fpack_fixture(const std::string &name, const std::string &fits,
                          const std::string &flags)
{
    const std::string in = write_temp_file(name + ".fits", fits);
    const std::string out = temp_dir() + "/" + name + ".fz";
    // The flags stay unquoted so that the shell splits them into separate words.
    run_tool("fpack " + flags + " -O " + quoted(out) + " " + quoted(in), out);
    return out;
}

std::string funpack_file(const std::string &fz_path)
{
    const std::string out = fz_path + ".funpack.fits";
    run_tool("funpack -O " + quoted(out) + " " + quoted(fz_path), out);
    return out;
}

std::string imcopy_file(const std::string &fz_path)
{
    const std::string out = fz_path + ".imcopy.fits";
    run_tool("imcopy " + quoted(fz_path) + " " + quoted(out), out);
    return out;
}
