// The built-in and standard-library names the record reader admits, each a builder that takes only
// data already in the pickle (never a size to fill, never a lazy iterable to expand) and builds the
// value through its public constructor: the built-in types, copyreg's object forms, the containers of
// collections, decimal, fractions, uuid, pathlib, array, datetime and zoneinfo. A copy a constructor
// makes of a container or a text is counted against what the pickle may make (the memo can hand the
// same one over again and again), and a number's text is bounded in its digits and its exponent before
// it is converted.
#include "_plaindata.hpp"

#include <optional>

namespace velmora::plaindata {
namespace {

namespace core = picklecore;

// Neither helper checks anything: args must be a tuple and i must lie below count(args). That is
// why the builders compare the count first and rely on && and || stopping early before they read
// an item. The handle is borrowed from the tuple.
py::handle arg(py::handle args, Py_ssize_t i) { return PyTuple_GET_ITEM(args.ptr(), i); }
Py_ssize_t count(py::handle args) { return PyTuple_GET_SIZE(args.ptr()); }

bool is_exact_int(py::handle o) { return PyLong_CheckExact(o.ptr()) != 0; }
// Exact types keep out subclasses and objects with their own __index__ or __float__, whose methods
// a constructor would call. PyBool_Check is exact as it stands, since bool cannot be subclassed.
bool is_number(py::handle o) {
    return PyLong_CheckExact(o.ptr()) || PyBool_Check(o.ptr()) || PyFloat_CheckExact(o.ptr());
}
bool is_text(py::handle o) { return PyUnicode_CheckExact(o.ptr()) != 0; }
bool is_octets(py::handle o) { return PyBytes_CheckExact(o.ptr()) || PyByteArray_CheckExact(o.ptr()); }
// Subclasses of list and tuple are refused, because they can override __iter__ and __len__; the
// items and the size seen by a check could then differ from those the constructor takes.
bool is_items(py::handle o) { return PyList_CheckExact(o.ptr()) || PyTuple_CheckExact(o.ptr()); }

// The encodings in which protocols 0 to 2 spell byte strings, and plain text ones.
bool known_encoding(py::handle o) {
    // The name goes on to Python's codec registry, so a spelling outside this list is refused even
    // where Python has a codec for it.
    for (const char* e : {"latin1", "latin-1", "iso-8859-1", "iso8859-1", "utf-8", "utf8", "ascii"})
        if (is_str(o, e)) return true;
    return false;
}
bool known_errors(py::handle o) {
    // Python's backslashreplace and xmlcharrefreplace are left out: they write several characters
    // in place of one, so the result could outgrow its source.
    for (const char* e : {"strict", "surrogatepass", "surrogateescape", "replace", "ignore"})
        if (is_str(o, e)) return true;
    return false;
}

// `type(*args)` after the checks.
py::object construct(PyTypeObject* type, py::handle args) {
    return steal(PyObject_Call(reinterpret_cast<PyObject*>(type), args.ptr(), nullptr));
}

// Shared by the builders whose constructor could otherwise make much out of little: bytes(10) is
// ten zero bytes, and list(range(n)) has n items.
const char* const kMaterial = "it takes only data already in the pickle, not a size or a range to fill";

// The characters of an exact text when they are all ASCII.
std::optional<std::string_view> ascii(py::handle o) {
    // The view points into the text object's own buffer, so it may be used only while that object
    // is alive. A non-text and a text with any character above 127 both give nullopt.
    if (!is_text(o) || !PyUnicode_IS_ASCII(o.ptr())) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(o.ptr())),
                            static_cast<std::size_t>(PyUnicode_GET_LENGTH(o.ptr())));
}

