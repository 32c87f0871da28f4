// Fit plot annotations: each function labels a matplotlib axes for one curve kind, titles it and
// writes the fitted values (with their standard errors where the experiment reports them) as a
// block of mathtext hanging from the top-right corner. Nothing is drawn but text.
#include <velmora/velmora.hpp>

#include <string>
#include <vector>

namespace {

using namespace velmora::shorthand;
using namespace pybind11::literals;

// Used for x and y alike, so the text block is anchored near the top-right corner whatever the
// data limits are.
constexpr double kTextPosition = 0.95;  // both coordinates, in axes fractions
constexpr int kFontSize = 5;            // labels, title and text block
const char* const kYLabel = "Ampitude";
const char* const kTimeLabel = R"(Time ($\mu$s))";

struct Names {
    Name plt{"plt"}, gca{"gca"}, params{"params"}, error{"error"};
    Name set_xlabel{"set_xlabel"}, set_ylabel{"set_ylabel"}, set_title{"set_title"};
    Name text{"text"}, transAxes{"transAxes"};
};
const Names& names() { return velmora::once<Names>(); }

// Lines of one text block: every line after the first starts on a new line and 28 blanks.
std::string block(std::initializer_list<const char*> lines) {
    std::string out;
    for (const char* line : lines) {
        // The separator depends on what has been gathered so far, so no break precedes the first
        // line: block({"a", "b"}) gives "a", a newline, 28 blanks, then "b".
        if (!out.empty()) out += "\n" + std::string(28, ' ');
        out += line;
    }
    return out;
}

// Selects which of the fit's two mappings, its params or error attribute, a value is read from;
// the same key, such as "T1", may be looked up in both.
enum class From { Params, Error };
struct Value {
    From from;
    const char* key;
};

// The conversions in text and the entries of values must agree in number and order, since they are
// paired by position when the text is filled. A surplus or a shortage on either side makes
// Python's % formatting raise TypeError.
struct Annotation {
    const char* xlabel;
    const char* title;
    std::string text;
    std::vector<Value> values;
};

const std::string ramsey_head[] = {R"($T_{1}\ =\ %.1f\ \mu$s)", R"($T_{2}^{\star}\ =\ %.1f\ \mu$s)"};
// Takes two values, the Params entry and then the Error entry of Tphi. With the two heads and
// delta_line, a Ramsey block therefore needs 1 + 1 + 2 + 1 = 5 values.
const char* const tphi_line = R"($T_{\phi}\ =\ %.1f(%.2f)\ \mu$s)";
const char* const delta_line = R"($\Delta\ =\ %.4f$ MHz)";

// The enumerators index both the annotation table and signatures, so a new kind needs a row at the
// same place in each; kKinds stays last because it sizes them.
enum Kind { kT1, kRabi, kRamsey, kRamseyWithBeat, kSpinEcho, kRB, kKinds };

const Annotation& annotation(Kind kind) {
    // Built on the first call rather than at load time, so ramsey_head is already constructed when
    // its strings are read. block copies the characters, so no row keeps a pointer into them.
    static const Annotation all[kKinds] = {
        {kTimeLabel, "Energy Relaxation", block({R"($T_1\ =\ %.1f(%.2f)\ \mu$s)"}),
         {{From::Params, "T1"}, {From::Error, "T1"}}},
        {kTimeLabel, "Rabi",
         block({R"($T_r\ =\ %.1f\ \mu$s)", R"($\Omega\ =\ %.3f$ MHz)", R"($pplen\ =\ %.4f a.u.$)"}),
         {{From::Params, "Tr"}, {From::Params, "Omega"}, {From::Params, "pplen"}}},
        {kTimeLabel, "Ramsey",
         block({ramsey_head[0].c_str(), ramsey_head[1].c_str(), tphi_line, delta_line}),
         {{From::Params, "T1"}, {From::Params, "T2star"}, {From::Params, "Tphi"}, {From::Error, "Tphi"},
          {From::Params, "Delta"}}},
        {kTimeLabel, "Ramsey_withBeat",
         block({ramsey_head[0].c_str(), ramsey_head[1].c_str(), tphi_line, delta_line,
                R"($\Delta_2\ =\ %.4f$ MHz)"}),
         {{From::Params, "T1"}, {From::Params, "T2star"}, {From::Params, "Tphi"}, {From::Error, "Tphi"},
          {From::Params, "Delta"}, {From::Params, "Delta2"}}},
        {kTimeLabel, "SpinEcho",
         block({ramsey_head[0].c_str(), R"($T_{2E}\ =\ %.1f\ \mu$s)", tphi_line, delta_line}),
         {{From::Params, "T1"}, {From::Params, "T2E"}, {From::Params, "Tphi"}, {From::Error, "Tphi"},
          {From::Params, "Delta"}}},
        {"Gate Number", "Randomized Benchmarking", block({R"($p\ =\ %.4f(%.5f)$)", R"($F\ =\ %.4f$)"}),
         {{From::Params, "p"}, {From::Error, "p"}, {From::Params, "Fidelity"}}},
    };
    return all[kind];
}

// Rows follow the order of Kind. The trailing 1 makes only fit required; an omitted ax reaches
// annotate as a null argument.
const Signature<2> signatures[kKinds] = {
    {"T1", {"fit", "ax"}, 1},       {"Rabi", {"fit", "ax"}, 1},     {"Ramsey", {"fit", "ax"}, 1},
    {"Ramsey_withBeat", {"fit", "ax"}, 1}, {"SpinEcho", {"fit", "ax"}, 1}, {"RB", {"fit", "ax"}, 1},
};

// The annotation text filled with the fit's values, read in their listed order.
py::object filled_text(py::handle fit, const Annotation& a) {
    // It has to be a tuple: % formatting spreads a tuple over the conversions, whereas another
    // object would count as a single argument.
    py::tuple values(a.values.size());
    for (std::size_t i = 0; i < a.values.size(); ++i) {
        const Name& mapping = a.values[i].from == From::Params ? names().params : names().error;
        // The attribute is fetched anew for each value, so a fit that computes params or error on
        // access does so once per entry. The error attribute is touched only for kinds that list
        // an Error value.
        py::object source = fit.attr(mapping);
        values[i] = get_item(source, py::str(a.values[i].key));
    }
    py::str format(a.text);
    // Python's own % operator does the rounding: "%.1f(%.2f)" with 23.46 and 0.518 yields
    // "23.5(0.52)".
    return steal(PyUnicode_Format(format.ptr(), values.ptr()));
}

// The kind is a template argument so that each instantiation is a separate function that can be
// registered without carrying any state.
template <Kind K>
py::object annotate(const Call& call) {
    auto args = call.parse(signatures[K]);
    const Annotation& a = annotation(K);
    py::handle fit = args[0];
    // An omitted ax and an explicit None are treated alike: both fall back to plt.gca(), with plt
    // looked up in this module at call time.
    py::object ax = args[1] && !args[1].is_none() ? borrow(args[1])
                                                   : global(call.self, names().plt).attr(names().gca)();
    ax.attr(names().set_xlabel)(a.xlabel, "fontsize"_a = kFontSize);
    ax.attr(names().set_ylabel)(kYLabel, "fontsize"_a = kFontSize);
    ax.attr(names().set_title)(a.title, "fontsize"_a = kFontSize);
    // The fit is first read here, after the labels and title are set. If a key is missing or a
    // value can't be formatted, the exception leaves those on the axes without a text block.
    py::object text = filled_text(fit, a);
    py::object write = ax.attr(names().text);
    // Right and top alignment make the given point the block's top-right corner, so longer text
    // grows left and down. Without transAxes, matplotlib would take 0.95 as data coordinates.
    write(kTextPosition, kTextPosition, text, "horizontalalignment"_a = "right", "verticalalignment"_a = "top",
          "transform"_a = ax.attr(names().transAxes), "fontsize"_a = kFontSize);
    return py::none();
}

}  // namespace

