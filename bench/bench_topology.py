"""Dependency graphs on layered DAGs of 10^3 to 10^5 dotted keys: orders, downstream subgraphs and
graph extraction.

Peers, timed in the same run:
- "plain Python, same work": the same function in plain Python doing what velmora does: orders from
  graphlib's sorter (velmora reproduces its order), the subgraph walked level by level with every
  reached node expanded once and a reachable cycle found by counting in-links afterwards;
- "plain Python, level by level": the subgraph as a recursion that expands every node of a level
  again, however often it was reached before (more work on dense graphs);
- "graphlib batches", "networkx ...": the libraries a user would pick, on the same graph (the
  networkx graph is built before the timing).
"""

import graphlib
import random

import networkx as nx

from velmora.tessel_tools.core import _topology as topo


class Plain:
    """The functions written in plain Python."""

    @staticmethod
    def graph_reverse(graph_forward):
        out = {}
        for node, preds in graph_forward.items():
            for p in preds:
                if p not in out:
                    out[p] = set()
                out[p].add(node)
        return out

    @staticmethod
    def get_subgraph(keys=None, graph=None, graph_backward=None, _new_graph=None):
        keys = set() if keys is None else keys
        graph = {} if graph is None else graph
        _new_graph = {} if _new_graph is None else _new_graph
        if graph_backward is None:
            graph_backward = Plain.graph_reverse(graph)
        level = set()
        for k in keys:
            succ = graph_backward.get(k, set())
            level.update(succ)
            for s in succ:
                if s not in _new_graph:
                    _new_graph[s] = set()
                _new_graph[s].add(k)
        if level:
            return Plain.get_subgraph(level, graph_backward=graph_backward, _new_graph=_new_graph)
        return _new_graph

    @staticmethod
    def get_subgraph_once(keys=None, graph=None, graph_backward=None, _new_graph=None):
        keys = set() if keys is None else keys
        graph = {} if graph is None else graph
        _new_graph = {} if _new_graph is None else _new_graph
        if graph_backward is None:
            graph_backward = Plain.graph_reverse(graph)
        reached, links, level = set(), [], []

        def expand(k, inside):
            for s in graph_backward.get(k, set()):
                if s not in _new_graph:
                    _new_graph[s] = set()
                _new_graph[s].add(k)
                if s not in reached:
                    reached.add(s)
                    level.append(s)
                if inside:
                    links.append((k, s))

        for k in keys:
            expand(k, False)
        while level:
            current, level = level, []
            for k in current:
                expand(k, True)
        waiting = dict.fromkeys(reached, 0)
        successors = {}
        for a, b in links:
            waiting[b] += 1
            successors.setdefault(a, []).append(b)
        ready = [n for n, w in waiting.items() if w == 0]
        for n in ready:
            for b in successors.get(n, ()):
                waiting[b] -= 1
                if waiting[b] == 0:
                    ready.append(b)
        if len(ready) < len(reached):
            raise RecursionError("the successors of the given keys run in a cycle")
        return _new_graph

    @staticmethod
    def get_topo_order(graph):
        return list(graphlib.TopologicalSorter(graph).static_order())

    @staticmethod
    def get_exec_order(graph):
        priority = {}
        for k in graphlib.TopologicalSorter(graph).static_order():
            priority[k] = max((priority[p] for p in graph.get(k, set())), default=0) + 1
        table = {}
        for k, p in priority.items():
            if p not in table:
                table[p] = set()
            table[p].add(k)
        return [table[i] for i in range(1, len(table) + 1)]

    @staticmethod
    def extract_graph(constrains):
        forward, backward = {}, {}
        for deps, _func, targets in constrains:
            deps = (deps,) if isinstance(deps, str) else deps
            targets = (targets,) if isinstance(targets, str) else targets
            for t in targets:
                if t not in forward:
                    forward[t] = set()
                forward[t].update(deps)
            for d in deps:
                if d not in backward:
                    backward[d] = set()
                backward[d].update(targets)
        return forward, backward


def graphlib_batches(graph):
    """graphlib's own grouping: the batches its sorter hands out."""
    ts = graphlib.TopologicalSorter(graph)
    ts.prepare()
    out = []
    while ts.is_active():
        batch = ts.get_ready()
        out.append(set(batch))
        ts.done(*batch)
    return out


def layered_dag(n, width, fanin, rng):
    """`n` dotted keys in layers of `width`; each key past the first layer depends on `fanin` keys
    of the layer before it and, now and then, on one further back."""
    layers = [[f"layer{l}.node{i}.value" for i in range(width)] for l in range(n // width)]
    graph = {}
    for l in range(1, len(layers)):
        for node in layers[l]:
            preds = set(rng.sample(layers[l - 1], fanin))
            if l > 1 and rng.random() < 0.2:
                preds.add(rng.choice(layers[rng.randrange(l - 1)]))
            graph[node] = preds
    return graph, layers


def run(suite):
    rng = random.Random(2024)
    for n, width in [(1_000, 50), (10_000, 200), (100_000, 1_000)]:
        graph, _ = layered_dag(n, width, 3, rng)
        backward = topo.graph_reverse(graph)
        dg = nx.DiGraph((p, node) for node, preds in graph.items() for p in preds)
        size = f"{n} nodes"

        assert topo.get_topo_order(graph) == Plain.get_topo_order(graph)
        assert topo.get_exec_order(graph) == Plain.get_exec_order(graph) == graphlib_batches(graph)
        suite.compare("topology", f"get_topo_order, {size}", lambda: topo.get_topo_order(graph), {
            "plain Python, same work (graphlib static_order)": lambda: Plain.get_topo_order(graph),
            "networkx topological_sort": lambda: list(nx.topological_sort(dg)),
        })
        suite.compare("topology", f"get_exec_order, {size}", lambda: topo.get_exec_order(graph), {
            "plain Python, same work": lambda: Plain.get_exec_order(graph),
            "graphlib batches": lambda: graphlib_batches(graph),
            "networkx topological_generations": lambda: list(nx.topological_generations(dg)),
        })

        for changed in (1, 10, 100):
            keys = set(rng.sample(list(backward), changed))
            expected = topo.get_subgraph(keys, graph_backward=backward)
            assert expected == Plain.get_subgraph(keys, graph_backward=backward)
            assert expected == Plain.get_subgraph_once(keys, graph_backward=backward)
            suite.compare("topology", f"get_subgraph, {changed} changed, {size}",
                          lambda: topo.get_subgraph(keys, graph_backward=backward),
                          {"plain Python, same work": lambda: Plain.get_subgraph_once(keys, graph_backward=backward),
                           "plain Python, level by level": lambda: Plain.get_subgraph(keys, graph_backward=backward)})

        items = [(tuple(preds), None, node) for node, preds in graph.items()]
        assert topo.extract_graph(items) == Plain.extract_graph(items)
        suite.compare("topology", f"extract_graph, {size}", lambda: topo.extract_graph(items),
                      {"plain Python, same work": lambda: Plain.extract_graph(items)})
