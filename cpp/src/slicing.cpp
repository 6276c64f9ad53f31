#include "kelvra/slicing.hpp"
#include "kelvra/threads.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <thread>
#include <cmath>
#include <cstdlib>
#include <new>
#include <cstdio>
#include <limits>
#include <mutex>
#include <condition_variable>
#include <stdexcept>
#include <unordered_set>

#ifdef __linux__
#include <sched.h>
#include <pthread.h>
#include <sys/mman.h>
#endif

#include "kelvra/metrics.hpp"

namespace kelvra::slicing {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using Index = std::int64_t;

std::string str(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// ---------------------------------------------------------------------------
// numpy arithmetic
// ---------------------------------------------------------------------------

// numpy's pairwise summation of a contiguous float64 array (the inner loop of
// np.add.reduce): blocks of up to 128 values summed with eight accumulators,
// longer runs split in halves rounded to a multiple of eight. `at(i)` yields
// element i, so a product array need not be stored to be summed.
template <typename At>
double pairwise(At at, std::size_t begin, std::size_t n) {
    if (n < 8) {
        double res = -0.0;
        for (std::size_t i = 0; i < n; ++i) res += at(begin + i);
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (std::size_t j = 0; j < 8; ++j) r[j] = at(begin + j);
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8) {
            for (std::size_t j = 0; j < 8; ++j) r[j] += at(begin + i + j);
        }
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += at(begin + i);
        return res;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise(at, begin, n2) + pairwise(at, begin + n2, n - n2);
}

// np.sum: the reduction starts from the identity 0.0.
double np_sum(const double *a, std::size_t n) {
    return 0.0 + pairwise([a](std::size_t i) { return a[i]; }, 0, n);
}

// np.sum(a * b), the products rounded one by one as np.multiply does.
double np_sum_product(const double *a, const double *b, std::size_t n) {
    return 0.0 + pairwise([a, b](std::size_t i) { return a[i] * b[i]; }, 0, n);
}

// np.histogram's edges for `n` equal-width bins over [lo, hi]: numpy's
// linspace arithmetic, the constant-column widening, and its refusal of edges
// that are not strictly increasing.
std::vector<double> histogram_edges(double lo, double hi, long long n) {
    double first = lo, last = hi;
    if (first == last) {
        first = first - 0.5;
        last = last + 0.5;
    }
    const double div = static_cast<double>(n);
    const double delta = last - first;
    if (!std::isfinite(delta)) {
        throw std::invalid_argument("the range [" + str(lo) + ", " + str(hi) +
                                    "] of the slice values is too wide to bin.");
    }
    const double step = delta / div;
    std::vector<double> edges(static_cast<std::size_t>(n) + 1);
    for (long long k = 0; k <= n; ++k) {
        double y = static_cast<double>(k);
        if (step == 0.0) {  // denormal ranges: numpy divides first
            y = y / div;
            y = y * delta;
        } else {
            y = y * step;
        }
        edges[static_cast<std::size_t>(k)] = y + first;
    }
    edges[static_cast<std::size_t>(n)] = last;
    for (long long k = 0; k < n; ++k) {
        if (!(edges[static_cast<std::size_t>(k)] < edges[static_cast<std::size_t>(k) + 1])) {
            throw std::invalid_argument("Too many bins for data range. Cannot create " + std::to_string(n) +
                                        " finite-sized bins.");
        }
    }
    return edges;
}

// Large per-row buffers are written in full before they are read, so they
// skip the zero-filling of std::vector. Buffers of several megabytes are asked
// for in huge pages where the system offers them on request, and kept for the
// next search once released (up to kKeptBytes in all): a search over a million
// rows touches tens of megabytes, and the kernel's mapping and clearing of
// fresh pages costs more than the search itself.
constexpr std::size_t kHugePage = std::size_t(2) << 20;
constexpr std::size_t kKeptBytes = std::size_t(192) << 20;

// Released large blocks by size (multiples of kHugePage), for reuse.
class BlockCache {
  public:
    void *take(std::size_t bytes) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
                if (it->first != bytes) continue;
                void *p = it->second;
                kept_ -= bytes;
                blocks_.erase(it);
                return p;
            }
        }
        void *p = std::aligned_alloc(kHugePage, bytes);
        if (p == nullptr) throw std::bad_alloc();
#ifdef __linux__
        madvise(p, bytes, MADV_HUGEPAGE);  // a hint: refused requests change nothing
#endif
        return p;
    }

    // Keeps the block, releasing the longest-kept ones past the cap: the
    // sizes of the latest searches are the likeliest to come again.
    void give(void *p, std::size_t bytes) noexcept {
        if (bytes > kKeptBytes) {
            std::free(p);
            return;
        }
        std::lock_guard<std::mutex> guard(lock_);
        while (!blocks_.empty() && (kept_ + bytes > kKeptBytes || blocks_.size() == blocks_.capacity())) {
            kept_ -= blocks_.front().first;
            std::free(blocks_.front().second);
            blocks_.erase(blocks_.begin());
        }
        blocks_.emplace_back(bytes, p);
        kept_ += bytes;
    }

    BlockCache() { blocks_.reserve(kKeptBytes / kHugePage); }

  private:
    std::mutex lock_;
    std::vector<std::pair<std::size_t, void *>> blocks_;  // never grows past its reserve: give() cannot throw
    std::size_t kept_ = 0;
};

// Never destroyed: buffers may be released at exit. A forked child starts
// with a cache of its own (the parent's lock may have been held at the fork).
BlockCache &block_cache() {
    static BlockCache *cache = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        cache = new BlockCache();
#ifdef __linux__
        pthread_atfork(nullptr, nullptr, [] { cache = new BlockCache(); });
#endif
    });
    return *cache;
}

template <typename T>
struct NoInit : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = NoInit<U>;
    };
    NoInit() = default;
    template <typename U>
    NoInit(const NoInit<U> &) noexcept {}
    T *allocate(std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kHugePage / 2) return std::allocator<T>::allocate(n);
        return static_cast<T *>(block_cache().take(rounded(bytes)));
    }
    void deallocate(T *p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kHugePage / 2) {
            std::allocator<T>::deallocate(p, n);
        } else {
            block_cache().give(p, rounded(bytes));
        }
    }
    static std::size_t rounded(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }
    template <typename U>
    void construct(U *p) noexcept {
        ::new (static_cast<void *>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U *p, Args &&...args) {
        ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
    }
};
using Buffer = std::vector<double, NoInit<double>>;
using Labels = std::vector<int, NoInit<int>>;
using RowList = std::vector<std::int64_t, NoInit<std::int64_t>>;

// ---------------------------------------------------------------------------
// Threads and row grouping
// ---------------------------------------------------------------------------

// Searches over this many rows or more spread independent bins over threads.
constexpr std::size_t kParallelRows = 100000;

// Threads to use: the package's thread limit (by default the CPUs this
// process may run on, capped by OMP_NUM_THREADS when that is set).
std::size_t available_threads() { return ::kelvra::threads::limit(); }

// Up to 7 threads kept between the steps of searches: a search runs several
// short parallel steps, and starting threads for each costs about as much as
// some of those steps. One step runs on them at a time; a step asked for
// while they are busy (another search on another thread) runs on its
// caller's thread alone, which changes no result. A forked child starts with
// no workers.
class Workers {
  public:
    static constexpr std::size_t kMax = 8;  // the caller and 7 workers

    static Workers &get() {
        static std::once_flag once;
        std::call_once(once, [] {
            instance() = new Workers();
#ifdef __linux__
            // The child of a fork has none of the parent's threads: it gets a new set.
            pthread_atfork(nullptr, nullptr, [] { instance() = new Workers(); });
#endif
        });
        return *instance();
    }

    // Runs work() on the caller and threads - 1 workers, and returns once all
    // have returned. `work` must not throw.
    template <class Work>
    void run(std::size_t threads, Work &work) {
        std::unique_lock<std::mutex> busy(step_lock_, std::try_to_lock);
        if (!busy.owns_lock() || !start(threads - 1)) {
            work();
            return;
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
            job_ = [](void *w) { (*static_cast<Work *>(w))(); };
            job_data_ = &work;
            wanted_ = threads - 1;
            running_ = threads - 1;
            ++generation_;
        }
        wake_.notify_all();
        work();
        std::unique_lock<std::mutex> guard(lock_);
        done_.wait(guard, [&] { return running_ == 0; });
        job_ = nullptr;
    }

  private:
    // Never destroyed: detached workers wait on it until the process ends.
    static Workers *&instance() {
        static Workers *workers = nullptr;
        return workers;
    }

    // Starts workers up to `count`; false when the system refuses a thread.
    bool start(std::size_t count) {
        std::lock_guard<std::mutex> guard(lock_);
        try {
            while (started_ < count) {
                std::thread(&Workers::loop, this, started_).detach();
                ++started_;
            }
        } catch (...) {
            return false;
        }
        return true;
    }

    void loop(std::size_t index) {
        std::uint64_t seen = 0;
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            wake_.wait(guard, [&] { return generation_ != seen; });
            seen = generation_;
            if (index >= wanted_) continue;
            void (*job)(void *) = job_;
            void *data = job_data_;
            guard.unlock();
            job(data);
            guard.lock();
            if (--running_ == 0) done_.notify_one();
        }
    }

    std::mutex step_lock_;  // held by the caller of the running step
    std::mutex lock_;       // guards what follows
    std::condition_variable wake_, done_;
    void (*job_)(void *) = nullptr;
    void *job_data_ = nullptr;
    std::size_t wanted_ = 0, running_ = 0, started_ = 0;
    std::uint64_t generation_ = 0;
};

// Chunks to cut `n` rows into for the threads: a few per thread, so that a
// thread the system holds back leaves its later chunks to the others, no
// fewer than 25,000 rows each, and no more than keep the chunks' own tallies
// (`per_chunk` entries each, e.g. counters per group) within a few million.
std::size_t chunks_for(std::size_t n, std::size_t per_chunk = 1) {
    constexpr std::size_t kChunksPerThread = 4, kTallyBudget = std::size_t(1) << 22;
    const std::size_t threads = std::min<std::size_t>(available_threads(), 8);
    if (threads <= 1) return 1;
    return std::max<std::size_t>(
        1, std::min({kChunksPerThread * threads, n / 25000, kTallyBudget / std::max<std::size_t>(per_chunk, 1)}));
}

