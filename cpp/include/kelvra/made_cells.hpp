// The cell of a table's column holding each value a method made, on the model
// scale.
//
// A column's cells are held as their distinct values, sorted ascending (no
// NaN, -0.0 written as 0.0), with the row of the first cell holding each. Most
// made values (perturbed numbers) are held by no cell: a bit filter of the
// distinct values rules out nearly all of them with one read each, and only
// the values it lets through are searched among the sorted values. Many values
// let through are searched in their sorted order, each search starting where
// the last one ended, so the reads of a long column follow one another; fewer,
// but still many for a long column's sample, find their blocks by one walk
// along the sample. A filter past the core's caches is read ahead of the
// values that test it, so that the waits on memory overlap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvra::made_cells {

// Bits of the filter per distinct value, at least (the words are a power of two): about one value in two
// hundred not held passes it.
constexpr std::size_t kFilterBits = 16;

// Which values a column's cells may hold. A value sets three bits of one 64-bit
// word, all taken from the high bits of its bit pattern times an odd
// constant; a value whose three bits are not all set is held by no cell. Equal
// values have equal bits (-0.0 is written 0.0 first), so a held value is
// never denied.
class HeldSet;

class HeldFilter {
public:
    HeldFilter() = default;
    HeldFilter(const double *distinct, std::size_t n);
    bool empty() const { return words_.empty(); }
    bool may_hold(double value) const;
    // Reads the filter through once, in order: a cold filter then answers from the cache, where values in
    // random order would each wait on memory.
    void warm() const;
    // Asks for the word a value reads ahead of its test: values in random order read a filter past the
    // core's caches at random, and each read asked ahead overlaps the others' waits.
    void prefetch(double value) const;
    std::size_t lines() const { return words_.size() / 8; }
    // The words and the shift that takes a value's mixed bits to its word (for a pass of many values).
    const std::uint64_t *words() const { return words_.data(); }
    unsigned shift() const { return shift_; }

private:
    friend class HeldSet;  // sets the words of its cells as it groups them
    std::vector<std::uint64_t> words_;
    unsigned shift_ = 64;
};

// Distinct values per block of a long column's sample: one cache line.
constexpr std::size_t kSampleStep = 8;

// The last value of each block of kSampleStep distinct values: a search
// reads this short array (in cache) and then one block of the long column,
// where a search of the whole column waits on memory at every step.
std::vector<double> block_sample(const double *distinct, std::size_t n);

// Which values a number column's cells hold on the model scale, nothing more: whether a made value is held,
// not by which row. Built from the raw numbers in a few passes, with no sort: the distinct values grouped by
// their filter word (a counting sort by the word), so that a value the filter lets through is compared with
// the few values of its word only. Values as its codec puts them, ((x is NaN ? fill : x) - low) / scale, each
// step rounded, -0.0 as 0.0 (a missing cell holds the fill's value, as the column's sorted cells do).
class HeldSet {
public:
    HeldSet() = default;
    HeldSet(const double *raw, std::size_t n, double fill, double low, double scale);
    // False when some cell's value is NaN on the model scale: the set is then not to be used (the column's
    // sorted cells refuse such a value).
    bool complete() const { return complete_; }
    std::size_t size() const { return values_.size(); }
    const HeldFilter &filter() const { return filter_; }
    // Whether a cell holds `value` (read as it is: -0.0 is to be given as 0.0; NaN is held by none).
    bool holds(double value) const;

private:
    HeldFilter filter_;
    std::vector<double> values_;          // distinct values, grouped by filter word
    std::vector<std::uint32_t> starts_;  // values_[starts_[w] .. starts_[w + 1]) hash to word w
    bool complete_ = true;
};

