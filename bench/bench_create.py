"""Device-configuration builders: a qubit and a probe entry from the full flat keyword set, and a drive
gate entry with its defaults, against plain-Python builders with the same argument tests."""

import functools

from velmora.tessel_tools.create import create


def _type_error(name, expected, value):
    return TypeError(f"Argument '{name}' has incorrect type (expected {expected}, got {type(value).__name__})")


def _text_or_none(name, value):
    if value is not None and type(value) is not str:
        raise _type_error(name, "str", value)


def _float_or_none(name, value):
    if value is not None and type(value) is not float:
        raise _type_error(name, "float", value)


def _list(name, value):
    if type(value) is not list:
        raise _type_error(name, "list", value)


def add_setting(setting_LO=None, setting_POW=None, setting_OFFSET=None, **kw):
    _float_or_none("setting_POW", setting_POW)
    _float_or_none("setting_OFFSET", setting_OFFSET)
    return {"LO": setting_LO, "POW": setting_POW, "OFFSET": setting_OFFSET}


def add_waveform(waveform_SR=None, waveform_LEN=None, waveform_DDS_LO=None, **kw):
    _float_or_none("waveform_SR", waveform_SR)
    _float_or_none("waveform_LEN", waveform_LEN)
    _float_or_none("waveform_DDS_LO", waveform_DDS_LO)
    return {"SR": waveform_SR, "LEN": waveform_LEN, "DDS_LO": waveform_DDS_LO,
            "SW": "zero()", "TRIG": "zero()", "RF": "zero()", "Z": "zero()"}


def add_channel(channel_I=None, channel_Q=None, channel_LO=None, channel_DDS=None, channel_SW=None,
                channel_TRIG=None, channel_Z=None, **kw):
    values = (channel_I, channel_Q, channel_LO, channel_DDS, channel_SW, channel_TRIG, channel_Z)
    keys = ("I", "Q", "LO", "DDS", "SW", "TRIG", "Z")
    for key, value in zip(keys, values):
        _text_or_none("channel_" + key, value)
    return dict(zip(keys, values))


def add_calibration_channel(delay=0.0, distortion=None):
    return {"delay": float(delay), "distortion": distortion}


def add_calibration(calibration_I_delay=0.0, calibration_I_distortion=None, calibration_Q_delay=0.0,
                    calibration_Q_distortion=None, calibration_Z_delay=0.0, calibration_Z_distortion=None,
                    calibration_DDS_delay=0.0, calibration_DDS_distortion=None, calibration_TRIG_delay=0.0,
                    calibration_TRIG_distortion=None, **kw):
    delays = [float(d) for d in (calibration_I_delay, calibration_Q_delay, calibration_Z_delay,
                                 calibration_DDS_delay, calibration_TRIG_delay)]
    return {
        "I": add_calibration_channel(delays[0], calibration_I_distortion),
        "Q": add_calibration_channel(delays[1], calibration_Q_distortion),
        "Z": add_calibration_channel(delays[2], calibration_Z_distortion),
        "DDS": add_calibration_channel(delays[3], calibration_DDS_distortion),
        "TRIG": add_calibration_channel(delays[4], calibration_TRIG_distortion),
    }


def create_qubit(probe=None, couplers=None, **kw):
    _text_or_none("probe", probe)
    if couplers is None:
        couplers = []
    _list("couplers", couplers)
    return {"probe": probe, "couplers": couplers, "setting": add_setting(**kw), "waveform": add_waveform(**kw),
            "channel": add_channel(**kw), "calibration": add_calibration(**kw)}


