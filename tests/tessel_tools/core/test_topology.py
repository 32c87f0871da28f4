"""Dependency graphs: graphs of constraint items, reversal, nodes, downstream subgraphs and orders."""

import collections
import functools
import graphlib
import random
import subprocess
import sys
import textwrap

import pytest

from velmora.tessel_tools.core import _topology as topo

# D depends on B and C, which both depend on A.
DIAMOND = {"D": {"B", "C"}, "B": {"A"}, "C": {"A"}}

ORDERING = ["get_topo_order", "get_node_priority", "get_priority_node", "get_exec_order"]


def sorter_order(graph):
    return list(graphlib.TopologicalSorter(graph).static_order())


def outcome(fn, *args):
    try:
        return ("ok", fn(*args))
    except Exception as exc:
        return (type(exc), exc.args)


def predecessors(graph):
    """Node -> set of predecessors, every node of the graph included."""
    preds = collections.defaultdict(set)
    for node, coll in graph.items():
        preds[node].update(coll)
        for p in coll:
            preds[p]
    return preds


def longest_chains(graph):
    """Number of nodes on the longest chain of predecessors ending at each node."""
    preds = predecessors(graph)

    @functools.lru_cache(maxsize=None)
    def chain(node):
        return 1 + max((chain(p) for p in preds[node]), default=0)

    return {node: chain(node) for node in preds}


def downstream(keys, graph):
    """What get_subgraph must answer, from reachability: every node reachable in one or more
    steps, mapped to its predecessors among the start nodes and those nodes."""
    succ = collections.defaultdict(set)
    for node, coll in graph.items():
        for p in coll:
            succ[p].add(node)
    reached, frontier = set(), list(keys)
    while frontier:
        nxt = [s for k in frontier for s in succ[k] if s not in reached]
        reached.update(nxt)
        frontier = nxt
    walked = set(keys) | reached
    return {s: {k for k in walked if s in succ[k]} for s in reached}


def random_dag(rng, n):
    """A DAG over mixed node types, with sets, lists (with repeats), tuples and frozensets, and
    nodes that occur only among predecessors."""
    nodes = [rng.choice([f"k{i}", i, ("k", i), f"q.{i}"]) for i in range(n)]
    rng.shuffle(nodes)
    graph = {}
    for i in rng.sample(range(n), k=rng.randint(0, n)):
        preds = rng.sample(nodes[:i], k=min(i, rng.randint(0, 4)))
        kind = rng.choice([set, list, tuple, frozenset, "repeats"])
        graph[nodes[i]] = preds + preds[:1] if kind == "repeats" else kind(preds)
    return graph


RANDOM_DAGS = [random_dag(random.Random(seed), random.Random(seed).randint(0, 14)) for seed in range(300)]


# ---------------------------------------------------------------------------------------------
# Orders


def test_worked_example():
    order = topo.get_topo_order(DIAMOND)
    assert order[0] == "A" and order[-1] == "D" and set(order[1:3]) == {"B", "C"}
    assert topo.get_all_nodes(DIAMOND) == {"A", "B", "C", "D"}
    assert topo.get_node_priority(DIAMOND) == {"A": 1, "B": 2, "C": 2, "D": 3}
    assert topo.get_priority_node(DIAMOND) == {1: {"A"}, 2: {"B", "C"}, 3: {"D"}}
    assert topo.get_exec_order(DIAMOND) == [{"A"}, {"B", "C"}, {"D"}]
    assert topo.graph_reverse(DIAMOND) == {"B": {"D"}, "C": {"D"}, "A": {"B", "C"}}


def test_orders_of_random_graphs():
    for graph in RANDOM_DAGS:
        order = topo.get_topo_order(graph)
        assert order == sorter_order(graph), graph

        chains = longest_chains(graph)
        priority = topo.get_node_priority(graph)
        assert priority == chains and list(priority) == order, graph

        table = topo.get_priority_node(graph)
        levels = max(chains.values(), default=0)
        assert list(table) == list(range(1, levels + 1)), graph
        assert table == {level: {n for n in chains if chains[n] == level} for level in table}, graph

        assert topo.get_exec_order(graph) == [table[level] for level in table], graph