// Runs f(0..n-1), on up to 8 threads when `parallel`. Each task must only
// write its own outputs. The error of the lowest failing task is rethrown, so
// a failure reads the same as in a serial run.
template <typename F>
void for_each_task(std::size_t n, bool parallel, F &&f) {
    const std::size_t threads = parallel ? std::min<std::size_t>({n, available_threads(), Workers::kMax}) : 1;
    if (threads <= 1) {
        for (std::size_t i = 0; i < n; ++i) f(i);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::vector<std::exception_ptr> errors(n);
    auto work = [&]() {
        for (std::size_t i = next++; i < n; i = next++) {
            try {
                f(i);
            } catch (...) {
                errors[i] = std::current_exception();
            }
        }
    };
    Workers::get().run(threads, work);
    for (const auto &error : errors) {
        if (error) std::rethrow_exception(error);
    }
}

// Counting-sort layout: groups in order, and within a group the runs of rows
// counted by each of `parts` counters (counts[part * slots + group]) one after
// another. Writes each group's first position to begin[group] (and the total
// to begin[groups]) and each counter's first position to start; returns the total.
inline Index lay_out_runs(const Index *counts, std::size_t parts, std::size_t slots, std::size_t groups,
                          Index *begin, Index *start) {
    Index pos = 0;
    for (std::size_t g = 0; g < groups; ++g) {
        begin[g] = pos;
        for (std::size_t r = 0; r < parts; ++r) {
            start[r * slots + g] = pos;
            pos += counts[r * slots + g];
        }
    }
    begin[groups] = pos;
    return pos;
}

// A chunk of rows is walked as kLanes equal runs side by side, each with its
// own counters: a counting sort's `at[label]++` is a chain through memory
// whenever neighbouring rows share a label, and independent lanes let those
// chains overlap. Each lane keeps ascending row order, and lane q's rows of a
// group come before lane q+1's, so the result is the one of a plain pass.
constexpr std::size_t kLanes = 4;

// Calls f(lane, i) for the rows of ranges first..first+kLanes-1 (ranges of
// `n` rows cut into `ranges` equal runs), the lanes interleaved row by row.
template <class F>
inline void over_lanes(std::size_t n, std::size_t ranges, std::size_t first, F &&f) {
    std::size_t begin[kLanes], length[kLanes];
    std::size_t common = n;
    for (std::size_t q = 0; q < kLanes; ++q) {
        begin[q] = n * (first + q) / ranges;
        length[q] = n * (first + q + 1) / ranges - begin[q];
        common = std::min(common, length[q]);
    }
    for (std::size_t j = 0; j < common; ++j) {
        for (std::size_t q = 0; q < kLanes; ++q) f(q, begin[q] + j);
    }
    for (std::size_t q = 0; q < kLanes; ++q) {
        for (std::size_t j = common; j < length[q]; ++j) f(q, begin[q] + j);
    }
}

// Splits rows 0..n-1 by label (-1: no group) into `groups` groups, keeping
// the ascending row order inside each group, and copies the given columns
// (null entries skipped) group after group into `dst`; `offsets` gets the
// group boundaries. Row i's values are taken at rows[i] when `rows` is given;
// with `minus`, the first column copied is src[0] - minus, value by value.
// Large inputs are cut into chunks that are labelled and copied on threads (a
// counting sort whose result does not depend on them). Each copied column
// holds a few spare elements past the groups' rows. Returns the labels.
constexpr std::size_t kMaxColumns = 3;

// Number of groups above which rows are grouped in two levels (see Grouping).
std::atomic<std::size_t> two_level_groups{std::size_t(1) << 17};

template <typename LabelOf>
class Grouping {
  public:
    Grouping(std::size_t n, std::size_t groups, LabelOf label_of, const std::array<const double *, kMaxColumns> &src,
             const Index *rows, std::vector<Index> &offsets, std::array<Buffer, kMaxColumns> &dst, bool parallel,
             const double *minus)
        : n_(n), groups_(groups), slots_(groups + 1), label_of_(label_of), src_(src), rows_(rows), minus_(minus),
          offsets_(offsets), dst_(dst),
          two_level_(groups > two_level_groups.load(std::memory_order_relaxed)), shift_(two_level_ ? block_shift(groups) : 0),
          blocks_(two_level_ ? ((groups - 1) >> shift_) + 1 : 0),
          chunks_(parallel && n >= kParallelRows ? chunks_for(n, two_level_ ? blocks_ + 1 : kLanes * (groups + 1)) : 1),
          ranges_(chunks_ * kLanes), label_(n), counts_(two_level_ ? chunks_ * (blocks_ + 1) : ranges_ * slots_, 0) {}

    std::size_t chunks() const { return chunks_; }
    // Tasks of the last step (the blocks of a two-level grouping).
    std::size_t blocks() const { return blocks_; }

    // Labels the rows of chunk c and counts them by lane and group.
    void label_chunk(std::size_t c) {
        int *labels = label_.data();
        for (std::size_t i = n_ * c / chunks_, end = n_ * (c + 1) / chunks_; i < end; ++i) labels[i] = label_of_(i);
        if (two_level_) {
            Index *count = counts_.data() + c * (blocks_ + 1);
            for (std::size_t i = n_ * c / chunks_, end = n_ * (c + 1) / chunks_; i < end; ++i) {
                ++count[block_of(labels[i])];
            }
            return;
        }
        Index *count = counts_.data() + c * kLanes * slots_;
        over_lanes(n_, ranges_, c * kLanes,
                   [&](std::size_t q, std::size_t i) { ++count[q * slots_ + slot_of(labels[i])]; });
    }

    // Group boundaries and where every lane's rows of a group go.
    void lay_out() {
        if (two_level_) {
            lay_out_blocks();
            return;
        }
        offsets_.assign(groups_ + 1, 0);
        start_.resize(ranges_ * slots_);
        const Index pos = lay_out_runs(counts_.data(), ranges_, slots_, groups_, offsets_.data(), start_.data());
        constexpr std::size_t kLine = 8;  // doubles per cache line
        for (std::size_t r = 0; r < ranges_; ++r) start_[r * slots_ + groups_] = pos + static_cast<Index>(r * kLine);
        const std::size_t spare = ranges_ * kLine;
        for (std::size_t k = 0; k < kMaxColumns; ++k) {
            dst_[k].resize(src_[k] ? static_cast<std::size_t>(pos) + spare : 0);
        }
    }

    // Copies the rows of chunk c, one column at a time: few write streams, so
    // the scattered writes stay cheap.
    void place_chunk(std::size_t c) {
        if (two_level_) {
            place_chunk_in_blocks(c);
            return;
        }
        const int *labels = label_.data();
        std::vector<Index> fill(kLanes * slots_);
        for (std::size_t k = 0; k < kMaxColumns; ++k) {
            if (!src_[k]) continue;
            const double *in = src_[k];
            double *out = dst_[k].data();
            std::copy_n(start_.begin() + static_cast<std::ptrdiff_t>(c * kLanes * slots_), kLanes * slots_,
                        fill.begin());
            Index *at = fill.data();
            auto place = [&](auto value_of) {
                over_lanes(n_, ranges_, c * kLanes, [&](std::size_t q, std::size_t i) {
                    const int l = labels[i];
                    Index &to = at[q * slots_ + slot_of(l)];
                    out[to] = value_of(i);
                    to += static_cast<Index>(l >= 0);
                });
            };
            const Index *rows = rows_;
            const double *minus = minus_;
            if (k == 0 && minus != nullptr) {
                if (rows) {
                    place([&](std::size_t i) {
                        const auto r = static_cast<std::size_t>(rows[i]);
                        return in[r] - minus[r];
                    });
                } else {
                    place([&](std::size_t i) { return in[i] - minus[i]; });
                }
            } else if (rows) {
                place([&](std::size_t i) { return in[static_cast<std::size_t>(rows[i])]; });
            } else {
                place([&](std::size_t i) { return in[i]; });
            }
        }
    }

    // Two-level grouping, last step: the rows of block b (already in row
    // order) split by group into their place, one column at a time.
    void place_block(std::size_t b) {
        const std::size_t g0 = b << shift_, g1 = std::min(groups_, (b + 1) << shift_);
        const auto begin = static_cast<std::size_t>(block_begin_[b]), end = static_cast<std::size_t>(block_begin_[b + 1]);
        const int *labels = block_label_.data();
        std::vector<Index> at(g1 - g0 + 1, 0);
        for (std::size_t j = begin; j < end; ++j) ++at[static_cast<std::size_t>(labels[j]) - g0 + 1];
        at[0] = static_cast<Index>(begin);
        for (std::size_t g = 1; g < at.size(); ++g) at[g] += at[g - 1];
        std::copy(at.begin(), at.end() - 1, offsets_.begin() + static_cast<std::ptrdiff_t>(g0));
        std::vector<Index> fill(at.size());
        for (std::size_t k = 0; k < kMaxColumns; ++k) {
            if (!src_[k]) continue;
            std::copy(at.begin(), at.end(), fill.begin());
            const double *in = block_cols_[k].data();
            double *out = dst_[k].data();
            for (std::size_t j = begin; j < end; ++j) out[fill[static_cast<std::size_t>(labels[j]) - g0]++] = in[j];
        }
    }

    Labels take_labels() { return std::move(label_); }

  private:
    // Very many groups leave one chunk whose tallies (a counter per group)
    // no longer fit in cache, on one thread. The rows are then grouped in
    // two levels: by blocks of consecutive groups (a few thousand tallies a
    // chunk, on threads), then each block's rows by group (blocks on
    // threads). Both levels keep row order: the result is the same.
    static constexpr std::size_t kGroupsPerBlock = 1024;

    static std::size_t block_shift(std::size_t groups) {
        std::size_t shift = 0;
        while ((std::size_t(1) << shift) < kGroupsPerBlock && (groups >> shift) > 1) ++shift;
        while ((groups >> shift) > 4 * kGroupsPerBlock) ++shift;
        return shift;
    }

    std::size_t block_of(int l) const { return l < 0 ? blocks_ : static_cast<std::size_t>(l) >> shift_; }

    double value_at(std::size_t k, std::size_t i) const {
        const std::size_t r = rows_ ? static_cast<std::size_t>(rows_[i]) : i;
        return k == 0 && minus_ != nullptr ? src_[k][r] - minus_[r] : src_[k][r];
    }

    void lay_out_blocks() {
        const std::size_t slots = blocks_ + 1;
        block_begin_.assign(blocks_ + 1, 0);
        start_.resize(chunks_ * slots);
        const Index pos =
            lay_out_runs(counts_.data(), chunks_, slots, blocks_, block_begin_.data(), start_.data());
        offsets_.assign(groups_ + 1, 0);
        offsets_[groups_] = pos;
        block_label_.resize(static_cast<std::size_t>(pos));
        constexpr std::size_t kSpare = 8;
        for (std::size_t k = 0; k < kMaxColumns; ++k) {
            block_cols_[k].resize(src_[k] ? static_cast<std::size_t>(pos) : 0);
            dst_[k].resize(src_[k] ? static_cast<std::size_t>(pos) + kSpare : 0);
        }
    }

    // Two-level grouping, middle step: the rows of chunk c with a group, and
    // their labels, to their blocks.
    void place_chunk_in_blocks(std::size_t c) {
        const std::size_t slots = blocks_ + 1;
        const int *labels = label_.data();
        std::vector<Index> at(start_.begin() + static_cast<std::ptrdiff_t>(c * slots),
                              start_.begin() + static_cast<std::ptrdiff_t>((c + 1) * slots));
        const std::size_t begin = n_ * c / chunks_, end = n_ * (c + 1) / chunks_;
        std::vector<Index> where(end - begin);
        for (std::size_t i = begin; i < end; ++i) {
            const int l = labels[i];
            if (l < 0) continue;
            const auto j = static_cast<std::size_t>(at[block_of(l)]++);
            block_label_[j] = l;
            where[i - begin] = static_cast<Index>(j);
        }
        for (std::size_t k = 0; k < kMaxColumns; ++k) {
            if (!src_[k]) continue;
            double *out = block_cols_[k].data();
            for (std::size_t i = begin; i < end; ++i) {
                if (labels[i] >= 0) out[static_cast<std::size_t>(where[i - begin])] = value_at(k, i);
            }
        }
    }

    // Rows without a group go to slot `groups`: counted apart, and copied to a
    // spare element past the groups' rows (one cache line per range, so that
    // threads do not write one line), so that no branch depends on the labels.
    std::size_t slot_of(int l) const { return l < 0 ? groups_ : static_cast<std::size_t>(l); }

    std::size_t n_, groups_, slots_;
    LabelOf label_of_;
    std::array<const double *, kMaxColumns> src_;
    const Index *rows_;
    const double *minus_;
    std::vector<Index> &offsets_;
    std::array<Buffer, kMaxColumns> &dst_;
    bool two_level_;
    std::size_t shift_, blocks_;
    std::size_t chunks_, ranges_;
    Labels label_;
    std::vector<Index> counts_, start_;
    std::vector<Index> block_begin_;        // two-level: first row of each block, and the end
    Labels block_label_;                    // two-level: labels of the rows, block after block
    std::array<Buffer, kMaxColumns> block_cols_;
};

// Runs the groupings of two parts (`second` may be null) side by side: their
// chunks are labelled in one parallel step and copied in another.
template <class First, class Second>
void run_groupings(First &first, Second *second, bool parallel) {
    const std::size_t a = first.chunks(), b = second ? second->chunks() : 0;
    for_each_task(a + b, parallel && a + b > 1, [&](std::size_t c) {
        if (c < a) {
            first.label_chunk(c);
        } else {
            second->label_chunk(c - a);
        }
    });
    first.lay_out();
    if (second) second->lay_out();
    for_each_task(a + b, parallel && a + b > 1, [&](std::size_t c) {
        if (c < a) {
            first.place_chunk(c);
        } else {
            second->place_chunk(c - a);
        }
    });
    const std::size_t fa = first.blocks(), fb = second ? second->blocks() : 0;
    for_each_task(fa + fb, parallel && fa + fb > 1, [&](std::size_t t) {
        if (t < fa) {
            first.place_block(t);
        } else {
            second->place_block(t - fa);
        }
    });
}

template <typename LabelOf>
Labels partition(std::size_t n, std::size_t groups, LabelOf label_of, const std::array<const double *, kMaxColumns> &src,
                 const Index *rows, std::vector<Index> &offsets, std::array<Buffer, kMaxColumns> &dst, bool parallel,
                 const double *minus = nullptr) {
    Grouping<LabelOf> grouping(n, groups, label_of, src, rows, offsets, dst, parallel, minus);
    run_groupings(grouping, static_cast<Grouping<LabelOf> *>(nullptr), parallel);
    return grouping.take_labels();
}

[[noreturn]] void throw_not_finite() {
    throw std::invalid_argument("slice values must be finite: the binned column holds NaN or infinity.");
}

// Smallest and largest value (of equal extremes, -0.0 and 0.0, the first in
// order); refuses values that are not finite. Large inputs are scanned in
// chunks on threads, joined in order.
void min_max(const double *vals, std::size_t m, std::size_t stride, double &lo, double &hi) {
    const std::size_t chunks = m >= kParallelRows ? chunks_for(m) : 1;
    std::vector<double> low(chunks), high(chunks);
    std::vector<char> finite(chunks);
    for_each_task(chunks, chunks > 1, [&](std::size_t c) {
        const std::size_t begin = m * c / chunks, end = m * (c + 1) / chunks;
        double l = vals[begin * stride], h = l;
        bool ok = true;
        for (std::size_t i = begin; i < end; ++i) {
            const double v = vals[i * stride];
            l = v < l ? v : l;
            h = v > h ? v : h;
            ok &= (v - v == 0.0);  // false for NaN and infinities
        }
        low[c] = l;
        high[c] = h;
        finite[c] = ok;
    });
    for (std::size_t c = 0; c < chunks; ++c) {
        if (!finite[c]) throw_not_finite();
    }
    lo = low[0];
    hi = high[0];
    for (std::size_t c = 1; c < chunks; ++c) {
        lo = low[c] < lo ? low[c] : lo;
        hi = high[c] > hi ? high[c] : hi;
    }
}

// The distinct values seen, counting -0.0 and 0.0 as one value (np.unique),
// up to a cap: past it nothing more is kept.
// Caps up to which distinct values are counted as they come (a sorted array
// per bin, stopped once full); larger ones by sorting all values.
constexpr std::size_t kSortedDistinctCap = 128;

class DistinctCounter {
  public:
    explicit DistinctCounter(std::size_t cap) : cap_(cap) {}

    std::size_t size() const { return cap_ <= kSmall ? sorted_.size() : set_.size(); }
    bool full() const { return size() >= cap_; }

    void add(double v) {
        v = v + 0.0;  // -0.0 -> 0.0
        if (v == last_ || full()) return;
        last_ = v;
        if (cap_ <= kSmall) {
            const auto pos = std::lower_bound(sorted_.begin(), sorted_.end(), v);
            if (pos == sorted_.end() || *pos != v) sorted_.insert(pos, v);
        } else {
            set_.insert(v);
        }
    }

    void join(const DistinctCounter &other) {
        if (other.cap_ <= kSmall) {
            for (const double v : other.sorted_) add(v);
        } else {
            for (const double v : other.set_) add(v);
        }
    }

  private:
    static constexpr std::size_t kSmall = 128;  // a sorted array up to here, a hash set past it
    std::size_t cap_;
    std::vector<double> sorted_;
    std::unordered_set<double> set_;
    double last_ = kNaN;
};

// min(number of distinct values, cap) (np.unique's count). Stops as soon as
// `cap` distinct values are seen.
std::size_t distinct_capped(const double *vals, std::size_t m, std::size_t stride, std::size_t cap) {
    if (cap <= 1) return cap;
    DistinctCounter seen(cap);
    for (std::size_t i = 0; i < m && !seen.full(); ++i) seen.add(vals[i * stride]);
    return seen.size();
}

// Position in strictly increasing edges e[0..n]: the largest k in [0, n-1]
// with e[k] <= v, found from a linear guess. When the edges are far wider
// apart than their rounding (`one_step`), the guess is off by at most one bin
// and a branch-free step each way makes it exact; otherwise the guess is
// walked to its place.
inline std::size_t locate(const std::vector<double> &e, std::size_t n, double inv_width, bool one_step, double v) {
    const double guess = (v - e[0]) * inv_width;
    std::int64_t k = guess <= 0.0 ? 0 : (guess < static_cast<double>(n) ? static_cast<std::int64_t>(guess)
                                                                         : static_cast<std::int64_t>(n) - 1);
    const auto last = static_cast<std::int64_t>(n) - 1;
    if (one_step) {
        k -= static_cast<std::int64_t>((k > 0) & (v < e[static_cast<std::size_t>(k)]));
        k += static_cast<std::int64_t>((k < last) & (v >= e[static_cast<std::size_t>(k) + 1]));
        return static_cast<std::size_t>(k);
    }
    while (k > 0 && v < e[static_cast<std::size_t>(k)]) --k;
    while (k < last && v >= e[static_cast<std::size_t>(k) + 1]) ++k;
    return static_cast<std::size_t>(k);
}

// Whether edges whose bins are `width` wide, around values as large as
// `magnitude`, are placed within a small fraction of a bin by rounding.
inline bool one_step_edges(double magnitude, double width, std::size_t n) {
    return magnitude < width * 0x1p40 && n < (std::size_t(1) << 30);
}

// Bins of one search: strictly increasing edges; bin k holds
// e[k] <= v < e[k+1], the last one also v == e[n] when that edge is the
// maximum of the binned values (`ubold`).
struct Bins {
    std::vector<double> e;
    std::size_t n;
    double ubold;
    double inv_width;
    bool one_step;

    Bins(std::vector<double> edges, double ub) : e(std::move(edges)), n(e.size() - 1), ubold(ub) {
        inv_width = static_cast<double>(n) / (e[n] - e[0]);
        one_step = one_step_edges(std::max(std::fabs(e[0]), std::fabs(e[n])), (e[n] - e[0]) / n, n);
    }

    int of(double v) const {
        if (!(v >= e[0])) return -1;  // below, or NaN
        if (v >= e[n]) return (v == e[n] && e[n] == ubold) ? static_cast<int>(n) - 1 : -1;
        return static_cast<int>(locate(e, n, inv_width, one_step, v));
    }
};

// The reach of an inner edge e of equal-width edges from e0, as a share of
// max(|e|, |e - e0|), the magnitudes e was rounded at: values this close sit
// on the edge. 2^-50 is four to eight units in the last place (a power of two,
// so the reach is the same double as the Python binning's), so a far value
// widens no reach and an edge never moves across data.
constexpr double kSnapReach = 0x1p-50;

inline double snap_reach(double e, double e0) {
    const double distance = std::fabs(e - e0);
    const double reach = kSnapReach * (std::isfinite(distance) ? std::max(std::fabs(e), distance) : std::fabs(e));
    return std::isfinite(reach) ? reach : 0.0;
}

// Per inner edge of `bins`, the smallest value seen within reach of it
// (+inf while none); `note` takes the values one by one.
struct EdgeSnap {
    std::vector<double> lo, hi, best;

    explicit EdgeSnap(const Bins &bins) : lo(bins.n + 1), hi(bins.n + 1),
                                          best(bins.n + 1, std::numeric_limits<double>::infinity()) {
        for (std::size_t k = 1; k < bins.n; ++k) {
            const double tol = snap_reach(bins.e[k], bins.e[0]);
            lo[k] = bins.e[k] - tol;
            hi[k] = bins.e[k] + tol;
        }
    }

    // Whether the nearest edge of a value is its rounded position: edges
    // placed within a small fraction of a bin of their linear position.
    static bool by_position(const Bins &bins) { return bins.one_step && bins.n < (std::size_t(1) << 20); }

    // Notes `v` into `out` (per inner edge, the smallest value within reach so
    // far). A value within reach of an edge lies in one of the two bins beside it.
    void note(const Bins &bins, double v, double *out) const {
        if (by_position(bins)) {
            const double at = (v - bins.e[0]) * bins.inv_width;
            if (!(at > 0.5 && at < static_cast<double>(bins.n) - 0.5)) return;  // no inner edge near, or NaN
            const auto k = static_cast<std::size_t>(at + 0.5);
            if (v >= lo[k] && v <= hi[k] && v < out[k]) out[k] = v;
            return;
        }
        const int k = bins.of(v);
        if (k < 0) return;
        const auto b = static_cast<std::size_t>(k);
        if (b > 0 && v <= hi[b] && v < out[b]) out[b] = v;
        if (b + 1 < bins.n && v >= lo[b + 1] && v < out[b + 1]) out[b + 1] = v;
    }

    // Takes in the values noted into `out`.
    void join(const double *out) {
        for (std::size_t k = 1; k + 1 < best.size(); ++k) best[k] = std::min(best[k], out[k]);
    }

    // Each inner edge moved onto the smallest value within its reach: values
    // on an edge in the data's units, scaled a hair below it, open the upper
    // bin as the printed bound says.
    void apply(Bins &bins) const {
        for (std::size_t k = 1; k < bins.n; ++k) {
            if (best[k] <= hi[k]) bins.e[k] = best[k];
        }
    }
};

// The smallest value of `vals` within reach of each inner edge, into `best`,
// for edges placed within 2^-12 of a bin of their linear position: a value's
// nearest edge is its rounded position, and only values within 2^-8 of a bin
// of it (rare, but for values on the edges) take the exact test. The reach of
// an edge, 2^-50 of its magnitude or of the span, is under 2^-10 of a bin for
// edges placed by position (magnitudes under 2^40 bins, fewer than 2^20 bins).
void nearest_edge_values(const Bins &bins, const EdgeSnap &snap, const double *vals, std::size_t begin,
                         std::size_t end, std::size_t stride, double *best) {
    const double e0 = bins.e[0], inv_width = bins.inv_width, past = static_cast<double>(bins.n);
    const double *lo = snap.lo.data(), *hi = snap.hi.data();
    for (std::size_t i = begin; i < end; ++i) {
        const double v = vals[i * stride];
        const double at = (v - e0) * inv_width + 0.5;
        if (!(at >= 1.0 && at < past)) continue;  // no inner edge near, or NaN
        const auto k = static_cast<std::size_t>(at);
        if (std::fabs(at - static_cast<double>(k) - 0.5) > 0x1p-8) continue;
        if (v >= lo[k] && v <= hi[k] && v < best[k]) best[k] = v;
    }
}

void snap_edges(Bins &bins, const double *vals, std::size_t m, std::size_t stride, bool parallel) {
    if (bins.n < 2) return;
    EdgeSnap snap(bins);
    const std::size_t chunks = parallel && m >= kParallelRows ? chunks_for(m, bins.n + 1) : 1;
    const std::size_t width = bins.n + 1;
    std::vector<double> best(chunks * width, std::numeric_limits<double>::infinity());
    for_each_task(chunks, chunks > 1, [&](std::size_t c) {
        const std::size_t begin = m * c / chunks, end = m * (c + 1) / chunks;
        double *out = best.data() + c * width;
        if (EdgeSnap::by_position(bins)) {
            nearest_edge_values(bins, snap, vals, begin, end, stride, out);
        } else {
            for (std::size_t i = begin; i < end; ++i) snap.note(bins, vals[i * stride], out);
        }
    });
    for (std::size_t c = 0; c < chunks; ++c) snap.join(best.data() + c * width);
    snap.apply(bins);
}

Bins make_bins(const double *vals, std::size_t m, std::size_t stride, double lo, double hi, long long max_bins,
               bool parallel) {
    const std::size_t n = distinct_capped(vals, m, stride, static_cast<std::size_t>(max_bins));
    Bins bins(histogram_edges(lo, hi, static_cast<long long>(n)), hi);
    snap_edges(bins, vals, m, stride, parallel);
    return bins;
}

// ---------------------------------------------------------------------------
// Scoring of row groups
// ---------------------------------------------------------------------------

double metric_on(Metric metric, const double *y, const double *pred, const double *w, std::size_t m) {
    double value = kNaN;
    switch (metric) {
        case Metric::MSE:
        case Metric::MAE:
        case Metric::R2: {
            metrics::RegressionOutputs out;
            if (metric == Metric::MSE) out.mse = &value;
            if (metric == Metric::MAE) out.mae = &value;
            if (metric == Metric::R2) out.r2 = &value;
            metrics::regression_by_group(y, pred, w, nullptr, m, 1, out);
            return value;
        }
        case Metric::ACC:
        case Metric::AUC:
        case Metric::F1:
        case Metric::LogLoss:
        case Metric::Brier: {
            metrics::ClassificationOutputs out;
            if (metric == Metric::ACC) out.acc = &value;
            if (metric == Metric::AUC) out.auc = &value;
            if (metric == Metric::F1) out.f1 = &value;
            if (metric == Metric::LogLoss) out.log_loss = &value;
            if (metric == Metric::Brier) out.brier = &value;
            // ACC and F1 score predicted labels as given (no threshold), the
            // probability metrics the class-1 probability.
            const bool labels = metric == Metric::ACC || metric == Metric::F1;
            metrics::classification_by_group(y, pred, labels ? pred : nullptr, w, nullptr, m, 1, 0.5, out);
            return value;
        }
        case Metric::None:
            break;
    }
    throw std::invalid_argument("no metric to score the rows with.");
}

// The rows of G groups gathered group after group, in ascending row order:
// additive form a = scores, b = weights; metric form a = y, b = pred,
// c = weights.
struct Grouped {
    std::vector<Index> offsets;
    std::array<Buffer, kMaxColumns> cols;
    const Buffer &a() const { return cols[0]; }
    const Buffer &b() const { return cols[1]; }
    const Buffer &c() const { return cols[2]; }
    std::size_t size(std::size_t k) const { return static_cast<std::size_t>(offsets[k + 1] - offsets[k]); }
};

// MSE and MAE read only the errors: their rows are grouped as one column of
// y - pred (the difference the metric would take) instead of two.
bool reads_errors(Metric metric) { return metric == Metric::MSE || metric == Metric::MAE; }

std::array<const double *, kMaxColumns> columns_of(const Part &p, Metric metric) {
    if (metric == Metric::None) return {p.scores, p.weight, nullptr};
    if (reads_errors(metric)) return {p.y, nullptr, p.weight};
    return {p.y, p.pred, p.weight};
}

// What the first grouped column subtracts (see columns_of).
const double *subtracted_of(const Part &p, Metric metric) { return reads_errors(metric) ? p.pred : nullptr; }

// np.average of the group's scores (weighted when weights are given), or the
// metric of its rows; NaN for an empty group, and for a weighted group whose
// weights sum to 0: rows of weight 0 count for nothing, so such a group has
// no score (scored unweighted, it would be ranked beside weighted groups).
double score_group(const Grouped &g, std::size_t k, Metric metric, bool weighted) {
    const std::size_t m = g.size(k);
    if (m == 0) return kNaN;
    const auto o = static_cast<std::size_t>(g.offsets[k]);
    const double *a = g.a().data() + o;
    if (metric == Metric::None) {
        if (weighted) {
            const double *w = g.b().data() + o;
            const double total = np_sum(w, m);
            return total > 0.0 ? np_sum_product(a, w, m) / total : kNaN;
        }
        return np_sum(a, m) / static_cast<double>(m);
    }
    const double *w = nullptr;
    if (weighted) {
        w = g.c().data() + o;
        if (!(np_sum(w, m) > 0.0)) return kNaN;
    }
    return metric_on(metric, a, g.b().empty() ? nullptr : g.b().data() + o, w, m);  // no pred: a holds errors
}

// Runs of consecutive kept bins: neighbouring bins share an edge, so merging
// the kept intervals sorted by their lower bound joins exactly these runs.
std::vector<std::pair<std::size_t, std::size_t>> runs_of(const std::vector<char> &kept) {
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t k = 0; k < kept.size(); ++k) {
        if (!kept[k]) continue;
        if (!runs.empty() && runs.back().second + 1 == k) {
            runs.back().second = k;
        } else {
            runs.emplace_back(k, k);
        }
    }
    return runs;
}