// A text or bytes short enough to convert to a number: at most kLongestNumberText characters, which
// bounds its digits (int() takes time quadratic in them).
bool short_number_text(py::handle o) {
    // PyObject_Size returns -1 on failure, which the test for n >= 0 turns into a refusal. Signs,
    // spaces and underscores count too, so the length is an upper bound on the digits.
    const Py_ssize_t n = is_text(o) ? PyUnicode_GET_LENGTH(o.ptr()) : PyObject_Size(o.ptr());
    return n >= 0 && static_cast<std::size_t>(n) <= core::kLongestNumberText;
}

const std::string kDigits = std::to_string(core::kLongestNumberText) + " digits";

// ---- built-in types

py::object call_bool(Reader& r, const Entry& e, py::handle, py::handle args) {
    // Texts and containers are refused although bool() takes them; with a number alone no __bool__
    // or __len__ of another object is called. No argument gives False.
    if (count(args) > 1 || (count(args) == 1 && !is_number(arg(args, 0)))) r.malformed(e, "it takes a number");
    return construct(&PyBool_Type, args);
}

py::object call_int(Reader& r, const Entry& e, py::handle, py::handle args) {
    const Py_ssize_t n = count(args);
    const bool text = n >= 1 && (is_text(arg(args, 0)) || is_octets(arg(args, 0)));
    // A base is admitted only beside a text, as in int("ff", 16), because int(5, 10) is an error
    // in Python. Whether the base itself is in range is left to int().
    bool ok = n == 0 || (n == 1 && (is_number(arg(args, 0)) || text)) || (n == 2 && text && is_exact_int(arg(args, 1)));
    if (!ok) r.malformed(e, "it takes a number or its text");
    // This must come before the conversion, whose cost it bounds. A float argument needs no such
    // test: the largest one has 309 digits before the point.
    if (text && !short_number_text(arg(args, 0))) r.malformed(e, "a text of more than " + kDigits);
    return construct(&PyLong_Type, args);
}

py::object call_float(Reader& r, const Entry& e, py::handle, py::handle args) {
    // No length limit applies here as it does in call_int, since the result is one float of fixed
    // size. Bytes are refused, although float() would read them.
    if (count(args) > 1 || (count(args) == 1 && !is_number(arg(args, 0)) && !is_text(arg(args, 0))))
        r.malformed(e, "it takes a number or its text");
    return construct(&PyFloat_Type, args);
}

py::object call_complex(Reader& r, const Entry& e, py::handle, py::handle args) {
    const Py_ssize_t n = count(args);
    bool ok = n <= 2;
    // A text is admitted only when it stands alone: complex("1+2j") is valid, while complex("1",
    // "2") is not. Without arguments the loop does not run and the result is 0j.
    for (Py_ssize_t i = 0; ok && i < n; ++i) ok = is_number(arg(args, i)) || (n == 1 && is_text(arg(args, i)));
    if (!ok) r.malformed(e, "it takes two numbers");
    return construct(&PyComplex_Type, args);
}

// (octets-or-text, encoding[, errors]) as str(b, encoding) and bytes(s, encoding) take them.
bool encoded(py::handle args, bool (*first)(py::handle)) {
    // The count is tested first so that the later reads stay inside the tuple. One argument gives
    // false, which leaves that form to the caller's own test. `first` picks the direction:
    // is_octets for decoding to str, is_text for encoding to bytes.
    const Py_ssize_t n = count(args);
    return (n == 2 || n == 3) && first(arg(args, 0)) && known_encoding(arg(args, 1)) &&
           (n == 2 || known_errors(arg(args, 2)));
}

py::object call_str(Reader& r, const Entry& e, py::handle, py::handle args) {
    const Py_ssize_t n = count(args);
    const bool decoded = encoded(args, is_octets);
    // str() of any other object would write out its repr, a new text that is not in the pickle;
    // str(b"ab") without an encoding does the same and gives "b'ab'".
    if (!(n == 0 || (n == 1 && is_text(arg(args, 0))) || decoded))
        r.malformed(e, "it takes a text, or bytes and a known encoding");
    // Only decoding is charged: str(s) of an exact text returns the same object, so nothing is
    // copied.
    if (decoded) r.charge_copy(e, arg(args, 0), kCharacter);
    return construct(&PyUnicode_Type, args);
}