def create_probe(qubits=None, adcsr=None, channel_ADC=None, pointNum=2048, **kw):
    if qubits is None:
        qubits = []
    _list("qubits", qubits)
    _float_or_none("adcsr", adcsr)
    _text_or_none("channel_ADC", channel_ADC)
    if type(pointNum) is not int:
        raise _type_error("pointNum", "int", pointNum)
    setting = add_setting(**kw)
    setting.pop("OFFSET")
    setting["SHOT"] = 1024
    setting["TRIGD"] = 0
    setting["PNT"] = pointNum
    channel = add_channel(**kw)
    channel["ADC"] = channel_ADC
    return {"qubits": qubits, "adcsr": adcsr, "setting": setting, "waveform": add_waveform(**kw), "channel": channel,
            "calibration": add_calibration(**kw)}


def create_gate_rfUnitary(default_type="default", rfUnitary_shape="CosPulse", rfUnitary_frequency=None,
                          rfUnitary_amp=None, rfUnitary_duration=None, rfUnitary_phase=None, rfUnitary_buffer=0.0,
                          rfUnitary_alpha=1.0, rfUnitary_beta=0.0, rfUnitary_delta=0.0, **kw):
    rfUnitary_buffer, rfUnitary_alpha = float(rfUnitary_buffer), float(rfUnitary_alpha)
    rfUnitary_beta, rfUnitary_delta = float(rfUnitary_beta), float(rfUnitary_delta)
    if type(default_type) is not str:
        raise _type_error("default_type", "str", default_type)
    if type(rfUnitary_shape) is not str:
        raise _type_error("rfUnitary_shape", "str", rfUnitary_shape)
    _float_or_none("rfUnitary_frequency", rfUnitary_frequency)
    amp = [[0, 0.5], [0, 1]] if rfUnitary_amp is None else rfUnitary_amp
    duration = [[0, 0.5], [2e-8, 2e-8]] if rfUnitary_duration is None else rfUnitary_duration
    phase = [[-1, 1], [-1, 1]] if rfUnitary_phase is None else rfUnitary_phase
    for name, table in (("rfUnitary_amp", amp), ("rfUnitary_duration", duration), ("rfUnitary_phase", phase)):
        _list(name, table)
    return {"default_type": default_type, "params": {
        "shape": rfUnitary_shape, "frequency": rfUnitary_frequency, "amp": amp, "duration": duration, "phase": phase,
        "alpha": rfUnitary_alpha, "beta": rfUnitary_beta, "delta": rfUnitary_delta, "buffer": rfUnitary_buffer}}


FLAT = {
    "setting_LO": 4.2e9, "setting_POW": -10.0, "setting_OFFSET": 0.0,
    "waveform_SR": 2e9, "waveform_LEN": 1e-4, "waveform_DDS_LO": 4.2e9,
    "channel_I": "AWG.CH1", "channel_Q": "AWG.CH2", "channel_LO": "LO.CH1", "channel_DDS": "DDS.CH1",
    "channel_SW": "SW.CH1", "channel_TRIG": "TRIG.CH1", "channel_Z": "Z.CH1",
    "calibration_I_delay": 1e-9, "calibration_I_distortion": None, "calibration_Q_delay": 2e-9,
    "calibration_Q_distortion": None, "calibration_Z_delay": 0, "calibration_Z_distortion": "fir",
    "calibration_DDS_delay": 0.0, "calibration_DDS_distortion": None, "calibration_TRIG_delay": 5e-9,
    "calibration_TRIG_distortion": None,
}


def run(suite):
    # each side is called as the harness calls it, with no wrapper of its own
    cases = [
        ("create_qubit", "full flat keyword set", "create_qubit", ("P1", ["C1"]), FLAT),
        ("create_probe", "full flat keyword set", "create_probe", (["Q1", "Q2"], 1e9, "ADC.CH1", 4096), FLAT),
        ("create_gate_rfUnitary", "defaults", "create_gate_rfUnitary", (), {}),
    ]
    for group, case, name, args, kwargs in cases:
        ours, theirs = getattr(create, name), globals()[name]
        if args or kwargs:
            ours, theirs = functools.partial(ours, *args, **kwargs), functools.partial(theirs, *args, **kwargs)
        assert ours() == theirs()
        suite.compare(group, case, ours, {"plain Python": theirs})
