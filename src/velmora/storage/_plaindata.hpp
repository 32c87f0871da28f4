// What the sections of velmora.storage._plaindata share: the names it interns, the table entries by
// which an admitted name behaves in a pickle, and the reader (the pickle machine of _plaindata_vm.cpp)
// that the builders of the other sections call back.
//
// The reader resolves a global only through the tables: the admitted names of the sections (each a
// C++ builder that checks its arguments and its BUILD state and builds the real object through
// public, validating constructors), the system's own classes and the classes and functions the user
// named trusted (read with ordinary pickle semantics), and the built-in exception classes. What a
// builder makes before its BUILD, and the pieces a builder makes for another (a pandas block for its
// frame), are tokens of a private class: a token that is still referred to when the load ends, or
// when its BUILD comes, was used as a value and is refused.
#pragma once

#include <velmora/velmora.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "picklecore.hpp"

namespace velmora::plaindata {
namespace py = pybind11;
using namespace velmora::shorthand;

struct Names {
    // Globals of the module, looked up at call time.
    Name pickle{"pickle"}, UnpicklingError{"UnpicklingError"}, dumps{"dumps"}, PickleError{"PickleError"};
    // Attribute and method names.
    Name dunder_new{"__new__"}, dunder_dict{"__dict__"}, setstate{"__setstate__"}, module{"__module__"};
    Name qualname{"__qualname__"}, members{"__members__"}, append{"append"}, extend{"extend"}, add{"add"};
    Name from_bytes{"from_bytes"}, little{"little"}, is_signed{"signed"}, dtype{"dtype"}, itemsize{"itemsize"};
    Name hasobject{"hasobject"}, flags{"flags"}, alignment{"alignment"}, frombuffer{"frombuffer"}, count{"count"};
    Name reshape{"reshape"}, order{"order"}, copy{"copy"}, view{"view"}, fromiter{"fromiter"}, empty{"empty"};
    Name asfortranarray{"asfortranarray"}, ndim{"ndim"}, shape{"shape"}, nbytes{"nbytes"}, type{"type"};
    Name names_{"names"}, formats{"formats"}, offsets{"offsets"}, titles{"titles"}, align{"align"};
    Name kind{"kind"}, ndarray{"ndarray"}, K{"K"}, C{"C"}, F{"F"}, A{"A"}, isalignedstruct{"isalignedstruct"};
    Name mask{"mask"}, fill_value{"fill_value"}, make_mask_descr{"make_mask_descr"}, masked{"masked"};
    Name state{"state"}, set_state{"set_state"}, pool{"pool"}, spawn_key{"spawn_key"}, pool_size{"pool_size"};
    Name n_children_spawned{"n_children_spawned"}, array_equal{"array_equal"}, dtype_char{"char"};
    Name index{"index"}, name{"name"}, columns{"columns"}, attrs{"attrs"}, data{"data"}, freq{"freq"};
    Name categories{"categories"}, ordered{"ordered"}, unit{"unit"}, tz{"tz"}, closed{"closed"}, levels{"levels"};
    Name codes{"codes"}, sortorder{"sortorder"}, verify_integrity{"verify_integrity"}, start{"start"};
    Name stop{"stop"}, step{"step"}, from_codes{"from_codes"}, from_arrays{"from_arrays"}, tz_localize{"tz_localize"};
    Name tz_convert{"tz_convert"}, array{"array"}, UTC{"UTC"}, set_flags{"set_flags"};
    Name allows_duplicate_labels{"allows_duplicate_labels"}, encoding{"encoding"}, coords{"coords"};
    Name data_vars{"data_vars"}, no_cache{"no_cache"}, is_safe{"is_safe"}, int_{"int"}, subtype{"subtype"};
    Name na_value{"na_value"}, storage{"storage"}, values{"values"}, asi8{"asi8"};
};
const Names& names();

class Reader;

// How an admitted name behaves in a pickle. A name with neither `call` nor `make` is a value only
// (a class handed to another builder, a constant); `build` finishes the token that its `call` or
// `make` answered, with the state of the BUILD opcode that follows.
struct Entry {
    const char* module;
    const char* name;
    // REDUCE: name(*args). `args` is an exact tuple.
    py::object (*call)(Reader& r, const Entry& e, py::handle callable, py::handle args) = nullptr;
    // NEWOBJ and copyreg's forms of it: cls.__new__(cls, *args, **kwargs); `kwargs` may be null.
    py::object (*make)(Reader& r, const Entry& e, py::handle cls, py::handle args, py::handle kwargs) = nullptr;
    // BUILD of a token this entry made: the finished object, from what the token keeps and the state.
    py::object (*build)(Reader& r, const Entry& e, py::handle kept, py::handle state) = nullptr;
    // What instances of the class take besides BUILD: SETITEM(S) (kMapping), APPEND(S) (kSequence).
    unsigned accepts = 0;
};
constexpr unsigned kMapping = 1, kSequence = 2;

// What a copy takes for each item of what it copies: a reference in a sequence, a member of a set, an
// entry of a dict (an OrderedDict's with its link), a byte, a character of a text (four bytes at most,
// as text or encoded).
constexpr std::uint64_t kReference = 8, kMember = 32, kEntry = 48, kLinkedEntry = 96, kByte = 1, kCharacter = 4;

// Whether the class or function `module`.`qualname` is read with ordinary pickle semantics: one of
// the system's own result classes, a value class of a library, or one the user named trusted
// (_plaindata.cpp).
bool read_ordinarily(const std::string& module, const std::string& qualname);

// The sections' tables (each section file).
const std::vector<Entry>& builtin_entries();
const std::vector<Entry>& numpy_entries();
const std::vector<Entry>& pandas_entries();
const std::vector<Entry>& xarray_entries();

// The private class of tokens, made in the module's init.
extern PyObject* token_class;

// The kinds of pieces a builder makes for another builder.
enum class Part { Block, Manager, SingleManager, IndexingAdapter, XarrayIndex };

// One load: the pickle machine and what the builders need from it.
class Reader {
public:
    Reader(py::handle module, std::string place, std::string_view data);
    // Lets go of what the load made without freeing anything deep (see Reader::release).
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Runs the pickle to its STOP opcode and answers what it holds.
    py::object load();

