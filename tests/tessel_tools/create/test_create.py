"""Device-configuration builders: argument kinds and their order of tests, entry layouts and key
orders, fresh default tables, keywords handed on to the section builders, argument errors."""

import numpy as np
import pytest

from velmora.tessel_tools.create import create as c


class Text(str):
    pass


class Number:
    def __float__(self):
        return 2.5


# (builder, keywords, path to the stored value, stored value or (error type, exact text))
KINDS = {
    "text or none: text": (c.create_dev, {"driver": "awg"}, ("name",), "awg"),
    "text or none: none": (c.add_channel, {"channel_I": None}, ("I",), None),
    "text or none: subclass": (c.create_dev, {"addr": Text("x")}, ("addr",),
                               (TypeError, "Argument 'addr' has incorrect type (expected str, got Text)")),
    "text or none: number": (c.create_probe, {"channel_ADC": 1}, ("channel", "ADC"),
                             (TypeError, "Argument 'channel_ADC' has incorrect type (expected str, got int)")),
    "text: text": (c.create_gate_ZX, {"zx_edge_type": "gauss"}, ("params", "edge_type"), "gauss"),
    "text: none": (c.create_gate_measure, {"measure_type": None}, ("default_type",),
                   (TypeError, "Argument 'measure_type' has incorrect type (expected str, got NoneType)")),
    "text: number": (c.create_gate_rfUnitary, {"rfUnitary_shape": 1.0}, ("params", "shape"),
                     (TypeError, "Argument 'rfUnitary_shape' has incorrect type (expected str, got float)")),
    "float or none: float": (c.add_setting, {"setting_POW": -10.0}, ("POW",), -10.0),
    "float or none: none": (c.create_gate_measure, {"measure_amp": None}, ("params", "amp"), None),
    "float or none: int": (c.add_setting, {"setting_POW": 10}, ("POW",),
                           (TypeError, "Argument 'setting_POW' has incorrect type (expected float, got int)")),
    "float or none: bool": (c.add_waveform, {"waveform_SR": True}, ("SR",),
                            (TypeError, "Argument 'waveform_SR' has incorrect type (expected float, got bool)")),
    "float or none: numpy double": (c.create_probe, {"adcsr": np.float64(1e9)}, ("adcsr",),
                                    (TypeError, "Argument 'adcsr' has incorrect type (expected float, got numpy.float64)")),
    "number: int": (c.create_dev, {"srate": 2}, ("srate",), 2.0),
    "number: bool": (c.create_gate_ZX, {"zx_amp1": True}, ("params", "amp1"), 1.0),
    "number: numpy int": (c.add_calibration_channel, {"delay": np.int64(3)}, ("delay",), 3.0),
    "number: numpy float32": (c.create_gate_measure, {"measure_phi": np.float32(0.5)}, ("params", "phi"), 0.5),
    "number: __float__": (c.add_calibration, {"calibration_Z_delay": Number()}, ("Z", "delay"), 2.5),
    "number: text": (c.create_gate_rfUnitary, {"rfUnitary_alpha": "1"}, ("params", "alpha"),
                     (TypeError, "must be real number, not str")),
    "number: none": (c.create_dev, {"srate": None}, ("srate",), (TypeError, "must be real number, not NoneType")),
    "integer: int": (c.create_probe, {"pointNum": 4000}, ("setting", "PNT"), 4000),
    "integer: bool": (c.create_probe, {"pointNum": True}, ("setting", "PNT"),
                      (TypeError, "Argument 'pointNum' has incorrect type (expected int, got bool)")),
    "integer: float": (c.create_probe, {"pointNum": 2048.0}, ("setting", "PNT"),
                       (TypeError, "Argument 'pointNum' has incorrect type (expected int, got float)")),
    "list: list of anything": (c.create_qubit, {"couplers": [1, None, "C1"]}, ("couplers",), [1, None, "C1"]),
    "list: tuple": (c.create_coupler, {"qubits": ("Q1",)}, ("qubits",),
                    (TypeError, "Argument 'qubits' has incorrect type (expected list, got tuple)")),
    "list: none": (c.create_qubit, {"couplers": None}, ("couplers",),
                   (TypeError, "Argument 'couplers' has incorrect type (expected list, got NoneType)")),
    "list: list of tuples as a table": (c.create_gate_rfUnitary, {"rfUnitary_amp": [(0, 1), (0, 0.4)]},
                                        ("params", "amp"), [(0, 1), (0, 0.4)]),
    "list: tuple of tuples as a table": (c.create_gate_rfUnitary, {"rfUnitary_phase": ((0, 1), (0, 1))}, ("params", "phase"),
                                         (TypeError, "Argument 'rfUnitary_phase' has incorrect type (expected list, got tuple)")),
    "any: other device type": (c.create_dev, {"type": "remote-x"}, ("type",), "remote-x"),
    "any: LO as a list": (c.add_setting, {"setting_LO": [4e9]}, ("LO",), [4e9]),
    "any: distortion": (c.add_calibration, {"calibration_TRIG_distortion": {"fir": [1]}}, ("TRIG", "distortion"),
                        {"fir": [1]}),
}


