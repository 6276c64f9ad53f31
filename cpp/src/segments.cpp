// The rows beside a column's cuts, found in one pass (see segments.hpp).
#include "kelvra/segments.hpp"

#include <algorithm>
#include <utility>

#include "kelvra/stable_order.hpp"

namespace kelvra::segments {

namespace {

struct Stretch {
    std::uint64_t low = ~std::uint64_t{0}, high = 0;
    std::int64_t first = -1, last = -1;  // first row holding `low`, last row holding `high`
};

}  // namespace

std::vector<std::int64_t> rows_beside_cuts(const double *values, std::size_t n, std::ptrdiff_t stride,
                                           const double *cuts, std::size_t k) {
    using ::kelvra::stable_order::sort_key;
    std::vector<std::uint64_t> cut_keys(k);
    for (std::size_t i = 0; i < k; ++i) cut_keys[i] = sort_key(cuts[i]);
    std::sort(cut_keys.begin(), cut_keys.end());
    cut_keys.erase(std::unique(cut_keys.begin(), cut_keys.end()), cut_keys.end());
    const std::size_t c = cut_keys.size();
    // Stretch 2i: the values between cut i-1 and cut i; stretch 2i+1: the values equal to cut i.
    std::vector<Stretch> stretches(2 * c + 1);
    for (std::size_t row = 0; row < n; ++row) {
        const std::uint64_t key = sort_key(values[static_cast<std::ptrdiff_t>(row) * stride]);
        const auto at = std::lower_bound(cut_keys.begin(), cut_keys.end(), key);
        const std::size_t i = static_cast<std::size_t>(at - cut_keys.begin());
        Stretch &s = stretches[2 * i + (at != cut_keys.end() && *at == key ? 1 : 0)];
        const auto r = static_cast<std::int64_t>(row);
        if (s.first < 0 || key < s.low) {
            s.low = key;
            s.first = r;
        }
        if (s.last < 0 || key >= s.high) {
            s.high = key;
            s.last = r;
        }
    }
    // The ends of every stretch that holds rows: each cut's neighbours are ends of the nearest ones.
    std::vector<std::pair<std::uint64_t, std::int64_t>> ends;
    for (const Stretch &s : stretches) {
        if (s.first < 0) continue;
        ends.emplace_back(s.low, s.first);
        if (s.last != s.first) ends.emplace_back(s.high, s.last);
    }
    std::sort(ends.begin(), ends.end());
    std::vector<std::int64_t> rows;
    rows.reserve(ends.size());
    for (const auto &end : ends) rows.push_back(end.second);
    return rows;
}

}  // namespace kelvra::segments