    // --- for the builders
    const std::string& place() const { return place_; }
    // UnpicklingError("malformed '<module>.<name>' in <place>: <detail>").
    [[noreturn]] void malformed(const Entry& e, const std::string& detail) const;
    [[noreturn]] void malformed(const std::string& what, const std::string& detail) const;
    // Counts `bytes` against what a pickle of this size may make; refuses beyond it.
    void charge(const Entry& e, std::uint64_t bytes);
    // Charges the size of an array or extension array about to be copied.
    void charge_array(const Entry& e, py::handle array);
    // Charges the copy a constructor makes of `source` (an exact container, bytes or text): `per_item`
    // bytes for each of its items.
    void charge_copy(const Entry& e, py::handle source, std::uint64_t per_item);
    // A token to be finished by `e.build` when its BUILD comes, keeping `kept` until then.
    py::object unfinished(const Entry& e, py::object kept);
    // A piece for another builder.
    py::object part(const Entry& e, Part kind, py::object payload);
    // The payload of a piece of that kind, or a null object when `obj` is none.
    py::object payload_of(py::handle obj, Part kind) const;
    // The module `name`, imported once per load.
    py::object import(const char* name);
    // The object an admitted name resolves to (its module imported), for builders that compare.
    py::object admitted(const char* module, const char* name);
    // Refuses a key whose hashing or comparison would walk more than a bound of parts.
    void check_key(const Entry& e, py::handle key);
    // Counts the comparisons a hash table makes when it takes the keys of `source` at once: a dict's
    // or a set's (by the hash values they keep), or the items of a list or tuple (of pairs, their
    // first items, when `pairs`). Keys of one hash value are compared with each other (the table
    // walks them all to place one more), and the comparisons of a load are bounded by its size.
    void charge_same_hash(const Entry& e, py::handle source, bool pairs = false);
    // Counts the same for the items of a list going into pandas' table of objects, which folds each
    // hash value to 32 bits.
    void charge_folded_hash(const Entry& e, py::handle list) {
        charge_same_hash(std::string(e.module) + "." + e.name, list, false, true);
    }
    // Charges `comparisons` of keys of one hash value in a table a constructor builds itself.
    void compared(const Entry& e, std::uint64_t comparisons) {
        compared(std::string(e.module) + "." + e.name, comparisons);
    }
    // Whether `obj` is exactly an int (not a bool) or a bool, and its value.
    static bool exact_int(py::handle obj, std::int64_t& value);
    // The size of the pickle being read.
    std::size_t input_size() const { return data_.size(); }
    // Nothing but the arguments a builder was called with holds `item`, and nothing but the reader
    // holds them (neither is in the memo or elsewhere): a buffer can become an array without a copy.
    static bool only_holder(py::handle args, py::handle item);
    // NEWOBJ: the object `cls` makes, by its table entry or with ordinary semantics.
    py::object make(py::handle cls, py::handle args, py::handle kwargs);
    // `container`, which a builder made, holds the items of the exact tuple `items` where the
    // interpreter's traversal does not see them (an array of objects): counted in the nesting check.
    void holds(py::handle container, py::handle items);
    // copyreg._reconstructor(cls, base, state).
    py::object reconstructor(py::handle args);
    // getattr(owner, name): the methods and members a pickle may reach that way.
    py::object getattr_of(py::handle owner, py::handle name);

private:
    // A dict or set of at least kCounted keys the pickle fills item by item, held until the load
    // ends or only this holds it, and how many of its keys fall in each bucket of their hash values
    // mixed with a seed of the process (one to two buckets for each key: a key shares its bucket
    // with at most one key of another value on average, and with every key of its own value).
    struct Filling {
        py::object container;
        std::vector<std::uint16_t> buckets;
        int shift = 64;  // a mixed hash value's bucket: its top bits
    };

