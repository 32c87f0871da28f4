// The arithmetic of pandas' frames in the record reader, free of the interpreter: the columns a
// block's placement slice names (its length and items, defined for any 64-bit bounds and steps), the
// check that a frame's blocks fill each of its columns exactly once, and a MultiIndex's codes
// checked against the lengths of its levels and its sort order. Nothing here needs a level's or an
// axis' values, so a lazy range (a RangeIndex of a billion values is a few bytes in a pickle) is
// checked by its length alone. velmora.storage._plaindata's pandas builders use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace velmora::framecore {

// How many columns slice(start, stop, step) places: ceil((stop - start) / step). Answered only for
// the slices pandas writes (0 <= start <= stop, step >= 1), for which nothing overflows.
inline std::optional<std::uint64_t> slice_length(std::int64_t start, std::int64_t stop, std::int64_t step) {
    if (start < 0 || stop < start || step < 1) return std::nullopt;
    const std::uint64_t span = static_cast<std::uint64_t>(stop - start), s = static_cast<std::uint64_t>(step);
    return span / s + (span % s != 0 ? 1 : 0);
}

// The k-th column of such a slice, for k below its length: start + k * step, which stays below stop.
inline std::int64_t slice_item(std::int64_t start, std::int64_t step, std::uint64_t k) {
    return start + static_cast<std::int64_t>(k * static_cast<std::uint64_t>(step));
}

// The columns of a frame of `width` columns that its blocks fill, each at most once.
class Columns {
public:
    enum class Fill { Done, Outside, Twice };

    explicit Columns(std::uint64_t width) : width_(width), filled_(static_cast<std::size_t>(width), 0) {}

    Fill fill(std::int64_t c) {
        if (c < 0 || static_cast<std::uint64_t>(c) >= width_) return Fill::Outside;
        unsigned char& slot = filled_[static_cast<std::size_t>(c)];
        if (slot) return Fill::Twice;
        slot = 1;
        return Fill::Done;
    }

private:
    std::uint64_t width_;
    std::vector<unsigned char> filled_;
};

// The codes of one level of a MultiIndex.
struct Codes {
    const std::int64_t* data;
    std::size_t size;
};

// What is wrong with a MultiIndex's codes, the first fault in level order.
struct CodesFault {
    enum Kind { None, Unequal, Past, Below } kind = None;
    std::size_t level = 0;
    std::int64_t code = 0;  // the code past its level or below -1
};

// The codes against their levels' lengths: all of one length, each within its level or -1 (missing).
inline CodesFault check_codes(const std::vector<Codes>& codes, const std::vector<std::uint64_t>& level_lengths) {
    for (std::size_t i = 0; i < codes.size(); ++i) {
        if (codes[i].size != codes[0].size) return {CodesFault::Unequal, i, 0};
        for (std::size_t j = 0; j < codes[i].size; ++j) {
            const std::int64_t c = codes[i].data[j];
            if (c < -1) return {CodesFault::Below, i, c};
            if (c >= 0 && static_cast<std::uint64_t>(c) >= level_lengths[i]) return {CodesFault::Past, i, c};
        }
    }
    return {};
}

// How many leading levels have their code tuples in lexicographic order (codes of one length): the
// deepest sort order a MultiIndex may state.
inline std::size_t lexsort_depth(const std::vector<Codes>& codes) {
    const std::size_t n = codes.empty() ? 0 : codes[0].size;
    if (n < 2) return codes.size();
    // Whether neighbours j and j + 1 are still equal in every level before the one looked at.
    std::vector<unsigned char> tied(n - 1, 1);
    for (std::size_t level = 0; level < codes.size(); ++level) {
        const std::int64_t* c = codes[level].data;
        for (std::size_t j = 0; j + 1 < n; ++j)
            if (tied[j] && c[j + 1] < c[j]) return level;
        for (std::size_t j = 0; j + 1 < n; ++j) tied[j] = tied[j] && c[j + 1] == c[j];
    }
    return codes.size();
}

}  // namespace velmora::framecore
