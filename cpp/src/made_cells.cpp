// The cell holding each made value, by filter and sorted search (see made_cells.hpp).
#include "kelvra/made_cells.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <limits>
#include <memory>
#include <utility>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KELVRA_MADE_CELLS_AVX2 1
#endif

namespace kelvra::made_cells {

namespace {

constexpr std::uint64_t kSlotMultiplier = 0x9E3779B97F4A7C15ULL;

std::uint64_t bits_of(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The value as the lookup compares it; false for NaN, which no cell holds.
bool read_value(double raw, std::int64_t n_codes, double *value) {
    if (n_codes > 0) {
        // As numpy's clip(rint(nan_to_num(v)), 0, n - 1): half to even, NaN as 0, infinities to the ends.
        double code = std::isnan(raw) ? 0.0 : std::nearbyint(raw);
        code = std::min(std::max(code, 0.0), static_cast<double>(n_codes - 1));
        *value = code + 0.0;
        return true;
    }
    if (std::isnan(raw)) return false;
    *value = raw + 0.0;  // -0.0 is 0.0
    return true;
}

// The place of the first distinct value >= value, searched from `from` on by doubling steps: in sorted
// order the next value's place is near the last one's, and the reads stay close together.
std::size_t place_from(const double *distinct, std::size_t size, std::size_t from, double value) {
    if (from >= size || !(distinct[from] < value)) return from;
    std::size_t low = from, step = 1;  // distinct[low] < value
    while (low + step < size && distinct[low + step] < value) {
        low += step;
        step *= 2;
    }
    const std::size_t high = std::min(size, low + step);
    return static_cast<std::size_t>(std::lower_bound(distinct + low + 1, distinct + high, value) - distinct);
}

// Distinct values up to which a value's place is counted rather than searched.
constexpr std::size_t kCountedUpTo = 16;

// std::lower_bound without a branch on the comparisons: a made value's place among a short column's few
// values is no guess the processor can make, and each wrong guess costs more than the search.
std::size_t first_not_below(const double *distinct, std::size_t size, double value) {
    if (size <= kCountedUpTo) {
        // A few values: counted, no chain of dependent reads.
        std::size_t below = 0;
        for (std::size_t k = 0; k < size; ++k) below += static_cast<std::size_t>(distinct[k] < value);
        return below;
    }
    const double *base = distinct;
    for (std::size_t len = size; len > 1;) {
        const std::size_t half = len / 2;
        base += static_cast<std::size_t>(base[half - 1] < value) * half;
        len -= half;
    }
    return static_cast<std::size_t>(base - distinct) + (*base < value ? 1 : 0);
}

// The place of the first distinct value >= value, by the sample's blocks: one block of the column read.
std::size_t sampled_place(const double *distinct, std::size_t size, const std::vector<double> &sample,
                          double value) {
    const std::size_t block =
        static_cast<std::size_t>(std::lower_bound(sample.begin(), sample.end(), value) - sample.begin());
    const std::size_t low = block * kSampleStep;
    if (low >= size) return size;
    return low + first_not_below(distinct + low, std::min(size, low + kSampleStep) - low, value);
}

// The three bits a value sets in its word: 18 bits of its mixed bit pattern below the word's (three bits
// rather than two let about one value not held in 200 through rather than one in 70, for the same words).
std::uint64_t word_bits(std::uint64_t mixed, unsigned shift) {
    const std::uint64_t below = mixed >> (shift - 18);
    return (std::uint64_t{1} << (below & 63)) | (std::uint64_t{1} << ((below >> 6) & 63)) |
           (std::uint64_t{1} << ((below >> 12) & 63));
}

// Blocks of the sample per value let through from which the values are found by one walk along the sample
// rather than a search each (a search reads about 17 places of it, each waiting on the cache).
constexpr std::size_t kWalkedPer = 128;

// Values a filter's word is asked for ahead of its test: a long column's filter lies past the core's caches,
// and a read from memory takes about as long as the tests of some fifty values already in cache.
constexpr std::size_t kPrefetchAhead = 48;

// Cache lines of a filter that stays in a core's own cache (half of a 512 KB one) once read through.
constexpr std::size_t kCachedLines = (256 << 10) / 64;

// Reads an array through once, in order (see HeldFilter::warm).
template <class T>
void read_through(const T *data, std::size_t n) {
    T seen{};
    for (std::size_t k = 0; k < n; k += 64 / sizeof(T)) seen += data[k];
    volatile T kept = seen;  // so that the reads are not left out
    (void)kept;
}

}  // namespace

std::vector<double> block_sample(const double *distinct, std::size_t n) {
    std::vector<double> sample;
    sample.reserve(n / kSampleStep + 1);
    for (std::size_t k = kSampleStep - 1; k < n; k += kSampleStep) sample.push_back(distinct[k]);
    if (n % kSampleStep != 0) sample.push_back(distinct[n - 1]);
    return sample;
}

HeldFilter::HeldFilter(const double *distinct, std::size_t n) {
    unsigned log_words = 3;
    while ((std::size_t{1} << log_words) * 64 < kFilterBits * n) ++log_words;
    words_.assign(std::size_t{1} << log_words, 0);
    shift_ = 64 - log_words;
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint64_t mixed = bits_of(distinct[k] + 0.0) * kSlotMultiplier;
        words_[mixed >> shift_] |= word_bits(mixed, shift_);
    }
}

bool HeldFilter::may_hold(double value) const {
    const std::uint64_t mixed = bits_of(value) * kSlotMultiplier;
    const std::uint64_t bits = word_bits(mixed, shift_);
    return (words_[mixed >> shift_] & bits) == bits;
}

void HeldFilter::warm() const { read_through(words_.data(), words_.size()); }

namespace {

std::size_t word_of(double value, unsigned shift) {
    return static_cast<std::size_t>((bits_of(value) * kSlotMultiplier) >> shift);
}

// The log2 of the words of a filter of n values (as HeldFilter sizes it).
unsigned filter_log_words(std::size_t n) {
    unsigned log_words = 3;
    while ((std::size_t{1} << log_words) * 64 < kFilterBits * n) ++log_words;
    return log_words;
}

// The distinct values of a word's group kept once, in place (a word holds a few values): `values` holds the
// groups given by `starts` (words + 1 entries), which are moved to the values kept; returns how many are kept.
std::size_t keep_distinct(double *values, std::vector<std::uint32_t> &starts) {
    const std::size_t words = starts.size() - 1;
    std::uint32_t kept = 0;
    for (std::size_t w = 0; w < words; ++w) {
        const std::uint32_t first = starts[w], last = starts[w + 1];
        starts[w] = kept;
        for (std::uint32_t k = first; k < last; ++k) {
            const double value = values[k];
            bool seen = false;
            for (std::uint32_t q = starts[w]; q < kept && !seen; ++q) seen = values[q] == value;
            if (!seen) values[kept++] = value;
        }
    }
    starts[words] = kept;
    return kept;
}

// Values grouped by their word of a filter of 2**log_words words (a counting sort by word), into `grouped`
// (resized to n); `value(i)` gives the i-th of n values, and is asked twice (a count, then the placing: no copy
// of them is made on the way, a long column's pages written for nothing); where each word's values start.
// False, and nothing grouped, when a value is NaN.
// The filter's words of the values are set on the way (`words`: 2**log_words of them).
template <class Value>
bool group_by_word(std::size_t n, Value value, unsigned log_words, std::vector<double> &grouped,
                   std::vector<std::uint32_t> &starts, std::vector<std::uint64_t> &words) {
    const unsigned shift = 64 - log_words;
    starts.assign((std::size_t{1} << log_words) + 1, 0);
    words.assign(std::size_t{1} << log_words, 0);
    bool nan = false;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = value(i);
        nan |= std::isnan(v);
        const std::uint64_t mixed = bits_of(v) * kSlotMultiplier;
        ++starts[(mixed >> shift) + 1];
        words[mixed >> shift] |= word_bits(mixed, shift);
    }
    if (nan) return false;
    for (std::size_t w = 1; w < starts.size(); ++w) starts[w] += starts[w - 1];
    std::vector<std::uint32_t> place(starts.begin(), starts.end() - 1);
    grouped.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double v = value(i);
        grouped[place[word_of(v, shift)]++] = v;
    }
    return true;
}

}  // namespace

