// The sample pattern of the benchmark's huge image: the output value of
// row r, column c, shared by the generator and the checker.
#ifndef BENCH_PATTERN_H
#define BENCH_PATTERN_H

inline unsigned pattern_value(int r, int c)
{
    return ((unsigned)r * 7u + (unsigned)c * 3u) & 0xFFFFu;
}

#endif
