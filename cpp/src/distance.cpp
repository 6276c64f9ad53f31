// Two-sample distances: PSI, first Wasserstein, Kolmogorov-Smirnov, energy.
//
// The one-dimensional measures all rest on sorted samples, so the dominant cost
// is sorting; an LSD radix sort on the IEEE bit patterns does that in a few
// linear passes.  The energy distance of several columns sums the Euclidean
// norms of all pairs block by block, so memory stays linear in the row counts.
#include "kelvra/distance.hpp"
#include "kelvra/threads.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define KELVRA_DISTANCE_X86 1
#else
#define KELVRA_DISTANCE_X86 0
#endif

namespace kelvra::distance {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------- threads

// Threads to use: the number asked for, else the package's thread limit;
// never more than there are tasks.
unsigned resolve_threads(unsigned requested, std::size_t tasks) { return ::kelvra::threads::resolve(requested, tasks); }

using ::kelvra::threads::parallel_for;

// ---------------------------------------------------------------- summation

// Neumaier's compensated sum: the distances add many small terms of mixed size.
struct CompensatedSum {
    double sum = 0.0, carry = 0.0;
    void add(double v) {
        double t = sum + v;
        if (std::fabs(sum) >= std::fabs(v))
            carry += (sum - t) + v;
        else
            carry += (v - t) + sum;
        sum = t;
    }
    double value() const { return sum + carry; }
};

// ---------------------------------------------------------------- sorting

// Order-preserving image of a non-NaN double as an unsigned integer; -0.0 is
// folded onto +0.0 so that equal values have equal keys.
inline std::uint64_t to_key(double v) {
    v += 0.0;
    std::uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return (u >> 63) ? ~u : (u | 0x8000000000000000ULL);
}

inline double from_key(std::uint64_t k) {
    std::uint64_t u = (k >> 63) ? (k & 0x7FFFFFFFFFFFFFFFULL) : ~k;
    double v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}

// Above every key of a real value: closes a sorted run for the merges below.
constexpr std::uint64_t kSentinel = ~std::uint64_t(0);

// Buffers that a sort needs only while it runs; one per worker.
struct SortScratch {
    std::vector<std::uint64_t> tmp;
    std::vector<std::uint32_t> counts;
};

// LSD radix sort of n keys on their low `bits` bits (the higher bits being
// equal), with `digit` bits per pass, between src and dst; passes whose digit
// is the same for every key are skipped.  Returns the buffer holding the
// sorted keys.
std::uint64_t *lsd_sort(std::uint64_t *src, std::uint64_t *dst, std::size_t n, int bits, int digit,
                        std::vector<std::uint32_t> &counts) {
    if (n < 1024) {
        std::sort(src, src + n);
        return src;
    }
    const int passes = (bits + digit - 1) / digit;
    const std::size_t buckets = std::size_t(1) << digit, mask = buckets - 1;
    counts.assign(static_cast<std::size_t>(passes) * buckets, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t k = src[i];
        for (int p = 0; p < passes; ++p) ++counts[p * buckets + ((k >> (p * digit)) & mask)];
    }
    for (int p = 0; p < passes; ++p) {
        std::uint32_t *c = counts.data() + p * buckets;
        const int shift = p * digit;
        if (c[(src[0] >> shift) & mask] == n) continue;  // one digit for all keys
        std::uint32_t offset = 0;
        for (std::size_t b = 0; b < buckets; ++b) {
            const std::uint32_t cnt = c[b];
            c[b] = offset;
            offset += cnt;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t k = src[i];
            dst[c[(k >> shift) & mask]++] = k;
        }
        std::swap(src, dst);
    }
    return src;
}

// Collects the non-NaN values of one sample as keys and sorts them with an
// LSD radix sort (11-bit digits).  The sorted keys are followed by one
// sentinel, so that a merge may read one element past the end without a
// bounds branch.  Buffers are kept between samples to spare the allocations.
class KeySample {
  public:
    void reset(std::size_t capacity) {
        if (keys_.size() < capacity + 1) keys_.resize(capacity + 1);
        n_ = 0;
    }
    void push(double v) {
        if (!std::isnan(v)) keys_[n_++] = to_key(v);
    }
    std::size_t size() const { return n_; }
    // The keys, in pushed order before sort() and ascending after it.
    const std::uint64_t *sorted() const { return keys_.data(); }
    const std::uint64_t *keys() const { return keys_.data(); }

    void sort(SortScratch &scratch) {
        const std::size_t n = n_;
        if (n > 0xFFFFFFFFu) {  // the radix counts are 32-bit
            std::sort(keys_.begin(), keys_.begin() + static_cast<std::ptrdiff_t>(n));
        } else {
            if (scratch.tmp.size() < keys_.size()) scratch.tmp.resize(keys_.size());
            if (lsd_sort(keys_.data(), scratch.tmp.data(), n, 64, 11, scratch.counts) != keys_.data())
                std::swap(keys_, scratch.tmp);
        }
        keys_[n] = kSentinel;
    }

