// Gaussian kernel density estimates of one-dimensional samples.
//
// The sum follows scipy's gaussian_kde term by term: values and grid points
// are divided by the bandwidth first, every term is exp(-r^2 / 2) times the
// normalisation, weighted by 1/n, and added in the order of the values.
//
// Nearly all the time goes into the exponentials (n values times a few hundred
// grid points), so they are computed by a branch-free routine in vector code,
// a chunk of values at a time, and only the additions run in sequence. The
// routine is within a few units in the last place of the exact exponential.
// The grid is cut into blocks handed to the package's thread pool; a block
// streams over all values once.
#include "kelvra/density.hpp"
#include "kelvra/two_sum.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "kelvra/threads.hpp"

#if defined(__GNUC__) && defined(__x86_64__)
#define KELVRA_DENSITY_X86 1
#include <immintrin.h>
#else
#define KELVRA_DENSITY_X86 0
#endif

namespace kelvra::density {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Grid points one task evaluates, and values whose terms are computed at once.
constexpr std::size_t kBlock = 8;
constexpr std::size_t kChunk = 256;

using CompensatedSum = ::kelvra::NeumaierSum;  // the terms are of mixed size

inline std::uint64_t bits_of(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

inline double double_of(std::uint64_t b) {
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

// exp(x) for x <= 0, without branches. x = k ln2 + r with |r| <= ln2 / 2
// (k rounded by the 1.5 * 2^52 shift, ln2 split so that k * ln2_hi is exact),
// e^r by its Taylor polynomial of degree 13 (truncation below 1e-17
// relative), then scaled by 2^(k + 600) and 2^-600: the first product is
// exact and the second rounds once, also into the subnormal range. Below
// -746 the result is 0, as the exact value rounds to 0. The vector versions
// below do the same operations in the same order (no fused multiply-add), so
// every path gives the same bits.
constexpr double kExpFloor = -746.0;
constexpr double kInvLn2 = 1.44269504088896338700;
constexpr double kLn2Hi = 6.93147180369123816490e-01;  // 32 significant bits
constexpr double kLn2Lo = 1.90821492927058770002e-10;
constexpr double kShift = 6755399441055744.0;          // 1.5 * 2^52
constexpr double kTwoToMinus600 = 2.4099198651028841e-181;
// The low bits of the shifted value hold k; k + 1623 lies in [546, 1623], a valid exponent field.
constexpr std::int64_t kExponentBias = 1623;
// Taylor coefficients 1/13! .. 1/0!, highest first.
constexpr double kTaylor[14] = {1.0 / 6227020800.0, 1.0 / 479001600.0, 1.0 / 39916800.0, 1.0 / 3628800.0,
                                1.0 / 362880.0,     1.0 / 40320.0,     1.0 / 5040.0,      1.0 / 720.0,
                                1.0 / 120.0,        1.0 / 24.0,        1.0 / 6.0,         0.5,
                                1.0,                1.0};

inline double exp_nonpositive(double x) {
    x = x < kExpFloor ? kExpFloor : x;
    const double shifted = x * kInvLn2 + kShift;
    const double k = shifted - kShift;
    const double r = (x - k * kLn2Hi) - k * kLn2Lo;
    double p = kTaylor[0];
    for (int c = 1; c < 14; ++c) p = p * r + kTaylor[c];
    const double scale = double_of((bits_of(shifted) + static_cast<std::uint64_t>(kExponentBias)) << 52);
    return (p * scale) * kTwoToMinus600;
}

// terms[i] = weight * (exp(-(values[i] - point)^2 / 2) * norm), as scipy forms them.
void terms_scalar(const double *values, std::size_t count, double point, double weight, double norm,
                  double *terms) {
    for (std::size_t i = 0; i < count; ++i) {
        const double r = values[i] - point;
        // -(r * r) / 2 in the form the vector paths use: halving is exact either way.
        terms[i] = weight * (exp_nonpositive(-(r * r) * 0.5) * norm);
    }
}

#if KELVRA_DENSITY_X86
// The vector paths take 4 vectors of values per step: the polynomial is one
// long chain of dependent operations, and independent chains side by side
// keep the arithmetic units busy.
struct Sse2Terms {
    __m128d point, weight, norm, half = _mm_set1_pd(0.5), sign = _mm_set1_pd(-0.0), floor = _mm_set1_pd(kExpFloor);
    __m128d inv_ln2 = _mm_set1_pd(kInvLn2), shift = _mm_set1_pd(kShift), ln2_hi = _mm_set1_pd(kLn2Hi);
    __m128d ln2_lo = _mm_set1_pd(kLn2Lo), tiny = _mm_set1_pd(kTwoToMinus600);
    __m128i bias = _mm_set1_epi64x(kExponentBias);

    Sse2Terms(double pt, double w, double nm) : point(_mm_set1_pd(pt)), weight(_mm_set1_pd(w)), norm(_mm_set1_pd(nm)) {}

    __m128d operator()(__m128d values) const {
        const __m128d r0 = _mm_sub_pd(values, point);
        const __m128d x = _mm_max_pd(_mm_mul_pd(_mm_xor_pd(_mm_mul_pd(r0, r0), sign), half), floor);
        const __m128d shifted = _mm_add_pd(_mm_mul_pd(x, inv_ln2), shift);
        const __m128d k = _mm_sub_pd(shifted, shift);
        const __m128d r = _mm_sub_pd(_mm_sub_pd(x, _mm_mul_pd(k, ln2_hi)), _mm_mul_pd(k, ln2_lo));
        __m128d p = _mm_set1_pd(kTaylor[0]);
        for (int c = 1; c < 14; ++c) p = _mm_add_pd(_mm_mul_pd(p, r), _mm_set1_pd(kTaylor[c]));
        const __m128d scale = _mm_castsi128_pd(_mm_slli_epi64(_mm_add_epi64(_mm_castpd_si128(shifted), bias), 52));
        return _mm_mul_pd(weight, _mm_mul_pd(_mm_mul_pd(_mm_mul_pd(p, scale), tiny), norm));
    }
};

void terms_sse2(const double *values, std::size_t count, double point, double weight, double norm,
                double *terms) {
    const Sse2Terms term(point, weight, norm);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128d t0 = term(_mm_loadu_pd(values + i)), t1 = term(_mm_loadu_pd(values + i + 2));
        const __m128d t2 = term(_mm_loadu_pd(values + i + 4)), t3 = term(_mm_loadu_pd(values + i + 6));
        _mm_storeu_pd(terms + i, t0);
        _mm_storeu_pd(terms + i + 2, t1);
        _mm_storeu_pd(terms + i + 4, t2);
        _mm_storeu_pd(terms + i + 6, t3);
    }
    terms_scalar(values + i, count - i, point, weight, norm, terms + i);
}

struct Avx2Terms {
    __m256d point, weight, norm, half, sign, floor, inv_ln2, shift, ln2_hi, ln2_lo, tiny;
    __m256i bias;

    __attribute__((target("avx2"))) Avx2Terms(double pt, double w, double nm)
        : point(_mm256_set1_pd(pt)), weight(_mm256_set1_pd(w)), norm(_mm256_set1_pd(nm)),
          half(_mm256_set1_pd(0.5)), sign(_mm256_set1_pd(-0.0)), floor(_mm256_set1_pd(kExpFloor)),
          inv_ln2(_mm256_set1_pd(kInvLn2)), shift(_mm256_set1_pd(kShift)), ln2_hi(_mm256_set1_pd(kLn2Hi)),
          ln2_lo(_mm256_set1_pd(kLn2Lo)), tiny(_mm256_set1_pd(kTwoToMinus600)),
          bias(_mm256_set1_epi64x(kExponentBias)) {}

    __attribute__((target("avx2"))) __m256d operator()(__m256d values) const {
        const __m256d r0 = _mm256_sub_pd(values, point);
        const __m256d x = _mm256_max_pd(_mm256_mul_pd(_mm256_xor_pd(_mm256_mul_pd(r0, r0), sign), half), floor);
        const __m256d shifted = _mm256_add_pd(_mm256_mul_pd(x, inv_ln2), shift);
        const __m256d k = _mm256_sub_pd(shifted, shift);
        const __m256d r = _mm256_sub_pd(_mm256_sub_pd(x, _mm256_mul_pd(k, ln2_hi)), _mm256_mul_pd(k, ln2_lo));
        __m256d p = _mm256_set1_pd(kTaylor[0]);
        for (int c = 1; c < 14; ++c) p = _mm256_add_pd(_mm256_mul_pd(p, r), _mm256_set1_pd(kTaylor[c]));
        const __m256d scale =
            _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_add_epi64(_mm256_castpd_si256(shifted), bias), 52));
        return _mm256_mul_pd(weight, _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(p, scale), tiny), norm));
    }
};