def test_order_hands_out_the_node_objects_graphlib_does():
    # Equal nodes named by different objects: the sorter keeps the first object it met, but hands
    # out a node freed by a predecessor as the graph's key names it.
    first, key = "".join(["n", "1"]), "".join(["n", "1"])
    assert first == key and first is not key
    graph = {"y": [first], key: ["z"], 2: [True], 1.0: []}
    ours, theirs = topo.get_topo_order(graph), sorter_order(graph)
    assert [id(x) for x in ours] == [id(x) for x in theirs]
    assert [id(x) for x in topo.get_node_priority(graph)] == [id(x) for x in theirs]


@pytest.mark.parametrize(
    "graph",
    [{}, None, {"a": []}, {"a": set(), "b": ()}],
    ids=["empty", "none", "one node", "no edges"],
)
def test_graphs_without_edges(graph):
    nodes = sorter_order(graph)
    assert topo.get_topo_order(graph) == nodes
    assert topo.get_node_priority(graph) == {n: 1 for n in nodes}
    assert topo.get_exec_order(graph) == ([set(nodes)] if nodes else [])


CYCLES = {
    "self loop": {"a": ["a"]},
    "two nodes": {"a": {"b"}, "b": {"a"}},
    "behind a chain": {"d": ["c"], "c": ["b", "x"], "b": ["c"], "x": []},
    "repeated predecessor": {"a": ["b", "b"], "b": ["c"], "c": ("a",)},
    "two cycles": {1: [2], 2: [1], 3: [4], 4: [3, 1]},
}


@pytest.mark.parametrize("name", ORDERING)
@pytest.mark.parametrize("graph", CYCLES.values(), ids=CYCLES.keys())
def test_cycles_raise_graphlibs_cycle_error(name, graph):
    with pytest.raises(graphlib.CycleError) as theirs:
        sorter_order(graph)
    with pytest.raises(graphlib.CycleError) as ours:
        getattr(topo, name)(graph)
    assert ours.value.args == theirs.value.args
    assert ours.value.args[0] == "nodes are in a cycle"


class Mapping:
    """A graph that is no dict, with the two dictionary operations the functions use."""

    def __init__(self, data):
        self.data = data

    def items(self):
        return self.data.items()

    def get(self, key, default=None):
        return self.data.get(key, default)


@pytest.mark.parametrize(
    "graph, priority",
    [
        (Mapping({"c": ["b"], "b": ("a",)}), {"a": 1, "b": 2, "c": 3}),
        (collections.UserDict({"c": ["b"], "b": ("a",)}), {"a": 1, "b": 2, "c": 3}),
        ({"c": "ab", "b": {"a": 0}}, {"a": 1, "b": 2, "c": 3}),  # texts and dicts are iterated
        ({"b": iter(["a"]), "c": ["b"]}, {"a": 1, "b": 1, "c": 2}),  # b's iterator is spent by the sort
    ],
    ids=["mapping", "userdict", "text and dict collections", "iterator collection"],
)
def test_graphs_of_other_types(graph, priority):
    assert topo.get_node_priority(graph) == priority


@pytest.mark.parametrize(
    "name, graph, error, message",
    [
        ("get_topo_order", {"a": 5}, TypeError, "Value after * must be an iterable, not int"),
        ("get_exec_order", {"a": None}, TypeError, "Value after * must be an iterable, not NoneType"),
        ("get_node_priority", {"a": [["b"]]}, TypeError, "unhashable type: 'list'"),
        ("get_topo_order", 5, AttributeError, "'int' object has no attribute 'items'"),
        ("graph_reverse", {"a": 5}, TypeError, "'int' object is not iterable"),
        ("graph_reverse", {"a": [{}]}, TypeError, "unhashable type: 'dict'"),
        ("graph_reverse", [("a", "b")], AttributeError, "'list' object has no attribute 'items'"),
        ("get_all_nodes", {"a": 5}, TypeError, "'int' object is not iterable"),
        ("get_all_nodes", Mapping({"a": [[1]]}), TypeError, "unhashable type: 'list'"),
        ("get_all_nodes", None, AttributeError, "'NoneType' object has no attribute 'items'"),
    ],
)
def test_unusable_graphs(name, graph, error, message):
    with pytest.raises(error) as info:
        getattr(topo, name)(graph)
    assert str(info.value) == message