    struct Resolved {
        const Entry* entry;     // null for names read with ordinary semantics
        std::string name;       // "module.qualname"
        py::object object;
    };
    struct Token {
        const Entry* entry;
        bool is_part;
        Part kind;
        py::object kept;
        std::vector<std::size_t> memo_slots;
        bool finished = false;
    };

    [[noreturn]] void stream(const std::string& detail) const;
    [[noreturn]] void refuse(const std::string& what, bool name_the_call) const;
    void charge(const std::string& what, std::uint64_t bytes);
    py::object pop();
    py::object& top();
    std::size_t marker();
    std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }
    py::object tuple_from(std::size_t start);
    py::object text(std::string_view bytes, const char* encoding, const char* errors);

    const Resolved& resolve(std::string module, std::string name);
    const Resolved* identify(py::handle obj) const;
    py::object reduce(py::handle callable, py::handle args);
    py::object instantiate(py::handle cls, py::handle args);
    void build();
    void append_to(std::size_t target, std::size_t first);
    void set_items(std::size_t target, std::size_t first);
    void add_items(std::size_t target, std::size_t first);
    // Before `count` keys (keys[0], keys[stride], ...) go into the dict or set `container`: in
    // same_, the bucket each one's hash value falls in, null for a text or bytes (whose hash values
    // the process seeds) and while the container is small. Once a key has gone in, count_same_hash
    // charges a comparison with each key of its bucket that was there before it and counts it when
    // it was `added`.
    void same_hashes(py::handle container, const py::object* keys, std::size_t count, std::size_t stride);
    void count_same_hash(const Entry& e, std::uint16_t* bucket, bool added);
    static void recount(Filling& f, std::size_t size);
    void charge_same_hash(const std::string& what, py::handle source, bool pairs = false, bool folded = false);
    void compared(const std::string& what, std::uint64_t comparisons);
    void memo_put(std::uint64_t index);
    bool is_ordinary(py::handle obj) const;
    py::object finish();
    struct Nest;
    py::object made(py::object obj);
    void sweep();
    bool frees_recursively(PyObject* obj) const;
    Nest walk_nests() const;
    void release(const Nest& nest);
    template <class F>
    py::object guarded(const std::string& what, F&& f);

