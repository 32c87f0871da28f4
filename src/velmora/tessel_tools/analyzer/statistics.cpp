// Goodness-of-fit statistics: weighted residual sum of squares, mean squared error and its root,
// regression and total sums of squares, and R² (plain or adjusted for the number of regressors).
//
// Every function is the NumPy expression it documents, e.g. np.sum((y - y_fit) ** 2 * weights).
// For the common case, plain float64 arrays that are C-contiguous, aligned and of one shape, the
// sums are computed here in one pass each, without the temporaries, in exactly the order NumPy's
// pairwise summation adds (eight running sums up to 128 elements, halves above that, split at a
// multiple of 8). This file is built without floating-point contraction, so every product and sum
// is rounded as NumPy rounds it and the results are bit-identical. When a pass raises a
// floating-point exception (overflow, invalid, division by zero, underflow) its result is dropped
// and the NumPy expressions run instead, so that NumPy's warnings (or errors, under np.errstate)
// come out as they would. Any other input (other dtypes, subclasses, strided arrays,
// broadcasting, lists) takes the NumPy expressions from the start.
#include <velmora/velmora.hpp>

#include <pybind11/numpy.h>

#include <cfenv>
#include <type_traits>

namespace {

using namespace velmora::shorthand;

struct Names {
    Name np{"np"}, ones_like{"ones_like"}, sum{"sum"}, mean{"mean"}, sqrt{"sqrt"}, size{"size"};
    Name original{"original"}, adjust{"adjust"};
};
const Names& names() { return velmora::once<Names>(); }

// Constants and NumPy's scalar type, made when the module is loaded and kept for good.
PyObject* int_one = nullptr;
PyObject* int_two = nullptr;
PyObject* float64_type = nullptr;

// ---------------------------------------------------------------------------------------------
// The fast road

// A float64 array laid out as NumPy's reductions walk it without buffering.
bool plain_float64(PyObject* obj) {
    auto& api = py::detail::npy_api::get();
    if (Py_TYPE(obj) != api.PyArray_Type_) return false;
    const auto* a = py::detail::array_proxy(obj);
    constexpr int layout = py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
    if ((a->flags & layout) != layout) return false;
    const auto* d = py::detail::array_descriptor_proxy(a->descr);
    constexpr char native = PY_LITTLE_ENDIAN ? '<' : '>';
    return d->type_num == py::detail::npy_api::NPY_DOUBLE_ && (d->byteorder == '=' || d->byteorder == native);
}

bool same_shape(PyObject* x, PyObject* y) {
    const auto* a = py::detail::array_proxy(x);
    const auto* b = py::detail::array_proxy(y);
    if (a->nd != b->nd) return false;
    for (int i = 0; i < a->nd; ++i)
        if (a->dimensions[i] != b->dimensions[i]) return false;
    return true;
}

Py_ssize_t element_count(PyObject* x) {
    const auto* a = py::detail::array_proxy(x);
    Py_ssize_t n = 1;
    for (int i = 0; i < a->nd; ++i) n *= a->dimensions[i];
    return n;
}

const double* elements(PyObject* x) { return reinterpret_cast<const double*>(py::detail::array_proxy(x)->data); }

// The operands of one call when all of them can take the fast road: y and, when given, y_fit and
// the weights, all plain float64 arrays of one shape. `min_size` excludes empty inputs where the
// mean is needed (NumPy warns about the mean of an empty array).
struct Operands {
    const double* y = nullptr;
    const double* fit = nullptr;
    const double* w = nullptr;
    Py_ssize_t n = 0;
    bool ok = false;

