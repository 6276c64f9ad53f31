// Weighted group sums behind the fairness metrics (see kelvra/fairness.hpp).
#include "kelvra/fairness.hpp"
#include "kelvra/threads.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#define KELVRA_FAIRNESS_SSE2 1
#else
#define KELVRA_FAIRNESS_SSE2 0
#endif
#include <limits>
#include <memory>
#include <numeric>
#include <thread>
#include <type_traits>

namespace kelvra::fairness {

namespace {

// Below this many weight reads a single thread is faster than starting a pool.
constexpr std::size_t kParallelWork = std::size_t{1} << 18;

unsigned worker_count(unsigned requested, std::size_t tasks, std::size_t work) {
    if (tasks <= 1 || work < kParallelWork) return 1;
    const unsigned hw = requested ? requested : ::kelvra::threads::limit();
    return static_cast<unsigned>(std::min<std::size_t>(hw, tasks));
}

// Runs body(begin, end) over contiguous chunks of 0..count-1.  Each task is
// handled whole by one thread, so sums inside a task keep their order.
template <class Body>
void parallel_chunks(std::size_t count, unsigned workers, Body body) {
    if (workers <= 1 || count <= 1) {
        body(std::size_t{0}, count);
        return;
    }
    const std::size_t chunk = (count + workers - 1) / workers;
    ::kelvra::threads::parallel_for((count + chunk - 1) / chunk, workers, [&](std::size_t c) {
        const std::size_t begin = c * chunk;
        body(begin, std::min(count, begin + chunk));
    });
}

inline bool counts(double w) { return w != 0.0 && !std::isnan(w); }

// Number of sorted thresholds at or below x, without a data-dependent branch
// (a score against a threshold is a coin toss the predictor loses); a NaN x
// passes no comparison and gets 0.
inline std::size_t bucket_of(double x, const double *sorted, std::size_t count) {
    std::size_t lo = 0, len = count;
    while (len > 1) {
        const std::size_t half = len / 2;
        lo = sorted[lo + half - 1] <= x ? lo + half : lo;
        len -= half;
    }
    return lo + (len == 1 && sorted[lo] <= x ? 1 : 0);
}

// Weight histograms of every group over the cells, and the row histogram.
// Skipped rows go to the extra cell `cells`, which is never read, so no row
// takes a branch; a NaN weight is added as +0.0, which leaves a sum of
// non-negative weights as it is, bit for bit, so each cell's sum is the same
// sequence of additions as over its counted rows alone.
template <class Index>
void cell_histograms(const double *score, const std::uint8_t *positive, std::size_t n, const Segments &segments,
                     const std::vector<Column> &groups, const std::vector<double> &sorted, std::size_t cells,
                     std::vector<double> &hist, std::vector<std::int64_t> &row_hist, unsigned n_threads) {
    const std::size_t S = segments.count;
    const std::size_t G = groups.size();
    const std::size_t Tv = sorted.size();
    const double *thr = sorted.data();
    const std::int64_t *code = segments.code;
    const auto skip = static_cast<Index>(cells);
    std::unique_ptr<Index[]> cell(new Index[n]);
    Index *out = cell.get();
    parallel_chunks(n, worker_count(n_threads, n, n * (1 + Tv / 8)), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const std::int64_t s = code ? code[i] : 0;
            const std::size_t b = bucket_of(score[i], thr, Tv);
            const std::size_t pos = positive != nullptr && positive[i] != 0 ? 1 : 0;
            const std::size_t c = (b * S + static_cast<std::size_t>(s)) * 2 + pos;
            out[i] = s < 0 ? skip : static_cast<Index>(c);
        }
    });

    const std::size_t width = cells + 1;
    // Counts are exact in any order: four interleaved histograms keep the
    // increments of one cell from waiting on each other.
    std::vector<std::int64_t> part(4 * width, 0);
    std::size_t i4 = 0;
    for (; i4 + 4 <= n; i4 += 4) {
        ++part[out[i4]];
        ++part[width + out[i4 + 1]];
        ++part[2 * width + out[i4 + 2]];
        ++part[3 * width + out[i4 + 3]];
    }
    for (; i4 < n; ++i4) ++part[out[i4]];
    row_hist.assign(width, 0);
    for (std::size_t c = 0; c < width; ++c)
        row_hist[c] = part[c] + part[width + c] + part[2 * width + c] + part[3 * width + c];