  private:
    std::vector<std::uint64_t> keys_;
    std::size_t n_ = 0;
};

// ---------------------------------------------------------------- sorted sweeps

// Merges two sorted key runs event by event and adds weight(D) * width for
// every gap between consecutive pooled values, D being F - G on that gap.
// Tied values make gaps of width 0, which add nothing, so ties need no special
// care.  Gaps are added in blocks of plain sums whose totals go into a
// compensated sum.
template <class Weight>
double integrate_gap(const KeySample &sa, const KeySample &sb, Weight weight) {
    const std::size_t na = sa.size(), nb = sb.size(), total = na + nb;
    const double ra = 1.0 / static_cast<double>(na), rb = 1.0 / static_cast<double>(nb);
    const std::uint64_t *A = sa.sorted(), *B = sb.sorted();
    std::size_t i = 0, j = 0;
    double prev = from_key(std::min(A[0], B[0])), D = 0.0;
    CompensatedSum s;
    constexpr std::size_t kBlock = 4096;
    for (std::size_t e0 = 0; e0 < total; e0 += kBlock) {
        const std::size_t e1 = std::min(total, e0 + kBlock);
        double part = 0.0;
        for (std::size_t e = e0; e < e1; ++e) {
            const std::uint64_t x = A[i], y = B[j];
            const bool take_a = x <= y;  // the sentinel closes an exhausted run
            const double t = from_key(take_a ? x : y);
            part += weight(D) * (t - prev);
            i += take_a;
            j += !take_a;
            D = static_cast<double>(i) * ra - static_cast<double>(j) * rb;
            prev = t;
        }
        s.add(part);
    }
    return s.value();
}

double wd1_sorted(const KeySample &a, const KeySample &b) {
    if (a.size() == 0 || b.size() == 0) return kNaN;
    return integrate_gap(a, b, [](double D) { return std::fabs(D); });
}

double energy_1d_sorted(const KeySample &a, const KeySample &b) {
    if (a.size() == 0 || b.size() == 0) return kNaN;
    return std::sqrt(2.0 * integrate_gap(a, b, [](double D) { return D * D; }));
}

// max |F - G| over the pooled values, each distribution function taken after
// all ties at a value.  The gap is tracked exactly as the integer
// |i*nb - j*na| and divided once at the end, so the statistic is the exact
// fraction correctly rounded.
double ks_sorted(const KeySample &sa, const KeySample &sb) {
    const std::size_t na = sa.size(), nb = sb.size(), total = na + nb;
    if (na == 0 || nb == 0) return kNaN;
    const std::uint64_t *A = sa.sorted(), *B = sb.sorted();
    const std::int64_t ia = static_cast<std::int64_t>(na), ib = static_cast<std::int64_t>(nb);
    std::size_t i = 0, j = 0;
    std::int64_t best = 0;
    for (std::size_t e = 0; e < total; ++e) {
        const std::uint64_t x = A[i], y = B[j];
        const bool take_a = x <= y;
        const std::uint64_t t = take_a ? x : y;
        i += take_a;
        j += !take_a;
        if (std::min(A[i], B[j]) == t) continue;  // more values tied at t
        std::int64_t gap = static_cast<std::int64_t>(i) * ib - static_cast<std::int64_t>(j) * ia;
        if (gap < 0) gap = -gap;
        if (gap > best) best = gap;
    }
    return static_cast<double>(best) / (static_cast<double>(na) * static_cast<double>(nb));
}

// KS without sorting both samples whole.  Counting both samples per leading
// bits of their keys gives F and G exactly at every bucket boundary, hence a
// lower bound of the statistic; inside a bucket |F - G| cannot exceed its
// value at the bucket's start plus the bucket's share of either sample.  Only
// buckets whose bound beats the lower bound can hold the maximum.  This is
// done on the leading 16 bits, then again on the next 12 bits inside the
// remaining buckets; the values of the buckets left after that are sorted and
// swept exactly.  When the first level keeps too much (samples from one
// distribution), both samples are sorted whole instead.
inline std::int64_t abs64(std::int64_t v) { return v < 0 ? -v : v; }

struct Bucket {
    std::int64_t i0, j0;              // counts of a and b below the bucket
    std::vector<std::uint64_t> a, b;  // the bucket's keys
};

// Splits each bucket by the 12 bits below `shift` + 12 and keeps the parts
// that may hold a gap above `lower`, which the part boundaries may raise.
std::vector<Bucket> refine(std::vector<Bucket> &buckets, int shift, std::int64_t &lower, std::int64_t ia,
                           std::int64_t ib) {
    constexpr std::size_t kParts = std::size_t(1) << 12, kMask = kParts - 1;
    std::vector<std::vector<std::uint32_t>> counts(buckets.size());
    for (std::size_t c = 0; c < buckets.size(); ++c) {
        auto &cnt = counts[c];
        cnt.assign(2 * kParts, 0);
        for (std::uint64_t k : buckets[c].a) ++cnt[(k >> shift) & kMask];
        for (std::uint64_t k : buckets[c].b) ++cnt[kParts + ((k >> shift) & kMask)];
        std::int64_t i = buckets[c].i0, j = buckets[c].j0;
        for (std::size_t part = 0; part < kParts; ++part) {
            i += cnt[part];
            j += cnt[kParts + part];
            lower = std::max(lower, abs64(i * ib - j * ia));
        }
    }
    std::vector<Bucket> kept;
    for (std::size_t c = 0; c < buckets.size(); ++c) {
        const auto &cnt = counts[c];
        std::vector<std::int32_t> slot(kParts, -1);
        const std::size_t first = kept.size();
        std::int64_t i = buckets[c].i0, j = buckets[c].j0;
        for (std::size_t part = 0; part < kParts; ++part) {
            const std::int64_t a = cnt[part], b = cnt[kParts + part];
            if (a + b > 1) {
                const std::int64_t g0 = i * ib - j * ia;
                if (std::max(abs64(g0 + a * ib), abs64(g0 - b * ia)) > lower) {
                    slot[part] = static_cast<std::int32_t>(kept.size());
                    kept.push_back(Bucket{i, j, {}, {}});
                    kept.back().a.reserve(static_cast<std::size_t>(a) + 1);
                    kept.back().b.reserve(static_cast<std::size_t>(b) + 1);
                }
            }
            i += a;
            j += b;
        }
        if (kept.size() == first) continue;
        for (std::uint64_t k : buckets[c].a) {
            const std::int32_t s = slot[(k >> shift) & kMask];
            if (s >= 0) kept[static_cast<std::size_t>(s)].a.push_back(k);
        }
        for (std::uint64_t k : buckets[c].b) {
            const std::int32_t s = slot[(k >> shift) & kMask];
            if (s >= 0) kept[static_cast<std::size_t>(s)].b.push_back(k);
        }
    }
    return kept;
}

double ks_pruned(KeySample &sa, KeySample &sb, SortScratch &scratch) {
    constexpr int kShift = 48;
    constexpr std::size_t kTop = std::size_t(1) << 16;
    const std::size_t na = sa.size(), nb = sb.size();
    auto whole = [&]() {
        sa.sort(scratch);
        sb.sort(scratch);
        return ks_sorted(sa, sb);
    };
    if (na + nb < 8192 || na > 0x7FFFFFFFu || nb > 0x7FFFFFFFu) return whole();
    std::vector<std::uint32_t> ca(kTop, 0), cb(kTop, 0);
    for (std::size_t i = 0; i < na; ++i) ++ca[sa.keys()[i] >> kShift];
    for (std::size_t i = 0; i < nb; ++i) ++cb[sb.keys()[i] >> kShift];
    const std::int64_t ia = static_cast<std::int64_t>(na), ib = static_cast<std::int64_t>(nb);
    std::int64_t lower = 0;
    {
        std::int64_t i = 0, j = 0;
        for (std::size_t top = 0; top < kTop; ++top) {
            i += ca[top];
            j += cb[top];
            lower = std::max(lower, abs64(i * ib - j * ia));
        }
    }
    std::vector<Bucket> buckets;
    std::vector<std::int32_t> slot(kTop, -1);
    std::size_t kept_values = 0;
    {
        std::int64_t i = 0, j = 0;
        for (std::size_t top = 0; top < kTop; ++top) {
            const std::int64_t a = ca[top], b = cb[top];
            if (a + b > 1) {
                const std::int64_t g0 = i * ib - j * ia;
                if (std::max(abs64(g0 + a * ib), abs64(g0 - b * ia)) > lower) {
                    slot[top] = static_cast<std::int32_t>(buckets.size());
                    buckets.push_back(Bucket{i, j, {}, {}});
                    kept_values += static_cast<std::size_t>(a + b);
                }
            }
            i += a;
            j += b;
        }
    }
    if (kept_values > (na + nb) / 2) return whole();
    for (std::size_t top = 0; top < kTop; ++top) {
        if (slot[top] < 0) continue;
        buckets[static_cast<std::size_t>(slot[top])].a.reserve(ca[top]);
        buckets[static_cast<std::size_t>(slot[top])].b.reserve(cb[top]);
    }
    for (std::size_t i = 0; i < na; ++i) {
        const std::uint64_t k = sa.keys()[i];
        const std::int32_t c = slot[k >> kShift];
        if (c >= 0) buckets[static_cast<std::size_t>(c)].a.push_back(k);
    }
    for (std::size_t i = 0; i < nb; ++i) {
        const std::uint64_t k = sb.keys()[i];
        const std::int32_t c = slot[k >> kShift];
        if (c >= 0) buckets[static_cast<std::size_t>(c)].b.push_back(k);
    }
    std::vector<Bucket> parts = refine(buckets, kShift - 12, lower, ia, ib);
    std::int64_t best = lower;
    for (Bucket &part : parts) {
        auto &A = part.a, &B = part.b;
        std::sort(A.begin(), A.end());
        std::sort(B.begin(), B.end());
        const std::size_t la = A.size(), lb = B.size();
        A.push_back(kSentinel);
        B.push_back(kSentinel);
        std::size_t p = 0, q = 0;
        while (p < la || q < lb) {
            const std::uint64_t t = std::min(A[p], B[q]);
            while (A[p] == t) ++p;
            while (B[q] == t) ++q;
            const std::int64_t i = part.i0 + static_cast<std::int64_t>(p);
            const std::int64_t j = part.j0 + static_cast<std::int64_t>(q);
            best = std::max(best, abs64(i * ib - j * ia));
        }
    }
    return static_cast<double>(best) / (static_cast<double>(na) * static_cast<double>(nb));
}

// Reusable buffers of one worker: values for PSI, sorted keys for the rest.
struct Workspace {
    std::vector<double> a, b;
    KeySample ka, kb;
};

// A worker's buffers, kept from one column to the next.
struct WorkerBuffers {
    Workspace column;
    SortScratch scratch;
};

// ---------------------------------------------------------------- PSI

// numpy.linspace(lo, hi, n_bins + 1), bit for bit.
std::vector<double> linspace_edges(double lo, double hi, int n_bins) {
    std::vector<double> e(static_cast<std::size_t>(n_bins) + 1);
    const double delta = hi - lo, div = n_bins, step = delta / div;
    for (int k = 0; k <= n_bins; ++k) e[k] = (step == 0.0 ? (k / div) * delta : k * step) + lo;
    e[n_bins] = hi;
    return e;
}

// Puts the order statistics at the (sorted, distinct) ranks into place.
template <class T>
void select_ranks(std::vector<T> &v, std::size_t lo, std::size_t hi, const std::size_t *rank_begin,
                  const std::size_t *rank_end) {
    if (rank_begin >= rank_end || lo >= hi) return;
    const std::size_t *mid = rank_begin + (rank_end - rank_begin) / 2;
    std::nth_element(v.begin() + static_cast<std::ptrdiff_t>(lo), v.begin() + static_cast<std::ptrdiff_t>(*mid),
                     v.begin() + static_cast<std::ptrdiff_t>(hi));
    select_ranks(v, lo, *mid, rank_begin, mid);
    select_ranks(v, *mid + 1, hi, mid + 1, rank_end);
}

// The order statistics of the pooled samples a and b at the given sorted,
// distinct ranks, by radix selection: one pass counts the values per leading
// 16 bits of their keys, a second collects only the values of the buckets that
// hold a wanted rank, and those few are selected exactly.
std::vector<double> pooled_order_statistics(const std::vector<double> &a, const std::vector<double> &b,
                                            const std::vector<std::size_t> &ranks) {
    constexpr int kShift = 48;
    constexpr std::size_t kBuckets = std::size_t(1) << 16;
    const std::size_t n = a.size() + b.size();
    std::vector<double> out(ranks.size());
    if (n > 0xFFFFFFFFu) {  // counts are 32-bit: select on a pooled copy instead
        std::vector<double> pooled(a);
        pooled.insert(pooled.end(), b.begin(), b.end());
        select_ranks(pooled, 0, n, ranks.data(), ranks.data() + ranks.size());
        for (std::size_t r = 0; r < ranks.size(); ++r) out[r] = pooled[ranks[r]] + 0.0;
        return out;
    }
    std::vector<std::uint32_t> count(kBuckets, 0);
    for (const auto *sample : {&a, &b})
        for (double v : *sample) ++count[to_key(v) >> kShift];
    // Bucket of every rank, and the number of values below that bucket.
    std::vector<std::int32_t> slot(kBuckets, -1);
    std::vector<std::size_t> bucket_start, slot_bucket, rank_slot(ranks.size());
    std::size_t below = 0, r = 0;
    for (std::size_t bucket = 0; bucket < kBuckets && r < ranks.size(); ++bucket) {
        const std::size_t c = count[bucket];
        while (r < ranks.size() && ranks[r] < below + c) {
            if (slot[bucket] < 0) {
                slot[bucket] = static_cast<std::int32_t>(bucket_start.size());
                bucket_start.push_back(below);
                slot_bucket.push_back(bucket);
            }
            rank_slot[r] = static_cast<std::size_t>(slot[bucket]);
            ++r;
        }
        below += c;
    }
    std::vector<std::vector<std::uint64_t>> candidates(bucket_start.size());
    // Each list is sized from its count so that it is filled without regrowth.
    for (std::size_t s = 0; s < candidates.size(); ++s) candidates[s].reserve(count[slot_bucket[s]]);
    for (const auto *sample : {&a, &b}) {
        for (double v : *sample) {
            const std::uint64_t k = to_key(v);
            const std::int32_t s = slot[k >> kShift];
            if (s >= 0) candidates[static_cast<std::size_t>(s)].push_back(k);
        }
    }
    for (std::size_t s = 0; s < candidates.size(); ++s) {
        std::vector<std::size_t> local;
        for (std::size_t q = 0; q < ranks.size(); ++q)
            if (rank_slot[q] == s) local.push_back(ranks[q] - bucket_start[s]);
        select_ranks(candidates[s], 0, candidates[s].size(), local.data(), local.data() + local.size());
    }
    for (std::size_t q = 0; q < ranks.size(); ++q) {
        const std::size_t s = rank_slot[q];
        out[q] = from_key(candidates[s][ranks[q] - bucket_start[s]]);
    }
    return out;
}

// numpy.quantile(pooled, numpy.linspace(0, 1, n_bins + 1)) with the default
// linear method, bit for bit, over the pooled samples a and b, sorted; an edge
// repeats where one value fills a whole quantile step.
std::vector<double> raw_quantile_edges(const std::vector<double> &a, const std::vector<double> &b, int n_bins) {
    const std::size_t n = a.size() + b.size();
    std::vector<double> probs = linspace_edges(0.0, 1.0, n_bins);
    std::vector<std::size_t> prev(probs.size()), next(probs.size());
    std::vector<double> gamma(probs.size());
    std::vector<std::size_t> ranks;
    for (std::size_t k = 0; k < probs.size(); ++k) {
        double virt = static_cast<double>(n - 1) * probs[k];
        double fl = std::floor(virt);
        if (virt >= static_cast<double>(n - 1)) {
            prev[k] = next[k] = n - 1;
        } else {
            prev[k] = static_cast<std::size_t>(fl);
            next[k] = prev[k] + 1;
        }
        gamma[k] = virt - fl;
        ranks.push_back(prev[k]);
        ranks.push_back(next[k]);
    }
    std::sort(ranks.begin(), ranks.end());
    ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
    const std::vector<double> stats = pooled_order_statistics(a, b, ranks);
    auto at = [&](std::size_t rank) {
        return stats[static_cast<std::size_t>(std::lower_bound(ranks.begin(), ranks.end(), rank) - ranks.begin())];
    };
    std::vector<double> edges(probs.size());
    for (std::size_t k = 0; k < probs.size(); ++k) {
        double lo = at(prev[k]), hi = at(next[k]), t = gamma[k];
        double diff = hi - lo;
        edges[k] = t >= 0.5 ? hi - diff * (1.0 - t) : lo + diff * t;
    }
    std::sort(edges.begin(), edges.end());
    return edges;
}

// For each of the sorted, distinct values vs, the smallest value of a or b
// above it (+inf when there is none), in one pass over the samples.
std::vector<double> next_values(const std::vector<double> &a, const std::vector<double> &b,
                                const std::vector<double> &vs) {
    std::vector<double> best(vs.size(), std::numeric_limits<double>::infinity());
    if (vs.empty()) return best;
    for (const auto *sample : {&a, &b}) {
        for (double x : *sample) {
            // The largest v below x: x is above it and above no larger one.
            const auto above = std::lower_bound(vs.begin(), vs.end(), x);
            if (above == vs.begin()) continue;
            const std::size_t k = static_cast<std::size_t>(above - vs.begin()) - 1;
            if (x < best[k]) best[k] = x;
        }
    }
    return best;
}

// The pooled quantile edges, distinct, where a value that fills a whole
// quantile step (an edge twice) keeps a bin of its own: merging the repeats
// would pour its rows into a neighbour's bin, and a 0/1 column would be one
// bin whose PSI is 0 whatever its shares.  Such a value's bin ends at the next
// larger value of the samples unless an edge already parts them; a tied
// largest value gets the closed top bin [max, max] (the last edge twice).
std::vector<double> quantile_edges(const std::vector<double> &a, const std::vector<double> &b, int n_bins) {
    const std::vector<double> raw = raw_quantile_edges(a, b, n_bins);
    const double low = raw.front(), high = raw.back();
    std::vector<double> values(raw);
    values.erase(std::unique(values.begin(), values.end()), values.end());
    if (values.size() == 1) return values;
    std::vector<double> cuts;
    for (double v : values)
        if (v > low && v < high) cuts.push_back(v);
    const std::vector<double> inner(cuts);
    bool top = false;
    std::vector<double> tied_values;  // each value that is an edge twice, ascending, the largest aside
    for (std::size_t k = 0; k + 1 < raw.size(); ++k) {
        if (raw[k] != raw[k + 1] || (k > 0 && raw[k - 1] == raw[k])) continue;
        if (raw[k] == high) {
            top = true;
        } else {
            tied_values.push_back(raw[k]);
        }
    }
    const std::vector<double> following_values = next_values(a, b, tied_values);
    for (std::size_t t = 0; t < tied_values.size(); ++t) {
        const double tied = tied_values[t], following = following_values[t];
        if (std::isinf(following)) continue;  // nothing above it (only past a non-finite maximum)
        bool parted = false;
        for (double v : inner) parted = parted || (v > tied && v <= following);
        if (!parted) {
            if (following == high) {
                top = true;
            } else {
                cuts.push_back(following);
            }
        }
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    std::vector<double> edges{low};
    edges.insert(edges.end(), cuts.begin(), cuts.end());
    if (top) edges.push_back(high);
    edges.push_back(high);
    return edges;
}

// Histogram counts with numpy.histogram's rule: [e_k, e_k+1), last bin closed,
// values outside [e_0, e_last] not counted.  Equal-width edges give a first
// guess of the bin that the edges themselves then confirm; other edges are
// few, so the bin is the branch-free count of interior edges at or below x.
void bin_counts(const std::vector<double> &v, const std::vector<double> &edges, bool equal_width,
                std::vector<std::size_t> &counts) {
    const std::size_t bins = edges.size() - 1;
    counts.assign(bins, 0);
    const double lo = edges.front(), hi = edges.back();
    if (equal_width) {
        const double scale = static_cast<double>(bins) / (hi - lo);
        for (double x : v) {
            if (!(x >= lo && x <= hi)) continue;
            std::size_t k = static_cast<std::size_t>((x - lo) * scale);
            if (k >= bins) k = bins - 1;
            while (k > 0 && x < edges[k]) --k;
            while (k + 1 < bins && x >= edges[k + 1]) ++k;
            ++counts[k];
        }
    } else {
        const double *inner = edges.data() + 1;
        const std::size_t n_inner = bins - 1;
        if (n_inner <= 16) {
            for (double x : v) {
                if (!(x >= lo && x <= hi)) continue;
                std::size_t k = 0;
                for (std::size_t m = 0; m < n_inner; ++m) k += (x >= inner[m]);
                ++counts[k];
            }
        } else {
            for (double x : v) {
                if (!(x >= lo && x <= hi)) continue;
                ++counts[static_cast<std::size_t>(std::upper_bound(inner, inner + n_inner, x) - inner)];
            }
        }
    }
}

double psi_values(Workspace &ws, int n_bins, bool quantile, double eps) {
    const auto &a = ws.a, &b = ws.b;
    if (a.empty() || b.empty()) return kNaN;
    std::vector<double> edges;
    if (quantile) {
        edges = quantile_edges(a, b, n_bins);
    } else {
        auto [amin, amax] = std::minmax_element(a.begin(), a.end());
        auto [bmin, bmax] = std::minmax_element(b.begin(), b.end());
        double lo = std::min(*amin, *bmin), hi = std::max(*amax, *bmax);
        if (!std::isfinite(lo) || !std::isfinite(hi)) return kNaN;
        edges = linspace_edges(lo, hi, n_bins);
        edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    }
    if (edges.size() < 2) return 0.0;  // one value in the pooled sample: nothing shifts
    std::vector<std::size_t> ca, cb;
    bin_counts(a, edges, !quantile, ca);
    bin_counts(b, edges, !quantile, cb);
    const double na = static_cast<double>(a.size()), nb = static_cast<double>(b.size());
    CompensatedSum s;
    for (std::size_t k = 0; k < ca.size(); ++k) {
        double p = std::max(static_cast<double>(ca[k]) / na, eps);
        double q = std::max(static_cast<double>(cb[k]) / nb, eps);
        s.add((p - q) * std::log(p / q));
    }
    return s.value();
}

// Fills the workspace with the non-NaN values of one column of both samples,
// in the form that the measure works on: values for PSI, keys to be sorted
// otherwise.
void load(Measure measure, Workspace &ws, const Matrix &s1, const Matrix &s2, std::size_t column) {
    for (int side = 0; side < 2; ++side) {
        const Matrix &s = side == 0 ? s1 : s2;
        const double *p = s.data + static_cast<std::ptrdiff_t>(column) * s.col_stride;
        if (measure == Measure::PSI) {
            auto &dst = side == 0 ? ws.a : ws.b;
            dst.clear();
            dst.reserve(s.rows);
            for (std::size_t r = 0; r < s.rows; ++r) {
                const double v = p[static_cast<std::ptrdiff_t>(r) * s.row_stride];
                if (!std::isnan(v)) dst.push_back(v);
            }
        } else {
            KeySample &dst = side == 0 ? ws.ka : ws.kb;
            dst.reset(s.rows);
            for (std::size_t r = 0; r < s.rows; ++r) dst.push(p[static_cast<std::ptrdiff_t>(r) * s.row_stride]);
        }
    }
}

double measure_loaded(Measure measure, Workspace &ws, SortScratch &scratch, int n_bins, bool quantile,
                      double eps) {
    if (measure == Measure::PSI) return psi_values(ws, n_bins, quantile, eps);
    if (ws.ka.size() == 0 || ws.kb.size() == 0) return kNaN;
    if (measure == Measure::KS) return ks_pruned(ws.ka, ws.kb, scratch);
    ws.ka.sort(scratch);
    ws.kb.sort(scratch);
    return wd1_sorted(ws.ka, ws.kb);
}

Matrix vector_view(const double *p, std::size_t n) { return Matrix{p, n, 1, 1, 1}; }

// ---------------------------------------------------------------- energy, d columns

// Sum of ||p - T[:, j]|| for j in [j0, j1), T stored dimension-major with
// leading dimension ld, so that one dimension of consecutive columns is
// contiguous.  This is the inner loop of the energy distance; it is written
// with SIMD intrinsics on x86-64 (the compiler will not vectorise a square
// root that may have to set errno), with an AVX2 variant chosen at run time.
double norm_sum_scalar(const double *p, const double *T, std::size_t ld, std::size_t d, std::size_t j0,
                       std::size_t j1) {
    double total = 0.0;
    for (std::size_t j = j0; j < j1; ++j) {
        double s = 0.0;
        for (std::size_t dim = 0; dim < d; ++dim) {
            const double diff = p[dim] - T[dim * ld + j];
            s += diff * diff;
        }
        total += std::sqrt(s);
    }
    return total;
}

#if KELVRA_DISTANCE_X86
double norm_sum_sse2(const double *p, const double *T, std::size_t ld, std::size_t d, std::size_t j0,
                     std::size_t j1) {
    __m128d acc0 = _mm_setzero_pd(), acc1 = _mm_setzero_pd();
    std::size_t j = j0;
    for (; j + 4 <= j1; j += 4) {
        __m128d s0 = _mm_setzero_pd(), s1 = _mm_setzero_pd();
        for (std::size_t dim = 0; dim < d; ++dim) {
            const __m128d pk = _mm_set1_pd(p[dim]);
            const double *row = T + dim * ld + j;
            const __m128d d0 = _mm_sub_pd(pk, _mm_loadu_pd(row));
            const __m128d d1 = _mm_sub_pd(pk, _mm_loadu_pd(row + 2));
            s0 = _mm_add_pd(s0, _mm_mul_pd(d0, d0));
            s1 = _mm_add_pd(s1, _mm_mul_pd(d1, d1));
        }
        acc0 = _mm_add_pd(acc0, _mm_sqrt_pd(s0));
        acc1 = _mm_add_pd(acc1, _mm_sqrt_pd(s1));
    }
    alignas(16) double lanes[2];
    _mm_store_pd(lanes, _mm_add_pd(acc0, acc1));
    return (lanes[0] + lanes[1]) + norm_sum_scalar(p, T, ld, d, j, j1);
}

__attribute__((target("avx2"))) double norm_sum_avx2(const double *p, const double *T, std::size_t ld,
                                                      std::size_t d, std::size_t j0, std::size_t j1) {
    __m256d acc0 = _mm256_setzero_pd(), acc1 = _mm256_setzero_pd();
    std::size_t j = j0;
    for (; j + 8 <= j1; j += 8) {
        __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd();
        for (std::size_t dim = 0; dim < d; ++dim) {
            const __m256d pk = _mm256_set1_pd(p[dim]);
            const double *row = T + dim * ld + j;
            const __m256d d0 = _mm256_sub_pd(pk, _mm256_loadu_pd(row));
            const __m256d d1 = _mm256_sub_pd(pk, _mm256_loadu_pd(row + 4));
            s0 = _mm256_add_pd(s0, _mm256_mul_pd(d0, d0));
            s1 = _mm256_add_pd(s1, _mm256_mul_pd(d1, d1));
        }
        acc0 = _mm256_add_pd(acc0, _mm256_sqrt_pd(s0));
        acc1 = _mm256_add_pd(acc1, _mm256_sqrt_pd(s1));
    }
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, _mm256_add_pd(acc0, acc1));
    return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + norm_sum_scalar(p, T, ld, d, j, j1);
}
#endif

using NormSum = double (*)(const double *, const double *, std::size_t, std::size_t, std::size_t, std::size_t);

NormSum pick_norm_sum() {
#if KELVRA_DISTANCE_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return &norm_sum_avx2;
    return &norm_sum_sse2;
#else
    return &norm_sum_scalar;
#endif
}

// Rows of a row-major n x d matrix without NaN, stored dimension-major
// (d x rows) so that a dimension of consecutive rows is contiguous.
std::vector<double> transpose_finite(const double *x, std::size_t n, std::size_t d, std::size_t &rows) {
    std::vector<std::size_t> keep;
    keep.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        bool ok = true;
        for (std::size_t k = 0; k < d && ok; ++k) ok = !std::isnan(x[i * d + k]);
        if (ok) keep.push_back(i);
    }
    rows = keep.size();
    std::vector<double> t(rows * d);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t k = 0; k < d; ++k) t[k * rows + r] = x[keep[r] * d + k];
    return t;
}

