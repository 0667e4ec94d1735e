// The command line: options, then the optional input name.
#include "converter.h"

#include "parts.h"
#include "source.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

const char FITSCONV_USAGE[] =
    "[-image N] [-noraw] [-scanmax] [-printmax] [-min f] [-max f] [FITSfile | RED GREEN BLUE]";

const char FITSCONV_OPTION_HELP[] =
    "  -image N    convert plane N (from 1) of a cube, as a PGM image\n"
    "  -max f      use f as the top of the intensity range\n"
    "  -min f      use f as the bottom of the intensity range\n"
    "  -scanmax    find the range by reading the data, even when the header gives it\n"
    "  -noraw      write the plain (text) form instead of the raw (binary) form\n"
    "  -printmax   print the intensity range (\"min max\") instead of converting\n"
    "  -flip       write the rows bottom-up, the first row of the data at the bottom\n"
    "  -depth D    maxval 255 (D 8) or 65535 (D 16) instead of the width of the range\n"
    "  -percent P  the range is the central P % of the samples (0 < P <= 100);\n"
    "              LO,HI: from the LO to the HI percentile (0 <= LO < HI <= 100)\n"
    "  -zscale     the range is IRAF's zscale range of the samples\n"
    "  -stretch S  a curve over the range: linear sqrt squared power[:A] log[:A] asinh[:A] sinh[:A];\n"
    "              lupton[:Q[,S]]: the asinh colour composite of Lupton et al. (2004)\n"
    "              (Q 8, S 5, minimum from -min, else 0)\n"
    "  -invert     a negative: every sample s becomes maxval - s\n"
    "  -png        write PNG (gray or RGB, 8 or 16 bits) instead of PGM/PPM\n"
    "  -section X1:X2,Y1:Y2\n"
    "              convert only columns X1 to X2 and rows Y1 to Y2 (from 1, inclusive,\n"
    "              as the file numbers them, whatever -flip does); * for a whole axis\n"
    "  -bin N      reduce the image by N x N blocks, each the mean of its finite values\n"
    "  -threads N  use N threads (1 to 1024; default: FITSCONV_THREADS, else every core)\n"
    "  -hdu N      convert HDU N: 0 the primary, 1 the first extension; or the HDU\n"
    "              whose EXTNAME is N (NAME,V: and whose EXTVER is V)\n"
    "  -quiet      show no messages, only errors\n"
    "  -version    print the version and exit\n"
    "  -help       print this help and exit\n"
    "  FITSfile    the input; standard input when absent or \"-\"\n"
    "  RED GREEN BLUE\n"
    "              three images (one of them \"-\" at most) as the channels of one colour\n"
    "              image, each with its own range; a name may end in [N], [NAME] or\n"
    "              [NAME,VER] to choose its HDU\n";

enum option_id {
    OPT_IMAGE, OPT_MAX, OPT_MIN, OPT_SCANMAX, OPT_NORAW, OPT_PRINTMAX,
    OPT_FLIP, OPT_DEPTH, OPT_PERCENT, OPT_HDU, OPT_ZSCALE, OPT_STRETCH, OPT_INVERT,
    OPT_PNG, OPT_SECTION, OPT_BIN, OPT_THREADS
};

struct option_entry {
    const char *keyword;
    int least_length;
    option_id id;
};

// Tried in this order; the first match wins, which fixes what each
// abbreviation means.  Later options go after the first six, so every older
// abbreviation keeps its meaning (-p is still -printmax; -percent needs -pe).
static const option_entry OPTIONS[] = {
    {"-image", 2, OPT_IMAGE},     {"-max", 3, OPT_MAX},
    {"-min", 3, OPT_MIN},         {"-scanmax", 2, OPT_SCANMAX},
    {"-noraw", 2, OPT_NORAW},     {"-printmax", 2, OPT_PRINTMAX},
    {"-flip", 2, OPT_FLIP},       {"-depth", 2, OPT_DEPTH},
    {"-percent", 3, OPT_PERCENT}, {"-hdu", 2, OPT_HDU},
    {"-zscale", 2, OPT_ZSCALE},   {"-stretch", 3, OPT_STRETCH},
    {"-invert", 3, OPT_INVERT},   {"-png", 3, OPT_PNG},
    {"-section", 3, OPT_SECTION}, {"-bin", 3, OPT_BIN},
    {"-threads", 3, OPT_THREADS},
};