// A kept region and the bins its merged rule record replaces: the bins whose
// interval lies inside the region's box clipped to the data range (all bins of
// the run, or none when the clipping shrank the box, i.e. a constant column).
struct Region {
    double lo, hi;            // box bounds, clipped to [lbold, ubold]
    std::size_t first, last;  // bins of the merged record
    bool merged;
};

std::vector<Region> keep_regions(const Bins &bins, double lbold, const std::vector<char> &kept,
                                 const std::vector<std::size_t> &count_of_bin, double min_samples) {
    std::vector<Region> regions;
    for (const auto &[a, b] : runs_of(kept)) {
        std::size_t count = 0;
        for (std::size_t k = a; k <= b; ++k) count += count_of_bin[k];
        if (!(min_samples <= static_cast<double>(count))) continue;
        Region r{std::max(bins.e[a], lbold), std::min(bins.e[b + 1], bins.ubold), 0, 0, false};
        // The box lies within the run's edges: no bin outside the run fits in it.
        for (std::size_t k = a; k <= b; ++k) {
            if (bins.e[k] >= r.lo && bins.e[k + 1] <= r.hi) {
                if (!r.merged) r.first = k;
                r.last = k;
                r.merged = true;
            }
        }
        regions.push_back(r);
    }
    return regions;
}

