// Cartesian sweeps: every combination of the values of a sweep's variables, as one dictionary from
// configuration address to value per sweep point.
#include <velmora/velmora.hpp>

#include <memory>

namespace {

using namespace velmora::shorthand;

struct Names {
    Name itertools{"itertools"}, product{"product"}, values{"values"}, keys{"keys"}, addr{"addr"};
    Name CartesianSweepIterator{"CartesianSweepIterator"};
};
const Names& names() { return velmora::once<Names>(); }

// The shared defaults of CartesianSweepIterator, made when the module is loaded; only ever read.
PyObject* default_sweep_config = nullptr;
PyObject* default_sweep_setting = nullptr;

// The body of the generator CartesianSweepIterator returns:
//     for combo in itertools.product(*sweep_setting.values()):
//         point = {}
//         for key, value in zip(sweep_setting.keys(), combo):
//             point[sweep_config[key]["addr"]] = value
//         yield point
class Sweep final : public velmora::GeneratorBody {
public:
    Sweep(py::handle module, py::handle config, py::handle setting)
        : module_(py::reinterpret_borrow<py::object>(module)),
          config_(py::reinterpret_borrow<py::object>(config)),
          setting_(py::reinterpret_borrow<py::object>(setting)) {}

    velmora::Step resume(py::handle) override {
        if (!combos_) start();
        PyObject* combo = PyIter_Next(combos_.ptr());
        if (!combo) {
            if (PyErr_Occurred()) velmora::throw_current();
            return velmora::return_value();
        }
        return velmora::yield_value(point(py::reinterpret_steal<py::object>(combo)));
    }

    int traverse(visitproc visit, void* arg) override {
        Py_VISIT(module_.ptr());
        Py_VISIT(config_.ptr());
        Py_VISIT(setting_.ptr());
        Py_VISIT(combos_.ptr());
        return 0;
    }

private:
    // The product of the value iterables, each read whole now.
    void start() {
        py::object axes;
        if (PyDict_CheckExact(setting_.ptr())) {
            axes = steal(PyDict_Values(setting_.ptr()));
            axes = steal(PyList_AsTuple(axes.ptr()));
        } else {
            py::object values = setting_.attr(names().values)();
            axes = steal(PySequence_Tuple(values.ptr()));
        }
        py::object product = global(module_, names().itertools).attr(names().product);
        py::object combos = steal(PyObject_Call(product.ptr(), axes.ptr(), nullptr));
        combos_ = steal(PyObject_GetIter(combos.ptr()));
    }

    // The variable names, read afresh for every point, as zip(sweep_setting.keys(), ...) does.
    py::object key_iterator() const {
        if (PyDict_CheckExact(setting_.ptr())) return steal(PyObject_GetIter(setting_.ptr()));
        py::object keys = setting_.attr(names().keys)();
        return steal(PyObject_GetIter(keys.ptr()));
    }

    // One sweep point: each variable's value at the address its entry names; a later variable
    // wins an address that two of them share. Pairs stop at the shorter of names and values.
    py::object point(const py::object& combo) const {
        py::object point = steal(PyDict_New());
        if (PyDict_CheckExact(setting_.ptr()) && PyTuple_CheckExact(combo.ptr())) {
            // The names straight from the dict, in the order its key iterator gives them, with the
            // iterator's check that the dict keeps its size meanwhile.
            PyObject* setting = setting_.ptr();
            const Py_ssize_t size = PyDict_GET_SIZE(setting);
            const Py_ssize_t n = PyTuple_GET_SIZE(combo.ptr());
            Py_ssize_t pos = 0;
            PyObject* k;
            for (Py_ssize_t i = 0; i < n; ++i) {
                if (!PyDict_Next(setting, &pos, &k, nullptr)) break;
                py::object key = py::reinterpret_borrow<py::object>(k);
                put(point, key, PyTuple_GET_ITEM(combo.ptr(), i));
                if (PyDict_GET_SIZE(setting) != size) {
                    velmora::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
                }
            }
            return point;
        }
        py::object keys = key_iterator();
        py::object values = steal(PyObject_GetIter(combo.ptr()));
        for (;;) {
            PyObject* k = PyIter_Next(keys.ptr());
            if (!k) {
                if (PyErr_Occurred()) velmora::throw_current();
                break;
            }
            py::object key = py::reinterpret_steal<py::object>(k);
            PyObject* v = PyIter_Next(values.ptr());
            if (!v) {
                if (PyErr_Occurred()) velmora::throw_current();
                break;
            }
            put(point, key, py::reinterpret_steal<py::object>(v));
        }
        return point;
    }

    // point[sweep_config[key]["addr"]] = value
    void put(const py::object& point, const py::object& key, py::handle value) const {
        py::object entry = get_item(config_, key);
        py::object address = get_item(entry, names().addr);
        set_item(point, address, value);
    }

    py::object module_, config_, setting_;
    py::object combos_;  // the product's iterator, once started
};

py::object cartesian_sweep_iterator(const Call& call) {
    static const Signature<2> sig{"CartesianSweepIterator", {"sweep_config", "sweep_setting"}, 0};
    auto a = call.parse(sig);
    py::handle config = a[0] ? a[0] : py::handle(default_sweep_config);
    py::handle setting = a[1] ? a[1] : py::handle(default_sweep_setting);
    return velmora::make_generator(std::make_unique<Sweep>(call.self, config, setting),
                                   names().CartesianSweepIterator);
}

const char* const cartesian_sweep_iterator_doc =
    "CartesianSweepIterator(sweep_config={}, sweep_setting={})\n--\n\n"
    "Cartesian迭代函数，返回一个生成器\n"
    "\n"
    "Args:\n"
    "    sweep_config: 扫描变量的配置，变量名到其配置项的字典，配置项中的 \"addr\" 是该变量写入的配置地址，\n"
    "        只读取 sweep_setting 中出现的变量，例如\n"
    "            {\n"
    "                \"name\": \"Rabi\",\n"
    "                \"Time\": {\"addr\": \"Q0.setting.time\", \"unit\": \"a.u.\"},\n"
    "                \"Amplitude\": {\"addr\": \"Q0.setting.amp\", \"unit\": \"a.u.\"},\n"
    "            }\n"
    "    sweep_setting: 扫描变量名到其取值序列的字典，键的顺序即扫描轴的顺序（第一个变量变化最慢），例如\n"
    "            {\n"
    "                \"Time\": np.linspace(0, 3, 4),\n"
    "                \"Amplitude\": np.linspace(0, 3, 4),\n"
    "            }\n"
    "\n"
    "Yields:\n"
    "    dict: 每个扫描点一个新的字典，从配置地址到变量的取值\n";

}  // namespace

VELMORA_MODULE(_sweeps, m) {
    m.doc() = "Cartesian sweeps: every combination of a sweep's values, one address-to-value point at a time.";
    m.attr("itertools") = py::module_::import("itertools");

    default_sweep_config = py::dict().release().ptr();
    default_sweep_setting = py::dict().release().ptr();

    velmora::def<cartesian_sweep_iterator>(m, "CartesianSweepIterator", cartesian_sweep_iterator_doc);
}