static const char *option_value(int argc, char **argv, int *argn)
{
    if (*argn + 1 >= argc)
        pm_usage(FITSCONV_USAGE);
    return argv[++*argn];
}

// Whether a value is written as a number: after blanks, an optional sign
// and a digit.  Anything else is a name.
static int looks_like_number(const char *value)
{
    while (isspace((unsigned char)*value))
        value++;
    if (*value == '+' || *value == '-')
        value++;
    return isdigit((unsigned char)*value);
}

// N, read as every number is; or NAME or NAME,V, where V is read as a
// number and NAME may not be empty or blank: 0 for anything else.  A number
// fixes the choice at once; a name is looked for the first time the header
// is read, and its text stays value's.
static int read_hdu_choice(const char *value, hdu_choice *choice)
{
    memset(choice, 0, sizeof *choice);
    fits_hdu_name *name = &choice->name;
    if (looks_like_number(value)) {
        if (!pm_scan_int(value, &choice->number) || choice->number < 0)
            return 0;
        choice->fixed = 1;
        return 1;
    }
    name->text = value;
    const char *comma = strrchr(value, ',');
    name->length = comma != nullptr ? (size_t)(comma - value) : strlen(value);
    if (comma != nullptr) {
        int version;
        if (!pm_scan_int(comma + 1, &version))
            return 0;
        name->version_given = 1;
        name->version = version;
    }
    size_t length = name->length;
    while (length > 0 && value[length - 1] == ' ')
        length--;
    return length > 0;
}

// -hdu's value.
static void parse_hdu(const char *value, hdu_choice *choice)
{
    if (!read_hdu_choice(value, choice))
        pm_usage(FITSCONV_USAGE);
}

// An input named "file.fits[N]", "[NAME]" or "[NAME,VER]", as cfitsio
// writes an HDU, when no file of that whole name exists: *file becomes the
// name before the bracket and *choice the HDU within it (their text lives
// for the run), and 1 is returned.  Otherwise 0, and the name is a file's.
static int hdu_suffix(const char *name, const char **file, hdu_choice *choice)
{
    const size_t length = strlen(name);
    const char *open = strrchr(name, '[');
    if (length < 3 || name[length - 1] != ']' || open == nullptr || open == name)
        return 0;
    struct stat st;
    if (stat(name, &st) == 0 || errno != ENOENT)
        return 0;
    // The copies are kept for the run, reachable from here.
    static char *copies[COMPOSITE_INPUTS];
    static int copies_made = 0;
    char *copy = strdup(name);
    if (copy == nullptr || copies_made == COMPOSITE_INPUTS)
        pm_error("out of memory");
    copies[copies_made++] = copy;
    const size_t at = (size_t)(open - name);
    copy[at] = '\0';
    copy[length - 1] = '\0';
    if (!read_hdu_choice(copy + at + 1, choice)) {
        free(copies[--copies_made]);
        return 0;
    }
    *file = copy;
    return 1;
}

// Opens the input named by argument (nullptr or "-" for standard input),
// with the HDU its suffix names or else the one -hdu names.
static void open_named_input(fits_input *input, const char *argument,
                             const hdu_choice *hdu, const char **name)
{
    *name = argument == nullptr || strcmp(argument, "-") == 0 ? nullptr : argument;
    hdu_choice own;
    if (*name != nullptr && hdu_suffix(*name, name, &own))
        open_input(input, *name, &own);
    else
        open_input(input, *name, hdu);
}

// One number of -percent, the length characters at text: a number as
// pm_scan_double reads it, with nothing after it.
static int whole_percent(const char *text, size_t length, double *value)
{
    char number[64];
    if (length == 0 || length >= sizeof number)
        return 0;
    memcpy(number, text, length);
    number[length] = '\0';
    if (!pm_scan_double(number, value))
        return 0;
    // The decimal forms (a D exponent too) are measured by the library;
    // what strtod reads besides (a hexadecimal form) by its end.
    char *end = nullptr;
    strtod(number, &end);
    return pm_number_length(number) == length || (end != nullptr && *end == '\0');
}

