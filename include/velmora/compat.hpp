// The interpreter's private functions and fields that velmora uses, in one place. They are not part
// of the stable C API and change between minor versions: this header is written for CPython 3.11
// and refuses any other version, so a port touches this file only.
//
// Each is used where the public API would hash a key a second time or allocate for nothing:
// walking sets and dicts together with the hashes they hold, looking up and storing with a known
// hash, comparing two exact texts, presizing a dict, looking a special method up on a type, and
// reaching an instance's own `__dict__` without running attribute lookup.
#pragma once

#include <Python.h>

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000
#error "velmora is written against CPython 3.11: include/velmora/compat.hpp needs porting"
#endif

namespace velmora {
namespace compat {

// PyDict_Next, also handing over the hash stored with each key.
inline int dict_next(PyObject* d, Py_ssize_t* pos, PyObject** key, PyObject** value, Py_hash_t* hash) {
    return _PyDict_Next(d, pos, key, value, hash);
}

// d[key] for an exact dict and the key's hash; borrowed, null when absent or on error.
inline PyObject* dict_get(PyObject* d, PyObject* key, Py_hash_t hash) {
    return _PyDict_GetItem_KnownHash(d, key, hash);
}

// d[key] = value for an exact dict and the key's hash.
inline int dict_set(PyObject* d, PyObject* key, PyObject* value, Py_hash_t hash) {
    return _PyDict_SetItem_KnownHash(d, key, value, hash);
}

// A new empty dict with room for `size` entries.
inline PyObject* dict_presized(Py_ssize_t size) { return _PyDict_NewPresized(size); }

// Walks an exact set or frozenset, handing over the hash stored with each member.
inline int set_next(PyObject* s, Py_ssize_t* pos, PyObject** key, Py_hash_t* hash) {
    return _PySet_NextEntry(s, pos, key, hash);
}

// s.update(iterable) for an exact set; sets and dicts are merged with the hashes they hold.
inline int set_update(PyObject* s, PyObject* iterable) { return _PySet_Update(s, iterable); }

// a == b for two exact texts (no error possible).
inline bool text_equal(PyObject* a, PyObject* b) { return _PyUnicode_EQ(a, b) != 0; }

// The hash an exact text has cached, or -1 when it has not been hashed yet.
inline Py_hash_t cached_text_hash(PyObject* text) { return reinterpret_cast<PyASCIIObject*>(text)->hash; }

// The attribute `name` found along the type's MRO, without descriptors applied; borrowed, or null.
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) { return _PyType_Lookup(type, name); }

// Where an instance keeps its `__dict__` (made from its inline attribute values first, if need be);
// null for an object without one. The dict itself may still be null when nothing was ever set.
inline PyObject** instance_dict_ptr(PyObject* obj) { return _PyObject_GetDictPtr(obj); }

// Whether the interpreter is exiting (sys.is_finalizing()); callable without the GIL.
inline bool is_finalizing() { return _Py_IsFinalizing() != 0; }

// Shrinks (or grows) a bytes object that nobody else refers to yet; frees it and sets an error on
// failure.
inline int bytes_resize(PyObject** bytes, Py_ssize_t size) { return _PyBytes_Resize(bytes, size); }

}  // namespace compat
}  // namespace velmora