    Operands(py::handle y_, py::handle fit_, py::handle weights, Py_ssize_t min_size) {
        if (!plain_float64(y_.ptr())) return;
        if (fit_ && !(plain_float64(fit_.ptr()) && same_shape(y_.ptr(), fit_.ptr()))) return;
        const bool weighted = !weights.is_none();
        if (weighted && !(plain_float64(weights.ptr()) && same_shape(y_.ptr(), weights.ptr()))) return;
        n = element_count(y_.ptr());
        if (n < min_size) return;
        y = elements(y_.ptr());
        fit = fit_ ? elements(fit_.ptr()) : nullptr;
        w = weighted ? elements(weights.ptr()) : nullptr;
        ok = true;
    }
};

// NumPy's sum of term(lo) ... term(lo + n - 1) for a block of at most 128 elements: one running
// sum below 8 elements, else eight, combined pairwise, and the rest added one by one.
template <class Term>
double block_sum(const Term& term, Py_ssize_t lo, Py_ssize_t n) {
    if (n < 8) {
        double res = -0.0;
        for (Py_ssize_t i = 0; i < n; ++i) res += term(lo + i);
        return res;
    }
    double r0 = term(lo), r1 = term(lo + 1), r2 = term(lo + 2), r3 = term(lo + 3);
    double r4 = term(lo + 4), r5 = term(lo + 5), r6 = term(lo + 6), r7 = term(lo + 7);
    Py_ssize_t i = 8;
    for (; i < n - (n % 8); i += 8) {
        r0 += term(lo + i);
        r1 += term(lo + i + 1);
        r2 += term(lo + i + 2);
        r3 += term(lo + i + 3);
        r4 += term(lo + i + 4);
        r5 += term(lo + i + 5);
        r6 += term(lo + i + 6);
        r7 += term(lo + i + 7);
    }
    double res = ((r0 + r1) + (r2 + r3)) + ((r4 + r5) + (r6 + r7));
    for (; i < n; ++i) res += term(lo + i);
    return res;
}

// NumPy's pairwise summation above 128 elements: halves, split at a multiple of 8, down to blocks.
template <class Term>
double pairwise(const Term& term, Py_ssize_t lo, Py_ssize_t n) {
    if (n <= 128) return block_sum(term, lo, n);
    Py_ssize_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise(term, lo, n2) + pairwise(term, lo + n2, n - n2);
}

// np.sum over all elements: the reduction starts from its identity, 0.0.
template <class Term>
double total(const Term& term, Py_ssize_t n) {
    return 0.0 + pairwise(term, 0, n);
}

// (a - b) ** 2 * w, squared and weighted as NumPy does it, element by element; unweighted, the
// product with an array of ones is the square itself.
template <bool Weighted>
inline double weighted_square(double a, double b, const double* w, Py_ssize_t i) {
    const double d = a - b;
    const double sq = d * d;
    if constexpr (Weighted) return sq * w[i];
    return sq;
}

// Runs `pass(std::true_type{})` for weighted operands, `pass(std::false_type{})` otherwise, so the
// choice is made once per call and not once per element.
template <class Pass>
auto by_weights(const Operands& o, Pass&& pass) {
    return o.w ? pass(std::true_type{}) : pass(std::false_type{});
}

double sum_residuals(const Operands& o) {
    return by_weights(o, [&](auto weighted) {
        const double *y = o.y, *f = o.fit, *w = o.w;
        return total([=](Py_ssize_t i) { return weighted_square<weighted.value>(y[i], f[i], w, i); }, o.n);
    });
}

double mean(const Operands& o) {
    const double* y = o.y;
    return total([=](Py_ssize_t i) { return y[i]; }, o.n) / static_cast<double>(o.n);
}

// Σ (m - v)² · w for the mean m of y.
double sum_from_mean(const Operands& o, const double* v) {
    const double m = mean(o);
    return by_weights(o, [&](auto weighted) {
        const double* w = o.w;
        return total([=](Py_ssize_t i) { return weighted_square<weighted.value>(m, v[i], w, i); }, o.n);
    });
}

// SSE and SST (the memory-bound passes run faster one after the other than interleaved).
struct Sums {
    double sse, sst;
};
Sums sums_for_r2(const Operands& o) { return Sums{sum_residuals(o), sum_from_mean(o, o.y)}; }

// The caller's floating-point status is kept aside while a pass runs and put back afterwards;
// `clean` tells whether the pass raised any exception NumPy would have reported.
class FloatStatus {
public:
    FloatStatus() {
        std::fegetexceptflag(&saved_, FE_ALL_EXCEPT);
        std::feclearexcept(FE_ALL_EXCEPT);
    }
    ~FloatStatus() { std::fesetexceptflag(&saved_, FE_ALL_EXCEPT); }
    FloatStatus(const FloatStatus&) = delete;
    FloatStatus& operator=(const FloatStatus&) = delete;