HeldSet::HeldSet(const double *raw, std::size_t n, double fill, double low, double scale) {
    const auto value = [raw, fill, low, scale](std::size_t i) {
        const double x = raw[i];
        const double shifted = (std::isnan(x) ? fill : x) - low;  // as the codec's arithmetic, step by step
        return shifted / scale + 0.0;                              // -0.0 is 0.0
    };
    // Grouped by the words of a filter sized for every cell, then again for the distinct values where they are
    // fewer than that (repeated numbers): the filter is sized by the distinct values, as a column's sorted
    // cells size theirs.
    unsigned log_words = filter_log_words(n);
    if (n >= std::numeric_limits<std::uint32_t>::max() ||
        !group_by_word(n, value, log_words, values_, starts_, filter_.words_)) {
        complete_ = false;
        values_.clear();
        starts_.clear();
        filter_ = HeldFilter();
        return;
    }
    values_.resize(keep_distinct(values_.data(), starts_));
    if (filter_log_words(values_.size()) != log_words) {
        log_words = filter_log_words(values_.size());
        const std::vector<double> distinct(values_);
        group_by_word(distinct.size(), [&distinct](std::size_t i) { return distinct[i]; }, log_words, values_,
                      starts_, filter_.words_);
    }
    // The words set as the values were grouped: a filter of the distinct values (equal values set equal bits).
    filter_.shift_ = 64 - log_words;
}

