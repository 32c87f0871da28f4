// Orders of dependency graphs over node indices, free of the interpreter: the order in which
// graphlib's TopologicalSorter hands nodes out, each node's priority, the cycle it reports, and a
// plain cycle test. The module maps Python objects to indices (by their hashing and equality) and
// the results back to objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora::topo {

// A link from a node to one that depends on it (its successor).
struct Link {
    std::uint32_t from, to;
};

// The successors of each of `n` nodes, each node's in the order its links were given.
struct Adjacency {
    std::vector<std::uint32_t> start;  // node i's successors: entries [start[i], start[i + 1])
    std::vector<std::uint32_t> to;     // per entry: the successor
    std::vector<std::uint32_t> link;   // per entry: the index of its link among those given

    Adjacency(std::size_t n, const std::vector<Link>& links) : start(n + 1, 0), to(links.size()), link(links.size()) {
        for (const Link& l : links) ++start[l.from + 1];
        for (std::size_t i = 0; i < n; ++i) start[i + 1] += start[i];
        std::vector<std::uint32_t> cursor(start.begin(), start.end() - 1);
        for (std::size_t k = 0; k < links.size(); ++k) {
            const std::uint32_t at = cursor[links[k].from]++;
            to[at] = links[k].to;
            link[at] = static_cast<std::uint32_t>(k);
        }
    }
};

// The static order of a graph, as TopologicalSorter(graph).static_order() hands its nodes out:
// first the nodes without predecessors in index order, then each node as soon as its last
// predecessor has been handed out, in the order the predecessors were handed out and, for each, in
// the order of its links. A node's priority is 1 without predecessors, else one more than the highest
// of its predecessors'.
struct Order {
    std::vector<std::uint32_t> nodes;     // handed out, in order
    std::vector<std::int64_t> via;        // per node handed out: the link that released it; -1 for a root
    std::vector<std::uint32_t> priority;  // by node index
    std::uint32_t levels = 0;             // the highest priority; 0 for an empty graph
    bool complete = true;                 // false: nodes on or behind a cycle were never handed out
};

inline Order static_order(std::size_t n, const std::vector<Link>& links) {
    const Adjacency adj(n, links);
    std::vector<std::uint32_t> waiting(n, 0);
    for (const Link& l : links) ++waiting[l.to];
    Order o;
    o.nodes.reserve(n);
    o.via.reserve(n);
    o.priority.assign(n, 1);
    for (std::uint32_t i = 0; i < n; ++i) {
        if (waiting[i] == 0) {
            o.nodes.push_back(i);
            o.via.push_back(-1);
        }
    }
    for (std::size_t head = 0; head < o.nodes.size(); ++head) {
        const std::uint32_t u = o.nodes[head];
        const std::uint32_t next = o.priority[u] + 1;
        for (std::uint32_t at = adj.start[u]; at < adj.start[u + 1]; ++at) {
            const std::uint32_t v = adj.to[at];
            if (o.priority[v] < next) o.priority[v] = next;
            if (--waiting[v] == 0) {
                o.nodes.push_back(v);
                o.via.push_back(adj.link[at]);
            }
        }
    }
    o.complete = o.nodes.size() == n;
    if (o.complete && n) o.levels = o.priority[o.nodes.back()];
    return o;
}

// One node of a reported cycle, and the link it was reached by (-1: the search started there).
struct CycleStep {
    std::uint32_t node;
    std::int64_t via;
};

// The cycle graphlib's CycleError reports: a depth-first search from each node in index order,
// following successors in link order; the first node met again while it is on the search path
// closes the cycle, which runs from that node along the path and back to it (so it is named twice).
// Empty when the graph has no cycle.
inline std::vector<CycleStep> find_cycle(std::size_t n, const std::vector<Link>& links) {
    const Adjacency adj(n, links);
    std::vector<char> seen(n, 0);
    std::vector<std::int64_t> on_stack(n, -1);  // position on the path, or -1
    std::vector<CycleStep> path;
    std::vector<std::uint32_t> cursor;  // per path entry: the next successor entry to follow
    for (std::uint32_t first = 0; first < n; ++first) {
        if (seen[first]) continue;
        CycleStep step{first, -1};
        while (true) {
            if (seen[step.node]) {
                if (on_stack[step.node] >= 0) {
                    std::vector<CycleStep> cycle(path.begin() + on_stack[step.node], path.end());
                    cycle.push_back(step);
                    return cycle;
                }
            } else {
                seen[step.node] = 1;
                cursor.push_back(adj.start[step.node]);
                on_stack[step.node] = static_cast<std::int64_t>(path.size());
                path.push_back(step);
            }
            bool advanced = false;
            while (!path.empty()) {
                const std::uint32_t top = path.back().node;
                std::uint32_t& at = cursor.back();
                if (at < adj.start[top + 1]) {
                    step = CycleStep{adj.to[at], adj.link[at]};
                    ++at;
                    advanced = true;
                    break;
                }
                on_stack[top] = -1;
                path.pop_back();
                cursor.pop_back();
            }
            if (!advanced) break;
        }
    }
    return {};
}

// Whether the links between `n` nodes close a cycle.
inline bool has_cycle(std::size_t n, const std::vector<Link>& links) {
    const Adjacency adj(n, links);
    std::vector<std::uint32_t> waiting(n, 0);
    for (const Link& l : links) ++waiting[l.to];
    std::vector<std::uint32_t> ready;
    ready.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i)
        if (!waiting[i]) ready.push_back(i);
    for (std::size_t head = 0; head < ready.size(); ++head) {
        const std::uint32_t u = ready[head];
        for (std::uint32_t at = adj.start[u]; at < adj.start[u + 1]; ++at)
            if (--waiting[adj.to[at]] == 0) ready.push_back(adj.to[at]);
    }
    return ready.size() < n;
}

}  // namespace velmora::topo