@pytest.mark.parametrize("case, builder, kwargs, path, expected", [(k, *v) for k, v in KINDS.items()], ids=KINDS.keys())
def test_argument_kinds(case, builder, kwargs, path, expected):
    if isinstance(expected, tuple):
        error, text = expected
        with pytest.raises(error) as info:
            builder(**kwargs)
        assert str(info.value) == text
        return
    stored = builder(**kwargs)
    for key in path:
        stored = stored[key]
    assert stored == expected and type(stored) is type(expected)
    if not case.startswith("number"):
        (given,) = kwargs.values()
        assert stored is given  # kept as the very object


@pytest.mark.parametrize("call, text", [
    # numbers are converted before any other kind is tested
    (lambda: c.create_gate_measure(measure_frequency=1, measure_phi="x"), "must be real number, not str"),
    (lambda: c.create_dev(driver=5, srate="x"), "must be real number, not str"),
    # then the other kinds, in parameter order
    (lambda: c.create_gate_measure(measure_type=None, measure_amp=1),
     "Argument 'measure_amp' has incorrect type (expected float, got int)"),
    (lambda: c.create_probe(pointNum=1.0, qubits=()), "Argument 'qubits' has incorrect type (expected list, got tuple)"),
    # declared parameters before the sections
    (lambda: c.create_qubit(setting_POW=1, couplers=None),
     "Argument 'couplers' has incorrect type (expected list, got NoneType)"),
    # the qubit builder's sections: setting, waveform, channel, calibration
    (lambda: c.create_qubit(channel_I=5, waveform_SR=1), "Argument 'waveform_SR' has incorrect type (expected float, got int)"),
    (lambda: c.create_coupler(calibration_I_delay="x", channel_Q=5),
     "Argument 'channel_Q' has incorrect type (expected str, got int)"),
    # the probe builder's sections: setting, channel, waveform, calibration
    (lambda: c.create_probe(channel_I=5, setting_POW=1), "Argument 'setting_POW' has incorrect type (expected float, got int)"),
    (lambda: c.create_probe(waveform_SR=1, channel_I=5), "Argument 'channel_I' has incorrect type (expected str, got int)"),
    (lambda: c.create_probe(calibration_I_delay="x", waveform_SR=1),
     "Argument 'waveform_SR' has incorrect type (expected float, got int)"),
    # OFFSET is dropped from a probe's setting but still tested
    (lambda: c.create_probe(setting_OFFSET=1), "Argument 'setting_OFFSET' has incorrect type (expected float, got int)"),
    # keywords named by a text subclass are still matched
    (lambda: c.create_qubit(**{Text("setting_POW"): 1}), "Argument 'setting_POW' has incorrect type (expected float, got int)"),
])
def test_first_failure_raises(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text


def zero():
    return "zero()"


def calibration(delay=0.0):
    return {"delay": delay, "distortion": None}


SETTING = {"LO": None, "POW": None, "OFFSET": None}
WAVEFORM = {"SR": None, "LEN": None, "DDS_LO": None, "SW": zero(), "TRIG": zero(), "RF": zero(), "Z": zero()}
CHANNEL = dict.fromkeys(["I", "Q", "LO", "DDS", "SW", "TRIG", "Z"])
CALIBRATION = {ch: calibration() for ch in ["I", "Q", "Z", "DDS", "TRIG"]}

DEFAULTS = {
    "create_dev": (c.create_dev, {"addr": None, "name": None, "type": "driver", "srate": -1.0}),
    "add_setting": (c.add_setting, SETTING),
    "add_waveform": (c.add_waveform, WAVEFORM),
    "add_channel": (c.add_channel, CHANNEL),
    "add_calibration_channel": (c.add_calibration_channel, calibration()),
    "add_calibration": (c.add_calibration, CALIBRATION),
    "create_qubit": (c.create_qubit, {"probe": None, "couplers": [], "setting": SETTING, "waveform": WAVEFORM,
                                      "channel": CHANNEL, "calibration": CALIBRATION}),
    "create_coupler": (c.create_coupler, {"qubits": [], "setting": SETTING, "waveform": WAVEFORM, "channel": CHANNEL,
                                          "calibration": CALIBRATION}),
    "create_probe": (c.create_probe, {
        "qubits": [], "adcsr": None, "setting": {"LO": None, "POW": None, "SHOT": 1024, "TRIGD": 0, "PNT": 2048},
        "waveform": WAVEFORM, "channel": {**CHANNEL, "ADC": None}, "calibration": CALIBRATION}),
    "create_gate_measure": (c.create_gate_measure, {
        "params": {"frequency": None, "duration": None, "amp": None, "phi": 0.0, "threshold": 0.0, "bias": 0.0},
        "default_type": "default"}),
    "create_gate_rfUnitary": (c.create_gate_rfUnitary, {"default_type": "default", "params": {
        "shape": "CosPulse", "frequency": None, "amp": [[0, 0.5], [0, 1]], "duration": [[0, 0.5], [2e-8, 2e-8]],
        "phase": [[-1, 1], [-1, 1]], "alpha": 1.0, "beta": 0.0, "delta": 0.0, "buffer": 0.0}}),
    "create_gate_ZX": (c.create_gate_ZX, {"default_type": "default", "params": {
        "duration": 1e-6, "edge_type": "cos", "edge": 2e-8, "amp1": 0.8, "amp2": 0.0, "drag": 0.0, "skew": 0.0,
        "global_phase": 0.0, "relative_phase": 0.0, "phi1": 0.0, "phi2": 0.0, "buffer": 1e-8}}),
}


def layout(value):
    """The value with every dict as a list of (key, value) pairs, and types kept: key order and
    the int/float difference count."""
    if isinstance(value, dict):
        return [(k, layout(v)) for k, v in value.items()]
    if isinstance(value, list):
        return [layout(v) for v in value]
    return type(value), value


@pytest.mark.parametrize("builder, expected", DEFAULTS.values(), ids=DEFAULTS.keys())
def test_defaults_and_key_order(builder, expected):
    assert layout(builder()) == layout(expected)


def test_entries_built_from_the_flat_keyword_set():
    qubit = c.create_qubit("P1", ["C1"], setting_LO=4.5e9, channel_I="AWG.CH1", calibration_Q_delay=1,
                           calibration_Z_distortion="fir", unrelated=object())
    assert layout(qubit) == layout({
        "probe": "P1", "couplers": ["C1"], "setting": {**SETTING, "LO": 4.5e9}, "waveform": WAVEFORM,
        "channel": {**CHANNEL, "I": "AWG.CH1"},
        "calibration": {**CALIBRATION, "Q": calibration(1.0), "Z": {"delay": 0.0, "distortion": "fir"}}})
    probe = c.create_probe(["Q1"], 1e9, "ADC.CH1", 4000, setting_POW=-20.0, setting_OFFSET=0.1, setting_SHOT=1,
                           waveform_LEN=1e-6)
    assert layout(probe) == layout({
        "qubits": ["Q1"], "adcsr": 1e9, "setting": {"LO": None, "POW": -20.0, "SHOT": 1024, "TRIGD": 0, "PNT": 4000},
        "waveform": {**WAVEFORM, "LEN": 1e-6}, "channel": {**CHANNEL, "ADC": "ADC.CH1"}, "calibration": CALIBRATION})


def test_gate_builders_ignore_undeclared_keywords():
    assert c.create_gate_measure(default_type="other", measure_type="m")["default_type"] == "m"
    assert c.create_gate_ZX(measure_type="other") == c.create_gate_ZX()
    assert c.create_dev(foo=1) == c.create_dev()
    assert c.add_calibration(delay=5.0) == c.add_calibration()


def test_default_tables_are_new_on_every_call():
    first, second = c.create_gate_rfUnitary(), c.create_gate_rfUnitary()
    # as the amplitude and duration calibrations change them, in place
    first["params"]["amp"][1][-1] = 0.45
    first["params"]["duration"][1][:] = [4e-8, 4e-8]
    first["params"]["phase"][0].append(2)
    untouched = {"amp": [[0, 0.5], [0, 1]], "duration": [[0, 0.5], [2e-8, 2e-8]], "phase": [[-1, 1], [-1, 1]]}
    for entry in (second, c.create_gate_rfUnitary()):
        assert {k: entry["params"][k] for k in untouched} == untouched
    qubits = [c.create_qubit(), c.create_qubit()]
    qubits[0]["couplers"].append("C1")
    coupler, probe = c.create_coupler(), c.create_probe()
    coupler["qubits"].append("Q1")
    assert qubits[1]["couplers"] == c.create_qubit()["couplers"] == c.create_probe()["qubits"] == []
    assert probe["qubits"] == c.create_coupler()["qubits"] == []


def test_sections_are_new_dicts_and_values_are_kept():
    lo = object()
    a, b = c.create_qubit(setting_LO=lo), c.create_qubit(setting_LO=lo)
    assert a["setting"]["LO"] is lo
    for key in ("setting", "waveform", "channel", "calibration"):
        assert a[key] is not b[key]
    assert a["calibration"]["I"] is not a["calibration"]["Q"]


def test_section_builders_are_looked_up_when_called(monkeypatch):
    calls = []

    def add_waveform(**kw):
        calls.append(("waveform", kw))
        return "W"

    def add_calibration_channel(delay, distortion):
        calls.append(("channel", (delay, distortion)))
        return (delay, distortion)

    monkeypatch.setattr(c, "add_waveform", add_waveform)
    monkeypatch.setattr(c, "add_calibration_channel", add_calibration_channel)
    qubit = c.create_qubit("P1", setting_LO=1, calibration_I_delay=2, extra="x")
    assert qubit["waveform"] == "W"
    assert calls[0] == ("waveform", {"setting_LO": 1, "calibration_I_delay": 2, "extra": "x"})
    assert [args for what, args in calls[1:]] == [(2.0, None), (0.0, None), (0.0, None), (0.0, None), (0.0, None)]
    assert type(calls[1][1][0]) is float
    assert qubit["calibration"]["I"] == (2.0, None)

    monkeypatch.setattr(c, "add_setting", lambda **kw: {"LO": 7})
    with pytest.raises(KeyError, match="OFFSET"):
        c.create_probe()  # a probe removes OFFSET from whatever the setting builder made


def test_gate_mappings():
    assert list(c.gate_mapping_1.items()) == [("rfUnitary", c.create_gate_rfUnitary), ("Measure", c.create_gate_measure)]
    assert c.gate_mapping_2 == {"ZX": [("D", c.create_gate_ZX)]}


def test_create_jpa_does_nothing():
    assert c.create_jpa() is None


@pytest.mark.parametrize("call, text", [
    (lambda: c.create_dev(None, None, "driver", 1.0, 5), "create_dev() takes at most 4 positional arguments (5 given)"),
    (lambda: c.create_dev("awg", driver="awg"), "create_dev() got multiple values for keyword argument 'driver'"),
    (lambda: c.create_qubit(None, [], couplers=[]), "create_qubit() got multiple values for keyword argument 'couplers'"),
    (lambda: c.add_calibration_channel(foo=1), "add_calibration_channel() got an unexpected keyword argument 'foo'"),
    (lambda: c.add_calibration_channel(0.0, None, 1),
     "add_calibration_channel() takes at most 2 positional arguments (3 given)"),
    (lambda: c.create_jpa(1), "create_jpa() takes no arguments (1 given)"),
    (lambda: c.create_jpa(a=1), "create_jpa() takes no keyword arguments"),
])
def test_argument_errors(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text