// Sum over i of sum over j of ||A_i - B_j|| (all pairs), or over j > i when
// `upper` (A and B the same matrix).  Work is split into blocks of rows of A;
// each row's sum is kept separately and the rows are added in a fixed order, so
// the result does not depend on the number of threads.
double pair_sum(const std::vector<double> &A, std::size_t na, const std::vector<double> &B, std::size_t nb,
                std::size_t d, bool upper, unsigned n_threads) {
    constexpr std::size_t kRowBlock = 32, kColBlock = 2048;
    static const NormSum kernel = pick_norm_sum();
    std::vector<double> row_sums(na, 0.0);
    const std::size_t n_tasks = (na + kRowBlock - 1) / kRowBlock;
    parallel_for(n_tasks, n_threads, [&](std::size_t task, unsigned) {
        const std::size_t r0 = task * kRowBlock, r1 = std::min(na, r0 + kRowBlock);
        std::vector<double> point(d);
        const std::size_t c_begin = upper ? r0 + 1 : 0;
        for (std::size_t c0 = c_begin; c0 < nb; c0 += kColBlock) {
            const std::size_t c1 = std::min(nb, c0 + kColBlock);
            for (std::size_t r = r0; r < r1; ++r) {
                const std::size_t lo = upper ? std::max(c0, r + 1) : c0;
                if (lo >= c1) continue;
                for (std::size_t k = 0; k < d; ++k) point[k] = A[k * na + r];
                row_sums[r] += kernel(point.data(), B.data(), nb, d, lo, c1);
            }
        }
    });
    CompensatedSum s;
    for (double v : row_sums) s.add(v);
    return s.value();
}

}  // namespace

