"""Plain-Python versions of the gate-map layering and of the gate-index and command converters,
written step by step as the operations are defined. The tests compare the extension modules with
them, and the benchmarks time the modules against them.

One difference from a literal reading: a multi-qubit gate at position 0 of a list has no command
before it and fails the alignment-mark check, instead of reading the list's last command.
"""

import re

import numpy as np

# ---------------------------------------------------------------------------------------------
# Layering


def extract_align_info(stdgatemap):
    align_info = {}
    for qubit, cmds in stdgatemap.items():
        for i, cmd in enumerate(cmds):
            op, qubits, params = cmd
            if op.count(":"):
                if op not in align_info:
                    align_info[op] = {}
                align_info[op][qubit] = i
    return align_info


def extract_gateMap_priority(stdgatemap, align_info):
    gateMap_priority = {}
    for qubit, cmds in stdgatemap.items():
        gateMap_priority[qubit] = np.array(range(len(cmds)), dtype=np.int64)
    for Q in gateMap_priority:

        def flt(item, Q=Q):
            return Q in item[1]

        def sort(item, Q=Q):
            return item[1][Q]

        for _, align_dct in sorted(filter(flt, align_info.items()), key=sort):
            priority_max = max(gateMap_priority[P][pos] for P, pos in align_dct.items())
            for P, pos in align_dct.items():
                p_add = priority_max - gateMap_priority[P][pos]
                gateMap_priority[P][pos:] += p_add
    return gateMap_priority


def extract_align_priority_dict(gateMap_priority, align_info):
    align_priority_dict = {}
    for _, align_dct in align_info.items():
        qubits = list(align_dct.keys())
        priority = gateMap_priority[qubits[0]][align_dct[qubits[0]]]
        align_priority_dict[priority] = qubits
    return align_priority_dict


def extract_priority_info(gateMap_priority):
    priority_info = {}
    for qubit, priorities in gateMap_priority.items():
        for i, priority in enumerate(priorities):
            if priority not in priority_info:
                priority_info[priority] = []
            priority_info[priority].append((qubit, i))
    return priority_info


def gate_layers(stdgatemap, priority_info):
    """Each layer in ascending priority: (set of its distinct commands, its barrier command or None)."""
    for p in sorted(priority_info):
        _cmds = []
        _barr_qubit_list = []
        for q, i in priority_info[p]:
            op, qubits, params = stdgatemap[q][i]
            if len(qubits) >= 2:
                if i == 0:
                    assert False, f"Qubit '{q}' {i + 1}-th gate '{stdgatemap[q][i]}' miss alignment mark !!!"
                else:
                    _op, _qubits, _params = stdgatemap[q][i - 1]
                    assert _op.count(":"), f"Qubit '{q}' {i + 1}-th gate '{stdgatemap[q][i]}' miss alignment mark !!!"
                assert q in qubits, f"Qubit '{q}' not support '{stdgatemap[q][i]}'!"
            elif len(qubits) == 1:
                assert qubits[0] == q, f"Qubit '{q}' {i + 1}-th gate '{stdgatemap[q][i]}' error!"
            else:
                qubits = (q,)
            if op.count(":"):
                _barr_qubit_list.extend(qubits)
            else:
                _cmds.append((op, qubits, params))
        _cmds_set = set(_cmds)
        qubits_op = [qubit for cmd in _cmds_set for qubit in cmd[1]]
        assert len(_cmds) == len(qubits_op) == len(set(qubits_op)), "part of multi-qubit gate missing!"
        barr_cmd = ("Barrier", tuple(_barr_qubit_list), ()) if _barr_qubit_list else None
        yield _cmds_set, barr_cmd


def extract_gate_info(stdgatemap, priority_info):
    cmds = []
    for _cmds_set, barr_cmd in gate_layers(stdgatemap, priority_info):
        cmds.extend(_cmds_set)
        if barr_cmd is not None:
            cmds.append(barr_cmd)
    return cmds


def layout(stdgatemap):
    """The whole chain, from the gate map to the gate list."""
    align_info = extract_align_info(stdgatemap)
    priority_info = extract_priority_info(extract_gateMap_priority(stdgatemap, align_info))
    return extract_gate_info(stdgatemap, priority_info)


# ---------------------------------------------------------------------------------------------
# Gate indices


def _parser_header(header):
    match = re.search(r"(.+)\((.*)\)$", header)
    if match:
        return match.group(1), tuple(match.group(2).split(","))
    return header, ()


def strindex2stdindex(strindex):
    header, *params = strindex.split("_")
    op, qubits = _parser_header(header)
    return op, qubits, tuple(params)


def tupindex2stdindex(tupindex):
    if isinstance(tupindex, str):
        header, params = tupindex, ()
    else:
        header, *params = tupindex
    op, qubits = _parser_header(header)
    return op, qubits, tuple(params)


def _header(op, qubits):
    return op if len(qubits) <= 1 else f"{op}({','.join(qubits)})"


def stdindex2tupindex(stdindex):
    op, qubits, params = stdindex
    header = _header(op, qubits)
    if len(params) >= 1:
        return (header, *params)
    return header


def stdindex2strindex(stdindex):
    op, qubits, params = stdindex
    header = _header(op, qubits)
    return "_".join([header] + [p if isinstance(p, str) else str(p) for p in params])


_label_paths = {
    ("tupindex", "stdindex"): ("tupindex", "stdindex"),
    ("stdindex", "tupindex"): ("stdindex", "tupindex"),
    ("strindex", "stdindex"): ("strindex", "stdindex"),
    ("stdindex", "strindex"): ("stdindex", "strindex"),
    ("strindex", "tupindex"): ("strindex", "stdindex", "tupindex"),
    ("tupindex", "strindex"): ("tupindex", "stdindex", "strindex"),
}


def labelmapper(index, fr="tupindex", to="stdindex"):
    if fr == to:
        return index
    path = _label_paths[(fr, to)]
    for a, b in zip(path[:-1], path[1:]):
        index = globals()[a + "2" + b](index)
    return index


# ---------------------------------------------------------------------------------------------
# Commands


def glyphiccmd2stdcmd(glyphiccmd):
    operation, target = glyphiccmd
    if isinstance(operation, tuple):
        op, *params = operation
    else:
        op, params = operation, ()
    qubits = (target,) if isinstance(target, str) else target
    return op, qubits, params


def stdcmd2glyphiccmd(stdcmd):
    op, qubits, params = stdcmd
    target = qubits[0] if len(qubits) == 1 else qubits
    if params:
        return (op, *params), target
    return op, target


_command_paths = {
    ("glyphiccmd", "stdcmd"): ("glyphiccmd", "stdcmd"),
    ("stdcmd", "glyphiccmd"): ("stdcmd", "glyphiccmd"),
}


def opcodemap(cmd, fr="glyphiccmd", to="stdcmd"):
    if fr == to:
        return cmd
    path = _command_paths[(fr, to)]
    for a, b in zip(path[:-1], path[1:]):
        cmd = globals()[a + "2" + b](cmd)
    return cmd