    // Each group is summed by one thread; a thread takes its groups together
    // in one pass over the rows, so the additions of different groups overlap.
    hist.assign(G * width, 0.0);
    parallel_chunks(G, worker_count(n_threads, G, n * G), [&](std::size_t begin, std::size_t end) {
        constexpr std::size_t kBlock = 4;
        for (std::size_t g0 = begin; g0 < end; g0 += kBlock) {
            const std::size_t m = std::min(kBlock, end - g0);
            const double *w[kBlock];
            std::ptrdiff_t stride[kBlock];
            double *h[kBlock];
            for (std::size_t k = 0; k < m; ++k) {
                w[k] = groups[g0 + k].data;
                stride[k] = groups[g0 + k].stride;
                h[k] = hist.data() + (g0 + k) * width;
            }
            auto run = [&](auto count_tag) {
                constexpr std::size_t M = decltype(count_tag)::value;
                for (std::size_t i = 0; i < n; ++i) {
                    const std::size_t c = out[i];
                    for (std::size_t k = 0; k < M; ++k) {
                        const double v = w[k][static_cast<std::ptrdiff_t>(i) * stride[k]];
                        h[k][c] += v == v ? v : 0.0;
                    }
                }
            };
            switch (m) {
                case 1: run(std::integral_constant<std::size_t, 1>{}); break;
                case 2: run(std::integral_constant<std::size_t, 2>{}); break;
                case 3: run(std::integral_constant<std::size_t, 3>{}); break;
                default: run(std::integral_constant<std::size_t, 4>{}); break;
            }
        }
    });
}

}  // namespace

