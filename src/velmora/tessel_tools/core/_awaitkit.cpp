// Asynchronous call helpers: await any callable alike, whether a coroutine function, a remote
// procedure call proxy or a plain blocking function, and await a dictionary of awaitables one after
// another or all together, getting a dictionary of their results under the same keys.
//
// The four helpers are coroutine functions: a call checks its arguments and returns a coroutine
// object; the work runs when that is awaited, on the awaiting event loop's thread.
#include <velmora/velmora.hpp>

#include <memory>
#include <utility>

namespace {

using namespace velmora::shorthand;
using velmora::Step;

struct Names {
    Name asyncio{"asyncio"}, partial{"partial"}, Awaitable{"Awaitable"}, ZMQRPCCallable{"ZMQRPCCallable"};
    Name run_in_executor{"run_in_executor"}, gather{"gather"}, items{"items"}, values{"values"}, keys{"keys"};
    Name asyncmethod{"asyncmethod"}, ensure_awaitable{"ensure_awaitable"}, seq_exe{"seq_exe"}, sync_exe{"sync_exe"};
};
const Names& names() { return velmora::once<Names>(); }

velmora::CoroutineFunctionTest is_coroutine_function;

// isinstance(value, Awaitable), with the module's global as it is now.
bool is_awaitable(py::handle module, py::handle value) { return is_instance(value, global(module, names().Awaitable)); }

// `func(*args, **kw)`.
py::object call_with(py::handle func, const py::tuple& args, const py::dict& kw) {
    PyObject* kwargs = PyDict_GET_SIZE(kw.ptr()) ? kw.ptr() : nullptr;
    return steal(PyObject_Call(func.ptr(), args.ptr(), kwargs));
}

// The body of asyncmethod (with `hop`) and of ensure_awaitable (without):
//     if asyncio.iscoroutinefunction(func):
//         return await func(*args, **kw)
//     if not hop or isinstance(func, ZMQRPCCallable):
//         value = func(*args, **kw)                       # on the loop's thread
//     else:
//         value = await loop.run_in_executor(None, partial(func, *args, **kw))
//     if isinstance(value, Awaitable):
//         value = await value
//     return value
class Dispatch final : public velmora::CoroutineBody {
public:
    Dispatch(py::handle module, bool hop, py::handle loop, py::handle func, py::tuple args, py::dict kw)
        : module_(borrow(module)), loop_(borrow(loop)), func_(borrow(func)), args_(std::move(args)),
          kw_(std::move(kw)), hop_(hop) {}

    Step resume(py::handle sent) override {
        switch (stage_) {
            case Stage::Start:
                return start();
            case Stage::Value:
                return settle(borrow(sent));
            case Stage::Result:
                break;
        }
        return velmora::return_value(borrow(sent));
    }

    int traverse(visitproc visit, void* arg) override {
        Py_VISIT(module_.ptr());
        Py_VISIT(loop_.ptr());
        Py_VISIT(func_.ptr());
        Py_VISIT(args_.ptr());
        Py_VISIT(kw_.ptr());
        return 0;
    }

private:
    enum class Stage { Start, Value, Result };

    Step start() {
        if (is_coroutine_function(global(module_, names().asyncio), func_)) {
            stage_ = Stage::Result;
            return velmora::await_on(call_with(func_, args_, kw_));
        }
        if (!hop_ || is_instance(func_, global(module_, names().ZMQRPCCallable))) {
            return settle(call_with(func_, args_, kw_));
        }
        py::object partial = global(module_, names().partial);
        const Py_ssize_t n = PyTuple_GET_SIZE(args_.ptr());
        py::tuple bound(n + 1);
        bound[0] = func_;
        for (Py_ssize_t i = 0; i < n; ++i) bound[i + 1] = borrow(PyTuple_GET_ITEM(args_.ptr(), i));
        py::object job = call_with(partial, bound, kw_);
        PyObject* argv[] = {loop_.ptr(), Py_None, job.ptr()};
        py::object future = steal(PyObject_VectorcallMethod(names().run_in_executor.ptr(), argv, 3, nullptr));
        stage_ = Stage::Value;
        return velmora::await_on(std::move(future));
    }

    // A value that is awaitable is awaited once more; any other is the result.
    Step settle(py::object value) {
        if (!is_awaitable(module_, value)) return velmora::return_value(std::move(value));
        stage_ = Stage::Result;
        return velmora::await_on(std::move(value));
    }