py::object octets(Reader& r, const Entry& e, PyTypeObject* type, py::handle args) {
    const Py_ssize_t n = count(args);
    const bool of_text = encoded(args, is_text);
    // A list or tuple supplies one byte per item, and the constructor raises for an item outside 0
    // to 255. A text without an encoding is refused, as is an integer.
    if (!(n == 0 || (n == 1 && (is_octets(arg(args, 0)) || is_items(arg(args, 0)))) || of_text))
        r.malformed(e, kMaterial);
    // A text is charged by the character rather than by the byte, because one character can take
    // up to four bytes in UTF-8.
    if (n >= 1) r.charge_copy(e, arg(args, 0), of_text ? kCharacter : kByte);
    return construct(type, args);
}
py::object call_bytes(Reader& r, const Entry& e, py::handle, py::handle args) {
    return octets(r, e, &PyBytes_Type, args);
}
py::object call_bytearray(Reader& r, const Entry& e, py::handle, py::handle args) {
    return octets(r, e, &PyByteArray_Type, args);
}

// Dicts and ranges are not collections here, so list(range(n)) is refused before it can expand.
bool is_collection(py::handle o) {
    return is_items(o) || PySet_CheckExact(o.ptr()) || PyFrozenSet_CheckExact(o.ptr());
}

py::object collection(Reader& r, const Entry& e, PyTypeObject* type, py::handle args, bool hashed) {
    if (count(args) > 1 || (count(args) == 1 && !is_collection(arg(args, 0)))) r.malformed(e, kMaterial);
    if (count(args) == 1) {
        // The copy is charged before it is made, so that a refusal comes ahead of the allocation.
        r.charge_copy(e, arg(args, 0), hashed ? kMember : kReference);
        if (hashed) {
            // Sets place their members by hash, so the members are checked before construct()
            // runs. Lists and tuples do not hash their items and skip this step.
            py::tuple items = snapshot(arg(args, 0));
            for (py::handle x : items) r.check_key(e, x);
            r.charge_same_hash(e, arg(args, 0));
        }
    }
    return construct(type, args);
}
py::object call_list(Reader& r, const Entry& e, py::handle, py::handle args) {
    return collection(r, e, &PyList_Type, args, false);
}
py::object call_tuple(Reader& r, const Entry& e, py::handle, py::handle args) {
    return collection(r, e, &PyTuple_Type, args, false);
}
py::object call_set(Reader& r, const Entry& e, py::handle, py::handle args) {
    return collection(r, e, &PySet_Type, args, true);
}
py::object call_frozenset(Reader& r, const Entry& e, py::handle, py::handle args) {
    return collection(r, e, &PyFrozenSet_Type, args, true);
}

// Pairs for a mapping: a dict, or a list or tuple of (key, value) pairs; keys checked.
bool pairs(Reader& r, const Entry& e, py::handle o) {
    // A dict's keys were already hashed when they went into it, so only keys arriving as loose
    // pairs are checked below.
    if (PyDict_CheckExact(o.ptr())) return true;
    if (!is_items(o)) return false;
    py::tuple items = snapshot(o);
    for (py::handle p : items) {
        // One item that is not a tuple of exactly two fails the whole argument, and the callers
        // then refuse it. A pair spelled as a list fails as well, though dict() would accept it.
        if (!is_tuple_of(p, 2)) return false;
        r.check_key(e, PyTuple_GET_ITEM(p.ptr(), 0));
    }
    return true;
}