// Per-bin rules that no merged record replaced, in bin order.
void append_untouched(const std::vector<Rule> &per_bin, const std::vector<Region> &regions,
                      std::vector<Rule> &out) {
    std::vector<char> excluded(per_bin.size(), 0);
    for (const Region &r : regions) {
        if (!r.merged) continue;
        for (std::size_t k = r.first; k <= r.last; ++k) excluded[k] = 1;
    }
    for (std::size_t k = 0; k < per_bin.size(); ++k) {
        if (!excluded[k]) out.push_back(per_bin[k]);
    }
}

struct Frame {  // the first-feature interval of a two-feature inner search
    bool two;
    double lb1, ub1;
    Rule rule(double lo, double hi, double value, std::int64_t count, bool zero) const {
        return two ? Rule{lb1, ub1, lo, hi, value, count, zero} : Rule{lo, hi, kNaN, kNaN, value, count, zero};
    }
    Box box(double lo, double hi) const {
        return two ? Box{lb1, ub1, lo, hi, kNaN, kNaN} : Box{lo, hi, kNaN, kNaN, kNaN, kNaN};
    }
};

// The binned column of one search: its values at the search's rows (value i
// at vals[i * stride]) with their minimum and maximum.
struct Column {
    const double *vals;
    std::size_t m;
    std::size_t stride;
    double lo, hi;
    double operator[](std::size_t i) const { return vals[i * stride]; }
};

