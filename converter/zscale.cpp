// The zscale sample and range.
#include "zscale.h"

#include "double_double.h"

#include <algorithm>
#include <cmath>
#include <vector>

// astropy's defaults.
static const double ZSCALE_CONTRAST = 0.25;
static const double ZSCALE_MAX_REJECT = 0.5;
static const size_t ZSCALE_MIN_NPIXELS = 5;
static const double ZSCALE_KREJ = 2.5;
static const int ZSCALE_MAX_ITERATIONS = 5;

uint64_t count_finite(const double *values, size_t count)
{
    uint64_t n = 0;
    for (size_t i = 0; i < count; i++)
        n += std::isfinite(values[i]) ? 1 : 0;
    return n;
}

void zscale_sampler_init(zscale_sampler *s, uint64_t finite_count)
{
    s->stride = finite_count / ZSCALE_SAMPLES;
    if (s->stride < 1)
        s->stride = 1;
    s->skip = 0;
    s->taken = 0;
}

void zscale_sampler_add(zscale_sampler *s, const double *values, size_t count)
{
    for (size_t i = 0; i < count && s->taken < (size_t)ZSCALE_SAMPLES; i++) {
        if (!std::isfinite(values[i]))
            continue;
        if (s->skip > 0) {
            s->skip--;
            continue;
        }
        s->samples[s->taken++] = values[i];
        s->skip = s->stride - 1;
    }
}

int zscale_sampler_pass_over(zscale_sampler *s, uint64_t finite)
{
    if (zscale_sampler_full(s))
        return 1;
    if (finite > s->skip)
        return 0;
    s->skip -= finite;
    return 1;
}

int zscale_sampler_full(const zscale_sampler *s)
{
    return s->taken == (size_t)ZSCALE_SAMPLES;
}

// Ascending, and -0 before +0.
static bool before(double a, double b)
{
    return a < b || (a == b && std::signbit(a) && !std::signbit(b));
}

struct line_fit {
    double slope;
    double intercept;
};

// The least-squares line through (i, y[i]) for the i not rejected.  The
// sums over ranks are integers, exact in doubles; the sums with values are
// taken in double-double from exact products, so that the fit is rounded
// once, at the end.  The values are scaled by a power of two first, so
// that no product can overflow, and the fit scaled back.
static line_fit fit_line(const double *y, const unsigned char *rejected,
                         size_t n)
{
    double largest = 0;
    for (size_t i = 0; i < n; i++)
        largest = std::max(largest, std::fabs(y[i]));
    int exponent = 0;
    std::frexp(largest, &exponent);

    double count = 0, sum_x = 0, sum_xx = 0;
    for (size_t i = 0; i < n; i++) {
        if (rejected[i])
            continue;
        count += 1;
        sum_x += (double)i;
        sum_xx += (double)i * (double)i;
    }
    // slope = sum (count i - sum_x) y_i / d,
    // intercept = sum (sum_xx - sum_x i) y_i / d.
    const double d = count * sum_xx - sum_x * sum_x;
    double_double slope = dd_from(0.0), intercept = dd_from(0.0);
    for (size_t i = 0; i < n; i++) {
        if (rejected[i])
            continue;
        const double v = std::ldexp(y[i], -exponent);
        slope = dd_add(slope, dd_two_prod(count * (double)i - sum_x, v));
        intercept = dd_add(intercept, dd_two_prod(sum_xx - sum_x * (double)i, v));
    }
    return line_fit{std::ldexp(dd_div(slope, dd_from(d)).hi, exponent),
                    std::ldexp(dd_div(intercept, dd_from(d)).hi, exponent)};
}

// The population standard deviation of the kept residuals, in doubles as
// astropy takes it: a sum of squares past the largest double makes it
// infinite, and then nothing is rejected.
static double kept_deviation(const std::vector<double> &flat,
                             const unsigned char *rejected)
{
    double sum = 0, count = 0;
    for (size_t i = 0; i < flat.size(); i++) {
        if (!rejected[i]) {
            sum += flat[i];
            count += 1;
        }
    }
    const double mean = sum / count;
    double squares = 0;
    for (size_t i = 0; i < flat.size(); i++) {
        if (!rejected[i]) {
            const double d = flat[i] - mean;
            squares += d * d;
        }
    }
    return std::sqrt(squares / count);
}

int zscale_range(double *samples, size_t n, double *lo, double *hi)
{
    if (n == 0)
        return 0;
    if (n > (size_t)ZSCALE_SAMPLES) {
        // More than a sample: take one, every stride-th value.
        const size_t stride = n / ZSCALE_SAMPLES;
        for (size_t j = 0; j < (size_t)ZSCALE_SAMPLES; j++)
            samples[j] = samples[j * stride];
        n = ZSCALE_SAMPLES;
    }
    std::sort(samples, samples + n, before);
    const size_t npix = n;
    double low = samples[0];
    double high = samples[npix - 1];

    const size_t minpix =
        std::max(ZSCALE_MIN_NPIXELS, (size_t)((double)npix * ZSCALE_MAX_REJECT));
    // Each rejected value takes its neighbours with it, grow ranks in all.
    const size_t grow = std::max((size_t)1, (size_t)((double)npix * 0.01));

    std::vector<unsigned char> rejected(npix, 0), grown(npix);
    std::vector<double> flat(npix);
    size_t good = npix;
    size_t last_good = npix + 1;
    line_fit fit = {0, 0};
    for (int round = 0; round < ZSCALE_MAX_ITERATIONS; round++) {
        if (good >= last_good || good < minpix)
            break;
        fit = fit_line(samples, rejected.data(), npix);
        for (size_t i = 0; i < npix; i++) {
            const double fitted = fit.slope * (double)i + fit.intercept;
            flat[i] = samples[i] - fitted;
        }
        const double threshold = ZSCALE_KREJ * kept_deviation(flat, rejected.data());
        for (size_t i = 0; i < npix; i++)
            if (flat[i] < -threshold || flat[i] > threshold)
                rejected[i] = 1;
        // Grow each rejected rank j over j - (grow - 1) / 2 .. j + grow / 2.
        std::fill(grown.begin(), grown.end(), 0);
        for (size_t j = 0; j < npix; j++) {
            if (!rejected[j])
                continue;
            const size_t from = j >= (grow - 1) / 2 ? j - (grow - 1) / 2 : 0;
            const size_t to = std::min(npix - 1, j + grow / 2);
            for (size_t i = from; i <= to; i++)
                grown[i] = 1;
        }
        rejected.swap(grown);
        last_good = good;
        good = (size_t)std::count(rejected.begin(), rejected.end(), 0);
    }

    if (good >= minpix) {
        const double slope = fit.slope / ZSCALE_CONTRAST;
        const size_t center = (npix - 1) / 2;
        // The median as a mean of the middle one or two, from 0.
        const double median =
            npix % 2 ? 0.0 + samples[npix / 2]
                     : (0.0 + samples[npix / 2 - 1] + samples[npix / 2]) / 2;
        const double bottom = median - (double)(center - 1) * slope;
        const double top = median + (double)(npix - center) * slope;
        if (bottom > low)
            low = bottom;
        if (top < high)
            high = top;
    }
    *lo = low;
    *hi = high;
    return 1;
}