py::object call_dict(Reader& r, const Entry& e, py::handle, py::handle args) {
    if (count(args) > 1 || (count(args) == 1 && !pairs(r, e, arg(args, 0)))) r.malformed(e, kMaterial);
    if (count(args) == 1) {
        r.charge_copy(e, arg(args, 0), kEntry);
        // The last argument is true in the builders whose source may be a list of pairs;
        // call_counter, which takes only a dict, leaves it at its default.
        r.charge_same_hash(e, arg(args, 0), true);
    }
    return construct(&PyDict_Type, args);
}

py::object call_slice(Reader& r, const Entry& e, py::handle, py::handle args) {
    const Py_ssize_t n = count(args);
    bool ok = n >= 1 && n <= 3;
    // A slice only refers to its three bounds and expands nothing, so there is nothing to charge.
    // slice() without arguments is an error in Python and is refused above.
    for (Py_ssize_t i = 0; ok && i < n; ++i) ok = arg(args, i).is_none() || is_exact_int(arg(args, i));
    if (!ok) r.malformed(e, "it takes integers or None");
    return construct(&PySlice_Type, args);
}

py::object call_range(Reader& r, const Entry& e, py::handle, py::handle args) {
    const Py_ssize_t n = count(args);
    bool ok = n >= 1 && n <= 3;
    // A range keeps its bounds and not its items: range(10**12) is as small as range(3), and needs
    // no charge. A step of zero is left to range(), which raises ValueError.
    for (Py_ssize_t i = 0; ok && i < n; ++i) ok = is_exact_int(arg(args, i));
    if (!ok) r.malformed(e, "it takes integers");
    return construct(&PyRange_Type, args);
}

py::object call_getattr(Reader& r, const Entry& e, py::handle, py::handle args) {
    if (count(args) != 2) r.malformed(e, "it takes an owner and a name");
    // The lookup goes through the reader's getattr_of and not through Python's getattr, so this
    // name gives a pickle no free access to attributes.
    return r.getattr_of(arg(args, 0), arg(args, 1));
}

py::object call_encode(Reader& r, const Entry& e, py::handle callable, py::handle args) {
    if (!encoded(args, is_text)) r.malformed(e, "it takes a text and a known encoding");
    r.charge_copy(e, arg(args, 0), kCharacter);
    return steal(PyObject_Call(callable.ptr(), args.ptr(), nullptr));
}

// ---- copyreg

py::object call_reconstructor(Reader& r, const Entry&, py::handle, py::handle args) { return r.reconstructor(args); }

py::object call_newobj(Reader& r, const Entry& e, py::handle, py::handle args) {
    if (count(args) < 1) r.malformed(e, "it takes a class");
    // The class is split from its arguments: (C, 1, 2) becomes make(C, (1, 2)) with a null handle
    // for the keywords.
    py::object rest = steal(PyTuple_GetSlice(args.ptr(), 1, count(args)));
    return r.make(arg(args, 0), rest, py::handle());
}

py::object call_newobj_ex(Reader& r, const Entry& e, py::handle, py::handle args) {
    if (count(args) != 3) r.malformed(e, "it takes a class, its arguments and its keywords");
    // The same route as call_newobj, except that the arguments and keywords already come as two
    // separate objects, which make() receives unchanged.
    return r.make(arg(args, 0), arg(args, 1), arg(args, 2));
}

// ---- collections

py::object collections_type(Reader& r, const char* name) { return r.import("collections").attr(name); }

py::object call_ordered_dict(Reader& r, const Entry& e, py::handle callable, py::handle args) {
    if (count(args) > 1 || (count(args) == 1 && !pairs(r, e, arg(args, 0)))) r.malformed(e, kMaterial);
    if (count(args) == 1) {
        // An OrderedDict keeps a linked list of its keys beside the hash table, hence a larger
        // charge per entry than a dict's.
        r.charge_copy(e, arg(args, 0), kLinkedEntry);
        r.charge_same_hash(e, arg(args, 0), true);
    }
    return steal(PyObject_Call(callable.ptr(), args.ptr(), nullptr));
}