Column column_of(const double *vals, std::size_t m, std::size_t stride = 1) {
    Column c{vals, m, stride, 0.0, 0.0};
    min_max(vals, m, stride, c.lo, c.hi);
    return c;
}

// ---------------------------------------------------------------------------
// Strips: one-feature searches side by side over one grouping of the rows
// ---------------------------------------------------------------------------

// One one-feature search among the searches that share a grouping of the
// rows: the one search of a one-feature slicing, or the search along the
// second feature inside one first-feature bin. Its inner bin k is group
// base + k of the grouping.
struct Strip {
    Bins bins;
    double lo, hi;     // range of the binned values (of the test rows, overfit form)
    std::size_t m;     // rows binned (test rows, overfit form)
    std::size_t base;  // first group
    Frame frame;
    std::size_t end() const { return base + bins.n; }
};

// The rows of the searched parts grouped by strip and inner bin, in one
// counting sort per part: `rows` the weak-spot rows (or the test rows of the
// overfit form), `train` the train rows of the overfit form.
struct Grid {
    Grouped rows, train;
    Labels rows_label, train_label;
};

struct Gap {
    double value;
    bool zero;
};

// What tells the two searches apart: the weak-spot form scores its rows (and
// joins weak runs only when scores are additive); the overfit form scores
// the test-minus-train gap and always joins.
struct Form {
    const Part *rows;   // weak-spot rows, or test rows
    const Part *train;  // null in the weak-spot form
    const Settings *settings;

    bool overfit() const { return train != nullptr; }
    bool joins_runs() const { return overfit() || settings->metric == Metric::None; }

    // Values of the groups 0..groups-1 of `g` into `out`; returns each
    // group's first error in the order a group scored alone meets them (the
    // test score before the train score). Every score is a task of its own,
    // the largest groups first, so that the threads end together.
    std::vector<std::exception_ptr> values(const Grid &g, std::size_t groups, bool parallel,
                                           std::vector<Gap> &out) const {
        const Metric metric = settings->metric;
        auto scored = [&](std::size_t k) { return !overfit() || (g.rows.size(k) > 0 && g.train.size(k) > 0); };
        auto rows_of_task = [&](std::size_t t) { return t < groups ? g.rows.size(t) : g.train.size(t - groups); };
        std::vector<std::size_t> tasks;
        for (std::size_t k = 0; k < groups; ++k) {
            if (!scored(k)) continue;
            tasks.push_back(k);
            if (overfit()) tasks.push_back(groups + k);
        }
        // Many small groups are handed out in blocks, in order.
        constexpr std::size_t kSorted = 4096;
        if (tasks.size() <= kSorted) {
            std::stable_sort(tasks.begin(), tasks.end(),
                             [&](std::size_t a, std::size_t b) { return rows_of_task(a) > rows_of_task(b); });
        }
        const std::size_t block = tasks.size() <= kSorted ? 1 : tasks.size() / kSorted + 1;
        std::vector<double> score((overfit() ? 2 : 1) * groups, kNaN);
        std::vector<std::exception_ptr> errors(score.size());
        for_each_task((tasks.size() + block - 1) / block, parallel && tasks.size() > 1, [&](std::size_t b) {
            for (std::size_t j = b * block; j < std::min(tasks.size(), (b + 1) * block); ++j) {
                const std::size_t t = tasks[j];
                try {
                    score[t] = t < groups ? score_group(g.rows, t, metric, rows->weight != nullptr)
                                          : score_group(g.train, t - groups, metric, train->weight != nullptr);
                } catch (...) {
                    errors[t] = std::current_exception();
                }
            }
        });
        out.assign(groups, Gap{kNaN, false});
        for (std::size_t k = 0; k < groups; ++k) {
            if (!overfit()) {
                out[k] = {score[k], false};
            } else {
                out[k] = scored(k) ? Gap{score[k] - score[groups + k], false} : Gap{0.0, true};
                if (!errors[k]) errors[k] = errors[groups + k];
            }
        }
        errors.resize(groups);
        return errors;
    }

    // Groups the rows of both parts by their labels (of all rows, or of the
    // listed ones: label j is the one of row rows_list[j]).
    template <class RowsLabel, class TrainLabel>
    void group(std::size_t groups, RowsLabel rows_label, TrainLabel train_label, bool parallel, Grid &grid,
               const RowList *rows_list = nullptr, const RowList *train_list = nullptr) const {
        const Metric metric = settings->metric;
        Grouping<RowsLabel> of_rows(rows_list ? rows_list->size() : rows->n, groups, rows_label,
                                    columns_of(*rows, metric), rows_list ? rows_list->data() : nullptr,
                                    grid.rows.offsets, grid.rows.cols, parallel, subtracted_of(*rows, metric));
        if (!overfit()) {
            run_groupings(of_rows, static_cast<Grouping<RowsLabel> *>(nullptr), parallel);
        } else {  // both parts in the same parallel steps
            Grouping<TrainLabel> of_train(train_list ? train_list->size() : train->n, groups, train_label,
                                          columns_of(*train, metric), train_list ? train_list->data() : nullptr,
                                          grid.train.offsets, grid.train.cols, parallel,
                                          subtracted_of(*train, metric));
            run_groupings(of_rows, &of_train, parallel);
            grid.train_label = of_train.take_labels();
        }
        grid.rows_label = of_rows.take_labels();
    }
};

// For each of up to two parts (by their rows' group labels; null: no part),
// the rows whose group has a slot in `slot_of_group` (entry g + 1 for group
// g, entry 0 for rows without a group; -1 no slot), ascending. A region's rows
// are regrouped from this list rather than from all rows: few rows may be in
// regions, and a pass over all of them mostly skipping rows costs more.
// Large inputs are listed in chunks on threads (both parts in the same step),
// each chunk at the start of its own range, and the chunks' lists closed up
// in order.
std::array<RowList, 2> rows_with_slot(const std::array<const Labels *, 2> &labels,
                                      const std::vector<int> &slot_of_group, bool parallel) {
    std::array<RowList, 2> rows;
    std::array<std::size_t, 2> chunks{0, 0};
    std::array<std::vector<std::size_t>, 2> listed;
    for (std::size_t p = 0; p < 2; ++p) {
        if (labels[p] == nullptr) continue;
        const std::size_t n = labels[p]->size();
        chunks[p] = parallel && n >= kParallelRows ? chunks_for(n) : 1;
        rows[p].resize(n);
        listed[p].assign(chunks[p], 0);
    }
    const int *slot = slot_of_group.data() + 1;
    for_each_task(chunks[0] + chunks[1], parallel && chunks[0] + chunks[1] > 1, [&](std::size_t task) {
        const std::size_t p = task < chunks[0] ? 0 : 1, c = task - (p == 0 ? 0 : chunks[0]);
        const Labels &label = *labels[p];
        const std::size_t n = label.size(), begin = n * c / chunks[p], end = n * (c + 1) / chunks[p];
        RowList &out = rows[p];
        std::size_t m = begin;
        for (std::size_t i = begin; i < end; ++i) {
            out[m] = static_cast<Index>(i);
            m += static_cast<std::size_t>(slot[label[i]] >= 0);
        }
        listed[p][c] = m - begin;
    });
    for (std::size_t p = 0; p < 2; ++p) {
        if (labels[p] == nullptr) continue;
        const std::size_t n = labels[p]->size();
        std::size_t m = listed[p][0];
        for (std::size_t c = 1; c < chunks[p]; ++c) {
            const auto begin = static_cast<std::ptrdiff_t>(n * c / chunks[p]);
            std::copy(rows[p].begin() + begin, rows[p].begin() + begin + static_cast<std::ptrdiff_t>(listed[p][c]),
                      rows[p].begin() + static_cast<std::ptrdiff_t>(m));
            m += listed[p][c];
        }
        rows[p].resize(m);
    }
    return rows;
}