    py::object module_, loop_, func_;
    py::tuple args_;
    py::dict kw_;
    bool hop_;
    Stage stage_ = Stage::Start;
};

py::object asyncmethod(const Call& call) {
    static const Signature<2> sig{"asyncmethod", {"loop", "func"}, 2, 2, true, true};
    auto a = call.parse(sig);
    auto body = std::make_unique<Dispatch>(call.self, true, a[0], a[1], call.varargs(sig), call.varkw(sig));
    return velmora::make_coroutine(std::move(body), names().asyncmethod);
}

py::object ensure_awaitable(const Call& call) {
    static const Signature<1> sig{"ensure_awaitable", {"func"}, 1, 1, true, true};
    auto a = call.parse(sig);
    auto body = std::make_unique<Dispatch>(call.self, false, Py_None, a[0], call.varargs(sig), call.varkw(sig));
    return velmora::make_coroutine(std::move(body), names().ensure_awaitable);
}

// The body of seq_exe:
//     ret = {}
//     for key, task in taskdict.items():
//         ret.update({key: await task})
//     return ret
class Sequence final : public velmora::CoroutineBody {
public:
    explicit Sequence(py::handle taskdict) : taskdict_(borrow(taskdict)) {}

    Step resume(py::handle sent) override {
        if (!items_) {
            result_ = py::dict();
            items_ = steal(PyObject_GetIter(call_method(taskdict_, names().items).ptr()));
        } else {
            set_item(result_, key_, sent);
        }
        PyObject* item = PyIter_Next(items_.ptr());
        if (!item) {
            if (PyErr_Occurred()) velmora::throw_current();
            return velmora::return_value(std::move(result_));
        }
        py::object held = steal(item);
        auto [key, task] = velmora::unpack<2>(held);
        key_ = std::move(key);
        return velmora::await_on(std::move(task));
    }

    int traverse(visitproc visit, void* arg) override {
        Py_VISIT(taskdict_.ptr());
        Py_VISIT(items_.ptr());
        Py_VISIT(result_.ptr());
        Py_VISIT(key_.ptr());
        return 0;
    }

private:
    py::object taskdict_, items_, result_, key_;
};

py::object seq_exe(const Call& call) {
    static const Signature<1> sig{"seq_exe", {"taskdict"}};
    auto a = call.parse(sig);
    return velmora::make_coroutine(std::make_unique<Sequence>(a[0]), names().seq_exe);
}

// The body of sync_exe:
//     results = await asyncio.gather(*taskdict.values())
//     return dict(zip(taskdict.keys(), results))
class Together final : public velmora::CoroutineBody {
public:
    Together(py::handle module, py::handle taskdict) : module_(borrow(module)), taskdict_(borrow(taskdict)) {}

    Step resume(py::handle sent) override {
        if (!gathered_) {
            gathered_ = true;
            py::object values = call_method(taskdict_, names().values);
            py::object awaitables = snapshot(values);
            py::object gather = global(module_, names().asyncio).attr(names().gather);
            return velmora::await_on(steal(PyObject_Call(gather.ptr(), awaitables.ptr(), nullptr)));
        }
        py::object keys = steal(PyObject_GetIter(call_method(taskdict_, names().keys).ptr()));
        py::object results = steal(PyObject_GetIter(sent.ptr()));
        py::dict out;
        while (PyObject* k = PyIter_Next(keys.ptr())) {
            py::object key = steal(k);
            PyObject* r = PyIter_Next(results.ptr());
            if (!r) break;
            set_item(out, key, steal(r));
        }
        if (PyErr_Occurred()) velmora::throw_current();
        return velmora::return_value(std::move(out));
    }

    int traverse(visitproc visit, void* arg) override {
        Py_VISIT(module_.ptr());
        Py_VISIT(taskdict_.ptr());
        return 0;
    }

private:
    py::object module_, taskdict_;
    bool gathered_ = false;
};

py::object sync_exe(const Call& call) {
    static const Signature<1> sig{"sync_exe", {"taskdict"}};
    auto a = call.parse(sig);
    return velmora::make_coroutine(std::make_unique<Together>(call.self, a[0]), names().sync_exe);
}

}  // namespace

VELMORA_MODULE(_awaitkit, m) {
    m.doc() = "Asynchronous call helpers: any callable awaited alike, and dictionaries of awaitables awaited "
              "in order or together.";
    m.attr("asyncio") = py::module_::import("asyncio");
    m.attr("partial") = velmora::import_from(m, "functools", "partial");
    m.attr("Awaitable") = velmora::import_from(m, "collections.abc", "Awaitable");
    m.attr("ZMQRPCCallable") = velmora::import_from(m, "callwire.client", "ZMQRPCCallable");
    velmora::set_all(m, {"asyncmethod", "ensure_awaitable", "seq_exe", "sync_exe"});

    velmora::def_coroutine<asyncmethod>(m, "asyncmethod", "asyncmethod(loop, func, *args, **kw)\n--\n\n");
    velmora::def_coroutine<ensure_awaitable>(m, "ensure_awaitable", "ensure_awaitable(func, *args, **kw)\n--\n\n");
    velmora::def_coroutine<seq_exe>(m, "seq_exe", "seq_exe(taskdict)\n--\n\n顺序执行一个任务列表");
    velmora::def_coroutine<sync_exe>(m, "sync_exe", "sync_exe(taskdict)\n--\n\n同步执行一个任务列表");
}