void ratio_sums(RatioKind kind, int favorable_class, const double *score, const std::uint8_t *positive,
                std::size_t n, const Segments &segments, const std::vector<Column> &groups, const Pairs &pairs,
                const double *thresholds, std::size_t n_thresholds, double *sums, std::int64_t *base_rows,
                unsigned n_threads) {
    const std::size_t S = segments.count;
    const std::size_t G = groups.size();
    const std::size_t T = n_thresholds;

    // Sorted distinct-or-not thresholds; a row passes thresholds[j] exactly
    // when its bucket (the number of sorted thresholds <= score) exceeds the
    // rank of j.  A NaN threshold gets rank Tv, which no bucket exceeds.
    std::vector<double> sorted;
    sorted.reserve(T);
    for (std::size_t j = 0; j < T; ++j)
        if (!std::isnan(thresholds[j])) sorted.push_back(thresholds[j]);
    std::sort(sorted.begin(), sorted.end());
    const std::size_t Tv = sorted.size();
    std::vector<std::size_t> rank(T);
    for (std::size_t j = 0; j < T; ++j) {
        rank[j] = std::isnan(thresholds[j])
                      ? Tv
                      : static_cast<std::size_t>(std::lower_bound(sorted.begin(), sorted.end(), thresholds[j]) -
                                                 sorted.begin());
    }

    // Cell of every row: (bucket, segment, positive).
    const std::size_t B = Tv + 1;
    const std::size_t cells = B * S * 2;
    const std::size_t width = cells + 1;
    std::vector<double> hist;
    std::vector<std::int64_t> row_hist;
    if (cells < std::numeric_limits<std::uint32_t>::max())
        cell_histograms<std::uint32_t>(score, positive, n, segments, groups, sorted, cells, hist, row_hist, n_threads);
    else
        cell_histograms<std::uint64_t>(score, positive, n, segments, groups, sorted, cells, hist, row_hist, n_threads);

    // Per group and segment, the sums over the rows that pass rank r
    // (buckets above r) and over the rows that do not (buckets up to r).  They
    // are summed separately rather than subtracted from a total, so an empty
    // selection gives exactly 0 and the zero guards of the ratios hold.
    //   pass_all[r], pass_pos[r], fail_all[r] for r = 0..Tv.
    const std::size_t R = Tv + 1;
    auto summarise = [&](const auto &h, auto *pass_all, auto *pass_pos, auto *fail_all, auto *total_all,
                         auto *total_pos, std::size_t s) {
        using V = std::remove_reference_t<decltype(*pass_all)>;
        V all = 0, pos = 0;
        for (std::size_t r = R; r-- > 0;) {  // pass(r) = buckets r+1..Tv
            pass_all[r] = all;
            pass_pos[r] = pos;
            const std::size_t base = (r * S + s) * 2;
            all += h[base] + h[base + 1];
            pos += h[base + 1];
        }
        *total_all = all;
        *total_pos = pos;
        V fail = 0;
        for (std::size_t r = 0; r < R; ++r) {  // fail(r) = buckets 0..r
            const std::size_t base = (r * S + s) * 2;
            fail += h[base] + h[base + 1];
            fail_all[r] = fail;
        }
    };

    std::vector<double> w_pass(G * S * R), w_pos(G * S * R), w_fail(G * S * R), w_total(G * S), w_total_pos(G * S);
    for (std::size_t g = 0; g < G; ++g) {
        const double *h = hist.data() + g * width;
        for (std::size_t s = 0; s < S; ++s) {
            const std::size_t o = (g * S + s) * R;
            summarise(h, w_pass.data() + o, w_pos.data() + o, w_fail.data() + o, &w_total[g * S + s],
                      &w_total_pos[g * S + s], s);
        }
    }
    std::vector<std::int64_t> n_pass(S * R), n_pos(S * R), n_fail(S * R), n_total(S), n_total_pos(S);
    for (std::size_t s = 0; s < S; ++s)
        summarise(row_hist, n_pass.data() + s * R, n_pos.data() + s * R, n_fail.data() + s * R, &n_total[s],
                  &n_total_pos[s], s);

    // (numerator, base) of one group for the selection at rank r.
    auto group_sums = [&](std::size_t g, std::size_t s, std::size_t r, double &num, double &base) {
        const std::size_t o = (g * S + s) * R + r;
        switch (kind) {
            case RatioKind::AdverseImpact:
                num = favorable_class == 1 ? w_pass[o] : w_fail[o];
                base = w_total[g * S + s];
                break;
            case RatioKind::Precision:
                num = w_pos[o];
                base = w_pass[o];
                break;
            case RatioKind::Recall:
                num = w_pos[o];
                base = w_total_pos[g * S + s];
                break;
        }
    };

    const std::size_t P = pairs.count;
    for (std::size_t j = 0; j < T; ++j) {
        const std::size_t r = rank[j];
        for (std::size_t s = 0; s < S; ++s) {
            std::int64_t rows = 0;
            switch (kind) {
                case RatioKind::AdverseImpact: rows = n_total[s]; break;
                case RatioKind::Precision: rows = n_pass[s * R + r]; break;
                case RatioKind::Recall: rows = n_total_pos[s]; break;
            }
            base_rows[j * S + s] = rows;
        }
        for (std::size_t p = 0; p < P; ++p) {
            const auto gp = static_cast<std::size_t>(pairs.prot[p]);
            const auto gr = static_cast<std::size_t>(pairs.ref[p]);
            for (std::size_t s = 0; s < S; ++s) {
                double *out = sums + ((j * P + p) * S + s) * 4;
                group_sums(gp, s, r, out[0], out[1]);
                group_sums(gr, s, r, out[2], out[3]);
            }
        }
    }
}

namespace {

// The score's spread per segment, by two passes (mean, then squared deviations) for accuracy on large, offset
// scores.  A skipped row (segment -1, or a NaN score) adds +0.0 in place of a branch: every sum here starts at
// +0.0 and so never holds -0.0, the one value that adding +0.0 changes, so each sum is the same sequence of
// additions as over its counted rows alone.  One segment keeps its sums in registers; with codes, a row's
// segment is a slot among S + 1 (the last takes the skipped rows and is never read).
// x when keep, else +0.0, by a mask on its bits: a ternary here became a branch on every row, and on 0/1
// group weights that branch is mispredicted half the time.
inline double kept_or_zero(double x, bool keep) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    bits &= std::uint64_t{0} - static_cast<std::uint64_t>(keep);
    std::memcpy(&x, &bits, sizeof bits);
    return x;
}

// counts(v) without a branch: a NaN is unequal to itself.
inline bool counts_flag(double v) { return (v == v) & (v != 0.0); }