// scipy's percentileofscore of a box bound among the binned values of a
// strip, "weak" or "strict", from the strip's bin counts: box bounds are
// edges of the strip's bins or its range's ends, and bin k holds exactly the
// values e[k] <= v < e[k+1] (the largest value in the last bin). `count_below`
// counts the values below a bound the rows themselves, for a bound that is
// none of these.
template <class CountBelow>
double percentile_of_bound(const Strip &st, const Grouped &g, double bound, bool weak, CountBelow count_below) {
    const auto inner_end = st.bins.e.end() - 1;
    const auto edge = weak ? inner_end : std::find(st.bins.e.begin() + 1, inner_end, bound);
    std::size_t count = 0;
    if (bound > st.hi || (weak && bound == st.hi)) {
        count = st.m;
    } else if (!weak && bound <= st.lo) {
        count = 0;
    } else if (edge != inner_end) {  // values below inner edge j: the rows of bins 0..j-1
        const auto upto = static_cast<std::size_t>(edge - st.bins.e.begin());
        for (std::size_t k = 0; k < upto; ++k) count += g.size(st.base + k);
    } else {
        count = count_below(bound, weak);
    }
    return static_cast<double>(count) * (100.0 / static_cast<double>(st.m));
}

// The one-feature searches of all strips over one grouping of the rows of
// the form's parts (`rows_label`/`train_label`: group of each row, -1 none).
// Strip t's rule records and boxes go to found[t]; a strip whose scoring
// fails gets the first error of its search, in the order a search of that
// strip alone meets them, in failed[t] and no records. `count_below(t, bound,
// weak)` counts the values of strip t below a bound (percentiles of two-feature
// boxes only).
template <class RowsLabel, class TrainLabel, class CountBelow>
void search_strips(const Form &form, const std::vector<Strip> &strips, RowsLabel rows_label, TrainLabel train_label,
                   CountBelow count_below, bool parallel, std::vector<SearchResult> &found,
                   std::vector<std::exception_ptr> &failed) {
    const Settings &s = *form.settings;
    const std::size_t groups = strips.empty() ? 0 : strips.back().end();
    found.assign(strips.size(), SearchResult{});
    failed.assign(strips.size(), nullptr);
    Grid grid;
    form.group(groups, rows_label, train_label, parallel, grid);

    std::vector<Gap> values;
    const auto group_errors = form.values(grid, groups, parallel, values);

    // Per strip: the per-bin records, the kept bins and the regions to join.
    std::vector<std::vector<Rule>> per_bin(strips.size());
    std::vector<std::vector<Region>> regions(strips.size());
    std::vector<char> joins(strips.size(), 0);
    std::vector<int> merged_of_group(groups, -1);
    std::vector<std::size_t> first_merged(strips.size(), 0);
    int n_merged = 0;
    for (std::size_t t = 0; t < strips.size(); ++t) {
        const Strip &st = strips[t];
        for (std::size_t k = st.base; k < st.end() && !failed[t]; ++k) failed[t] = group_errors[k];
        if (failed[t]) continue;
        std::vector<char> kept(st.bins.n, 0);
        std::vector<std::size_t> count(st.bins.n);
        per_bin[t].reserve(st.bins.n);
        bool any = false;
        for (std::size_t k = 0; k < st.bins.n; ++k) {
            const Gap v = values[st.base + k];
            count[k] = grid.rows.size(st.base + k);
            per_bin[t].push_back(st.frame.rule(st.bins.e[k], st.bins.e[k + 1], v.value,
                                               static_cast<std::int64_t>(count[k]), v.zero));
            kept[k] = count[k] > 0 && s.score_sign * v.value <= s.score_sign * s.threshold_value;
            any = any || kept[k];
        }
        if (!any || !form.joins_runs()) {
            // Unjoined bins are regions of their own: each needs min_samples rows.
            for (std::size_t k = 0; k < st.bins.n; ++k) {
                if (kept[k] && s.min_samples <= static_cast<double>(count[k])) {
                    found[t].boxes.push_back(st.frame.box(st.bins.e[k], st.bins.e[k + 1]));
                }
            }
            continue;
        }
        joins[t] = 1;
        regions[t] = keep_regions(st.bins, st.lo, kept, count, s.min_samples);
        first_merged[t] = static_cast<std::size_t>(n_merged);
        for (const Region &r : regions[t]) {
            if (!r.merged) continue;
            for (std::size_t k = r.first; k <= r.last; ++k) merged_of_group[st.base + k] = n_merged;
            ++n_merged;
        }
    }

    std::vector<Gap> merged(static_cast<std::size_t>(n_merged));
    std::vector<std::exception_ptr> merged_errors(merged.size());
    Grid rg;
    if (n_merged > 0) {
        std::vector<int> slot_of_group(groups + 1, -1);
        std::copy(merged_of_group.begin(), merged_of_group.end(), slot_of_group.begin() + 1);
        const std::array<RowList, 2> listed = rows_with_slot(
            {&grid.rows_label, form.overfit() ? &grid.train_label : nullptr}, slot_of_group, parallel);
        const RowList &rows_in = listed[0], &train_in = listed[1];
        auto relabel = [&slot_of_group](const Labels &label, const RowList &list) {
            return [&slot_of_group, &label, &list](std::size_t j) {
                return slot_of_group[static_cast<std::size_t>(label[static_cast<std::size_t>(list[j])] + 1)];
            };
        };
        form.group(merged.size(), relabel(grid.rows_label, rows_in), relabel(grid.train_label, train_in), parallel,
                   rg, &rows_in, &train_in);
        merged_errors = form.values(rg, merged.size(), parallel, merged);
    }

    for (std::size_t t = 0; t < strips.size(); ++t) {
        if (failed[t]) continue;
        const Strip &st = strips[t];
        SearchResult &out = found[t];
        if (!joins[t]) {
            out.rules = std::move(per_bin[t]);
        } else {
            out.rules.reserve(per_bin[t].size());  // merged records replace one bin or more
            std::size_t j = first_merged[t];
            for (const Region &r : regions[t]) {
                if (!r.merged) continue;
                if (merged_errors[j]) {
                    failed[t] = merged_errors[j];
                    break;
                }
                out.rules.push_back(st.frame.rule(st.bins.e[r.first], st.bins.e[r.last + 1], merged[j].value,
                                                  static_cast<std::int64_t>(rg.rows.size(j)), merged[j].zero));
                ++j;
            }
            if (failed[t]) {
                out = SearchResult{};
                continue;
            }
            append_untouched(per_bin[t], regions[t], out.rules);
            for (const Region &r : regions[t]) out.boxes.push_back(st.frame.box(r.lo, r.hi));
        }
        if (st.frame.two) {
            for (Box &box : out.boxes) {
                auto below = [&](double bound, bool weak) { return count_below(t, bound, weak); };
                box.lb2q = percentile_of_bound(st, grid.rows, box.lb2, false, below);
                box.ub2q = percentile_of_bound(st, grid.rows, box.ub2, st.hi == box.ub2, below);
            }
        }
    }
}

void rethrow_first(const std::vector<std::exception_ptr> &errors) {
    for (const auto &error : errors) {
        if (error) std::rethrow_exception(error);
    }
}

// ---------------------------------------------------------------------------
// One slice feature
// ---------------------------------------------------------------------------

// The search over all rows: bins from `col` (the test values in the overfit
// form), rows placed by their values in `col`, train rows by `train_vals`.
void search_1d(const Form &form, const Column &col, const double *train_vals, std::size_t train_stride,
               bool parallel, SearchResult &out) {
    std::vector<Strip> strips{
        Strip{make_bins(col.vals, col.m, col.stride, col.lo, col.hi, form.settings->bins, parallel), col.lo, col.hi, col.m, 0,
              Frame{false, kNaN, kNaN}}};
    const Bins &bins = strips[0].bins;
    std::vector<SearchResult> found;
    std::vector<std::exception_ptr> failed;
    search_strips(
        form, strips, [&](std::size_t i) { return bins.of(col[i]); },
        [&](std::size_t i) { return bins.of(train_vals[i * train_stride]); },
        [](std::size_t, double, bool) -> std::size_t { return 0; }, parallel, found, failed);
    rethrow_first(failed);
    out.edges = bins.e;
    out.rules = std::move(found[0].rules);
    out.boxes = std::move(found[0].boxes);
}

// ---------------------------------------------------------------------------
// Two slice features
// ---------------------------------------------------------------------------

// Bins of the first feature of a two-feature search: np.digitize on the inner
// edges (the number of inner edges <= v, NaN counting as above all).
struct FirstBins {
    const std::vector<double> &e;
    std::size_t n;
    double inv_width;
    bool one_step;