bool HeldSet::holds(double value) const {
    if (values_.empty()) return false;
    const std::size_t w = word_of(value, filter_.shift());
    for (std::uint32_t k = starts_[w]; k < starts_[w + 1]; ++k) {
        if (values_[k] == value) return true;
    }
    return false;
}

void HeldFilter::prefetch(double value) const {
    __builtin_prefetch(&words_[(bits_of(value) * kSlotMultiplier) >> shift_]);
}

namespace {

// Where values looked up are also mapped back to the data's units, in the same pass: to[i] is values[i]
// times `times` plus `plus` (`to` may be the values themselves, each written once read).
struct MapBack {
    double *to;
    double times;
    double plus;
};

void map_back(const double *values, std::size_t n, std::ptrdiff_t stride, const MapBack &map) {
    for (std::size_t i = 0; i < n; ++i) {
        const double scaled = values[static_cast<std::ptrdiff_t>(i) * stride] * map.times;  // rounded on its own
        map.to[i] = scaled + map.plus;
    }
}

// The pass of a filtered number column read one value after another: each value mapped back (with kMap), its
// filter word tested (asked for ahead with kAhead); the values let through are kept, in order. The test reads
// the value's bits as they are: NaN, no cell's value, is set aside only among the few let through.
template <bool kAhead, bool kMap>
void let_through(const HeldFilter &filter, const double *values, std::size_t n, const MapBack *map,
                 std::vector<std::pair<double, std::size_t>> &passed) {
    const std::uint64_t *const words = filter.words();
    const unsigned shift = filter.shift();
    double *const to = kMap ? map->to : nullptr;
    const double times = kMap ? map->times : 0.0, plus = kMap ? map->plus : 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        if (kAhead && i + kPrefetchAhead < n) filter.prefetch(values[i + kPrefetchAhead] + 0.0);
        const double raw = values[i];
        if (kMap) {
            const double scaled = raw * times;  // rounded on its own: the build turns contraction off
            to[i] = scaled + plus;
        }
        const double value = raw + 0.0;  // -0.0 is 0.0
        const std::uint64_t mixed = bits_of(value) * kSlotMultiplier;
        const std::uint64_t bits = word_bits(mixed, shift);
        if ((words[mixed >> shift] & bits) == bits && !std::isnan(value)) passed.emplace_back(value, i);
    }
}