template <bool Coded>
void score_spread(const double *score, std::size_t n, const std::int64_t *code, std::size_t S, std::int64_t *rows,
                  double *std_dev) {
    std::vector<std::int64_t> present(S + 1, 0), counted(S + 1, 0);
    std::vector<double> total(S + 1, 0.0), squares(S + 1, 0.0), mean(S + 1, 0.0);
    if constexpr (Coded) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t s = code[i] < 0 ? S : static_cast<std::size_t>(code[i]);
            const double y = score[i];
            const bool seen = y == y;
            ++counted[s];
            present[s] += seen;
            total[s] += kept_or_zero(y, seen);
        }
    } else {
        std::int64_t seen_rows = 0;
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double y = score[i];
            const bool seen = y == y;
            seen_rows += seen;
            sum += kept_or_zero(y, seen);
        }
        counted[0] = static_cast<std::int64_t>(n);
        present[0] = seen_rows;
        total[0] = sum;
    }
    for (std::size_t s = 0; s < S; ++s)
        if (present[s] > 0) mean[s] = total[s] / static_cast<double>(present[s]);
    if constexpr (Coded) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t s = code[i] < 0 ? S : static_cast<std::size_t>(code[i]);
            const double y = score[i];
            const double d = y - mean[s];
            squares[s] += kept_or_zero(d * d, y == y);
        }
    } else {
        const double m = mean[0];
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double y = score[i];
            const double d = y - m;
            sum += kept_or_zero(d * d, y == y);
        }
        squares[0] = sum;
    }
    for (std::size_t s = 0; s < S; ++s) {
        rows[s] = counted[s];
        std_dev[s] = present[s] < 2 ? std::numeric_limits<double>::quiet_NaN()
                                    : std::sqrt(squares[s] / static_cast<double>(present[s] - 1));
    }
}

// Weight and weighted score of M groups in one pass over the rows (their sums do not wait on each other), each
// in row order.  A row that does not count (segment -1, weight 0 or NaN; a NaN score for the weighted score)
// adds +0.0, as above.  wsum[k] and ysum[k] have S + 1 slots with codes, one without.
template <bool Coded, std::size_t M>
void group_block_sums(const double *score, std::size_t n, const std::int64_t *code, std::size_t S,
                      const Column *w, double *const *wsum, double *const *ysum) {
    if constexpr (Coded) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t s = code[i] < 0 ? S : static_cast<std::size_t>(code[i]);
            const double y = score[i];
            const bool scored = y == y;
            for (std::size_t k = 0; k < M; ++k) {
                const double v = w[k].data[static_cast<std::ptrdiff_t>(i) * w[k].stride];
                const bool in = counts_flag(v);
                const double vy = v * y;
                wsum[k][s] += kept_or_zero(v, in);
                ysum[k][s] += kept_or_zero(vy, in & scored);
            }
        }
    } else {
        double ws[M], ys[M];
        for (std::size_t k = 0; k < M; ++k) ws[k] = ys[k] = 0.0;
        constexpr std::size_t kPaired = KELVRA_FAIRNESS_SSE2 ? M / 2 * 2 : 0;
#if KELVRA_FAIRNESS_SSE2
        // Two groups a lane each: the same additions in the same order as one at a time, in half the
        // instructions (the masks stay in the vector registers).
        __m128d wv[M / 2 + 1], yv[M / 2 + 1];
        for (std::size_t q = 0; q < M / 2; ++q) wv[q] = yv[q] = _mm_setzero_pd();
        const __m128d zero = _mm_setzero_pd();
#endif
        for (std::size_t i = 0; i < n; ++i) {
            const double y = score[i];
#if KELVRA_FAIRNESS_SSE2
            const __m128d yy = _mm_set1_pd(y);
            const __m128d scored_mask = _mm_cmpord_pd(yy, yy);
            for (std::size_t q = 0; q < M / 2; ++q) {
                const Column &a = w[2 * q], &b = w[2 * q + 1];
                const __m128d v = _mm_set_pd(b.data[static_cast<std::ptrdiff_t>(i) * b.stride],
                                             a.data[static_cast<std::ptrdiff_t>(i) * a.stride]);
                const __m128d in = _mm_and_pd(_mm_cmpord_pd(v, v), _mm_cmpneq_pd(v, zero));
                wv[q] = _mm_add_pd(wv[q], _mm_and_pd(v, in));
                yv[q] = _mm_add_pd(yv[q], _mm_and_pd(_mm_mul_pd(v, yy), _mm_and_pd(in, scored_mask)));
            }
#endif
            const bool scored = y == y;
            for (std::size_t k = kPaired; k < M; ++k) {
                const double v = w[k].data[static_cast<std::ptrdiff_t>(i) * w[k].stride];
                const bool in = counts_flag(v);
                const double vy = v * y;
                ws[k] += kept_or_zero(v, in);
                ys[k] += kept_or_zero(vy, in & scored);
            }
        }
#if KELVRA_FAIRNESS_SSE2
        for (std::size_t q = 0; q < M / 2; ++q) {
            _mm_storel_pd(&ws[2 * q], wv[q]);
            _mm_storeh_pd(&ws[2 * q + 1], wv[q]);
            _mm_storel_pd(&ys[2 * q], yv[q]);
            _mm_storeh_pd(&ys[2 * q + 1], yv[q]);
        }
#endif
        for (std::size_t k = 0; k < M; ++k) {
            wsum[k][0] = ws[k];
            ysum[k][0] = ys[k];
        }
    }
}

