// Gaussian-process regression of one-dimensional data: a fit with a periodic kernel that answers
// the fitted frequency, scaling by a scikit-learn scaler chosen by name, and a plot of the
// prediction with its one-sigma band.
//
// scikit-learn's classes and NumPy are module globals read at every call; the kernel is built
// with the interpreter's `*` and `+`, so its parameter paths are the ones those operators make.
#include <velmora/velmora.hpp>

namespace {

using namespace velmora::shorthand;
using namespace pybind11::literals;

// The dotted-style path in periodicity mirrors how exp_sin_kernel nests its operators: the outer
// k1 drops WhiteKernel, the next k1 drops the added ConstantKernel, the third k1 drops RBF, and k2
// is then the right factor of ConstantKernel * ExpSineSquared. Changing the order or number of
// kernel terms means changing this string too.
struct Names {
    Name np{"np"}, GaussianProcessRegressor{"GaussianProcessRegressor"}, RBF{"RBF"};
    Name ConstantKernel{"ConstantKernel"}, ExpSineSquared{"ExpSineSquared"}, WhiteKernel{"WhiteKernel"};
    Name round{"round"}, normalize_y{"normalize_y"}, kernel{"kernel"}, kernel_{"kernel_"};
    Name fit{"fit"}, reshape{"reshape"}, get_params{"get_params"}, periodicity{"k1__k1__k1__k2__periodicity"};
    Name fit_transform{"fit_transform"}, predict{"predict"}, shape{"shape"};
    Name real{"real"}, min{"min"}, max{"max"}, linspace{"linspace"};
    Name fill_between{"fill_between"}, plot{"plot"};
};
const Names& names() { return velmora::once<Names>(); }

PyObject* target_offset = nullptr;  // 5e-05, added to the targets before fitting
// Both objects are created when the module is loaded and keep their reference from then on, so the
// functions use them without owning them. This one is the numerator of the frequency and the extra
// point of the plotting grid.
PyObject* one = nullptr;

// Calls the class without arguments, so each kernel part starts from scikit-learn's default
// hyperparameters.
py::object make(const Call& call, const Name& cls) { return global(call.self, cls)(); }

py::object multiply(py::handle a, py::handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }

// v.reshape(-1, 1)
py::object column(py::handle v) { return v.attr(names().reshape)(-1, 1); }

// Builds the kernel, fits the regressor and reads the frequency back from the fitted kernel.
py::object exp_sin_kernel(const Call& call) {
    static const Signature<2> sig{"exp_sin_kernel", {"x", "y"}, 2, 2, false, true};
    auto a = call.parse(sig);
    py::dict kw = call.varkw(sig);
    // ConstantKernel() * ExpSineSquared() * RBF() + ConstantKernel() + WhiteKernel()
    py::object kernel = make(call, names().ConstantKernel);
    // Each step wraps the kernel so far as the left operand k1 and puts the new part in k2, which
    // is what the periodicity path relies on.
    kernel = multiply(kernel, make(call, names().ExpSineSquared));
    kernel = multiply(kernel, make(call, names().RBF));
    kernel = add(kernel, make(call, names().ConstantKernel));
    kernel = add(kernel, make(call, names().WhiteKernel));

    // The lookup answers a borrowed reference that kw keeps alive, or null both for a missing key
    // and for a failure. Only the error indicator tells them apart; a missing key means False.
    PyObject* normalize = PyDict_GetItemWithError(kw.ptr(), names().normalize_y.ptr());
    if (!normalize && PyErr_Occurred()) velmora::throw_current();
    py::object regressor = global(call.self, names().GaussianProcessRegressor)(
        "kernel"_a = kernel, "normalize_y"_a = py::handle(normalize ? normalize : Py_False));

    py::object fit = regressor.attr(names().fit);
    py::object x = column(a[0]);
    // The addition makes a new array, so the caller's y stays unchanged. A target of 0 is fitted
    // as 5e-05, and the regressor's predictions include that shift.
    py::object y = add(column(a[1]), target_offset);
    py::object fitted = fit(x, y);

    // kernel_ holds the hyperparameters found by the fit, while kernel keeps the starting ones.
    py::object params = regressor.attr(names().kernel_).attr(names().get_params)();
    py::object period = get_item(params, names().periodicity);
    // A fitted periodicity of 0.25 gives the frequency 4.0.
    return py::make_tuple(fitted, steal(PyNumber_TrueDivide(one, period.ptr())));
}

const char* const exp_sin_kernel_doc =
    "exp_sin_kernel($module, /, x, y, **kw)\n--\n\n"
    "Fit a Gaussian-process regressor with a periodic kernel to (x, y); return the\n"
    "fitted regressor and the fitted frequency, 1 / periodicity. Of the keywords only\n"
    "`normalize_y` is read.";

// Turns x into one column for the scaler and the result back into a 1-D array.
py::object preprocess_1d(const Call& call) {
    static const Signature<2> sig{"preprocess_1d", {"x", "mode"}, 1, 2, false, true};
    auto a = call.parse(sig);
    py::dict kw = call.varkw(sig);
    // Only an absent mode gets the default; an explicit None goes on to the type check.
    py::object mode = a[1] ? borrow(a[1]) : py::str("MinMaxScaler");
    velmora::check_type(mode, &PyUnicode_Type, "mode");
    py::object preprocessing = velmora::import_from(call.self, "sklearn", "preprocessing");
    py::object scaler_class = steal(PyObject_GetAttr(preprocessing.ptr(), mode.ptr()));
    py::tuple no_args;
    py::object scaler = steal(PyObject_Call(scaler_class.ptr(), no_args.ptr(), kw.ptr()));
    // Scalers expect samples by features, so n values become n rows of one feature.
    py::list shape;
    shape.append(-1);
    shape.append(1);
    py::object scaled = scaler.attr(names().fit_transform)("X"_a = a[0].attr(names().reshape)(shape));
    // This is the index [:, 0]. With MinMaxScaler's defaults, [2, 4, 6] is scaled to [[0], [0.5],
    // [1]] and returned as [0, 0.5, 1].
    py::object first_column = py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0);
    return get_item(scaled, first_column);
}