#ifdef KELVRA_MADE_CELLS_AVX2
// let_through of a filter held in the core's cache (no word asked for ahead), four values at a time: the
// same words and bits, so the same values let through in the same order. A value's test costs some thirty
// instructions one at a time, the filter's pass most of a frame's lookups; here four share each one.
__attribute__((target("avx2"))) void let_through_four(const HeldFilter &filter, const double *values, std::size_t n,
                                                       const MapBack *map,
                                                       std::vector<std::pair<double, std::size_t>> &passed) {
    const std::uint64_t *const words = filter.words();
    const unsigned shift = filter.shift();
    const __m256d zero = _mm256_setzero_pd();
    // The 64-bit product by kSlotMultiplier, from 32-bit halves (the low 64 bits of the product, as the
    // scalar multiply gives them).
    const __m256i low_half = _mm256_set1_epi64x(static_cast<long long>(kSlotMultiplier & 0xFFFFFFFFULL));
    const __m256i high_half = _mm256_set1_epi64x(static_cast<long long>(kSlotMultiplier >> 32));
    const __m128i to_word = _mm_cvtsi32_si128(static_cast<int>(shift));
    const __m128i to_below = _mm_cvtsi32_si128(static_cast<int>(shift - 18));
    const __m256i sixty_three = _mm256_set1_epi64x(63), one = _mm256_set1_epi64x(1);
    const __m256d times = _mm256_set1_pd(map != nullptr ? map->times : 0.0);
    const __m256d plus = _mm256_set1_pd(map != nullptr ? map->plus : 0.0);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d raw = _mm256_loadu_pd(values + i);
        if (map != nullptr) {
            // Each step rounded on its own (no fused multiply-add is asked for), as the scalar pass maps back.
            _mm256_storeu_pd(map->to + i, _mm256_add_pd(_mm256_mul_pd(raw, times), plus));
        }
        const __m256i bits = _mm256_castpd_si256(_mm256_add_pd(raw, zero));  // -0.0 is 0.0
        const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(bits, 32), low_half),
                                               _mm256_mul_epu32(bits, high_half));
        const __m256i mixed = _mm256_add_epi64(_mm256_mul_epu32(bits, low_half), _mm256_slli_epi64(cross, 32));
        const __m256i below = _mm256_srl_epi64(mixed, to_below);
        const __m256i set = _mm256_or_si256(
            _mm256_or_si256(_mm256_sllv_epi64(one, _mm256_and_si256(below, sixty_three)),
                            _mm256_sllv_epi64(one, _mm256_and_si256(_mm256_srli_epi64(below, 6), sixty_three))),
            _mm256_sllv_epi64(one, _mm256_and_si256(_mm256_srli_epi64(below, 12), sixty_three)));
        const __m256i word = _mm256_i64gather_epi64(reinterpret_cast<const long long *>(words),
                                                    _mm256_srl_epi64(mixed, to_word), 8);
        int hits = _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(_mm256_and_si256(word, set), set)));
        if (hits != 0) {
            // The values read, not values[i..]: the values mapped back may have been written over them.
            alignas(32) double read[4];
            _mm256_store_pd(read, _mm256_add_pd(raw, zero));
            while (hits != 0) {
                const int k = __builtin_ctz(static_cast<unsigned>(hits));
                hits &= hits - 1;
                if (!std::isnan(read[k])) passed.emplace_back(read[k], i + static_cast<std::size_t>(k));
            }
        }
    }
    // The last few values one at a time.
    if (i < n) {
        std::vector<std::pair<double, std::size_t>> tail;
        const MapBack rest{map != nullptr ? map->to + i : nullptr, map != nullptr ? map->times : 0.0,
                           map != nullptr ? map->plus : 0.0};
        if (map != nullptr) {
            let_through<false, true>(filter, values + i, n - i, &rest, tail);
        } else {
            let_through<false, false>(filter, values + i, n - i, nullptr, tail);
        }
        for (const auto &[value, k] : tail) passed.emplace_back(value, i + k);
    }
}

bool has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

// Whether a cell of `set` holds some of the values (mapped back on the way when `map` is given, every value
// mapped whatever is found): the filter's pass, and the values it lets through compared with their word's.
bool set_holds_some(const HeldSet &set, const double *values, std::size_t n, std::ptrdiff_t stride,
                    const MapBack *map) {
    if (set.size() == 0) {
        if (map != nullptr) map_back(values, n, stride, *map);
        return false;
    }
    const HeldFilter &filter = set.filter();
    const bool warmed = n >= filter.lines();
    const bool ahead = !(warmed && filter.lines() <= kCachedLines);
    if (warmed) filter.warm();
    if (stride != 1) {
        bool any = false;
        for (std::size_t i = 0; i < n; ++i) {
            const double raw = values[static_cast<std::ptrdiff_t>(i) * stride];
            if (map != nullptr) {
                const double scaled = raw * map->times;  // rounded on its own: the build turns contraction off
                map->to[i] = scaled + map->plus;
            }
            const double value = raw + 0.0;
            if (!any && !std::isnan(value) && filter.may_hold(value)) any = set.holds(value);
        }
        return any;
    }
    std::vector<std::pair<double, std::size_t>> passed;
#ifdef KELVRA_MADE_CELLS_AVX2
    if (!ahead && has_avx2()) {
        let_through_four(filter, values, n, map, passed);
    } else
#endif
    if (map != nullptr) {
        ahead ? let_through<true, true>(filter, values, n, map, passed)
              : let_through<false, true>(filter, values, n, map, passed);
    } else {
        ahead ? let_through<true, false>(filter, values, n, map, passed)
              : let_through<false, false>(filter, values, n, map, passed);
    }
    for (const auto &entry : passed) {
        if (set.holds(entry.first)) return true;
    }
    return false;
}