py::object call_counter(Reader& r, const Entry& e, py::handle callable, py::handle args) {
    // Only a dict is admitted, because Counter reads a list differently from dict():
    // Counter([("a", 1)]) counts the pair itself once instead of setting "a" to 1.
    if (count(args) > 1 || (count(args) == 1 && !PyDict_CheckExact(arg(args, 0).ptr()))) r.malformed(e, kMaterial);
    if (count(args) == 1) {
        r.charge_copy(e, arg(args, 0), kEntry);
        r.charge_same_hash(e, arg(args, 0));
    }
    return steal(PyObject_Call(callable.ptr(), args.ptr(), nullptr));
}

py::object call_defaultdict(Reader& r, const Entry& e, py::handle callable, py::handle args) {
    const Py_ssize_t n = count(args);
    if (n > 2 || (n == 2 && !pairs(r, e, arg(args, 1)))) r.malformed(e, kMaterial);
    // None means no factory, so a missing key raises KeyError as it does in a plain dict.
    if (n >= 1 && !arg(args, 0).is_none()) {
        // The default factory is called by whoever reads a missing key: a value type only.
        py::handle factory = arg(args, 0);
        // The factory is compared by identity, so a subclass or a function that merely behaves
        // like a listed type is refused. Called without arguments, each listed type gives an empty
        // or zero value, such as 0 for int.
        bool ok = false;
        for (PyTypeObject* t : {&PyList_Type, &PyDict_Type, &PySet_Type, &PyFrozenSet_Type, &PyTuple_Type, &PyLong_Type,
                                &PyFloat_Type, &PyComplex_Type, &PyUnicode_Type, &PyBytes_Type, &PyByteArray_Type,
                                &PyBool_Type})
            ok = ok || factory.ptr() == reinterpret_cast<PyObject*>(t);
        for (const char* name : {"OrderedDict", "Counter", "deque", "defaultdict"})
            ok = ok || factory.ptr() == collections_type(r, name).ptr();
        if (!ok) r.malformed(e, "its default factory is not a value type");
    }
    // Only the initial mapping is copied and charged; the factory is just referred to.
    if (n == 2) {
        r.charge_copy(e, arg(args, 1), kEntry);
        r.charge_same_hash(e, arg(args, 1), true);
    }
    return steal(PyObject_Call(callable.ptr(), args.ptr(), nullptr));
}

py::object call_deque(Reader& r, const Entry& e, py::handle callable, py::handle args) {
    const Py_ssize_t n = count(args);
    std::int64_t maxlen = 0;
    bool ok = n <= 2 && (n == 0 || is_items(arg(args, 0)));
    // maxlen is a cap and reserves no memory, so a large one costs nothing. None means no cap, and
    // a negative one is refused.
    if (n == 2) ok = ok && (arg(args, 1).is_none() || (Reader::exact_int(arg(args, 1), maxlen) && maxlen >= 0));
    if (!ok) r.malformed(e, kMaterial);
    // The whole source is charged even if maxlen drops part of it: deque([1, 2, 3], 2) walks three
    // items and keeps 2 and 3.
    if (n >= 1) r.charge_copy(e, arg(args, 0), kReference);
    return steal(PyObject_Call(callable.ptr(), args.ptr(), nullptr));
}

// ---- other value types of the standard library

std::uint64_t bit_length(py::handle o) {
    py::object bits = steal(PyObject_CallMethod(o.ptr(), "bit_length", nullptr));
    return PyLong_AsUnsignedLongLong(bits.ptr());
}