VELMORA_MODULE(fitplots, m) {
    m.doc() = "Axes annotations for fits of the single-qubit characterisation curves.";
    // The fallback in annotate needs this attribute; it is what global finds under the name plt.
    m.attr("plt") = velmora::import_module("matplotlib.pyplot");
    // The name and docstring signature given here should agree with the kind's row in signatures,
    // which is what actually parses the arguments.
    velmora::def<annotate<kT1>>(m, "T1",
                                "T1($module, /, fit, ax=None)\n--\n\n"
                                "Label the axes for an energy-relaxation fit and write T1 with its error.");
    velmora::def<annotate<kRabi>>(m, "Rabi",
                                  "Rabi($module, /, fit, ax=None)\n--\n\n"
                                  "Label the axes for a Rabi fit and write Tr, Omega and pplen.");
    velmora::def<annotate<kRamsey>>(m, "Ramsey",
                                    "Ramsey($module, /, fit, ax=None)\n--\n\n"
                                    "Label the axes for a Ramsey fit and write T1, T2*, Tphi with its error and Delta.");
    velmora::def<annotate<kRamseyWithBeat>>(m, "Ramsey_withBeat",
                                            "Ramsey_withBeat($module, /, fit, ax=None)\n--\n\n"
                                            "As Ramsey, with the beat frequency Delta2 on a fifth line.");
    velmora::def<annotate<kSpinEcho>>(m, "SpinEcho",
                                      "SpinEcho($module, /, fit, ax=None)\n--\n\n"
                                      "Label the axes for a spin-echo fit and write T1, T2E, Tphi with its error and "
                                      "Delta.");
    velmora::def<annotate<kRB>>(m, "RB",
                                "RB($module, /, fit, ax=None)\n--\n\n"
                                "Label the axes for a randomized-benchmarking fit and write p with its error and the "
                                "fidelity.");
}
