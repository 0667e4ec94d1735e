/*
 * Builds FITS files in memory, compresses them, puts them in streams or temporary files, and runs
 * the fitsconv binary on them to compare what it prints and returns. Headers and samples are each
 * made as whole 2880-byte blocks, so an image file is one joined to the other. A process case goes
 * through a temporary file or standard input into a forked child, whose two output pipes are
 * drained into a run_result before the child is reaped. Temporary files share one folder, made on
 * first use and removed at exit by the process that made it.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <regex>
#include <sstream>
#include <signal.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
// The input of deflate is read, never written: zlib declares it const.
#define ZLIB_CONST
#include <bzlib.h>
#include <zlib.h>

std::string fits_card(const std::string &text)
{
    // Longer text is cut at 80 first, so the result is 80 characters for any input.
    std::string c = text.substr(0, 80);
    c.resize(80, ' ');
    return c;
}

std::string fits_card(const std::string &key, const std::string &value)
{
    char buf[128];
    // Key, "= " and value fill 8 + 2 + 20 = 30 columns: NAXIS with 2 puts the 2 in column 30. A
    // value over 20 characters is not cut here but runs on to the right, up to the 80 of the card.
    snprintf(buf, sizeof buf, "%-8s= %20s", key.c_str(), value.c_str());
    return fits_card(std::string(buf));
}

std::string header_bytes(const std::vector<std::string> &cards)
{
    std::string h;
    for (const std::string &c : cards)
        h += c;
    h += fits_card("END");
    // Rounds up to whole blocks: 3 cards and END are 320 bytes and become 2880, 35 cards and END
    // are exactly 2880 and stay so, and one card more gives 5760. Cards are joined as they come,
    // so each must already be 80 characters long.
    h.resize((h.size() + 2879) / 2880 * 2880, ' ');
    return h;
}

std::string image_header(int bitpix, const std::vector<int> &axes,
                         const std::vector<std::string> &extra)
{
    std::vector<std::string> cards = {
        fits_card("SIMPLE", "T"), fits_card("BITPIX", std::to_string(bitpix)),
        fits_card("NAXIS", std::to_string(axes.size()))};
    // FITS numbers axes from 1, so axes[0] becomes NAXIS1. With no axes the header says NAXIS 0
    // and has no NAXISn card.
    for (size_t i = 0; i < axes.size(); i++)
        cards.push_back(fits_card("NAXIS" + std::to_string(i + 1),
                                  std::to_string(axes[i])));
    cards.insert(cards.end(), extra.begin(), extra.end());
    return header_bytes(cards);
}

std::string extension_header(const std::string &xtension, int bitpix,
                             const std::vector<int> &axes,
                             const std::vector<std::string> &extra, long long pcount,
                             long long gcount)
{
    char value[80];
    // Written as plain card text because the value starts at column 11, where the key and value
    // form of fits_card would push it right to column 30.
    snprintf(value, sizeof value, "XTENSION= %s", xtension.c_str());
    std::vector<std::string> cards = {
        fits_card(value), fits_card("BITPIX", std::to_string(bitpix)),
        fits_card("NAXIS", std::to_string(axes.size()))};
    for (size_t i = 0; i < axes.size(); i++)
        cards.push_back(fits_card("NAXIS" + std::to_string(i + 1),
                                  std::to_string(axes[i])));
    cards.push_back(fits_card("PCOUNT", std::to_string(pcount)));
    cards.push_back(fits_card("GCOUNT", std::to_string(gcount)));
    cards.insert(cards.end(), extra.begin(), extra.end());
    return header_bytes(cards);
}

std::string gzip_member(const std::string &data, int level)
{
    z_stream z = {};
    // 15-bit window plus 16: a gzip wrapper.
    if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // deflateBound gives the largest size the output can reach, which lets a single call with
    // Z_FINISH do the whole job; any result but Z_STREAM_END is therefore an error.
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = (const Bytef *)data.data();
    z.avail_in = (uInt)data.size();
    z.next_out = (Bytef *)&out[0];
    z.avail_out = (uInt)out.size();
    if (deflate(&z, Z_FINISH) != Z_STREAM_END)
        throw std::runtime_error("deflate");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string gzip_member_then_zeros(const std::string &head, unsigned long long zeros)
{
    z_stream z = {};
    // Level 1 with run-length matches only: zeros go as fast as they can.
    if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_RLE) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // One block of 1 MiB, kept between calls and fed again and again, so memory use does not grow
    // with the number of zeros.
    static const std::string chunk(1 << 20, '\0');
    std::string out;
    unsigned char buf[1 << 16];
    // Deflates what is given, keeping all that comes out; flush Z_FINISH
    // last.
    auto feed = [&](const std::string &data, size_t size, int flush) {
        z.next_in = (const Bytef *)data.data();
        z.avail_in = (uInt)size;
        do {
            z.next_out = buf;
            z.avail_out = sizeof buf;
            // Only Z_STREAM_ERROR counts as failure. When the previous round filled buf exactly,
            // the next one may find nothing left to do and return Z_BUF_ERROR, which is harmless.
            if (deflate(&z, flush) == Z_STREAM_ERROR)
                throw std::runtime_error("deflate");
            out.append((const char *)buf, sizeof buf - z.avail_out);
        } while (z.avail_out == 0 || z.avail_in > 0);
    };
    feed(head, head.size(), Z_NO_FLUSH);
    // The test is > and not >=, so the remainder goes to the one call that passes Z_FINISH: 2.5
    // MiB gives two full chunks and then half of one, exactly 1 MiB skips the loop, and 0 still
    // ends the stream properly.
    for (; zeros > chunk.size(); zeros -= chunk.size())
        feed(chunk, chunk.size(), Z_NO_FLUSH);
    feed(chunk, (size_t)zeros, Z_FINISH);
    deflateEnd(&z);
    return out;
}

std::string bzip2_stream(const std::string &data, int block_size)
{
    // The worst case libbz2 documents: 1% larger, plus 600 bytes.
    std::string out(data.size() + data.size() / 100 + 600, '\0');
    // libbz2 takes the input through a pointer that is not const.
    std::string in = data;
    // Goes in as the room in out and comes back as the compressed length, to which out is then
    // cut.
    unsigned int size = (unsigned int)out.size();
    if (BZ2_bzBuffToBuffCompress(&out[0], &size, &in[0],
                                 (unsigned int)data.size(), block_size, 0, 0) != BZ_OK)
        throw std::runtime_error("BZ2_bzBuffToBuffCompress");
    out.resize(size);
    return out;
}

static void put_be(std::string &out, uint64_t bits, int bytes)
{
    // Highest byte first: 0x1234 in 2 bytes gives 12 34, whatever the byte order of the host.
    for (int i = bytes - 1; i >= 0; i--)
        out.push_back((char)(bits >> (8 * i) & 0xFF));
}

std::string encode_samples(int bitpix, const std::vector<double> &values)
{
    std::string out;
    for (double v : values) {
        switch (bitpix) {
        case 8:
            put_be(out, (uint8_t)v, 1);
            break;
        case 16:
            // Goes through the signed type first, since converting a negative double straight to
            // an unsigned type is undefined. -1 becomes 0xFFFF, written FF FF. Fractions are
            // dropped, and the value must fit the signed type.
            put_be(out, (uint16_t)(int16_t)v, 2);
            break;
        case 32:
            put_be(out, (uint32_t)(int32_t)v, 4);
            break;
        case -32: {
            float f = (float)v;
            uint32_t bits;
            // Copies the bit pattern instead of converting the number: 1.0 is written 3F 80 00 00.
            memcpy(&bits, &f, 4);
            put_be(out, bits, 4);
            break;
        }
        case -64: {
            uint64_t bits;
            memcpy(&bits, &v, 8);
            put_be(out, bits, 8);
            break;
        }
        default:
            // Reached only when there is a value to encode; an empty list gives an empty string
            // for any bitpix.
            throw std::invalid_argument("bitpix");
        }
    }
    return out;
}

std::string fits_image(int bitpix, const std::vector<int> &axes,
                       const std::vector<double> &values,
                       const std::vector<std::string> &extra)
{
    // The number of values is not checked against the axes, so a caller can build a file whose
    // data is shorter or longer than its header says.
    return image_header(bitpix, axes, extra) + pad_block(encode_samples(bitpix, values));
}

std::string pad_block(const std::string &data)
{
    std::string d = data;
    // Data already on a block boundary, empty data included, gets no padding. Data is filled with
    // zero bytes, where headers are filled with blanks.
    d.resize((d.size() + 2879) / 2880 * 2880, '\0');
    return d;
}

FILE *stream_from_bytes(const std::string &bytes)
{
    // The caller owns the stream and must close it; the file behind it has no name to clean up and
    // goes away on closing.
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
        // The overload taking an error_code reports failure without throwing; an exception leaving
        // an exit handler would end the program through terminate.
        std::error_code ignored;
        std::filesystem::remove_all(made_dir, ignored);
    }
}

std::string temp_dir()
{
    if (made_dir.empty()) {
        const char *base = getenv("TMPDIR");
        std::string templ = std::string(base ? base : "/tmp") + "/fitsconv-test-XXXXXX";
        // mkdtemp overwrites the X characters in place, so it needs a writable buffer with its own
        // terminating zero.
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr)
            throw std::runtime_error("mkdtemp");
        made_dir = buf.data();
        made_by = getpid();
        // Registered once, because made_dir is no longer empty on later calls.
        atexit(remove_temp_dir);
    }
    return made_dir;
}

std::string write_temp_file(const std::string &name, const std::string &bytes)
{
    std::string path = temp_dir() + "/" + name;
    // A name used before is overwritten, so a test that needs two files at once must give them
    // different names.
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        throw std::runtime_error("cannot write " + path);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    return path;
}

extern char **environ;

// The child's environment: this one, with the sanitizers' exit status added
// after any options already there (a later option wins).
static std::vector<std::string> child_environment()
{
    std::vector<std::string> env;
    std::string asan = "ASAN_OPTIONS=", ubsan = "UBSAN_OPTIONS=";
    for (char **e = environ; *e != nullptr; e++) {
        std::string entry = *e;
        // The entry keeps its name, so ASAN_OPTIONS=a=1 ends as ASAN_OPTIONS=a=1:exitcode=86, and
        // an unset variable as ASAN_OPTIONS=exitcode=86. Both variables are held back from env
        // here and added once after the loop.
        if (entry.compare(0, asan.size(), asan) == 0)
            asan = entry + ":";
        else if (entry.compare(0, ubsan.size(), ubsan) == 0)
            ubsan = entry + ":";
        else
            env.push_back(entry);
    }
    const std::string exit_status = "exitcode=" + std::to_string(SANITIZER_EXIT_STATUS);
    env.push_back(asan + exit_status);
    env.push_back(ubsan + exit_status);
    return env;
}

static std::vector<std::string> child_command(const std::vector<std::string> &args)
{
    std::vector<std::string> command;
    if (const char *wrapper = getenv("FITSCONV_TEST_WRAPPER")) {
        // Splits at blanks only, with no quoting, so an argument of the wrapper cannot contain a
        // blank. The first word becomes the program that is executed.
        std::istringstream words(wrapper);
        std::string word;
        while (words >> word)
            command.push_back(word);
    }
    command.push_back(FITSCONV_BINARY);
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

// The pointers lead into the strings themselves, so the vector must outlive them and stay
// unchanged until the exec. The closing null pointer is what execvpe needs to find the end.
static std::vector<char *> pointers_to(std::vector<std::string> &strings)
{
    std::vector<char *> pointers;
    for (std::string &s : strings)
        pointers.push_back(&s[0]);
    pointers.push_back(nullptr);
    return pointers;
}

std::string fitsconv_path()
{
    return FITSCONV_BINARY;
}

bool built_with_address_sanitizer()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

run_result run_fitsconv(const std::vector<std::string> &args,
                        const std::string &stdin_bytes, const char *stdout_path,
                        unsigned long long address_space)
{
    // Built before the fork: the child only rearranges descriptors and execs.
    std::vector<std::string> command = child_command(args);
    std::vector<std::string> env = child_environment();
    std::vector<char *> child_argv = pointers_to(command);
    std::vector<char *> child_envp = pointers_to(env);

    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe))
        throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        if (stdout_path == nullptr) {
            dup2(out_pipe[1], 1);
        } else if (strcmp(stdout_path, "-") == 0) {
            close(1);
        } else {
            int fd = open(stdout_path, O_WRONLY);
            dup2(fd, 1);
            close(fd);
        }
        dup2(err_pipe[1], 2);
        // The child must not keep the pipe ends it was forked with: holding the write end of its
        // own standard input, it would never see the end of that input.
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1],
                       err_pipe[0], err_pipe[1]})
            close(fd);
        if (address_space != 0) {
            const struct rlimit limit = {(rlim_t)address_space, (rlim_t)address_space};
            if (setrlimit(RLIMIT_AS, &limit) != 0)
                _exit(127);
        }
        execvpe(child_argv[0], child_argv.data(), child_envp.data());
        // Reached only if the exec failed. _exit skips the exit handlers and stream buffers copied
        // from the test program; the parent sees status 127.
        _exit(127);
    }
    // Once these copies are closed, the child's side holds the only write ends, and reading gives
    // end of file when it is done. Kept open here, they would make the loop below wait forever.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    // A child may exit before reading all its input. The write then fails with EPIPE, handled
    // below, instead of killing the test program. The setting stays in force after this call.
    signal(SIGPIPE, SIG_IGN);
    // Standard input is fed only as far as the pipe takes it at once: a
    // child that stops reading it (the planes after the one converted) and
    // writes its image must not wait on a parent that waits on it.
    fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);

    run_result result;
    size_t written = 0;
    int in_fd = in_pipe[1];
    // Closing at once gives the child an immediate end of file. From here on, -1 means that the
    // input side is finished.
    if (stdin_bytes.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    bool out_open = true, err_open = true;
    // Both outputs are read in the same loop, since a child blocked on a full error pipe would
    // never finish the output being waited for. Unsent input does not keep the loop going.
    while (out_open || err_open) {
        struct pollfd fds[3];
        int n = 0;
        if (out_open)
            fds[n++] = {out_pipe[0], POLLIN, 0};
        if (err_open)
            fds[n++] = {err_pipe[0], POLLIN, 0};
        if (in_fd >= 0)
            fds[n++] = {in_fd, POLLOUT, 0};
        if (poll(fds, n, -1) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < n; i++) {
            // Tests for any event, not just POLLIN or POLLOUT: a closed far end may be reported as
            // POLLHUP or POLLERR alone, and the read or write below must run to notice it.
            if (fds[i].revents == 0)
                continue;
            char buf[65536];
            if (fds[i].fd == in_fd) {
                ssize_t w = write(in_fd, stdin_bytes.data() + written,
                                  stdin_bytes.size() - written);
                if (w > 0)
                    written += w;
                if (w < 0 && errno == EAGAIN)
                    continue;
                // Closes on a real error or when everything is sent; the close is what tells the
                // child that its input has ended.
                if (w < 0 || written == stdin_bytes.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            ssize_t r = read(fds[i].fd, buf, sizeof buf);
            std::string &target = fds[i].fd == out_pipe[0] ? result.out : result.err;
            if (r > 0) {
                target.append(buf, r);
            } else {
                if (fds[i].fd == out_pipe[0])
                    out_open = false;
                else
                    err_open = false;
                close(fds[i].fd);
            }
        }
    }
    if (in_fd >= 0)
        close(in_fd);
    int status = 0;
    struct rusage usage = {};
    // Comes after the pipes are drained, because a child waiting on a full pipe would never exit.
    // wait4 also gives the resource usage of this one child.
    wait4(pid, &status, 0, &usage);
    // A child killed by signal 9 gives 137, as in a shell.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.peak_kib = usage.ru_maxrss;
    return result;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    // A final newline adds no empty line, so "a\nb" and "a\nb\n" both give two lines, while an
    // empty line in the middle is kept.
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

bool is_progress_line(const std::string &line)
{
    static const std::regex progress(
        "fitsconv: (Scanning file for scaling parameters|writing P[GP]M file|"
        "(reading|skipping) image plane -?[0-9]+ of -?[0-9]+|"
        "warning: cannot scan max and read from stdin|"
        "primary HDU has no image, converting HDU [0-9]+|"
        "Warning: FITS file has -?[0-9]+ axes)");
    // The whole line must match, so a known message with anything added to it does not count as
    // progress.
    return std::regex_match(line, progress);
}

run_result run_process_case(const process_case &c)
{
    std::vector<std::string> args = c.args;
    if (c.input == BY_NAME) {
        // Each case reuses the same file name, which works because run_fitsconv returns only after
        // the child has ended.
        const std::string path = write_temp_file("case.fits", c.file);
        bool placed = false;
        for (std::string &a : args) {
            if (a == "FILE") {
                a = path;
                placed = true;
            }
        }
        if (!placed)
            args.push_back(path);
    }
    return run_fitsconv(args, c.input == ON_STDIN ? c.file : "", c.stdout_path);
}

void check_process_cases(const process_case *cases, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        const process_case &c = cases[i];
        // Names the case in any failure below. The EXPECT checks do not stop the loop, so one bad
        // case does not hide the others.
        SCOPED_TRACE(c.name);
        run_result r = run_process_case(c);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(lines_of(r.err), c.err);
    }
}

std::string color_cube_fits()
{
    std::vector<double> v;
    for (int plane = 0; plane < 3; plane++)
        for (int i = 0; i < 6; i++)
            v.push_back(10 * (plane + 1) + i);
    return fits_image(8, {3, 2, 3}, v,
                      {fits_card("DATAMIN", "0"), fits_card("DATAMAX", "255")});
}