// An exact int of at most kLongestNumberText digits, whose conversion to decimal takes time quadratic
// in them.
bool short_integer(py::handle o) {
    // The bound 10**kLongestNumberText is computed once and never freed, so no Python object is
    // released after the interpreter has shut down.
    static const auto* limit = new py::object(steal(PyNumber_Power(py::int_(10).ptr(),
                                                                   py::int_(core::kLongestNumberText).ptr(), Py_None)));
    if (!is_exact_int(o)) return false;
    py::object magnitude = steal(PyNumber_Absolute(o.ptr()));
    // Comparing with a power of ten counts digits without converting to decimal, the very step to
    // be bounded. With a limit of 3 digits, 999 < 1000 passes and 1000 fails; the absolute value
    // keeps the sign out of it.
    return check(PyObject_RichCompareBool(magnitude.ptr(), limit->ptr(), Py_LT)) != 0;
}

// The text of a decimal number as Decimal writes it, of at most kLongestNumberText digits and an
// exponent of at most kLargestExponent (the default context's range; a larger one is a power of ten
// to expand for whoever converts it).
bool bounded_decimal_text(py::handle o) {
    const auto text = ascii(o);
    const auto found = text ? core::decimal_text(*text) : std::nullopt;
    // The exponent is bounded on both sides. A non-text has no parse and gives false, after which
    // call_decimal tries the argument as an integer.
    return found && found->digits <= core::kLongestNumberText && found->exponent <= core::kLargestExponent &&
           found->exponent >= -core::kLargestExponent;
}

py::object call_decimal(Reader& r, const Entry& e, py::handle callable, py::handle args) {
    // Decimal() without arguments is zero and passes. Floats are refused, and so is the second
    // argument, a context.
    if (count(args) > 1 || (count(args) == 1 && !bounded_decimal_text(arg(args, 0)) && !short_integer(arg(args, 0))))
        r.malformed(e, "it takes a number's text or an integer, of at most " + kDigits +
                           " and an exponent of at most " + std::to_string(core::kLargestExponent));
    return steal(PyObject_Call(callable.ptr(), args.ptr(), nullptr));
}

// An exact int of at most 65536 bits: a fraction's terms, whose common divisor takes time quadratic
// in their length.
bool fraction_term(py::handle o) { return is_exact_int(o) && bit_length(o) <= 65536; }

// A fraction's text as Fraction writes it ("-3/4"), each term of at most kLongestNumberText digits:
// never an exponent, which Fraction would expand into a power of ten.
bool bounded_fraction_text(py::handle o) {
    const auto text = ascii(o);
    const auto found = text ? core::fraction_text(*text) : std::nullopt;
    return found && found->numerator <= core::kLongestNumberText && found->denominator <= core::kLongestNumberText;
}

py::object call_fraction(Reader& r, const Entry& e, py::handle callable, py::handle args) {
    const Py_ssize_t n = count(args);
    // A text must stand alone, since Fraction("3/4", 2) is an error. A zero denominator is left to
    // Fraction, which raises ZeroDivisionError.
    bool ok = n >= 1 && n <= 2 && (fraction_term(arg(args, 0)) || (n == 1 && bounded_fraction_text(arg(args, 0))));
    if (n == 2) ok = ok && fraction_term(arg(args, 1));
    if (!ok)
        r.malformed(e, "it takes a numerator and a denominator of at most 65536 bits, or their text of at most " +
                           kDigits + " each");
    return steal(PyObject_Call(callable.ptr(), args.ptr(), nullptr));
}

py::object build_uuid(Reader& r, const Entry& e, py::handle, py::handle state) {
    // UUID has no call builder: the object starts unfinished and its state dict arrives
    // afterwards. "int" is required and "is_safe" may be absent, in which case the value stays
    // SafeUUID.unknown.
    if (!dict_keys_are(state, {"int"}, {"is_safe"})) r.malformed(e, "its state is not {'int': n[, 'is_safe': v]}");
    py::object n = item(state, "int");
    if (!is_exact_int(n)) r.malformed(e, "its number is not an integer");
    py::object uuid = r.import("uuid");
    py::object safe = uuid.attr("SafeUUID").attr("unknown");
    if (PyDict_GetItemString(state.ptr(), "is_safe")) {
        py::object v = item(state, "is_safe");
        if (!v.is_none() && !is_exact_int(v)) r.malformed(e, "its safety is not an integer");
        // SafeUUID is an enum with the values 0, -1 and None; any other integer raises ValueError
        // here.
        safe = uuid.attr("SafeUUID")(v);
    }
    // The public constructor is used because a UUID refuses attribute assignment, and because it
    // checks that the number lies in 0 to 2**128 - 1.
    return uuid.attr("UUID")(py::arg("int") = n, py::arg("is_safe") = safe);
}