// held_rows, the values mapped back on the way when `map` is given. With no `out` (nullptr), only whether a cell
// holds some value is found (the return): nothing is written for each value, and the search stops at the
// first value held.
bool looked_up(const HeldCells &cells, const double *values, std::size_t n, std::ptrdiff_t stride,
               const Reading &reading, std::int64_t *out, std::size_t sorted_from, const MapBack *map) {
    if (cells.set != nullptr) {
        // Only whether some value is held is known (mapped_back, which writes no row).
        if (out != nullptr || reading.n_codes != 0) throw std::invalid_argument("a HeldSet tells no rows.");
        return set_holds_some(*cells.set, values, n, stride, map);
    }
    // Read into locals once: a write to `out` could otherwise alias them, and they would be read again.
    const double *const distinct = cells.distinct;
    const std::int64_t *const rows = cells.rows;
    const std::size_t size = cells.size;
    const HeldFilter *const filter = cells.filter != nullptr && !cells.filter->empty() ? cells.filter : nullptr;
    const std::vector<double> *const sample = cells.sample;
    const std::int64_t n_codes = reading.n_codes;
    const bool warmed = filter != nullptr && n >= filter->lines();
    // A filter that fits the core's own cache once warmed answers without the reads asked ahead.
    const bool ahead = filter != nullptr && !(warmed && filter->lines() <= kCachedLines);
    if (warmed) filter->warm();
    if (out != nullptr) std::fill(out, out + n, std::int64_t{-1});
    if (size == 0) {
        if (map != nullptr) map_back(values, n, stride, *map);
        return false;
    }
    // A value found: its row written, or (no `out`) only told.
    bool any = false;
    const auto found = [out, &any](std::size_t i, std::int64_t row) {
        if (out != nullptr) out[i] = row;
        any |= row >= 0;
    };
    // The row of the cell at `place` when it holds the value, else -1, chosen without a branch: whether a
    // made value is held is as hard to guess as its place.
    const auto row_at = [distinct, rows, size](std::size_t place, double value) {
        const std::size_t at = place < size ? place : size - 1;
        const std::int64_t row = rows[at];
        return (place < size) & (distinct[at] == value) ? row : std::int64_t{-1};
    };
    const auto place_of = [distinct, size, sample](double value) {
        return sample != nullptr ? sampled_place(distinct, size, *sample, value)
                                 : first_not_below(distinct, size, value);
    };
    // Values let through, kept to be searched in sorted order when there are many (a long column only).
    const bool may_sort = size >= sorted_from;
    std::vector<std::pair<double, std::size_t>> searched;
    if (may_sort && filter == nullptr) searched.reserve(n);
    if (filter != nullptr && n_codes == 0 && stride == 1) {
        // Numbers read one after another (a made column): the filter's pass without a branch per value.
        std::vector<std::pair<double, std::size_t>> passed;
#ifdef KELVRA_MADE_CELLS_AVX2
        if (!ahead && has_avx2()) {
            let_through_four(*filter, values, n, map, passed);
        } else
#endif
        if (map != nullptr) {
            ahead ? let_through<true, true>(*filter, values, n, map, passed)
                  : let_through<false, true>(*filter, values, n, map, passed);
        } else {
            ahead ? let_through<true, false>(*filter, values, n, map, passed)
                  : let_through<false, false>(*filter, values, n, map, passed);
        }
        if (may_sort) {
            searched = std::move(passed);
        } else {
            for (const auto &[value, i] : passed) found(i, row_at(place_of(value), value));
        }
        n = 0;  // every value read: none is left to the pass below
    }
    for (std::size_t i = 0; i < n; ++i) {
        // The value kPrefetchAhead places on is asked for as it will be read (any value: a word too many
        // read costs nothing but the read).
        if (ahead && i + kPrefetchAhead < n)
            filter->prefetch(values[static_cast<std::ptrdiff_t>(i + kPrefetchAhead) * stride] + 0.0);
        const double raw = values[static_cast<std::ptrdiff_t>(i) * stride];
        if (map != nullptr) {
            const double scaled = raw * map->times;  // rounded on its own: the build turns contraction off
            map->to[i] = scaled + map->plus;
        }
        double value;
        if (!read_value(raw, n_codes, &value)) continue;
        if (filter != nullptr && !filter->may_hold(value)) continue;
        if (may_sort) {
            searched.emplace_back(value, i);
        } else {
            found(i, row_at(place_of(value), value));
        }
    }
    if (out == nullptr && (any || searched.empty())) return any;
    if (searched.size() >= sorted_from) {
        std::sort(searched.begin(), searched.end());
        std::size_t place = 0;
        for (const auto &[value, i] : searched) {
            place = place_from(distinct, size, place, value);
            found(i, row_at(place, value));
        }
        return any;
    }
    if (sample != nullptr && searched.size() * kWalkedPer >= sample->size()) {
        // Many values let through: in sorted order, each one's block is found by walking the sample on from
        // the last one's, one read after another, where a search of each would wait on the cache at every
        // step. The block is the one the sample's search gives (the first whose last value is not below).
        std::sort(searched.begin(), searched.end());
        const double *const ends = sample->data();
        const std::size_t n_blocks = sample->size();
        std::vector<std::size_t> blocks(searched.size());
        std::size_t block = 0;
        for (std::size_t k = 0; k < searched.size(); ++k) {
            while (block < n_blocks && ends[block] < searched[k].first) ++block;
            blocks[k] = block;
        }
        // Then each value's block of the column, asked for ahead: the blocks lie far apart, each a wait on
        // memory, and the waits overlap. Most values let through are held by no cell (the filter let them
        // through by chance): their rows are not read.
        for (std::size_t k = 0; k < searched.size(); ++k) {
            if (k + kPrefetchAhead < searched.size() && blocks[k + kPrefetchAhead] < n_blocks)
                __builtin_prefetch(distinct + blocks[k + kPrefetchAhead] * kSampleStep);
            const auto &[value, i] = searched[k];
            const std::size_t low = blocks[k] * kSampleStep;
            if (low >= size) continue;
            const std::size_t place = low + first_not_below(distinct + low, std::min(size, low + kSampleStep) - low, value);
            if (place < size && distinct[place] == value) found(i, rows[place]);
        }
        return any;
    }
    // The sample read through once: each search then reads it from the cache.
    if (warmed && sample != nullptr) read_through(sample->data(), sample->size());
    for (const auto &[value, i] : searched) found(i, row_at(place_of(value), value));
    return any;
}

}  // namespace

