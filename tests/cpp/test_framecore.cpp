// The arithmetic of pandas' frames in the record reader: placement slices at the 64-bit edges (under
// UBSan in scripts/sanitize), every column filled once, and a MultiIndex's codes and sort order
// checked against what pandas' own verification answers.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "velmora/storage/framecore.hpp"

namespace frame = velmora::framecore;

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The items of slice(start, stop, step), as Python's range gives them (a few at most).
std::vector<std::int64_t> items(std::int64_t start, std::int64_t stop, std::int64_t step) {
    std::vector<std::int64_t> out;
    const std::uint64_t n = *frame::slice_length(start, stop, step);
    for (std::uint64_t k = 0; k < n; ++k) out.push_back(frame::slice_item(start, step, k));
    return out;
}

frame::CodesFault fault(const std::vector<std::vector<std::int64_t>>& codes,
                        const std::vector<std::uint64_t>& lengths) {
    std::vector<frame::Codes> views;
    for (const auto& c : codes) views.push_back({c.data(), c.size()});
    return frame::check_codes(views, lengths);
}

std::size_t depth(const std::vector<std::vector<std::int64_t>>& codes) {
    std::vector<frame::Codes> views;
    for (const auto& c : codes) views.push_back({c.data(), c.size()});
    return frame::lexsort_depth(views);
}

}  // namespace

TEST(Placement, SliceLengthsAreRangeLengths) {
    struct Case {
        std::int64_t start, stop, step;
        std::uint64_t length;
    } cases[] = {
        {0, 0, 1, 0},           {0, 3, 1, 3},           {0, 3, 2, 2},        {0, 4, 2, 2},
        {1, 3, kMax, 1},        {0, kMax, kMax, 1},     {0, kMax, 1, static_cast<std::uint64_t>(kMax)},
        {kMax - 1, kMax, kMax, 1}, {kMax, kMax, 1, 0},  {2, 9, 3, 3},        {0, 1, kMax - 1, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(frame::slice_length(c.start, c.stop, c.step), c.length) << c.start << ":" << c.stop << ":" << c.step;
}

TEST(Placement, SlicesPandasNeverWritesHaveNoLength) {
    for (auto [start, stop, step] : std::vector<std::array<std::int64_t, 3>>{
             {-1, 2, 1}, {3, 2, 1}, {0, 2, 0}, {0, 2, -1}, {0, 2, std::numeric_limits<std::int64_t>::min()}})
        EXPECT_FALSE(frame::slice_length(start, stop, step)) << start << ":" << stop << ":" << step;
}

TEST(Placement, ItemsStayBelowTheStopAtTheEdges) {
    EXPECT_EQ(items(0, 3, 2), (std::vector<std::int64_t>{0, 2}));
    EXPECT_EQ(items(1, 3, kMax), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(items(kMax - 2, kMax, kMax), (std::vector<std::int64_t>{kMax - 2}));
    EXPECT_EQ(items(kMax - 3, kMax, 2), (std::vector<std::int64_t>{kMax - 3, kMax - 1}));
}

TEST(Columns, EachFilledOnceWithinTheWidth) {
    frame::Columns columns(2);
    EXPECT_EQ(columns.fill(0), frame::Columns::Fill::Done);
    EXPECT_EQ(columns.fill(2), frame::Columns::Fill::Outside);  // exactly at the edge
    EXPECT_EQ(columns.fill(-1), frame::Columns::Fill::Outside);
    EXPECT_EQ(columns.fill(kMax), frame::Columns::Fill::Outside);
    EXPECT_EQ(columns.fill(0), frame::Columns::Fill::Twice);
    EXPECT_EQ(columns.fill(1), frame::Columns::Fill::Done);
    frame::Columns none(0);
    EXPECT_EQ(none.fill(0), frame::Columns::Fill::Outside);
}

TEST(Codes, WithinTheirLevelsOrMissing) {
    using F = frame::CodesFault;
    EXPECT_EQ(fault({{0, 1, -1}, {2, 0, 0}}, {2, 3}).kind, F::None);
    EXPECT_EQ(fault({}, {}).kind, F::None);
    const F past = fault({{0, 1}, {0, 3}}, {2, 3});
    EXPECT_EQ(past.kind, F::Past);
    EXPECT_EQ(past.level, 1u);
    EXPECT_EQ(past.code, 3);
    const F below = fault({{0, -2}}, {1000000000});
    EXPECT_EQ(below.kind, F::Below);
    EXPECT_EQ(below.code, -2);
    EXPECT_EQ(fault({{0, 1}, {0}}, {2, 1}).kind, F::Unequal);
    EXPECT_EQ(fault({{0}}, {0}).kind, F::Past);  // an empty level has no code but -1
    EXPECT_EQ(fault({{-1}}, {0}).kind, F::None);
    EXPECT_EQ(fault({{kMax - 1}}, {static_cast<std::uint64_t>(kMax)}).kind, F::None);
}

TEST(Codes, LexsortDepthAsPandasCountsIt) {
    // pandas' _lexsort_depth: the largest k whose first k levels' code tuples are in order.
    EXPECT_EQ(depth({{0, 0, 1, 1}, {0, 1, 0, 1}}), 2u);
    EXPECT_EQ(depth({{0, 0, 1, 1}, {1, 0, 0, 1}}), 1u);
    EXPECT_EQ(depth({{1, 0}, {0, 1}}), 0u);
    EXPECT_EQ(depth({{0, 1}, {5, 0}}), 2u);  // a later level may fall where an earlier one rose
    EXPECT_EQ(depth({{-1, 0}, {1, 0}}), 2u);  // missing (-1) sorts as the number it is
    EXPECT_EQ(depth({{0}, {9}, {3}}), 3u);
    EXPECT_EQ(depth({{}, {}}), 2u);
}