py::object call_path(Reader& r, const Entry& e, py::handle callable, py::handle args) {
    for (Py_ssize_t i = 0; i < count(args); ++i) {
        // Each part is charged on its own, since the same memoised text may be passed many times:
        // three times a text of 1000 characters makes a path of about 3000.
        if (!is_text(arg(args, i))) r.malformed(e, "it takes the texts of a path");
        r.charge_copy(e, arg(args, i), kCharacter);  // joined into one text
    }
    return steal(PyObject_Call(callable.ptr(), args.ptr(), nullptr));
}

py::object call_array(Reader& r, const Entry& e, py::handle callable, py::handle args) {
    const Py_ssize_t n = count(args);
    bool ok = (n == 1 || n == 2) && is_text(arg(args, 0));
    // Octets are taken as the raw machine bytes of the items, while a list or tuple is converted
    // item by item. An unknown type code, or bytes that do not divide into whole items, make
    // array() raise.
    if (n == 2) ok = ok && (is_octets(arg(args, 1)) || is_items(arg(args, 1)) || is_text(arg(args, 1)));
    if (!ok) r.malformed(e, kMaterial);
    // Its items take 8 bytes at most.
    if (n == 2) r.charge_copy(e, arg(args, 1), is_octets(arg(args, 1)) ? kByte : kReference);
    return steal(PyObject_Call(callable.ptr(), args.ptr(), nullptr));
}

py::object call_array_reconstructor(Reader& r, const Entry& e, py::handle callable, py::handle args) {
    // The class must be array.array itself, compared by identity, so no subclass is made through
    // this name.
    if (count(args) != 4 || arg(args, 0).ptr() != r.admitted("array", "array").ptr() || !is_text(arg(args, 1)) ||
        !is_exact_int(arg(args, 2)) || !PyBytes_CheckExact(arg(args, 3).ptr()))
        r.malformed(e, "it takes array.array, a type code, a machine format and bytes");
    r.charge_copy(e, arg(args, 3), kByte);
    return steal(PyObject_Call(callable.ptr(), args.ptr(), nullptr));
}

// datetime's constructors check their own arguments; they get plain values only.
py::object call_datetime(Reader& r, const Entry& e, py::handle callable, py::handle args) {
    py::object datetime = r.import("datetime");
    py::object tzinfo = datetime.attr("tzinfo"), timedelta = datetime.attr("timedelta");
    for (Py_ssize_t i = 0; i < count(args); ++i) {
        py::handle a = arg(args, i);
        // Bytes are the compact form in which datetime pickles itself, for example ten bytes for a
        // datetime, optionally followed by its tzinfo. Both datetime.timezone and ZoneInfo objects
        // pass as tzinfo instances.
        const bool ok = a.is_none() || is_number(a) || is_text(a) || PyBytes_CheckExact(a.ptr()) ||
                        is_instance(a, tzinfo) || is_instance(a, timedelta);
        if (!ok) r.malformed(e, "it takes numbers, bytes, texts, time zones and time spans");
    }
    return steal(PyObject_Call(callable.ptr(), args.ptr(), nullptr));
}

py::object call_zoneinfo(Reader& r, const Entry& e, py::handle callable, py::handle args) {
    if (count(args) != 1 || !is_text(arg(args, 0))) r.malformed(e, "it takes the key of a time zone");
    return steal(PyObject_Call(callable.ptr(), args.ptr(), nullptr));
}

