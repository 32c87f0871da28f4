// Dependency-graph orders over node indices: graphlib's static order, priorities and reported cycle.
// Expected values are graphlib's own for the same registrations (every node added in index order,
// then each link as `add(to, from)`).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "velmora/tessel_tools/core/topocore.hpp"

namespace topo = velmora::topo;

namespace {

struct OrderCase {
    const char* name;
    std::size_t n;
    std::vector<topo::Link> links;
    std::vector<std::uint32_t> order;
    std::vector<std::int64_t> via;
    std::vector<std::uint32_t> priority;
    std::uint32_t levels;
};

TEST(StaticOrder, HandsNodesOutAsGraphlibDoes) {
    const OrderCase cases[] = {
        {"empty", 0, {}, {}, {}, {}, 0},
        {"isolated nodes in index order", 3, {}, {0, 1, 2}, {-1, -1, -1}, {1, 1, 1}, 1},
        // 0 depends on 1 and 2, which both depend on 3
        {"diamond", 4, {{1, 0}, {2, 0}, {3, 1}, {3, 2}}, {3, 1, 2, 0}, {-1, 2, 3, 1}, {3, 2, 2, 1}, 3},
        // a predecessor named twice must be handed out before the node is released, by the second link
        {"duplicate link", 2, {{0, 1}, {0, 1}}, {0, 1}, {-1, 1}, {1, 2}, 2},
        // roots first, whatever their index; a node waits for its last predecessor
        {"roots first", 4, {{3, 0}, {2, 1}, {1, 0}}, {2, 3, 1, 0}, {-1, -1, 1, 2}, {3, 2, 1, 1}, 3},
    };
    for (const auto& c : cases) {
        const topo::Order o = topo::static_order(c.n, c.links);
        EXPECT_TRUE(o.complete) << c.name;
        EXPECT_EQ(o.nodes, c.order) << c.name;
        EXPECT_EQ(o.via, c.via) << c.name;
        EXPECT_EQ(o.priority, c.priority) << c.name;
        EXPECT_EQ(o.levels, c.levels) << c.name;
        EXPECT_FALSE(topo::has_cycle(c.n, c.links)) << c.name;
        EXPECT_TRUE(topo::find_cycle(c.n, c.links).empty()) << c.name;
    }
}

struct CycleCase {
    const char* name;
    std::size_t n;
    std::vector<topo::Link> links;
    std::vector<std::uint32_t> cycle;
    std::vector<std::int64_t> via;
};

TEST(Cycles, ReportsTheCycleGraphlibFinds) {
    const CycleCase cases[] = {
        {"self loop", 1, {{0, 0}}, {0, 0}, {-1, 0}},
        {"cycle behind a root", 4, {{0, 1}, {1, 2}, {2, 3}, {3, 1}}, {1, 2, 3, 1}, {0, 1, 2, 3}},
        // the search leaves the dead end 1 and finds the cycle on the second branch
        {"cycle on a later branch", 5, {{0, 1}, {0, 2}, {2, 3}, {3, 2}, {4, 0}}, {2, 3, 2}, {1, 2, 3}},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(topo::static_order(c.n, c.links).complete) << c.name;
        EXPECT_TRUE(topo::has_cycle(c.n, c.links)) << c.name;
        std::vector<std::uint32_t> nodes;
        std::vector<std::int64_t> via;
        for (const topo::CycleStep& step : topo::find_cycle(c.n, c.links)) {
            nodes.push_back(step.node);
            via.push_back(step.via);
        }
        EXPECT_EQ(nodes, c.cycle) << c.name;
        EXPECT_EQ(via, c.via) << c.name;
    }
}

TEST(StaticOrder, LongChainNeedsNoRecursion) {
    const std::size_t n = 1000000;
    std::vector<topo::Link> links;
    for (std::uint32_t i = 0; i + 1 < n; ++i) links.push_back({i, i + 1});
    const topo::Order o = topo::static_order(n, links);
    ASSERT_TRUE(o.complete);
    EXPECT_EQ(o.levels, n);
    links.push_back({static_cast<std::uint32_t>(n - 1), 0});
    EXPECT_EQ(topo::find_cycle(n, links).size(), n + 1);
}

}  // namespace