    bool clean() const { return std::fetestexcept(FE_OVERFLOW | FE_INVALID | FE_DIVBYZERO | FE_UNDERFLOW) == 0; }

private:
    std::fexcept_t saved_;
};

// Runs `pass` when the operands allow it; true (and the result in `out`) when it ended cleanly.
template <class V, class Pass>
bool fast(const Operands& o, Pass&& pass, V& out) {
    if (!o.ok) return false;
    FloatStatus status;
    out = pass();
    return status.clean();
}

py::object float64(double v) {
    py::object f = steal(PyFloat_FromDouble(v));
    return steal(PyObject_CallOneArg(float64_type, f.ptr()));
}

// ---------------------------------------------------------------------------------------------
// The NumPy expressions

py::object np_attr(const Call& call, const Name& name) { return global(call.self, names().np).attr(name); }

// `if weights is None: weights = np.ones_like(y)`
py::object weights_or_ones(const Call& call, py::handle y, py::handle weights) {
    if (!weights.is_none()) return borrow(weights);
    return np_attr(call, names().ones_like)(y);
}

// np.sum((a - b) ** 2 * weights)
py::object sum_of_squares(const Call& call, py::handle a, py::handle b, py::handle weights) {
    py::object sum = np_attr(call, names().sum);
    py::object diff = steal(PyNumber_Subtract(a.ptr(), b.ptr()));
    py::object sq = steal(PyNumber_Power(diff.ptr(), int_two, Py_None));
    py::object weighted = steal(PyNumber_Multiply(sq.ptr(), weights.ptr()));
    return sum(weighted);
}

// np.sum((np.mean(y) - v) ** 2 * weights)
py::object sum_of_squares_from_mean(const Call& call, py::handle y, py::handle v, py::handle weights) {
    py::object sum = np_attr(call, names().sum);
    py::object m = np_attr(call, names().mean)(y);
    py::object diff = steal(PyNumber_Subtract(m.ptr(), v.ptr()));
    py::object sq = steal(PyNumber_Power(diff.ptr(), int_two, Py_None));
    py::object weighted = steal(PyNumber_Multiply(sq.ptr(), weights.ptr()));
    return sum(weighted);
}

py::object sse(const Call& call, py::handle y, py::handle fit, py::handle weights) {
    Operands o(y, fit, weights, 0);
    double v;
    if (fast(o, [&] { return sum_residuals(o); }, v)) return float64(v);
    py::object w = weights_or_ones(call, y, weights);
    return sum_of_squares(call, y, fit, w);
}

py::object size_of(py::handle y) { return y.attr(names().size); }

// ---------------------------------------------------------------------------------------------
// The functions

const Signature<3> sse_sig{"get_SSE", {"y", "y_fit", "weights"}, 2};
const Signature<3> mse_sig{"get_MSE", {"y", "y_fit", "weights"}, 2};
const Signature<3> rmse_sig{"get_RMSE", {"y", "y_fit", "weights"}, 2};
const Signature<3> ssr_sig{"get_SSR", {"y", "y_fit", "weights"}, 2};
const Signature<2> sst_sig{"get_SST", {"y", "weights"}, 1};
const Signature<5> r2_sig{"get_R2", {"y", "y_fit", "weights", "p", "mode"}, 2};

py::handle or_none(py::handle h) { return h ? h : py::handle(Py_None); }

py::object get_SSE(const Call& call) {
    auto a = call.parse(sse_sig);
    return sse(call, a[0], a[1], or_none(a[2]));
}

py::object divide_by_size(py::handle total, py::handle y) {
    py::object n = size_of(y);
    return steal(PyNumber_TrueDivide(total.ptr(), n.ptr()));
}

// SSE / y.size
py::object get_MSE(const Call& call) {
    auto a = call.parse(mse_sig);
    py::object total = sse(call, a[0], a[1], or_none(a[2]));
    return divide_by_size(total, a[0]);
}

// np.sqrt(SSE / y.size)
py::object get_RMSE(const Call& call) {
    auto a = call.parse(rmse_sig);
    py::object total = sse(call, a[0], a[1], or_none(a[2]));
    py::object sqrt = np_attr(call, names().sqrt);
    return steal(PyObject_CallOneArg(sqrt.ptr(), divide_by_size(total, a[0]).ptr()));
}

py::object get_SSR(const Call& call) {
    auto a = call.parse(ssr_sig);
    py::handle y = a[0], fit = a[1], weights = or_none(a[2]);
    Operands o(y, fit, weights, 1);
    double v;
    if (fast(o, [&] { return sum_from_mean(o, o.fit); }, v)) return float64(v);
    py::object w = weights_or_ones(call, y, weights);
    return sum_of_squares_from_mean(call, y, fit, w);
}

py::object get_SST(const Call& call) {
    auto a = call.parse(sst_sig);
    py::handle y = a[0], weights = or_none(a[1]);
    Operands o(y, py::handle(), weights, 1);
    double v;
    if (fast(o, [&] { return sum_from_mean(o, o.y); }, v)) return float64(v);
    py::object w = weights_or_ones(call, y, weights);
    return sum_of_squares_from_mean(call, y, y, w);
}

// `mode == text`; the same text object is equal without asking (mode's default is that object).
bool equals(py::handle value, const Name& text) { return value.ptr() == text.ptr() || equal(value, text); }

py::object get_R2(const Call& call) {
    auto a = call.parse(r2_sig);
    py::handle y = a[0], fit = a[1], weights = or_none(a[2]);
    py::handle p = a[3] ? a[3] : py::handle(int_one);
    py::object mode = a[4] ? borrow(a[4]) : borrow(names().adjust);
    velmora::check_type(p, &PyLong_Type, "p");

    py::object n = size_of(y);
    py::object sse_, sst_;
    Operands o(y, fit, weights, 1);
    Sums sums{0.0, 0.0};
    if (fast(o, [&] { return sums_for_r2(o); }, sums)) {
        sse_ = float64(sums.sse);
        sst_ = float64(sums.sst);
    } else {
        py::object w = weights_or_ones(call, y, weights);
        sse_ = sum_of_squares(call, y, fit, w);
        sst_ = sum_of_squares_from_mean(call, y, y, w);
    }
    velmora::check_assert(equals(mode, names().original) || equals(mode, names().adjust), "this mode is not supported.");
    if (equals(mode, names().original)) {
        py::object q = steal(PyNumber_TrueDivide(sse_.ptr(), sst_.ptr()));
        return steal(PyNumber_Subtract(int_one, q.ptr()));
    }
    // 1 - ((SSE * (n - 1)) / SST) / ((n - p) - 1)
    py::object n1 = steal(PyNumber_Subtract(n.ptr(), int_one));
    py::object num = steal(PyNumber_Multiply(sse_.ptr(), n1.ptr()));
    py::object ratio = steal(PyNumber_TrueDivide(num.ptr(), sst_.ptr()));
    py::object np_ = steal(PyNumber_Subtract(n.ptr(), p.ptr()));
    py::object dof = steal(PyNumber_Subtract(np_.ptr(), int_one));
    py::object scaled = steal(PyNumber_TrueDivide(ratio.ptr(), dof.ptr()));
    return steal(PyNumber_Subtract(int_one, scaled.ptr()));
}

}  // namespace