// ---------------------------------------------------------------- public API

namespace {
double one_column(Measure measure, const double *a, std::size_t na, const double *b, std::size_t nb, int n_bins,
                  bool quantile, double eps) {
    Workspace ws;
    SortScratch scratch;
    load(measure, ws, vector_view(a, na), vector_view(b, nb), 0);
    return measure_loaded(measure, ws, scratch, n_bins, quantile, eps);
}
}  // namespace

double psi(const double *a, std::size_t na, const double *b, std::size_t nb, int n_bins, bool quantile,
           double eps) {
    if (n_bins < 1) throw std::invalid_argument("n_bins must be at least 1");
    return one_column(Measure::PSI, a, na, b, nb, n_bins, quantile, eps);
}

double wd1(const double *a, std::size_t na, const double *b, std::size_t nb) {
    return one_column(Measure::WD1, a, na, b, nb, 1, false, 0.0);
}

double ks(const double *a, std::size_t na, const double *b, std::size_t nb) {
    return one_column(Measure::KS, a, na, b, nb, 1, false, 0.0);
}

double energy(const double *x, std::size_t n, const double *y, std::size_t m, std::size_t d, unsigned n_threads) {
    if (d == 0) throw std::invalid_argument("samples need at least one column");
    if (d == 1) {
        Workspace ws;
        SortScratch scratch;
        load(Measure::WD1, ws, vector_view(x, n), vector_view(y, m), 0);
        if (ws.ka.size() == 0 || ws.kb.size() == 0) return kNaN;
        ws.ka.sort(scratch);
        ws.kb.sort(scratch);
        return energy_1d_sorted(ws.ka, ws.kb);
    }
    std::size_t nx = 0, ny = 0;
    std::vector<double> X = transpose_finite(x, n, d, nx);
    std::vector<double> Y = transpose_finite(y, m, d, ny);
    if (nx == 0 || ny == 0) return kNaN;
    // The norms square the differences: values beyond about 1e154 overflow
    // (the distance read NaN) and below about 1e-154 vanish (it read 0).  The
    // distance of s * x and s * y is sqrt(s) times theirs, so values far from
    // 1 are scaled by an even power of two (exact, the same digits) and the
    // distance by its square root; ordinary values are read as given.
    double largest = 0.0;
    for (const double v : X)
        if (std::isfinite(v)) largest = std::max(largest, std::fabs(v));
    for (const double v : Y)
        if (std::isfinite(v)) largest = std::max(largest, std::fabs(v));
    int e = largest > 0.0 ? std::ilogb(largest) : 0;
    e = (e > 400 || e < -400) ? e - (e & 1) : 0;
    if (e != 0) {
        for (double &v : X) v = std::ldexp(v, -e);
        for (double &v : Y) v = std::ldexp(v, -e);
    }
    const double sxy = pair_sum(X, nx, Y, ny, d, false, n_threads);
    const double sxx = 2.0 * pair_sum(X, nx, X, nx, d, true, n_threads);
    const double syy = 2.0 * pair_sum(Y, ny, Y, ny, d, true, n_threads);
    const double fx = static_cast<double>(nx), fy = static_cast<double>(ny);
    const double d2 = 2.0 * sxy / (fx * fy) - sxx / (fx * fx) - syy / (fy * fy);
    // Rounding can leave a tiny negative value when the samples coincide.
    return std::ldexp(std::sqrt(std::max(d2, 0.0)), e / 2);
}