void held_rows(const HeldCells &cells, const double *values, std::size_t n, std::ptrdiff_t stride,
               const Reading &reading, std::int64_t *out, std::size_t sorted_from) {
    looked_up(cells, values, n, stride, reading, out, sorted_from, nullptr);
}

void mapped_back(const HeldCells *cells, const double *x, std::size_t n, std::ptrdiff_t row_stride,
                 std::ptrdiff_t col_stride, const std::size_t *cols, std::size_t k, const double *scale, const double *offset, double *out,
                 bool *held, std::size_t sorted_from) {
    if (row_stride == 1) {
        // x laid out by column (perturbed rows made so): each column is read where it lies, looked up and
        // mapped back into out in one pass, with no copy of it gathered first.
        for (std::size_t c = 0; c < k; ++c) {
            const MapBack map{out + c * n, scale[c], offset[c]};
            held[c] = looked_up(cells[c], x + static_cast<std::ptrdiff_t>(cols[c]) * col_stride, n, 1, Reading{},
                                nullptr, sorted_from, &map);
        }
        return;
    }
    // The columns gathered from the rows a tile of rows at a time: the tile's rows stay in cache while every
    // column takes its values, and each row of x is read from memory once (a column read alone down the rows
    // would read every row's line once per column). The tile fills a quarter of a core's own cache (512 KB):
    // longer runs of each column written at once than a tile of a few rows gives.
    const std::size_t row_bytes = sizeof(double) * static_cast<std::size_t>(std::max<std::ptrdiff_t>(
        1, row_stride < 0 ? -row_stride : row_stride));
    const std::size_t tile_rows = std::max<std::size_t>(16, (128 << 10) / row_bytes);
    for (std::size_t start = 0; start < n; start += tile_rows) {
        const std::size_t stop = std::min(n, start + tile_rows);
        for (std::size_t c = 0; c < k; ++c) {
            const double *values = x + static_cast<std::ptrdiff_t>(cols[c]) * col_stride;
            double *column = out + c * n;
            for (std::size_t i = start; i < stop; ++i) column[i] = values[static_cast<std::ptrdiff_t>(i) * row_stride];
        }
    }
    for (std::size_t c = 0; c < k; ++c) {
        double *column = out + c * n;
        // Looked up and mapped back in place in one pass over the column.
        const MapBack map{column, scale[c], offset[c]};
        held[c] = looked_up(cells[c], column, n, 1, Reading{}, nullptr, sorted_from, &map);
    }
}