def test_sorter_errors_are_graphlibs():
    for graph in [{"a": 5}, {"a": [["b"]]}, {"a": [1], 1: 2.5}]:
        assert outcome(topo.get_topo_order, graph) == outcome(sorter_order, graph)


class Intruder:
    """A node whose hashing adds an entry to a graph that is being walked."""

    def __init__(self, graph):
        self.graph = graph

    def __hash__(self):
        self.graph[object()] = []
        return 1


@pytest.mark.parametrize("name", ["graph_reverse", "get_all_nodes", "get_topo_order", "get_node_priority"])
def test_graph_changed_while_walked(name):
    graph = {}
    graph["a"] = [Intruder(graph)]
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        getattr(topo, name)(graph)


def test_collection_changed_while_walked():
    preds = set()

    class Grows:
        def __hash__(self):
            return 7

        def __eq__(self, other):
            preds.add(len(preds) + 100)
            return False

    preds.update([Grows(), Grows()])
    with pytest.raises(RuntimeError, match="Set changed size during iteration"):
        topo.get_topo_order({"a": preds})


# ---------------------------------------------------------------------------------------------
# Subgraphs


@pytest.mark.parametrize(
    "keys, expected",
    [
        ({"A"}, {"B": {"A"}, "C": {"A"}, "D": {"B", "C"}}),
        (["A", "B"], {"B": {"A"}, "C": {"A"}, "D": {"B", "C"}}),
        (("B",), {"D": {"B"}}),  # C is never walked, so D's set lacks it
        ({"D"}, {}),
        ({"X"}, {}),
        ("AB", {"B": {"A"}, "C": {"A"}, "D": {"B", "C"}}),  # a text gives its characters
    ],
)
def test_subgraph_of_worked_example(keys, expected):
    assert topo.get_subgraph(keys, DIAMOND) == expected
    assert topo.get_subgraph(keys, graph_backward=topo.graph_reverse(DIAMOND)) == expected


def test_subgraph_without_arguments():
    assert topo.get_subgraph() == {}
    assert topo.get_subgraph(None, None, None, None) == {}


def test_subgraphs_of_random_graphs():
    rng = random.Random(7)
    for graph in RANDOM_DAGS:
        nodes = list(topo.get_all_nodes(graph))
        keys = rng.sample(nodes, k=min(len(nodes), rng.randint(1, 3)))
        assert topo.get_subgraph(keys, graph) == downstream(keys, graph), (graph, keys)


def test_subgraph_fills_the_given_dict():
    graph = {"c": {"b"}, "b": {"a"}}
    kept = {"q"}
    given = {"b": kept}
    result = topo.get_subgraph({"a"}, graph, None, given)
    assert result is given and given["b"] is kept
    assert given == {"b": {"q", "a"}, "c": {"b"}}


def test_subgraph_walks_chains_beyond_the_recursion_limit():
    n = sys.getrecursionlimit() * 3
    chain = {i + 1: [i] for i in range(n)}
    result = topo.get_subgraph([0], chain)
    assert len(result) == n and result[n] == {n - 1}


@pytest.mark.parametrize(
    "backward, keys",
    [
        ({"a": {"a"}}, ["a"]),
        ({"a": ["b"], "b": ["c"], "c": ["b"]}, ["a"]),
        ({"s": ["x", "y"], "x": ["z"], "y": ["z"], "z": ["w"], "w": ["x"]}, "s"),
    ],
    ids=["self loop", "cycle behind a step", "cycle behind a join"],
)
def test_subgraph_of_a_reachable_cycle_raises(backward, keys):
    with pytest.raises(RecursionError, match="cycle"):
        topo.get_subgraph(keys, graph_backward=backward)


def test_subgraph_ignores_an_unreachable_cycle():
    backward = {"a": ["b"], "x": ["y"], "y": ["x"]}
    assert topo.get_subgraph(["a"], graph_backward=backward) == {"b": {"a"}}