namespace {

// Copies columns [c0, c0 + width) of a matrix into `dst`, one contiguous run
// of `rows` values per column, the rows split over the workers.
void transpose_columns(const Matrix &s, std::size_t c0, std::size_t width, double *dst, unsigned workers) {
    constexpr std::size_t kRowBlock = 8192;
    const std::size_t n_blocks = (s.rows + kRowBlock - 1) / kRowBlock;
    parallel_for(n_blocks, workers, [&](std::size_t block, unsigned) {
        const std::size_t r0 = block * kRowBlock, r1 = std::min(s.rows, r0 + kRowBlock);
        for (std::size_t r = r0; r < r1; ++r) {
            const double *row = s.data + static_cast<std::ptrdiff_t>(r) * s.row_stride +
                                static_cast<std::ptrdiff_t>(c0) * s.col_stride;
            for (std::size_t g = 0; g < width; ++g)
                dst[g * s.rows + r] = row[static_cast<std::ptrdiff_t>(g) * s.col_stride];
        }
    });
}

}  // namespace

void columns(Measure measure, const Matrix &s1, const Matrix &s2, int n_bins, bool quantile, double eps,
             double *out, unsigned n_threads) {
    if (s1.cols != s2.cols) throw std::invalid_argument("both samples need the same number of columns");
    if (measure == Measure::PSI && n_bins < 1) throw std::invalid_argument("n_bins must be at least 1");
    const std::size_t cols = s1.cols;
    const unsigned workers = resolve_threads(n_threads, std::max<std::size_t>(cols, 1));
    // Buffers live per worker: allocating them afresh for every column costs
    // page faults that serialise the threads.
    std::vector<WorkerBuffers> pool(workers);
    auto run = [&](const Matrix &a, const Matrix &b, std::size_t first, std::size_t count) {
        parallel_for(count, workers, [&](std::size_t g, unsigned worker) {
            WorkerBuffers &buf = pool[worker];
            load(measure, buf.column, a, b, g);
            out[first + g] = measure_loaded(measure, buf.column, buf.scratch, n_bins, quantile, eps);
        });
    };
    const bool row_major = std::abs(s1.col_stride) < std::abs(s1.row_stride) ||
                           std::abs(s2.col_stride) < std::abs(s2.row_stride);
    if (!row_major || cols < 2) {
        run(s1, s2, 0, cols);
        return;
    }
    // A column of a row-major matrix is spread over as many cache lines as it
    // has rows.  Chunks of columns are first copied into contiguous runs, all
    // threads sharing the rows, so each cache line is read once per chunk.
    const std::size_t total_rows = std::max<std::size_t>(s1.rows + s2.rows, 1);
    const std::size_t budget = std::max<std::size_t>(1, (std::size_t(64) << 20) / total_rows);  // 512 MiB
    const std::size_t chunk = std::min(cols, std::max<std::size_t>(workers, std::min<std::size_t>(budget, 16)));
    // Left uninitialised: the threads that fill the buffers touch their pages first.
    std::unique_ptr<double[]> t1(new double[chunk * s1.rows]), t2(new double[chunk * s2.rows]);
    for (std::size_t c0 = 0; c0 < cols; c0 += chunk) {
        const std::size_t width = std::min(chunk, cols - c0);
        transpose_columns(s1, c0, width, t1.get(), workers);
        transpose_columns(s2, c0, width, t2.get(), workers);
        const Matrix a{t1.get(), s1.rows, width, 1, static_cast<std::ptrdiff_t>(s1.rows)};
        const Matrix b{t2.get(), s2.rows, width, 1, static_cast<std::ptrdiff_t>(s2.rows)};
        run(a, b, c0, width);
    }
}