namespace {

// Made numbers are scaled a tile at a time: a tile stays in cache between its scaling and its lookup.
constexpr std::size_t kScaledTile = 2048;

// Hands look(tile, size, start) each tile of the raw numbers on the model scale (a missing one as the fill).
template <class Look>
void over_scaled_tiles(const double *raw, std::size_t n, double fill, double low, double scale, Look look) {
    double tile[kScaledTile];
    for (std::size_t start = 0; start < n; start += kScaledTile) {
        const std::size_t size = std::min(kScaledTile, n - start);
        for (std::size_t i = 0; i < size; ++i) {
            const double x = raw[start + i];
            tile[i] = ((std::isnan(x) ? fill : x) - low) / scale;
        }
        look(tile, size, start);
    }
}

}  // namespace

void scaled_held_rows(const HeldCells &cells, const double *raw, std::size_t n, double fill, double low, double scale,
                      std::int64_t *out, std::size_t sorted_from) {
    const Reading numbers;
    over_scaled_tiles(raw, n, fill, low, scale, [&](const double *tile, std::size_t size, std::size_t start) {
        held_rows(cells, tile, size, 1, numbers, out + start, sorted_from);
    });
}

void scaled_held_hits(const HeldCells &cells, const double *raw, std::size_t n, double fill, double low, double scale,
                      std::vector<std::int64_t> &at, std::vector<std::int64_t> &found, std::size_t sorted_from) {
    // Each tile's rows are written to a buffer that stays in cache; only the hits are kept.
    const Reading numbers;
    std::int64_t rows[kScaledTile];
    over_scaled_tiles(raw, n, fill, low, scale, [&](const double *tile, std::size_t size, std::size_t start) {
        held_rows(cells, tile, size, 1, numbers, rows, sorted_from);
        for (std::size_t i = 0; i < size; ++i) {
            if (rows[i] >= 0) {
                at.push_back(static_cast<std::int64_t>(start + i));
                found.push_back(rows[i]);
            }
        }
    });
}

void scaled_into(double *out, std::size_t n_rows, std::size_t n_cols, const std::size_t *cols, std::size_t k,
                 const double *const *raw, const double *fill, const double *low, const double *scale) {
    // Rows of out per tile: a few hundred rows of a table of some fifty columns fill a fraction of the core's
    // own cache.
    const std::size_t tile = std::max<std::size_t>(16, (64 << 10) / (sizeof(double) * std::max<std::size_t>(1, n_cols)));
    for (std::size_t start = 0; start < n_rows; start += tile) {
        const std::size_t stop = std::min(n_rows, start + tile);
        for (std::size_t c = 0; c < k; ++c) {
            const double *values = raw[c];
            const double missing = fill[c], from = low[c], by = scale[c];
            double *cell = out + cols[c];
            for (std::size_t i = start; i < stop; ++i) {
                const double x = values[i];
                const double shifted = (std::isnan(x) ? missing : x) - from;
                cell[i * n_cols] = shifted / by;
            }
        }
    }
}

void read_codes(const double *values, std::size_t n, std::ptrdiff_t stride, std::int64_t n_codes, std::int64_t *codes,
                std::int64_t *counts) {
    std::fill(counts, counts + n_codes, std::int64_t{0});
    const Reading reading{n_codes};
    for (std::size_t i = 0; i < n; ++i) {
        double code;
        read_value(values[static_cast<std::ptrdiff_t>(i) * stride], reading.n_codes, &code);
        const auto c = static_cast<std::int64_t>(code);
        codes[i] = c;
        ++counts[c];
    }
}

}  // namespace kelvra::made_cells
