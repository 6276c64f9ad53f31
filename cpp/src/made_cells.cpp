// The cell holding each made value, by filter and sorted search (see made_cells.hpp).
#include "kelvra/made_cells.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace kelvra::made_cells {

namespace {

constexpr std::uint64_t kSlotMultiplier = 0x9E3779B97F4A7C15ULL;

std::uint64_t bits_of(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The value as the lookup compares it; false for NaN, which no cell holds.
bool read_value(double raw, const Reading &reading, double *value) {
    if (reading.n_codes > 0) {
        // As numpy's clip(rint(nan_to_num(v)), 0, n - 1): half to even, NaN as 0, infinities to the ends.
        double code = std::isnan(raw) ? 0.0 : std::nearbyint(raw);
        code = std::min(std::max(code, 0.0), static_cast<double>(reading.n_codes - 1));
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

}  // namespace

HeldFilter::HeldFilter(const double *distinct, std::size_t n) {
    unsigned log_words = 3;
    while ((std::size_t{1} << log_words) * 64 < kFilterBits * n) ++log_words;
    words_.assign(std::size_t{1} << log_words, 0);
    shift_ = 64 - log_words;
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint64_t mixed = bits_of(distinct[k] + 0.0) * kSlotMultiplier;
        const std::uint64_t below = mixed >> (shift_ - 12);
        words_[mixed >> shift_] |= (std::uint64_t{1} << (below & 63)) | (std::uint64_t{1} << ((below >> 6) & 63));
    }
}

bool HeldFilter::may_hold(double value) const {
    const std::uint64_t mixed = bits_of(value) * kSlotMultiplier;
    const std::uint64_t below = mixed >> (shift_ - 12);
    const std::uint64_t bits = (std::uint64_t{1} << (below & 63)) | (std::uint64_t{1} << ((below >> 6) & 63));
    return (words_[mixed >> shift_] & bits) == bits;
}

void HeldFilter::warm() const {
    std::uint64_t seen = 0;
    for (std::size_t w = 0; w < words_.size(); w += 8) seen |= words_[w];
    volatile std::uint64_t kept = seen;  // so that the reads are not left out
    (void)kept;
}

void held_rows(const HeldCells &cells, const double *values, std::size_t n, std::ptrdiff_t stride,
               const Reading &reading, std::int64_t *out, std::size_t sorted_from) {
    const double *distinct = cells.distinct;
    const std::size_t size = cells.size;
    const bool filtered = cells.filter != nullptr && !cells.filter->empty();
    std::vector<std::pair<double, std::size_t>> searched;
    if (filtered && n >= cells.filter->lines()) cells.filter->warm();
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = -1;
        double value;
        if (size == 0 || !read_value(values[static_cast<std::ptrdiff_t>(i) * stride], reading, &value)) continue;
        if (filtered && !cells.filter->may_hold(value)) continue;
        searched.emplace_back(value, i);
    }
    if (searched.size() >= sorted_from && size >= sorted_from) {
        std::sort(searched.begin(), searched.end());
        std::size_t place = 0;
        for (const auto &[value, i] : searched) {
            place = place_from(distinct, size, place, value);
            if (place < size && distinct[place] == value) out[i] = cells.rows[place];
        }
        return;
    }
    for (const auto &[value, i] : searched) {
        const std::size_t place = static_cast<std::size_t>(std::lower_bound(distinct, distinct + size, value) - distinct);
        if (place < size && distinct[place] == value) out[i] = cells.rows[place];
    }
}

}  // namespace kelvra::made_cells
