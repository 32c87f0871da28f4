// The task kernel's database sessions and users: `session()`, a with-block that commits, or rolls
// back and raises again, and always closes; `db()`, one long-lived session; and `verify_user`, which
// makes the built-in system user on first use and checks every other user's password in a time that
// does not tell which names exist.
#include "taskkernel.hpp"

#include <memory>

namespace taskkernel {

// ---------------------------------------------------------------------------------------------
// Database sessions and users

// A session factory makes a class of its own, which the first query of each of its sessions sets up
// again (a third of a store's time in a loop of stores) and which only a full garbage collection frees. The
// factory is made once for each factory maker and engine the module holds, and kept (for good: the
// interpreter's exit does not free it) until either is replaced.
struct SessionFactory {
    PyObject* maker = nullptr;
    PyObject* engine = nullptr;
    PyObject* factory = nullptr;
};

py::object new_session(py::handle mod) {
    const Names& n = names();
    static SessionFactory kept;
    py::object maker = global(mod, n.sessionmaker);
    py::object engine = global(mod, n.eng);
    py::object factory;
    if (kept.factory && kept.maker == maker.ptr() && kept.engine == engine.ptr()) {
        factory = velmora::borrow(kept.factory);
    } else {
        factory = maker(py::arg("bind") = engine);
        // Swapped in with no caller code in between; the old ones are let go afterwards.
        SessionFactory old = kept;
        kept = {maker.inc_ref().ptr(), engine.inc_ref().ptr(), factory.inc_ref().ptr()};
        Py_XDECREF(old.maker);
        Py_XDECREF(old.engine);
        Py_XDECREF(old.factory);
    }
    return factory();
}

// with session() as s: commit when the block ends, roll back and raise again when it or the commit
// raises, close in every case once the session was made.
class CommitOrRaiseClosingSession final : public velmora::ModuleSessionBody {
public:
    using ModuleSessionBody::ModuleSessionBody;

    Step resume(py::handle) override {
        if (!session_) {
            session_ = new_session(module_);
            return velmora::yield_value(session_);
        }
        try {
            session_.attr(names().commit)();
        } catch (py::error_already_set& e) {
            roll_back_and_close(e.value());
            throw;
        }
        session_.attr(names().close)();
        return velmora::return_value();
    }

    Step throw_in(py::handle exc) override {
        roll_back_and_close(exc);
        return GeneratorBody::throw_in(exc);
    }

private:
    // An error of the rollback or the close takes the place of the one on its way, chained to it.
    void roll_back_and_close(py::handle exc) {
        velmora::HandlingScope handling(exc);
        try {
            session_.attr(names().rollback)();
        } catch (py::error_already_set&) {
            session_.attr(names().close)();
            throw;
        }
        session_.attr(names().close)();
    }
};

py::object session(const Call& call) {
    static const Signature<0> sig{"session", {}};
    call.parse(sig);
    static const Name qualname("session");
    return velmora::generator_context(std::make_unique<CommitOrRaiseClosingSession>(call.self), qualname);
}

py::object db(const Call& call) {
    static const Signature<0> sig{"db", {}};
    call.parse(sig);
    py::object current = global(call.self, names().db);
    if (!current.is_none()) return current;
    py::object made = new_session(call.self);
    velmora::set_global(call.self, names().db, made);
    return made;
}

// Text as UTF-8 bytes, lone surrogates included, for a constant-time comparison.
py::object utf8_bytes(py::handle text) {
    return velmora::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
}

// A user that no name leads to, with a password of its own that nobody knows, made once per model
// class through the model's own setPassword. An unknown name has its password checked against it,
// so that the answer takes as long as one for a known name with a wrong password: its timing does
// not tell which names exist.
py::object dummy_user(py::handle User) {
    static PyObject* made_for = nullptr;
    static PyObject* dummy = nullptr;
    if (User.ptr() != made_for) {
        static const Name setPassword{"setPassword"}, token_urlsafe{"token_urlsafe"};
        py::object user = User(py::arg("name") = py::str(""));
        user.attr(setPassword)(py::module_::import("secrets").attr(token_urlsafe)(32));
        if (User.ptr() != made_for) {  // not made meanwhile by another thread
            PyObject *old_user = dummy, *old_class = made_for;
            dummy = user.release().ptr();
            made_for = velmora::borrow(User).release().ptr();
            Py_XDECREF(old_user);
            Py_XDECREF(old_class);
        }
    }
    return velmora::borrow(dummy);
}

py::object verify_user(const Call& call) {
    static const Signature<2> sig{"verify_user", {"username", "password"}};
    auto a = call.parse(sig);
    velmora::check_type(a[0], &PyUnicode_Type, "username");
    velmora::check_type(a[1], &PyUnicode_Type, "password");
    const Names& n = names();
    py::handle username = a[0], password = a[1];
    bool system = PyUnicode_CompareWithASCIIString(username.ptr(), "OVERSEER") == 0;
    if (system) {
        py::object expected = velmora::steal(PyObject_Str(global(call.self, n.uuid).ptr()));
        system = velmora::truthy(global(call.self, n.hmac).attr(n.compare_digest)(utf8_bytes(password), utf8_bytes(expected)));
    }
    py::object User = global(call.self, n.User);
    py::object NoResultFound = global(call.self, n.NoResultFound);
    py::object dummy = system ? py::object() : dummy_user(User);  // made before the lookup: the first call pays either way
    py::object row;
    velmora::with(global(call.self, n.session)(), [&](py::object s) {
        auto lookup = [&] {
            py::object cond = velmora::compare(User.attr(n.name), username, Py_EQ);
            return s.attr("query")(User).attr(n.filter)(cond).attr(n.one)();
        };
        if (system) {
            row = velmora::try_except(NoResultFound, lookup, [&] {
                py::object made = User(py::arg("name") = username);
                s.attr(n.add)(made);
                // Another process may make the row at the same moment: the database refuses the
                // second one (names are unique), which then finds the first.
                return velmora::try_except(
                    global(call.self, n.IntegrityError),
                    [&] {
                        s.attr(n.commit)();
                        return made;
                    },
                    [&] {
                        s.attr(n.rollback)();
                        return lookup();
                    });
            });
        } else {
            row = velmora::try_except(NoResultFound, lookup, [&]() -> py::object {
                velmora::try_except(global(call.self, n.InvalidKey), [&] { dummy.attr(n.verify)(password); }, [] {});
                velmora::raise(PyExc_ValueError, "User not found");
            });
            bool ok = velmora::try_except(
                global(call.self, n.InvalidKey), [&] { return velmora::truthy(row.attr(n.verify)(password)); },
                [] { return false; });
            if (!ok) velmora::raise(PyExc_ValueError, "Wrong password");
        }
        // The row leaves the session loaded, so its columns can be read once the session is closed.
        s.attr(n.refresh)(row);
        s.attr(n.expunge)(row);
    });
    return row;
}
}  // namespace taskkernel