def test_subgraph_through_other_mapping_types():
    class Preds(list):
        add = list.append

    class Graph(dict):
        pass

    given = Graph(c=Preds(["x"]))
    result = topo.get_subgraph(iter(["a"]), None, Mapping({"a": ["b"], "b": ("c",)}), given)
    assert result is given and given == {"c": ["x", "b"], "b": {"a"}}


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((["a"], None, 5), AttributeError, "'int' object has no attribute 'get'"),
        ((["a"], None, {"a": 5}), TypeError, "'int' object is not iterable"),
        (([["a"]], DIAMOND), TypeError, "unhashable type: 'list'"),
        ((5, DIAMOND), TypeError, "'int' object is not iterable"),
        ((["A"], [("B", "A")]), AttributeError, "'list' object has no attribute 'items'"),
    ],
)
def test_subgraph_errors(args, error, message):
    with pytest.raises(error) as info:
        topo.get_subgraph(*args)
    assert str(info.value) == message


# ---------------------------------------------------------------------------------------------
# Graphs of constraint items


class Key(str):
    pass


@pytest.mark.parametrize(
    "items, forward, backward",
    [
        ([(("q.f", "q.g"), None, "q.h")], {"q.h": {"q.f", "q.g"}}, {"q.f": {"q.h"}, "q.g": {"q.h"}}),
        ([("q.f", None, ["q.g", "q.h"])], {"q.g": {"q.f"}, "q.h": {"q.f"}}, {"q.f": {"q.g", "q.h"}}),
        (
            [("a", None, "t"), (["b", "a"], None, ("t", "u"))],
            {"t": {"a", "b"}, "u": {"a", "b"}},
            {"a": {"t", "u"}, "b": {"t", "u"}},
        ),
        ([((), None, "t"), (Key("x.y"), None, {"u"})], {"t": set(), "u": {"x.y"}}, {"x.y": {"u"}}),
        ([], {}, {}),
    ],
    ids=["text target", "list targets", "targets named twice", "no deps, text subclass", "no items"],
)
def test_extract_graph(items, forward, backward):
    graph_forward, graph_backward = topo.extract_graph(items)
    assert graph_forward == forward and graph_backward == backward
    assert list(graph_forward) == list(forward) and list(graph_backward) == list(backward)


def test_extract_graph_keeps_order_of_first_mention():
    items = iter([("c", None, "d"), (("a", "c"), None, ["b", "d"]), ("b", None, "e")])
    graph_forward, graph_backward = topo.extract_graph(items)
    assert list(graph_forward) == ["d", "b", "e"]
    assert list(graph_backward) == ["c", "a", "b"]


def test_extract_graph_of_an_item_depending_on_itself():
    graph_forward, _ = topo.extract_graph([(("a", "b"), None, ("b",))])
    with pytest.raises(graphlib.CycleError):
        topo.get_exec_order(graph_forward)


@pytest.mark.parametrize(
    "items, error, message",
    [
        ([("a", None)], ValueError, "not enough values to unpack (expected 3, got 2)"),
        ([("a", None, "b", "c")], ValueError, "too many values to unpack (expected 3)"),
        ([["a", None, "b", "c"]], ValueError, "too many values to unpack (expected 3)"),
        ([5], TypeError, "cannot unpack non-iterable int object"),
        ([(None, None, "t")], TypeError, "'NoneType' object is not iterable"),
        ([("a", None, 3)], TypeError, "'int' object is not iterable"),
        ([(["a"], None, [["t"]])], TypeError, "unhashable type: 'list'"),
        ([([{}], None, "t")], TypeError, "unhashable type: 'dict'"),
        (None, TypeError, "'NoneType' object is not iterable"),
    ],
)
def test_extract_graph_errors(items, error, message):
    with pytest.raises(error) as info:
        topo.extract_graph(items)
    assert str(info.value) == message


# ---------------------------------------------------------------------------------------------
# Caller data that must not crash the interpreter


def nested_tuple(depth):
    node = ()
    for _ in range(depth):
        node = (node,)
    return node


DEEP_CALLS = {
    "graph_reverse": lambda deep: topo.graph_reverse({"a": [deep]}),
    "get_subgraph keys": lambda deep: topo.get_subgraph([deep], {}),
    "get_subgraph successors": lambda deep: topo.get_subgraph(["a"], None, {"a": (deep,)}),
    "get_all_nodes": lambda deep: topo.get_all_nodes({"a": [deep]}),
    "get_topo_order": lambda deep: topo.get_topo_order({"a": [deep]}),
    "get_node_priority": lambda deep: topo.get_node_priority(Mapping({"a": (deep,)})),
    "get_priority_node": lambda deep: topo.get_priority_node({"a": iter([deep])}),
    "get_exec_order": lambda deep: topo.get_exec_order({"a": [deep]}),
    "extract_graph deps": lambda deep: topo.extract_graph([([deep], None, "t")]),
    "extract_graph targets": lambda deep: topo.extract_graph([("d", None, (deep,))]),
}