VELMORA_MODULE(statistics, m) {
    m.doc() = "Goodness-of-fit statistics: SSE, MSE, RMSE, SSR, SST and R², plain or adjusted.";
    int_one = PyLong_FromLong(1);
    int_two = PyLong_FromLong(2);
    py::module_ typing = py::module_::import("typing");
    m.attr("Literal") = typing.attr("Literal");
    m.attr("Optional") = typing.attr("Optional");
    py::module_ numpy = py::module_::import("numpy");
    m.attr("np") = numpy;
    float64_type = py::object(numpy.attr("float64")).release().ptr();
    py::detail::npy_api::get();  // NumPy's C interface, loaded once here
    velmora::set_all(m, {"get_SSE", "get_MSE", "get_RMSE", "get_SSR", "get_SST", "get_R2"});
    velmora::def<get_SSE>(m, "get_SSE",
                          "get_SSE($module, /, y, y_fit, weights=None)\n--\n\n"
                          "Weighted residual sum of squares: sum((y - y_fit)**2 * weights).");
    velmora::def<get_MSE>(m, "get_MSE",
                          "get_MSE($module, /, y, y_fit, weights=None)\n--\n\n"
                          "Mean squared error: SSE / y.size.");
    velmora::def<get_RMSE>(m, "get_RMSE",
                           "get_RMSE($module, /, y, y_fit, weights=None)\n--\n\n"
                           "Root mean squared error: sqrt(SSE / y.size).");
    velmora::def<get_SSR>(m, "get_SSR",
                          "get_SSR($module, /, y, y_fit, weights=None)\n--\n\n"
                          "Regression sum of squares: sum((mean(y) - y_fit)**2 * weights).");
    velmora::def<get_SST>(m, "get_SST",
                          "get_SST($module, /, y, weights=None)\n--\n\n"
                          "Total sum of squares: sum((mean(y) - y)**2 * weights).");
    velmora::def<get_R2>(m, "get_R2",
                         "get_R2($module, /, y, y_fit, weights=None, p=1, mode='adjust')\n--\n\n"
                         "Coefficient of determination, plain (mode 'original') or adjusted for p regressors\n"
                         "(mode 'adjust').");
}