// "P" (0 < P <= 100) or "LO,HI" (0 <= LO < HI <= 100) into opt; 0 for a
// usage error.  The comparisons are written so that NaN fails them.
static int parse_percent(const char *text, run_options *opt)
{
    const char *comma = strchr(text, ',');
    if (comma == nullptr) {
        opt->percent_pair = 0;
        return whole_percent(text, strlen(text), &opt->percent) &&
               opt->percent > 0 && opt->percent <= 100;
    }
    double lo, hi;
    if (!whole_percent(text, (size_t)(comma - text), &lo) ||
        !whole_percent(comma + 1, strlen(comma + 1), &hi) || !(lo >= 0 && lo < hi && hi <= 100))
        return 0;
    opt->percent_pair = 1;
    opt->percent_lo = lo;
    opt->percent_hi = hi;
    return 1;
}

// A whole number written as one: an optional sign and digits, nothing
// else, within 32 bits.
static int whole_int(const char *text, size_t length, int *value)
{
    char number[16];
    if (length == 0 || length >= sizeof number)
        return 0;
    memcpy(number, text, length);
    number[length] = '\0';
    size_t i = number[0] == '+' || number[0] == '-' ? 1 : 0;
    if (number[i] == '\0')
        return 0;
    for (; number[i] != '\0'; i++)
        if (!isdigit((unsigned char)number[i]))
            return 0;
    return pm_scan_int(number, value);
}

// One axis of -section, the length characters at text: "*", or "A:B".
static int parse_section_axis(const char *text, size_t length, int *all, int *a, int *b)
{
    *all = length == 1 && text[0] == '*';
    if (*all)
        return 1;
    const char *colon = (const char *)memchr(text, ':', length);
    return colon != nullptr && whole_int(text, (size_t)(colon - text), a) &&
           whole_int(colon + 1, length - (size_t)(colon + 1 - text), b);
}

// "X1:X2,Y1:Y2" into opt, either axis "*"; 0 for a usage error.  Whether
// the numbers fit the image is judged once its size is known.
static int parse_section(const char *text, run_options *opt)
{
    const char *comma = strchr(text, ',');
    return comma != nullptr &&
           parse_section_axis(text, (size_t)(comma - text), &opt->section_all_x,
                              &opt->section_x1, &opt->section_x2) &&
           parse_section_axis(comma + 1, strlen(comma + 1), &opt->section_all_y,
                              &opt->section_y1, &opt->section_y2);
}

// A thread count: a whole number from 1 to MOST_THREADS, or 0.
static int thread_count(const char *text)
{
    int n;
    if (!whole_int(text, strlen(text), &n) || n < 1 || n > MOST_THREADS)
        return 0;
    return n;
}

// The threads of a run without -threads: FITSCONV_THREADS, as scripts set
// it, else every core the process may use.
static int default_threads()
{
    const char *text = getenv("FITSCONV_THREADS");
    if (text == nullptr)
        return usable_cores();
    const int n = thread_count(text);
    if (n == 0)
        pm_error("FITSCONV_THREADS must be a whole number from 1 to 1024: '%s'", text);
    return n;
}

void init_run_options(run_options *opt)
{
    memset(opt, 0, sizeof *opt);
    init_stretch(&opt->stretch, STRETCH_LINEAR, 0.0);
}