    explicit FirstBins(const std::vector<double> &edges)
        : e(edges), n(edges.size() - 1), inv_width(static_cast<double>(n) / (edges[n] - edges[0])),
          one_step(one_step_edges(std::max(std::fabs(edges[0]), std::fabs(edges[n])), (edges[n] - edges[0]) / n, n)) {}

    // locate() places NaN, whose every comparison is false, in the last bin.
    int of(double v) const { return static_cast<int>(locate(e, n, inv_width, one_step, v)); }
};

// The bins of every first-feature bin's strip, flat, for labelling rows one
// after the other with few loads: Bins::of for edges placed within a step of
// their linear guess, in-range values tested after the guess is corrected
// (the corrections then need no bounds), other edges through Bins::of.
struct InnerBins {
    const Bins *bins = nullptr;  // null: no strip (no rows, or a failed bin)
    const double *e = nullptr;
    double e0 = 0, en = 0, inv_width = 0, top = 0;
    int base = 0, last = 0;
    bool one_step = false, closed = false;  // closed: the largest value lies on the last edge

    InnerBins() = default;
    explicit InnerBins(const Strip &st)
        : bins(&st.bins), e(st.bins.e.data()), e0(st.bins.e[0]), en(st.bins.e[st.bins.n]),
          inv_width(st.bins.inv_width), top(static_cast<double>(st.bins.n - 1)), base(static_cast<int>(st.base)),
          last(static_cast<int>(st.base + st.bins.n - 1)), one_step(st.bins.one_step), closed(en == st.bins.ubold) {}

    int of(double v) const {
        if (bins == nullptr) return -1;
        if (!one_step) {
            const int k = bins->of(v);
            return k < 0 ? -1 : base + k;
        }
        const double guess = (v - e0) * inv_width;
        std::int64_t k = guess > 0.0 ? static_cast<std::int64_t>(std::min(guess, top)) : 0;
        k -= static_cast<std::int64_t>(v < e[k]);
        k += static_cast<std::int64_t>(v >= e[k + 1]);
        if (v >= e0 && v < en) return base + static_cast<int>(k);
        return v == en && closed ? last : -1;
    }
};

// The second-feature values of one first-feature bin: row count, range
// (of equal extremes, -0.0 and 0.0, the first in row order, as a scan of the
// bin's rows finds it), whether all are finite, and the number of distinct
// values up to a cap.
struct Spread {
    std::size_t m = 0;
    double lo = kNaN, hi = kNaN;
    bool finite = true;
    std::size_t distinct = 0;
};

// Running range of a run of rows of one bin (of equal extremes the first
// met); `bad` turns NaN at the first value that is not finite (v - v is 0
// only for finite v).
struct RangeSum {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    double bad = 0.0;
    std::size_t m = 0;

    void add(double v) {
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
        bad += v - v;
        ++m;
    }
};

// The spreads of the second feature in every first-feature bin, and the
// first-feature bin of every row (`first_label`). Large inputs are cut in
// chunks on threads; the ranges and counts are gathered in kLanes lanes per
// chunk, the distinct values by a scan in row order that ends once every bin
// holds `cap` of them or has no rows left.
std::vector<Spread> spreads_by_bin(const Part &p, const FirstBins &first, std::size_t cap, bool parallel,
                                   Labels &first_label) {
    const std::size_t n = p.n, nb = first.n;
    const std::size_t chunks = parallel && n >= kParallelRows ? chunks_for(n, (kLanes + 1) * nb) : 1;
    const std::size_t ranges = chunks * kLanes;
    // Large caps (many bins) count distinct values by sorting each bin's
    // values: hash sets of every bin in every chunk, joined after, cost far
    // more. The count, min(distinct, cap), does not depend on the order.
    const bool by_sorting = cap > kSortedDistinctCap;
    first_label.resize(n);
    int *label = first_label.data();
    std::vector<RangeSum> sums(ranges * nb);
    std::vector<std::vector<DistinctCounter>> seen(
        by_sorting ? 0 : chunks, std::vector<DistinctCounter>(by_sorting ? 0 : nb, DistinctCounter(cap)));
    for_each_task(chunks, chunks > 1, [&](std::size_t c) {
        const std::size_t begin = n * c / chunks, end = n * (c + 1) / chunks;
        for (std::size_t i = begin; i < end; ++i) label[i] = first.of(p.c0[i * p.c0_stride]);
        RangeSum *own = sums.data() + c * kLanes * nb;
        over_lanes(n, ranges, c * kLanes, [&](std::size_t q, std::size_t i) {
            own[q * nb + static_cast<std::size_t>(label[i])].add(p.c1[i * p.c1_stride]);
        });
        if (by_sorting) return;
        // Distinct values: a bin is done once full or when its rows in this chunk are all seen.
        std::vector<std::size_t> left(nb, 0);
        std::size_t open = 0;
        for (std::size_t b = 0; b < nb; ++b) {
            for (std::size_t q = 0; q < kLanes; ++q) left[b] += own[q * nb + b].m;
            open += left[b] > 0;
        }
        std::vector<DistinctCounter> &counters = seen[c];
        for (std::size_t i = begin; i < end && open > 0; ++i) {
            const auto b = static_cast<std::size_t>(label[i]);
            if (left[b] == 0) continue;
            counters[b].add(p.c1[i * p.c1_stride]);
            if (--left[b] == 0 || counters[b].full()) {
                left[b] = 0;
                --open;
            }
        }
    });

    // Sorted distinct counts: every bin's values gathered (chunk after chunk).
    std::vector<std::size_t> at;  // (chunk, bin) -> where its values go
    Buffer values;
    if (by_sorting) {
        at.resize(chunks * nb + 1);
        std::size_t pos = 0;
        for (std::size_t b = 0; b < nb; ++b) {
            for (std::size_t c = 0; c < chunks; ++c) {
                at[c * nb + b] = pos;
                for (std::size_t q = 0; q < kLanes; ++q) pos += sums[(c * kLanes + q) * nb + b].m;
            }
        }
        at[chunks * nb] = pos;
        values.resize(n);
        for_each_task(chunks, chunks > 1, [&](std::size_t c) {
            std::vector<std::size_t> to(at.begin() + static_cast<std::ptrdiff_t>(c * nb),
                                        at.begin() + static_cast<std::ptrdiff_t>((c + 1) * nb));
            for (std::size_t i = n * c / chunks, end = n * (c + 1) / chunks; i < end; ++i) {
                values[to[static_cast<std::size_t>(label[i])]++] = p.c1[i * p.c1_stride] + 0.0;  // -0.0 -> 0.0
            }
        });
    }

    std::vector<Spread> out(nb);
    for_each_task(nb, chunks > 1 && nb > 1, [&](std::size_t b) {
        // Ranges are runs of rows joined in row order, and each keeps the first
        // of equal extremes: so does the join.
        RangeSum all;
        for (std::size_t r = 0; r < ranges; ++r) {
            const RangeSum &part = sums[r * nb + b];
            all.lo = part.lo < all.lo ? part.lo : all.lo;
            all.hi = part.hi > all.hi ? part.hi : all.hi;
            all.bad += part.bad;
            all.m += part.m;
        }
        Spread &sp = out[b];
        sp.m = all.m;
        if (sp.m == 0) return;
        sp.finite = all.bad == 0.0;
        sp.lo = all.lo;
        sp.hi = all.hi;
        if (by_sorting) {
            if (!sp.finite) return;  // refused later: no count needed (and NaN does not sort)
            double *v = values.data() + at[b];
            std::sort(v, v + sp.m);
            sp.distinct = static_cast<std::size_t>(std::unique(v, v + sp.m) - v);
            sp.distinct = std::min(sp.distinct, cap);
            return;
        }
        for (std::size_t c = 1; c < chunks; ++c) seen[0][b].join(seen[c][b]);
        sp.distinct = seen[0][b].size();
    });
    return out;
}

// Edges of the first feature of a two-feature search: equal-width bins, no
// more than the column's distinct values.
std::vector<double> outer_edges(const Column &c0, long long bins, bool parallel) {
    return make_bins(c0.vals, c0.m, c0.stride, c0.lo, c0.hi, bins, parallel).e;
}