__attribute__((target("avx2"))) void terms_avx2(const double *values, std::size_t count, double point,
                                                double weight, double norm, double *terms) {
    const Avx2Terms term(point, weight, norm);
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m256d t0 = term(_mm256_loadu_pd(values + i)), t1 = term(_mm256_loadu_pd(values + i + 4));
        const __m256d t2 = term(_mm256_loadu_pd(values + i + 8)), t3 = term(_mm256_loadu_pd(values + i + 12));
        _mm256_storeu_pd(terms + i, t0);
        _mm256_storeu_pd(terms + i + 4, t1);
        _mm256_storeu_pd(terms + i + 8, t2);
        _mm256_storeu_pd(terms + i + 12, t3);
    }
    terms_scalar(values + i, count - i, point, weight, norm, terms + i);
}
#endif

// Terms below the smallest normal double (2.2e-308) count as 0 while it
// lives: far from the values most terms underflow, and producing a subnormal
// number costs the processor a hundred times an ordinary operation. Only
// densities that are themselves below about 1e-300 can change.
class FlushSubnormals {
   public:
#if KELVRA_DENSITY_X86
    FlushSubnormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040u); }  // flush-to-zero, denormals-are-zero
    ~FlushSubnormals() { _mm_setcsr(saved_); }
#else
    FlushSubnormals() = default;