namespace {

// Copies columns [c0, c0 + width) of a matrix into two sets of contiguous runs, one value a row: the
// rows flagged in `inside` into `in` at their rank among the flagged rows, the others into `out` likewise,
// so each part holds its rows in the matrix's order.  `rank` is each row's rank within its part.
void split_transpose(const Matrix &s, const std::uint8_t *inside, const std::vector<std::size_t> &rank,
                     std::size_t n_in, std::size_t n_out, std::size_t c0, std::size_t width, double *in,
                     double *out, unsigned workers) {
    constexpr std::size_t kRowBlock = 8192;
    const std::size_t n_blocks = (s.rows + kRowBlock - 1) / kRowBlock;
    parallel_for(n_blocks, workers, [&](std::size_t block, unsigned) {
        const std::size_t r0 = block * kRowBlock, r1 = std::min(s.rows, r0 + kRowBlock);
        for (std::size_t r = r0; r < r1; ++r) {
            const double *row = s.data + static_cast<std::ptrdiff_t>(r) * s.row_stride +
                                static_cast<std::ptrdiff_t>(c0) * s.col_stride;
            double *dst = inside[r] ? in : out;
            const std::size_t ld = inside[r] ? n_in : n_out;
            for (std::size_t g = 0; g < width; ++g)
                dst[g * ld + rank[r]] = row[static_cast<std::ptrdiff_t>(g) * s.col_stride];
        }
    });
}

}  // namespace