const char* const preprocess_1d_doc =
    "preprocess_1d($module, /, x, mode='MinMaxScaler', **kw)\n--\n\n"
    "Scale the 1-D array `x` with the scikit-learn scaler named `mode`, made with `kw`.";

// v.reshape([v.shape[0]])
py::object flatten(py::handle v) {
    // Shapes (n,) and (n, 1) both become (n,); more than one column cannot fit that shape, and the
    // reshape fails.
    py::object first = v.attr(names().shape)[py::int_(0)];
    py::list shape;
    shape.append(first);
    return v.attr(names().reshape)(shape);
}

py::object plot_kriging(const Call& call) {
    static const Signature<10> sig{"plot_kriging",
                                   {"x", "y", "kriging", "x_new", "y_new", "y_std", "interp_points_times", "lw", "ms",
                                    "ax"},
                                   3, 10, false, true};
    auto a = call.parse(sig);
    py::dict kw = call.varkw(sig);
    // An absent argument and an explicit None both count as not given.
    auto given = [&](std::size_t i) { return a[i] && !a[i].is_none(); };
    const double times = a[6] ? velmora::as_double(a[6]) : 10.0;
    const double lw = a[7] ? velmora::as_double(a[7]) : 1.0;
    const double ms = a[8] ? velmora::as_double(a[8]) : 2.0;
    py::handle x = a[0], y = a[1], kriging = a[2];
    py::object x_new, y_new, y_std;
    // A partial set is not used: unless all three are there, the grid and prediction below replace
    // them.
    if (given(3) && given(4) && given(5)) {
        x_new = borrow(a[3]);
        y_new = borrow(a[4]);
        y_std = borrow(a[5]);
    } else {
        // np.linspace(np.min(np.real(x)), np.max(np.real(x)), round(times * x.shape[0]) + 1)
        py::object np = global(call.self, names().np);
        // Complex x has its imaginary part dropped here, for the grid's bounds only; the points
        // are later plotted with x as passed.
        py::object real = np.attr(names().real)(x);
        py::object lo = np.attr(names().min)(real);
        py::object hi = np.attr(names().max)(real);
        py::object count = x.attr(names().shape)[py::int_(0)];
        // With 21 points and the default factor, 21 * 10.0 rounds to 210 and one more gives 211
        // grid points, both ends included.
        py::object scaled = multiply(py::float_(times), count);
        py::object points = add(global(call.self, names().round)(scaled), one);
        x_new = np.attr(names().linspace)(lo, hi, points);
        py::object predicted = kriging.attr(names().predict)(column(x_new), "return_std"_a = true);
        auto [mean, deviation] = velmora::unpack<2>(predicted);
        y_new = flatten(mean);
        y_std = flatten(deviation);
    }
    // Tested only after the prediction, so a call without ax still runs predict and raises its
    // errors, but draws nothing.
    if (!given(9)) return py::none();
    py::object ax = borrow(a[9]);
    // A mean of 2.0 with a deviation of 0.5 gives a band from 1.5 to 2.5.
    py::object low = steal(PyNumber_Subtract(y_new.ptr(), y_std.ptr()));
    py::object high = add(y_new, y_std);
    ax.attr(names().fill_between)(x_new, low, high, "alpha"_a = 0.2);
    ax.attr(names().plot)(x, y, ".", "lw"_a = lw, "ms"_a = ms);
    // Added after the measured points, so the curve lies over them.
    ax.attr(names().plot)(x_new, y_new, "-", "lw"_a = lw, "ms"_a = ms);
    return py::none();
}

// The defaults shown here are text only; they must be kept equal to those plot_kriging sets
// itself.
const char* const plot_kriging_doc =
    "plot_kriging($module, /, x, y, kriging, x_new=None, y_new=None, y_std=None, "
    "interp_points_times=10.0, lw=1.0, ms=2.0, ax=None, **kw)\n--\n\n"
    "Draw the regressor's prediction on `ax`: the one-sigma band, the measured points\n"
    "and the predicted curve, predicting on a dense grid unless all of x_new, y_new and\n"
    "y_std are given.";

}  // namespace

VELMORA_MODULE(kriging, m) {
    m.doc() = "Gaussian-process regression of one-dimensional data with a periodic kernel, scaling and plots.";
    // Set before the functions are registered, since they use these pointers without a null check.
    target_offset = PyFloat_FromDouble(5e-05);
    one = PyLong_FromLong(1);
    m.attr("np") = py::module_::import("numpy");
    m.attr("Axes") = velmora::import_from(m, "matplotlib.axes", "Axes");
    m.attr("GaussianProcessRegressor") =
        velmora::import_from(m, "sklearn.gaussian_process", "GaussianProcessRegressor");
    // These attribute names must match the strings in Names, through which make finds the classes.
    for (const char* kernel : {"RBF", "ConstantKernel", "ExpSineSquared", "WhiteKernel"})
        m.attr(kernel) = velmora::import_from(m, "sklearn.gaussian_process.kernels", kernel);
    velmora::def<exp_sin_kernel>(m, "exp_sin_kernel", exp_sin_kernel_doc);
    velmora::def<preprocess_1d>(m, "preprocess_1d", preprocess_1d_doc);
    velmora::def<plot_kriging>(m, "plot_kriging", plot_kriging_doc);
}