// getattr(ZoneInfo, "_unpickle")(key, from_cache): ZoneInfo(key), or ZoneInfo.no_cache(key).
py::object call_zoneinfo_unpickle(Reader& r, const Entry& e, py::handle, py::handle args) {
    std::int64_t from_cache = 0;
    if (count(args) != 2 || !is_text(arg(args, 0)) || !Reader::exact_int(arg(args, 1), from_cache))
        r.malformed(e, "it takes the key of a time zone and a flag");
    py::object zone = r.import("zoneinfo").attr("ZoneInfo");
    // ZoneInfo(key) returns the one cached object for a key, while no_cache makes a fresh one.
    // Keeping the two apart preserves whether equal zones in the result are the same object.
    if (from_cache) return zone(arg(args, 0));
    return zone.attr(names().no_cache)(arg(args, 0));
}

}  // namespace

// Kept apart from builtin_entries() because its owner is a class and not a module: a pickle
// reaches it through getattr on ZoneInfo.
const Entry& zoneinfo_unpickle_entry() {
    static const Entry e{"zoneinfo.ZoneInfo", "_unpickle", call_zoneinfo_unpickle};
    return e;
}

// The third place holds the builder for a call and the fifth the one for a state that follows.
// Names without a builder, such as Ellipsis, are listed as values. Where one builder serves
// several names, as call_path does, the callable passed to it tells them apart. The table is built
// on first use and the reference stays valid afterwards.
const std::vector<Entry>& builtin_entries() {
    static const std::vector<Entry> entries = {
        {"builtins", "bool", call_bool},
        {"builtins", "int", call_int},
        {"builtins", "float", call_float},
        {"builtins", "complex", call_complex},
        {"builtins", "str", call_str},
        {"builtins", "bytes", call_bytes},
        {"builtins", "bytearray", call_bytearray},
        {"builtins", "list", call_list},
        {"builtins", "tuple", call_tuple},
        {"builtins", "set", call_set},
        {"builtins", "frozenset", call_frozenset},
        {"builtins", "dict", call_dict},
        {"builtins", "slice", call_slice},
        {"builtins", "range", call_range},
        {"builtins", "object"},
        {"builtins", "Ellipsis"},
        {"builtins", "NotImplemented"},
        {"builtins", "getattr", call_getattr},
        {"_codecs", "encode", call_encode},  // how protocols 0 to 2 spell a byte string
        {"copyreg", "_reconstructor", call_reconstructor},
        {"copyreg", "__newobj__", call_newobj},
        {"copyreg", "__newobj_ex__", call_newobj_ex},
        {"collections", "OrderedDict", call_ordered_dict, nullptr, nullptr, kMapping},
        {"collections", "Counter", call_counter, nullptr, nullptr, kMapping},
        {"collections", "defaultdict", call_defaultdict, nullptr, nullptr, kMapping},
        {"collections", "deque", call_deque, nullptr, nullptr, kSequence},
        {"decimal", "Decimal", call_decimal},
        {"fractions", "Fraction", call_fraction},
        {"uuid", "UUID", nullptr, make_unfinished, build_uuid},
        {"pathlib", "PurePath", call_path},
        {"pathlib", "PurePosixPath", call_path},
        {"pathlib", "PureWindowsPath", call_path},
        {"pathlib", "Path", call_path},
        {"pathlib", "PosixPath", call_path},
        {"pathlib", "WindowsPath", call_path},
        {"array", "array", call_array},
        {"array", "_array_reconstructor", call_array_reconstructor},
        {"datetime", "date", call_datetime},
        {"datetime", "time", call_datetime},
        {"datetime", "datetime", call_datetime},
        {"datetime", "timedelta", call_datetime},
        {"datetime", "timezone", call_datetime},
        {"zoneinfo", "ZoneInfo", call_zoneinfo},
    };
    return entries;
}

}  // namespace velmora::plaindata