// The two-feature search: the first feature binned over `c0` (the test
// values in the overfit form), the one-feature search along the second
// feature inside each of its bins with rows. All bins are searched over one
// grouping of the rows by (first-feature bin, second-feature bin), which
// keeps the rows of every inner bin in ascending row order as a grouping of
// the bin's own rows would. An error is the one of the lowest failing bin.
void search_2d(const Form &form, const Column &c0, bool parallel, SearchResult &out) {
    const Part &rows = *form.rows;
    const Settings &s = *form.settings;
    out.edges = outer_edges(c0, s.bins, parallel);
    const FirstBins first(out.edges);
    Labels first_label;
    const std::vector<Spread> spreads =
        spreads_by_bin(rows, first, static_cast<std::size_t>(s.bins), parallel, first_label);

    std::vector<std::exception_ptr> bin_error(first.n);
    std::vector<int> strip_of_bin(first.n, -1);
    std::vector<std::size_t> bin_of_strip;
    std::vector<Strip> strips;
    std::size_t groups = 0;
    for (std::size_t b = 0; b < first.n; ++b) {
        const double lb1 = std::max(c0.lo, out.edges[b]);
        const double ub1 = std::min(c0.hi, out.edges[b + 1]);
        const Spread &sp = spreads[b];
        out.bin_stats.push_back(sp.m == 0 ? BinStat{lb1, ub1, kNaN, kNaN, 0}
                                          : BinStat{lb1, ub1, sp.lo, sp.hi, static_cast<std::int64_t>(sp.m)});
        if (sp.m == 0) continue;
        try {
            if (!sp.finite) throw_not_finite();
            const std::size_t distinct = s.bins <= 1 ? static_cast<std::size_t>(s.bins) : sp.distinct;
            Bins bins(histogram_edges(sp.lo, sp.hi, static_cast<long long>(distinct)), sp.hi);
            strip_of_bin[b] = static_cast<int>(strips.size());
            bin_of_strip.push_back(b);
            strips.push_back(Strip{std::move(bins), sp.lo, sp.hi, sp.m, groups, Frame{true, lb1, ub1}});
            groups = strips.back().end();
        } catch (...) {
            bin_error[b] = std::current_exception();
        }
    }

    // The second feature's edges of every strip snapped onto its own rows' values.
    std::vector<EdgeSnap> snaps;
    std::vector<std::size_t> snap_at(strips.size() + 1, 0);
    snaps.reserve(strips.size());
    for (std::size_t t = 0; t < strips.size(); ++t) {
        snaps.emplace_back(strips[t].bins);
        snap_at[t + 1] = snap_at[t] + strips[t].bins.n + 1;
    }
    // Per first-feature bin, what the pass over the rows reads: a bin without
    // a strip of two bins or more reaches no edge (`past` 0).
    struct InnerSnap {
        double e0 = 0.0, inv_width = 0.0, past = 0.0;
        const double *lo = nullptr, *hi = nullptr;
        std::size_t at = 0, strip = 0;
        bool by_position = true;
    };
    std::vector<InnerSnap> plan(first.n);
    for (std::size_t t = 0; t < strips.size(); ++t) {
        const Bins &bn = strips[t].bins;
        if (bn.n < 2) continue;
        plan[bin_of_strip[t]] = InnerSnap{bn.e[0], bn.inv_width, static_cast<double>(bn.n), snaps[t].lo.data(),
                                          snaps[t].hi.data(), snap_at[t], t, EdgeSnap::by_position(bn)};
    }
    const std::size_t snap_chunks = parallel && rows.n >= kParallelRows ? chunks_for(rows.n, snap_at.back()) : 1;
    std::vector<double> snap_best(snap_chunks * snap_at.back(), std::numeric_limits<double>::infinity());
    for_each_task(snap_chunks, snap_chunks > 1, [&](std::size_t c) {
        double *out = snap_best.data() + c * snap_at.back();
        for (std::size_t i = rows.n * c / snap_chunks, end = rows.n * (c + 1) / snap_chunks; i < end; ++i) {
            const int b = first_label[i];
            if (b < 0) continue;
            const InnerSnap &p = plan[static_cast<std::size_t>(b)];
            const double v = rows.c1[i * rows.c1_stride];
            if (!p.by_position) {
                snaps[p.strip].note(strips[p.strip].bins, v, out + p.at);
                continue;
            }
            // As nearest_edge_values does, bin by bin.
            const double at = (v - p.e0) * p.inv_width + 0.5;
            if (!(at >= 1.0 && at < p.past)) continue;
            const auto k = static_cast<std::size_t>(at);
            if (std::fabs(at - static_cast<double>(k) - 0.5) > 0x1p-8) continue;
            double &best = out[p.at + k];
            if (v >= p.lo[k] && v <= p.hi[k] && v < best) best = v;
        }
    });
    for (std::size_t t = 0; t < strips.size(); ++t) {
        for (std::size_t c = 0; c < snap_chunks; ++c) snaps[t].join(snap_best.data() + c * snap_at.back() + snap_at[t]);
        snaps[t].apply(strips[t].bins);
    }

    // Group of a row from its first-feature bin.
    std::vector<InnerBins> inner(first.n);
    for (std::size_t t = 0; t < strips.size(); ++t) inner[bin_of_strip[t]] = InnerBins(strips[t]);
    auto label_in = [&inner](const Part &p, std::size_t i, int b) {
        return inner[static_cast<std::size_t>(b)].of(p.c1[i * p.c1_stride]);
    };
    const Part no_train;
    const Part &train = form.train ? *form.train : no_train;
    // Counts below a bound that is no edge: a scan of the strip's rows.
    auto count_below = [&](std::size_t t, double bound, bool weak) {
        const auto b = static_cast<int>(bin_of_strip[t]);
        std::size_t count = 0;
        for (std::size_t i = 0; i < rows.n; ++i) {
            if (first_label[i] != b) continue;
            const double v = rows.c1[i * rows.c1_stride];
            count += weak ? (v <= bound) : (v < bound);
        }
        return count;
    };
    std::vector<SearchResult> found;
    std::vector<std::exception_ptr> failed;
    search_strips(
        form, strips, [&](std::size_t i) { return label_in(rows, i, first_label[i]); },
        [&](std::size_t i) { return label_in(train, i, first.of(train.c0[i * train.c0_stride])); }, count_below,
        parallel, found, failed);
    for (std::size_t t = 0; t < strips.size(); ++t) bin_error[bin_of_strip[t]] = failed[t];
    rethrow_first(bin_error);
    std::size_t n_rules = 0, n_boxes = 0;
    for (const SearchResult &f : found) {
        n_rules += f.rules.size();
        n_boxes += f.boxes.size();
    }
    out.rules.reserve(n_rules);
    out.boxes.reserve(n_boxes);
    for (SearchResult &f : found) {
        out.rules.insert(out.rules.end(), f.rules.begin(), f.rules.end());
        out.boxes.insert(out.boxes.end(), f.boxes.begin(), f.boxes.end());
    }
}

void require_rows(std::size_t n, const char *what) {
    if (n == 0) throw std::invalid_argument(std::string(what) + " has no rows to slice.");
}

void require_bins(long long bins) {
    if (bins < 1) throw std::invalid_argument("bins must be a positive integer.");
}

bool closed_test(double v, double lb, double ub, bool closed) { return lb <= v && (closed ? v <= ub : v < ub); }

}  // namespace

std::size_t set_two_level_groups(std::size_t groups) { return two_level_groups.exchange(groups); }

Metric metric_from_name(const std::string &name) {
    static const char *names[] = {"MSE", "MAE", "R2", "ACC", "AUC", "F1", "LogLoss", "Brier"};
    for (int k = 0; k < 8; ++k) {
        if (name == names[k]) return static_cast<Metric>(k);
    }
    throw std::invalid_argument("Unknown metric '" + name +
                                "'; expected one of MSE, MAE, R2, ACC, AUC, F1, LogLoss, Brier.");
}

SearchResult weak_search(const Part &part, const Settings &settings) {
    require_rows(part.n, "the data");
    require_bins(settings.bins);
    SearchResult out;
    const bool parallel = part.n >= kParallelRows;
    const Column c0 = column_of(part.c0, part.n, part.c0_stride);
    const Form form{&part, nullptr, &settings};
    if (part.c1 == nullptr) {
        search_1d(form, c0, nullptr, 1, parallel, out);
    } else {
        search_2d(form, c0, parallel, out);
    }
    return out;
}

SearchResult overfit_search(const Part &train, const Part &test, const Settings &settings) {
    require_rows(test.n, "the test part");
    require_bins(settings.bins);
    if (settings.metric == Metric::None) throw std::invalid_argument("the overfit search needs a metric.");
    if ((train.c1 == nullptr) != (test.c1 == nullptr)) {
        throw std::invalid_argument("train and test parts must have the same slice columns.");
    }
    SearchResult out;
    const bool parallel = train.n + test.n >= kParallelRows;
    const Column t0 = column_of(test.c0, test.n, test.c0_stride);
    const Form form{&test, &train, &settings};
    if (test.c1 == nullptr) {
        search_1d(form, t0, train.c0, train.c0_stride, parallel, out);
    } else {
        search_2d(form, t0, parallel, out);
    }
    return out;
}

// Each box scans every row: the boxes are spread over threads on large inputs,
// each filling its own list, joined in box order afterwards.
Members region_members(std::size_t n_boxes, const double *lb1, const double *ub1, const bool *closed1,
                       const double *lb2, const double *ub2, const bool *closed2, std::size_t n,
                       const double *c0, const double *c1) {
    std::vector<std::vector<Index>> per_box(n_boxes);
    for_each_task(n_boxes, n >= kParallelRows, [&](std::size_t r) {
        std::vector<Index> &items = per_box[r];
        for (std::size_t i = 0; i < n; ++i) {
            if (!closed_test(c0[i], lb1[r], ub1[r], closed1[r])) continue;
            if (c1 && !closed_test(c1[i], lb2[r], ub2[r], closed2[r])) continue;
            items.push_back(static_cast<Index>(i));
        }
    });
    Members out;
    out.offsets.assign(n_boxes + 1, 0);
    std::size_t total = 0;
    for (std::size_t r = 0; r < n_boxes; ++r) total += per_box[r].size();
    out.items.reserve(total);
    for (std::size_t r = 0; r < n_boxes; ++r) {
        out.items.insert(out.items.end(), per_box[r].begin(), per_box[r].end());
        out.offsets[r + 1] = static_cast<Index>(out.items.size());
    }
    return out;
}

std::vector<double> conditional_max(std::size_t n_boxes, const double *lb1, const double *ub1,
                                    const bool *closed1, std::size_t n, const double *c0, const double *c1) {
    std::vector<double> out(n_boxes, kNaN);
    for_each_task(n_boxes, n >= kParallelRows, [&](std::size_t r) {
        bool any = false;
        double top = kNaN;
        for (std::size_t i = 0; i < n; ++i) {
            if (!closed_test(c0[i], lb1[r], ub1[r], closed1[r])) continue;
            // np.max propagates NaN
            top = !any ? c1[i] : ((std::isnan(top) || std::isnan(c1[i])) ? kNaN : std::max(top, c1[i]));
            any = true;
        }
        out[r] = top;
    });
    return out;
}

std::vector<double> score_members(const Part &part, Metric metric, const Members &members) {
    const std::size_t groups = members.offsets.size() - 1;
    std::vector<double> out(groups, kNaN);
    Grouped g;
    for (std::size_t r = 0; r < groups; ++r) {
        const auto begin = static_cast<std::size_t>(members.offsets[r]);
        const std::size_t m = static_cast<std::size_t>(members.offsets[r + 1]) - begin;
        if (m == 0) continue;
        partition(m, 1, [](std::size_t) { return 0; }, columns_of(part, metric), members.items.data() + begin,
                  g.offsets, g.cols, false, subtracted_of(part, metric));
        out[r] = score_group(g, 0, metric, part.weight != nullptr);
    }
    return out;
}

}  // namespace kelvra::slicing