#endif
    FlushSubnormals(const FlushSubnormals &) = delete;
    FlushSubnormals &operator=(const FlushSubnormals &) = delete;

#if KELVRA_DENSITY_X86
   private:
    unsigned saved_;
#endif
};

using TermsFn = void (*)(const double *, std::size_t, double, double, double, double *);

TermsFn pick_terms() {
#if KELVRA_DENSITY_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return &terms_avx2;
    return &terms_sse2;
#else
    return &terms_scalar;
#endif
}

}  // namespace

double scott_bandwidth(const double *x, std::size_t n) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    if (n < 2) return kNaN;
    CompensatedSum total;
    for (std::size_t i = 0; i < n; ++i) total.add(x[i]);
    const double mean = total.value() / static_cast<double>(n);
    CompensatedSum squares;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = x[i] - mean;
        squares.add(d * d);
    }
    const double variance = squares.value() / static_cast<double>(n - 1);
    if (!(variance > 0.0) || !std::isfinite(variance)) return kNaN;
    return std::sqrt(variance) * std::pow(static_cast<double>(n), -0.2);
}

void gaussian_density(const double *x, std::size_t n, double bandwidth, const double *grid, std::size_t m,
                      double *out, unsigned n_threads) {
    if (!(bandwidth > 0.0) || !std::isfinite(bandwidth)) {
        throw std::invalid_argument("bandwidth must be a positive finite number.");
    }
    if (m == 0) return;
    if (n == 0) {
        std::fill(out, out + m, 0.0);
        return;
    }
    static const TermsFn terms_of = pick_terms();
    const double weight = 1.0 / static_cast<double>(n);
    const double norm = 1.0 / std::sqrt(2.0 * kPi) / bandwidth;
    // Values scaled once and shared by every block.
    std::vector<double> scaled(n);
    for (std::size_t i = 0; i < n; ++i) scaled[i] = x[i] / bandwidth;
    const std::size_t n_blocks = (m + kBlock - 1) / kBlock;
    threads::parallel_for(n_blocks, n_threads, [&](std::size_t block) {
        const FlushSubnormals flush;
        const std::size_t begin = block * kBlock, width = std::min(m, begin + kBlock) - begin;
        double point[kBlock], sum[kBlock];
        std::vector<double> terms(kBlock * kChunk);
        for (std::size_t j = 0; j < width; ++j) {
            point[j] = grid[begin + j] / bandwidth;
            sum[j] = 0.0;
        }
        for (std::size_t start = 0; start < n; start += kChunk) {
            const std::size_t count = std::min(kChunk, n - start);
            for (std::size_t j = 0; j < width; ++j) {
                terms_of(scaled.data() + start, count, point[j], weight, norm, terms.data() + j * kChunk);
            }
            // Each grid point adds its terms in the values' order.
            for (std::size_t i = 0; i < count; ++i) {
                for (std::size_t j = 0; j < width; ++j) sum[j] += terms[j * kChunk + i];
            }
        }
        for (std::size_t j = 0; j < width; ++j) out[begin + j] = sum[j];
    });
}

}  // namespace kelvra::density
