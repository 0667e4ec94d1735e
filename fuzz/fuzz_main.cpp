// The fuzz target: the converter's own run (fitsconv_main, which main
// calls), on one fuzz input with the command line that the input's last two
// bytes choose (fuzz_input.h).  Every run goes through exactly the steps a
// user's run goes through, and ends the way a user's run ends.
#include "fuzz_input.h"

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "converter.h"

// The last two bytes of the file, 0 where it is too short to have them.
static void last_two_bytes(const char *path, unsigned char *last,
                           unsigned char *before_last)
{
    *last = *before_last = 0;
    FILE *f = fopen(path, "rb");
    if (f == nullptr)
        return;
    unsigned char tail[2];
    if (fseek(f, -2, SEEK_END) == 0 && fread(tail, 1, 2, f) == 2) {
        *before_last = tail[0];
        *last = tail[1];
    } else if (fseek(f, -1, SEEK_END) == 0 && fread(tail, 1, 1, f) == 1) {
        *last = tail[0];
    }
    fclose(f);
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: fitsconv_fuzz FILE\n");
        return 2;
    }
    unsigned char last, before_last;
    last_two_bytes(argv[1], &last, &before_last);
    const fuzz_command command = fuzz_command_for(last, before_last);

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
