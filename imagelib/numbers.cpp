// sscanf-like prefix scans for integers and decimal numbers.
#include "imagelib.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

static const char *skip_space(const char *s)
{
    while (isspace((unsigned char)*s))
        s++;
    return s;
}

int pm_scan_int(const char *text, int *value)
{
    const char *s = skip_space(text);
    int negative = 0;
    if (*s == '+' || *s == '-')
        negative = *s++ == '-';
    if (!isdigit((unsigned char)*s))
        return 0;
    // Accumulate in 64 bits and refuse anything outside 32: an overflowing
    // "%d" must never be undefined behaviour.
    int64_t magnitude = 0;
    const int64_t limit = negative ? (int64_t)INT32_MAX + 1 : INT32_MAX;
    while (isdigit((unsigned char)*s)) {
        magnitude = magnitude * 10 + (*s++ - '0');
        if (magnitude > limit)
            return 0;
    }
    *value = (int)(negative ? -magnitude : magnitude);
    return 1;
}

// Length of a decimal number with an optional E or D exponent at s, or 0.
static size_t decimal_length(const char *s, int *has_d_exponent)
{
    size_t i = 0;
    if (s[i] == '+' || s[i] == '-')
        i++;
    size_t digits = 0;
    while (isdigit((unsigned char)s[i])) {
        i++;
        digits++;
    }
    if (s[i] == '.') {
        i++;
        while (isdigit((unsigned char)s[i])) {
            i++;
            digits++;
        }
    }
    if (digits == 0)
        return 0;
    *has_d_exponent = 0;
    if (strchr("eEdD", s[i]) != nullptr && s[i] != '\0') {
        size_t j = i + 1;
        if (s[j] == '+' || s[j] == '-')
            j++;
        if (isdigit((unsigned char)s[j])) {
            while (isdigit((unsigned char)s[j]))
                j++;
            *has_d_exponent = s[i] == 'd' || s[i] == 'D';
            i = j;
        }
    }
    return i;
}

size_t pm_number_length(const char *text)
{
    const char *s = skip_space(text);
    int has_d = 0;
    const size_t len = decimal_length(s, &has_d);
    return len > 0 ? (size_t)(s - text) + len : 0;
}

int pm_scan_double(const char *text, double *value)
{
    const char *s = skip_space(text);
    int has_d = 0;
    size_t len = decimal_length(s, &has_d);
    if (len > 0 && has_d) {
        // A Fortran double-precision exponent: the same number with an E.
        char buffer[128];
        if (len >= sizeof buffer)
            return 0;
        memcpy(buffer, s, len);
        buffer[len] = '\0';
        for (size_t i = 0; i < len; i++)
            if (buffer[i] == 'd' || buffer[i] == 'D')
                buffer[i] = 'e';
        *value = strtod(buffer, nullptr);
        return 1;
    }
    // Everything else is what "%lf" takes, which is what strtod takes.
    char *end = nullptr;
    double v = strtod(s, &end);
    if (end == s)
        return 0;
    *value = v;
    return 1;
}