// A column's cells: `distinct` (n values, ascending, no NaN, no -0.0) and the
// row of the first cell holding each; both borrowed, they must outlive it.
// With `set`, only whether values are held is known (mapped_back alone reads such cells).
struct HeldCells {
    const double *distinct;
    const std::int64_t *rows;
    std::size_t size;
    const HeldFilter *filter;  // nullptr: every value is searched
    const std::vector<double> *sample = nullptr;  // block_sample of distinct, or nullptr
    const HeldSet *set = nullptr;
};

// How made values are read before they are looked up: numbers as they are
// (-0.0 as 0.0, NaN matching nothing); category codes as the arithmetic reads
// them, rounded half to even, NaN as 0, kept within 0..n_codes-1.
struct Reading {
    std::int64_t n_codes = 0;  // 0: numbers
};

// out[i]: the row of the cell holding values[i * stride] (-1: no cell holds it).
// Values let through the filter are searched in sorted order once there are
// `sorted_from` of them or more and the column holds as many distinct values.
void held_rows(const HeldCells &cells, const double *values, std::size_t n, std::ptrdiff_t stride,
               const Reading &reading, std::int64_t *out, std::size_t sorted_from = 4096);

// held_rows of a number column's raw values put on the model scale on the way, as its codec puts them:
// v = ((x is NaN ? fill : x) - low) / scale, each step rounded (numpy's arithmetic), -0.0 read as 0.0. One
// pass over raw, a tile of values at a time: the column on the model scale is never held.
void scaled_held_rows(const HeldCells &cells, const double *raw, std::size_t n, double fill, double low, double scale,
                      std::int64_t *out, std::size_t sorted_from = 4096);

// scaled_held_rows told by its hits alone: the positions i of the raw values some cell holds, in order (`at`),
// and the row found for each (`found`). A long column of made values that hardly any cell holds is answered
// without a row per value being written and read back.
void scaled_held_hits(const HeldCells &cells, const double *raw, std::size_t n, double fill, double low, double scale,
                      std::vector<std::int64_t> &at, std::vector<std::int64_t> &found, std::size_t sorted_from = 4096);

// Made number columns mapped back to the data's units, each looked up on the way. For column k: the
// values x[i * row_stride + cols[k] * col_stride] (i < n) are looked up among cells[k], and out[k * n + i] is
// the value times scale[k] plus offset[k], each step rounded (as numpy's values * scale + offset);
// held[k] tells whether a cell holds any of them (such a column is then built from its cells instead).
// The rows of x are read once (a tile of rows at a time, every column taken from them); each row of out is
// then looked up and mapped back in one pass, no row of a cell kept (whether one is held is all that is told).
// An x laid out by column (row_stride 1) is looked up and mapped back from where its columns lie.
void mapped_back(const HeldCells *cells, const double *x, std::size_t n, std::ptrdiff_t row_stride,
                 std::ptrdiff_t col_stride, const std::size_t *cols, std::size_t k, const double *scale, const double *offset, double *out,
                 bool *held, std::size_t sorted_from = 4096);

// Number columns put on the model scale into a row-major matrix: for each entry c of cols,
// out[i * n_cols + cols[c]] = ((raw[c][i] is NaN ? fill[c] : raw[c][i]) - low[c]) / scale[c], each step rounded
// (numpy's arithmetic), i < n_rows. A tile of rows at a time: the tile's rows of out stay in cache while every
// column writes its cells, where a column written down the rows alone would write a line of every row.
void scaled_into(double *out, std::size_t n_rows, std::size_t n_cols, const std::size_t *cols, std::size_t k,
                 const double *const *raw, const double *fill, const double *low, const double *scale);

// Made values of a category column read as its codes (as held_rows reads them, n_codes >= 1): codes[i] is
// values[i * stride] rounded half to even, NaN as 0, kept within 0..n_codes-1; counts[c] (n_codes of them, set
// to 0 first) how many values read as code c.
void read_codes(const double *values, std::size_t n, std::ptrdiff_t stride, std::int64_t n_codes, std::int64_t *codes,
                std::int64_t *counts);

}  // namespace kelvra::made_cells
