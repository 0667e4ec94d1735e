// The fuzz target: the converter's own run (fitsconv_main, which main
// calls), on one fuzz input with the command line that the input's last three
// bytes choose (fuzz_input.h).  Every run goes through exactly the steps a
// user's run goes through, and ends the way a user's run ends.
#include "fuzz_input.h"

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "converter.h"

// The last three bytes of the file, from the last back (tail[0] is the
// last), 0 where it is too short to have them.
static void last_bytes(const char *path, unsigned char tail[3])
{
    tail[0] = tail[1] = tail[2] = 0;
    FILE *f = fopen(path, "rb");
    if (f == nullptr)
        return;
    unsigned char bytes[3];
    for (long n = 3; n > 0; n--) {
        if (fseek(f, -n, SEEK_END) == 0 && fread(bytes, 1, (size_t)n, f) == (size_t)n) {
            for (long i = 0; i < n; i++)
                tail[i] = bytes[n - 1 - i];
            break;
        }
    }
    fclose(f);
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: fitsconv_fuzz FILE\n");
        return 2;
    }
    unsigned char tail[3];
    last_bytes(argv[1], tail);
    const fuzz_command command = fuzz_command_for(tail[0], tail[1], tail[2]);

    std::vector<std::string> args = {"fitsconv"};
    args.insert(args.end(), command.options.begin(), command.options.end());
    if (command.from_stdin) {
        int fd = open(argv[1], O_RDONLY);
        if (fd < 0 || dup2(fd, 0) < 0)
            return 2;
        close(fd);
    } else {
        args.push_back(argv[1]);
    }
    std::vector<char *> child_argv;
    for (std::string &a : args)
        child_argv.push_back(&a[0]);
    child_argv.push_back(nullptr);
    return fitsconv_main((int)args.size(), child_argv.data());
}