@pytest.mark.parametrize("call", DEEP_CALLS.values(), ids=DEEP_CALLS.keys())
def test_deeply_nested_node_raises_recursion_error(call):
    # Hashing such a tuple would overflow the C stack; it must end in RecursionError instead.
    with pytest.raises(RecursionError):
        call(nested_tuple(200_000))


def test_nested_tuple_nodes_within_the_limit_work():
    node = nested_tuple(50)
    assert topo.get_topo_order({"a": [node]}) == [node, "a"]


# ---------------------------------------------------------------------------------------------
# Module globals, arguments and import names


def test_replaced_globals_take_effect(monkeypatch):
    made = []

    class Sorter(graphlib.TopologicalSorter):
        def __init__(self, graph=None):
            made.append(graph)
            super().__init__(graph)

    monkeypatch.setattr(topo, "TopologicalSorter", Sorter)
    assert topo.get_topo_order(DIAMOND)[-1] == "D"
    assert topo.get_exec_order(DIAMOND) == [{"A"}, {"B", "C"}, {"D"}]
    assert made == [DIAMOND, DIAMOND]
    monkeypatch.undo()

    monkeypatch.setattr(topo, "get_node_priority", lambda graph: {"x": 2, "y": 1, "z": 2})
    assert topo.get_priority_node(DIAMOND) == {2: {"x", "z"}, 1: {"y"}}
    assert topo.get_exec_order(DIAMOND) == [{"y"}, {"x", "z"}]

    monkeypatch.setattr(topo, "get_priority_node", lambda graph: {1: "first", 2: "second"})
    assert topo.get_exec_order(DIAMOND) == ["first", "second"]

    monkeypatch.setattr(topo, "graph_reverse", lambda graph: {"A": ["Z"]})
    assert topo.get_subgraph({"A"}, DIAMOND) == {"Z": {"A"}}


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: topo.get_topo_order(), "get_topo_order() takes exactly 1 positional argument (0 given)"),
        (lambda: topo.graph_reverse({}, {}), "graph_reverse() takes exactly 1 positional argument (2 given)"),
        (lambda: topo.get_subgraph(1, 2, 3, 4, 5), "get_subgraph() takes at most 4 positional arguments (5 given)"),
        (lambda: topo.get_subgraph(new_graph={}), "get_subgraph() got an unexpected keyword argument 'new_graph'"),
        (lambda: topo.extract_graph([], constrains=[]),
         "extract_graph() got multiple values for keyword argument 'constrains'"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_arguments_by_keyword():
    assert topo.get_exec_order(graph=DIAMOND) == [{"A"}, {"B", "C"}, {"D"}]
    assert topo.extract_graph(constrains=[("a", None, "b")]) == ({"b": {"a"}}, {"a": {"b"}})
    given = {}
    assert topo.get_subgraph(_new_graph=given, keys=["B"], graph=DIAMOND) is given == {"D": {"B"}}


def test_module_names():
    assert topo.__all__ == [
        "graph_reverse", "get_subgraph", "get_all_nodes", "get_topo_order",
        "get_node_priority", "get_priority_node", "get_exec_order", "extract_graph",
    ]
    assert topo.TopologicalSorter is graphlib.TopologicalSorter


@pytest.mark.parametrize(
    "first, second",
    [("velmora.tessel_tools.core._topology", "tessel_tools.core._topology"),
     ("tessel_tools.core._topology", "velmora.tessel_tools.core._topology")],
)
def test_one_module_under_both_import_names(first, second):
    script = f"""
        import importlib, sys
        a = importlib.import_module({first!r})
        b = importlib.import_module({second!r})
        if a is not b:
            raise SystemExit(f"two modules: {{a}}, {{b}}")
        if a.__name__ != "velmora.tessel_tools.core._topology":
            raise SystemExit(a.__name__)
        if a.get_exec_order({{"b": ["a"]}}) != [{{"a"}}, {{"b"}}]:
            raise SystemExit("wrong order")
    """
    subprocess.run([sys.executable, "-c", textwrap.dedent(script)], check=True, timeout=60)