void parse_command_line(run_options *opt, fits_input inputs[], int argc,
                        char **argv)
{
    hdu_choice hdu;
    memset(&hdu, 0, sizeof hdu);
    int argn = 1;
    while (argn < argc && argv[argn][0] == '-' && argv[argn][1] != '\0') {
        const option_entry *match = nullptr;
        for (const option_entry &entry : OPTIONS) {
            if (pm_keymatch(argv[argn], entry.keyword, entry.least_length)) {
                match = &entry;
                break;
            }
        }
        if (match == nullptr)
            pm_usage(FITSCONV_USAGE);
        switch (match->id) {
        case OPT_IMAGE:
            // A negative plane would pass every check and read nothing.
            if (!pm_scan_int(option_value(argc, argv, &argn), &opt->imagenum) ||
                opt->imagenum < 0)
                pm_usage(FITSCONV_USAGE);
            break;
        case OPT_MAX:
            // An infinite or NaN end would map every sample to one value.
            if (!pm_scan_double(option_value(argc, argv, &argn), &opt->max_arg) ||
                !std::isfinite(opt->max_arg))
                pm_usage(FITSCONV_USAGE);
            opt->max_given = 1;
            break;
        case OPT_MIN:
            if (!pm_scan_double(option_value(argc, argv, &argn), &opt->min_arg) ||
                !std::isfinite(opt->min_arg))
                pm_usage(FITSCONV_USAGE);
            opt->min_given = 1;
            break;
        case OPT_SCANMAX:
            opt->scanmax = 1;
            break;
        case OPT_NORAW:
            opt->noraw = 1;
            break;
        case OPT_PRINTMAX:
            opt->printmax = 1;
            break;
        case OPT_FLIP:
            opt->flip = 1;
            break;
        case OPT_INVERT:
            opt->invert = 1;
            break;
        case OPT_PNG:
            opt->png = 1;
            break;
        case OPT_DEPTH:
            if (!pm_scan_int(option_value(argc, argv, &argn), &opt->depth) ||
                (opt->depth != 8 && opt->depth != 16))
                pm_usage(FITSCONV_USAGE);
            break;
        case OPT_PERCENT:
            if (!parse_percent(option_value(argc, argv, &argn), opt))
                pm_usage(FITSCONV_USAGE);
            opt->percent_given = 1;
            break;
        case OPT_HDU:
            parse_hdu(option_value(argc, argv, &argn), &hdu);
            break;
        case OPT_ZSCALE:
            opt->zscale = 1;
            break;
        case OPT_STRETCH: {
            // The last -stretch given holds.
            const char *value = option_value(argc, argv, &argn);
            if (parse_lupton(value, &opt->lupton)) {
                init_stretch(&opt->stretch, STRETCH_LINEAR, 0.0);
            } else {
                if (!parse_stretch(value, &opt->stretch))
                    pm_usage(FITSCONV_USAGE);
                opt->lupton.given = 0;
            }
            break;
        }
        case OPT_SECTION:
            if (!parse_section(option_value(argc, argv, &argn), opt))
                pm_usage(FITSCONV_USAGE);
            opt->section_given = 1;
            break;
        case OPT_BIN: {
            const char *value = option_value(argc, argv, &argn);
            if (!whole_int(value, strlen(value), &opt->bin) || opt->bin < 1)
                pm_usage(FITSCONV_USAGE);
            break;
        }
        case OPT_THREADS:
            opt->threads = thread_count(option_value(argc, argv, &argn));
            if (opt->threads == 0)
                pm_usage(FITSCONV_USAGE);
            break;
        }
        argn++;
    }
    if (opt->threads == 0)
        opt->threads = default_threads();
    set_run_threads(opt->threads);
    // Each makes the range in its own way.
    if (opt->zscale && opt->percent_given)
        pm_usage(FITSCONV_USAGE);
    // PNG has no plain form.
    if (opt->png && opt->noraw)
        pm_usage(FITSCONV_USAGE);
    // The Lupton composite is the whole mapping: only its minimum can be
    // given, and there is no range to find or print.
    if (opt->lupton.given && (opt->max_given || opt->percent_given || opt->zscale ||
                              opt->scanmax || opt->printmax))
        pm_usage(FITSCONV_USAGE);

    // One input name (or none), or three; at most one of the three is
    // standard input.  Each input is opened as soon as its name is known,
    // so a name that cannot be opened is reported before anything after it.
    const int names = argc - argn;
    opt->input_count = names == COMPOSITE_INPUTS ? COMPOSITE_INPUTS : 1;
    if (names == COMPOSITE_INPUTS) {
        int standard = 0;
        for (int i = 0; i < COMPOSITE_INPUTS; i++)
            standard += strcmp(argv[argn + i], "-") == 0;
        if (standard > 1)
            pm_usage(FITSCONV_USAGE);
    }
    for (int i = 0; i < opt->input_count; i++) {
        const char *name;
        open_named_input(&inputs[i], names > 0 ? argv[argn + i] : nullptr, &hdu, &name);
        if (i == 0)
            opt->input_name = name;
    }
    if (names > 1 && names != COMPOSITE_INPUTS)
        pm_usage(FITSCONV_USAGE);
}
