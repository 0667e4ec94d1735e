// How a fuzz input carries the command line along with the FITS bytes.
//
// A fuzz input is one file, and the converter reads it exactly as it reads
// any FITS file, from its first byte.  Its last three bytes (the end of the
// data padding in a well-formed file, so they change no sample) also choose
// the options, so the fuzzer varies the command line together with the
// bytes.  The last byte:
//
//   bit 0       -noraw
//   bit 1       -scanmax
//   bit 2       -printmax
//   bit 3       -min -7.5
//   bit 4       -max 300
//   bits 5..6   -image: none, 1, 2, or 2147483647
//   bit 7       the file goes to standard input instead of by name
//
// The byte before it:
//
//   bit 0       -flip
//   bits 1..2   -depth: none, 8, 16, none
//   bits 3..4   -percent: none, 50, 99.5, 100
//   bits 5..6   -hdu: none, 0, 1, 2
//   bit 7       -hdu SCI,1 (after the number, so it wins)
//
// The byte before those two (zero in padding, so a seed made before it
// was read keeps its options):
//
//   bit 0       -zscale
//   bits 1..3   -stretch: none, asinh, log, sqrt, squared, power:3, sinh,
//               log:1e9
//
// The fuzz driver and the corpus replay test both decode it here, so a
// reproducer runs through the real binary exactly as it ran under the
// fuzzer.
#ifndef FUZZ_INPUT_H
#define FUZZ_INPUT_H

#include <string>
#include <vector>

struct fuzz_command {
    std::vector<std::string> options; // before the input name
    bool from_stdin;
};

// last, before_last and third_last are the input's last three bytes; 0
// where the input is too short to have them.
inline fuzz_command fuzz_command_for(unsigned char last, unsigned char before_last,
                                     unsigned char third_last)
{
    const unsigned char selector = last;
    fuzz_command command;
    if (selector & 0x01)
        command.options.push_back("-noraw");
    if (selector & 0x02)
        command.options.push_back("-scanmax");
    if (selector & 0x04)
        command.options.push_back("-printmax");
    if (selector & 0x08) {
        command.options.push_back("-min");
        command.options.push_back("-7.5");
    }
    if (selector & 0x10) {
        command.options.push_back("-max");
        command.options.push_back("300");
    }
    static const char *const planes[] = {nullptr, "1", "2", "2147483647"};
    if (const char *plane = planes[(selector >> 5) & 3]) {
        command.options.push_back("-image");
        command.options.push_back(plane);
    }
    if (before_last & 0x01)
        command.options.push_back("-flip");
    static const char *const depths[] = {nullptr, "8", "16", nullptr};
    if (const char *depth = depths[(before_last >> 1) & 3]) {
        command.options.push_back("-depth");
        command.options.push_back(depth);
    }
    static const char *const percents[] = {nullptr, "50", "99.5", "100"};
    if (const char *percent = percents[(before_last >> 3) & 3]) {
        command.options.push_back("-percent");
        command.options.push_back(percent);
    }
    static const char *const hdus[] = {nullptr, "0", "1", "2"};
    if (const char *hdu = hdus[(before_last >> 5) & 3]) {
        command.options.push_back("-hdu");
        command.options.push_back(hdu);
    }
    if (before_last & 0x80) {
        command.options.push_back("-hdu");
        command.options.push_back("SCI,1");
    }
    if (third_last & 0x01)
        command.options.push_back("-zscale");
    static const char *const stretches[] = {nullptr, "asinh",    "log",  "sqrt",
                                            "squared", "power:3", "sinh", "log:1e9"};
    if (const char *stretch = stretches[(third_last >> 1) & 7]) {
        command.options.push_back("-stretch");
        command.options.push_back(stretch);
    }
    command.from_stdin = (selector & 0x80) != 0;
    return command;
}

#endif