    py::handle module_;
    std::string place_;
    std::string_view data_;
    std::uint64_t budget_;
    std::uint64_t key_parts_ = 0;  // of the keys checked so far
    std::uint64_t comparisons_ = 0;  // of keys of one hash value, so far
    std::size_t offset_ = 0;
    int protocol_ = 0;
    std::vector<py::object> stack_;
    std::vector<std::size_t> marks_;
    picklecore::Plan plan_;
    picklecore::MemoCounter memo_counter_;
    std::vector<py::object> memo_;  // by the rank of the index among those read back
    std::unordered_map<std::string, Resolved> resolved_;
    std::unordered_map<PyObject*, const Resolved*> identity_;
    std::unordered_set<PyObject*> ordinary_types_;
    std::unordered_map<PyObject*, unsigned> container_types_;
    std::unordered_map<PyObject*, Token> tokens_;
    std::vector<py::object> token_objects_;
    // What the load made that frees what it holds recursively, kept until the load ends, and what the
    // arrays of objects among it hold (alive while they are kept).
    std::unordered_map<PyObject*, py::object> kept_;
    std::unordered_map<PyObject*, std::vector<PyObject*>> holders_;
    std::size_t next_sweep_ = 0;  // the size of kept_ at which it is swept next
    std::unordered_map<PyObject*, Filling> filling_;
    std::size_t next_filling_sweep_ = 0;  // the size of filling_ at which it is swept next
    std::vector<std::uint16_t*> same_;
};

// Notes, at the module's load, which deallocators free under the interpreter's guard.
void remember_guarded_frees();

// plain_loads's run of a reader: an ordinary error the reader did not word itself becomes an
// UnpicklingError naming the place, raised from it (_plaindata_vm.cpp).
py::object guarded_load(Reader& reader, py::handle module);

// The entry of getattr(ZoneInfo, "_unpickle"), the method a time zone pickles with (builtins section).
const Entry& zoneinfo_unpickle_entry();

// Helpers the builders share (_plaindata_vm.cpp).

// Whether `obj` is an exact tuple of `n` items.
bool is_tuple_of(py::handle obj, Py_ssize_t n);
// The items of an exact tuple of ints (not bools), each in [min, max]; false otherwise.
bool int_tuple(py::handle obj, std::vector<std::int64_t>& out, std::int64_t min, std::int64_t max);
// `obj` is an exact str equal to `text`.
bool is_str(py::handle obj, const char* text);
// The short name of an object's type, for messages ("int", "numpy.ndarray").
std::string type_name(py::handle obj);
// The keys of an exact dict are exactly `keys` (each an exact str); `optional` ones may be missing.
bool dict_keys_are(py::handle dict, std::initializer_list<const char*> keys,
                   std::initializer_list<const char*> optional = {});
// dict[key] for an exact dict and a key known to be there, owned.
py::object item(py::handle dict, const char* key);
// The `make` of a class made by NEWOBJ without arguments and finished by its BUILD: a token.
py::object make_unfinished(Reader& r, const Entry& e, py::handle cls, py::handle args, py::handle kwargs);
// Refuses NEWOBJ arguments or keywords for a class made without any.
void check_no_arguments(Reader& r, const Entry& e, py::handle args, py::handle kwargs);

}  // namespace velmora::plaindata