template <bool Coded>
void group_sums(const double *score, std::size_t n, const std::int64_t *code, std::size_t S,
                const std::vector<Column> &groups, std::vector<double> &weight, std::vector<double> &weighted,
                unsigned n_threads) {
    const std::size_t G = groups.size();
    const std::size_t width = Coded ? S + 1 : 1;
    std::vector<double> wbuf(G * width, 0.0), ybuf(G * width, 0.0);
    // Each group is summed by one thread, a few at a time in one pass over the rows.
    parallel_chunks(G, worker_count(n_threads, G, n * G), [&](std::size_t begin, std::size_t end) {
        constexpr std::size_t kBlock = 4;
        for (std::size_t g0 = begin; g0 < end; g0 += kBlock) {
            const std::size_t m = std::min(kBlock, end - g0);
            Column w[kBlock];
            double *wsum[kBlock];
            double *ysum[kBlock];
            for (std::size_t k = 0; k < m; ++k) {
                w[k] = groups[g0 + k];
                wsum[k] = wbuf.data() + (g0 + k) * width;
                ysum[k] = ybuf.data() + (g0 + k) * width;
            }
            switch (m) {
                case 1: group_block_sums<Coded, 1>(score, n, code, S, w, wsum, ysum); break;
                case 2: group_block_sums<Coded, 2>(score, n, code, S, w, wsum, ysum); break;
                case 3: group_block_sums<Coded, 3>(score, n, code, S, w, wsum, ysum); break;
                default: group_block_sums<Coded, 4>(score, n, code, S, w, wsum, ysum); break;
            }
        }
    });
    for (std::size_t g = 0; g < G; ++g)
        for (std::size_t s = 0; s < S; ++s) {
            weight[g * S + s] = wbuf[g * width + s];
            weighted[g * S + s] = ybuf[g * width + s];
        }
}

}  // namespace

void mean_difference_sums(const double *score, std::size_t n, const Segments &segments,
                          const std::vector<Column> &groups, const Pairs &pairs, double *sums, std::int64_t *rows,
                          double *std_dev, unsigned n_threads) {
    const std::size_t S = segments.count;
    const std::size_t G = groups.size();
    const std::int64_t *code = segments.code;
    // Without codes every row is in segment 0.
    std::vector<double> weight(G * S, 0.0), weighted(G * S, 0.0);
    if (code != nullptr) {
        score_spread<true>(score, n, code, S, rows, std_dev);
        group_sums<true>(score, n, code, S, groups, weight, weighted, n_threads);
    } else if (S > 0) {
        score_spread<false>(score, n, code, S, rows, std_dev);
        group_sums<false>(score, n, code, S, groups, weight, weighted, n_threads);
    }

    for (std::size_t p = 0; p < pairs.count; ++p) {
        const auto gp = static_cast<std::size_t>(pairs.prot[p]);
        const auto gr = static_cast<std::size_t>(pairs.ref[p]);
        for (std::size_t s = 0; s < S; ++s) {
            double *out = sums + (p * S + s) * 4;
            out[0] = weight[gp * S + s];
            out[1] = weight[gr * S + s];
            out[2] = weighted[gp * S + s];
            out[3] = weighted[gr * S + s];
        }
    }
}

}  // namespace kelvra::fairness