void split_columns(Measure measure, const Matrix &x, const std::uint8_t *inside, int n_bins, bool quantile,
                   double eps, double *out, unsigned n_threads) {
    if (measure == Measure::PSI && n_bins < 1) throw std::invalid_argument("n_bins must be at least 1");
    const std::size_t cols = x.cols;
    if (cols == 0) return;
    // Each part is gathered a chunk of columns at a time, as the column form gathers the columns of a
    // row-major matrix: the flagged and the other rows of a chunk go straight to their own runs, with no
    // copy of either part whole.
    std::vector<std::size_t> rank(x.rows);
    std::size_t n_in = 0, n_out = 0;
    for (std::size_t r = 0; r < x.rows; ++r) rank[r] = inside[r] ? n_in++ : n_out++;
    const unsigned workers = resolve_threads(n_threads, cols);
    std::vector<WorkerBuffers> pool(workers);
    const std::size_t total_rows = std::max<std::size_t>(x.rows, 1);
    const std::size_t budget = std::max<std::size_t>(1, (std::size_t(64) << 20) / total_rows);  // 512 MiB
    const std::size_t chunk = std::min(cols, std::max<std::size_t>(workers, std::min<std::size_t>(budget, 16)));
    std::unique_ptr<double[]> t1(new double[std::max<std::size_t>(chunk * n_in, 1)]);
    std::unique_ptr<double[]> t2(new double[std::max<std::size_t>(chunk * n_out, 1)]);
    for (std::size_t c0 = 0; c0 < cols; c0 += chunk) {
        const std::size_t width = std::min(chunk, cols - c0);
        split_transpose(x, inside, rank, n_in, n_out, c0, width, t1.get(), t2.get(), workers);
        const Matrix a{t1.get(), n_in, width, 1, static_cast<std::ptrdiff_t>(n_in)};
        const Matrix b{t2.get(), n_out, width, 1, static_cast<std::ptrdiff_t>(n_out)};
        parallel_for(width, workers, [&](std::size_t g, unsigned worker) {
            WorkerBuffers &buf = pool[worker];
            load(measure, buf.column, a, b, g);
            out[c0 + g] = measure_loaded(measure, buf.column, buf.scratch, n_bins, quantile, eps);
        });
    }
}

}  // namespace kelvra::distance
