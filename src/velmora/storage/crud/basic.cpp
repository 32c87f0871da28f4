// Helpers that create, read and link rows of the record database: users and roles, notebooks with
// their cells and de-duplicated input texts, samples, records, reports, tags, and sample accounts
// with the transfers of samples between them. Every helper works in the session its caller passes.
#include <velmora/velmora.hpp>

namespace {

using namespace velmora::shorthand;

// Python names shared by the helpers, so that a helper takes one reference from names() and reads
// attributes and module globals through prepared Name objects instead of spelling strings at each
// use. A misspelt member fails to compile, where a misspelt string would fail only when the line
// runs.
struct Names {
    // Module globals, looked up at call time.
    Name Query{"Query"}, aliased{"aliased"}, NoResultFound{"NoResultFound"}, InvalidKey{"InvalidKey"};
    Name Cell{"Cell"}, InputText{"InputText"}, Notebook{"Notebook"}, Record{"Record"}, Report{"Report"};
    Name Role{"Role"}, Sample{"Sample"}, SampleAccount{"SampleAccount"}, SampleTransfer{"SampleTransfer"};
    Name Tag{"Tag"}, User{"User"};
    // These two are functions of this module itself. tag_it and create_cell reach them through the
    // module's globals, not by a direct C++ call, so a replacement set on the module is used by
    // them as well.
    Name tag{"tag"}, create_input_text{"create_input_text"};
    // Attributes and methods of sessions, queries and rows.
    Name query{"query"}, filter{"filter"}, join{"join"}, one{"one"}, all{"all"}, like{"like"};
    Name add{"add"}, commit{"commit"}, rollback{"rollback"}, replace{"replace"};
    Name setPassword{"setPassword"}, verify{"verify"};
    Name id{"id"}, name{"name"}, text{"text"}, hash{"hash"}, text_field{"text_field"}, tags{"tags"};
    Name append{"append"}, notebook{"notebook"}, input{"input"}, index{"index"}, cells{"cells"};
    Name ctime{"ctime"}, atime{"atime"}, account{"account"}, account_id{"account_id"}, type{"type"};
    Name sample{"sample"}, debtor{"debtor"}, creditor{"creditor"};
    Name notebook_id{"notebook_id"}, record_id{"record_id"}, sample_id{"sample_id"};
};
const Names& names() { return velmora::once<Names>(); }

// `session.query(cls).filter(cls.<attr> == value)`.
py::object query_where(py::handle session, py::handle cls, const Name& attr, py::handle value) {
    const Names& n = names();
    // Comparing a mapped class attribute with == gives an SQL condition, not a truth value, so the
    // result goes to filter() as it is. Nothing reaches the database yet: the callers run the
    // query with one().
    return session.attr(n.query)(cls).attr(n.filter)(compare(cls.attr(attr), value, Py_EQ));
}

void add(py::handle session, py::handle row) { session.attr(names().add)(row); }

// A new row of the model class `cls_name` with one keyword argument.
py::object make(const Call& call, const Name& cls_name, const char* keyword, py::handle value) {
    py::dict kwargs;
    kwargs[keyword] = value;
    // The class is fetched from the module's globals on each call, so one that has been swapped on
    // the module is the one instantiated. The row is not in any session yet; adding it is up to
    // the caller.
    return global(call.self, cls_name)(**kwargs);
}

// The listing helpers: every row of one class, declared to answer a list.
py::object all_rows(const Call& call, const Signature<1>& sig, const Name& cls_name) {
    auto a = call.parse(sig);
    // all() runs the query at once and loads the whole table, so time and memory grow with the
    // number of rows.
    py::object rows = a[0].attr(names().query)(global(call.self, cls_name)).attr(names().all)();
    return velmora::check_result(std::move(rows), &PyList_Type);
}

// A row maker with one text parameter: `cls(name=text)`, added to the session.
py::object make_named(const Call& call, const Signature<2>& sig, const Name& cls_name) {
    auto a = call.parse(sig);
    // The parameter name for the error comes from the signature, so the message fits the public
    // helper: "role_name" for create_role, "account_name" for create_sample_account. The model's
    // own keyword is "name" in each case.
    velmora::check_type(a[1], &PyUnicode_Type, sig.names[1]);
    py::object row = make(call, cls_name, "name", a[1]);
    // The row is only added, not committed, so it has to be flushed or committed through the
    // session before it lasts.
    add(a[0], row);
    return row;
}

py::object create_user(const Call& call) {
    static const Signature<3> sig{"create_user", {"session", "user_name", "password"}};
    auto a = call.parse(sig);
    velmora::check_type(a[1], &PyUnicode_Type, "user_name");
    velmora::check_type(a[2], &PyUnicode_Type, "password");
    py::object user = make(call, names().User, "name", a[1]);
    // The password goes through the model's setPassword and not through a constructor keyword, so
    // how it is kept stays the model's business. It is set before the add, so a failure here
    // leaves no user without a password in the session.
    user.attr(names().setPassword)(a[2]);
    add(a[0], user);
    return user;
}

// A user that no name leads to, with a password of its own that nobody knows, made once per model
// class through the model's own setPassword. A login for an unknown name checks the password
// against it, so that it takes as long as one for a known name with a wrong password: the answer's
// timing does not tell which names exist.
py::object dummy_user(py::handle User) {
    // Both statics own a reference. They are raw pointers and not py::object, so no destructor
    // touches Python objects after the interpreter has shut down. Holding the class also keeps its
    // address from being reused by another class, which the pointer comparison below depends on.
    static PyObject* made_for = nullptr;
    static PyObject* dummy = nullptr;
    if (User.ptr() != made_for) {
        const Names& n = names();
        py::dict kwargs;
        kwargs[n.name] = py::str("");
        py::object user = User(**kwargs);
        // 32 random bytes make a text of 43 characters. It is not kept here after setPassword has
        // taken it.
        user.attr(n.setPassword)(py::module_::import("secrets").attr("token_urlsafe")(32));
        // The Python calls above can let other threads run. When one of them has already stored a
        // user for this class, the one made here is simply dropped and the stored one is answered.
        if (User.ptr() != made_for) {  // not made meanwhile by another thread
            // The old pointers are set aside and released last, because dropping a reference can
            // run Python code that enters this function again. By then both statics already
            // describe the new pair.
            PyObject *old_user = dummy, *old_class = made_for;
            dummy = user.release().ptr();
            made_for = borrow(User).release().ptr();
            Py_XDECREF(old_user);
            Py_XDECREF(old_class);
        }
    }
    // The caller gets a reference of its own, so the user stays alive even if another thread
    // replaces the static while a login is still checking against it.
    return borrow(dummy);
}

py::object login(const Call& call) {
    static const Signature<3> sig{"login", {"session", "user_name", "password"}};
    auto a = call.parse(sig);
    velmora::check_type(a[1], &PyUnicode_Type, "user_name");
    velmora::check_type(a[2], &PyUnicode_Type, "password");
    const Names& n = names();
    py::object User = global(call.self, n.User);
    py::object dummy = dummy_user(User);  // made before the lookup, so that the first login pays for it either way
    // Only a missing row becomes None. If several users share the name, one() raises a different
    // exception, which passes on to the caller instead of picking one of them.
    py::object user = velmora::try_except(
        global(call.self, n.NoResultFound), [&] { return query_where(a[0], User, n.name, a[1]).attr(n.one)(); },
        [] { return py::object(py::none()); });
    if (user.is_none()) {
        // The outcome is thrown away and an error is swallowed: the call is made only for the time
        // it takes, and an unknown name has to end in None whatever the check against the dummy
        // does.
        velmora::try_except([&] { dummy.attr(n.verify)(a[2]); }, [] {});
        return user;
    }
    // A wrong password may show up as a false result or as InvalidKey; both count as not verified.
    // Other errors from verify are not turned into a failed login but reach the caller.
    bool verified = velmora::try_except(
        global(call.self, n.InvalidKey), [&] { return velmora::truthy(user.attr(n.verify)(a[2])); },
        [] { return false; });
    // A wrong password answers None just as an unknown name does, so the result does not tell the
    // two cases apart.
    return verified ? user : py::none();
}

py::object get_all_records(const Call& call) {
    static const Signature<1> sig{"get_all_records", {"session"}};
    // The signature is handed on unparsed, since all_rows parses the arguments itself and needs
    // the helper's own name for its errors. The same holds for the listing helpers that follow.
    return all_rows(call, sig, names().Record);
}

py::object get_all_samples(const Call& call) {
    static const Signature<1> sig{"get_all_samples", {"session"}};
    return all_rows(call, sig, names().Sample);
}

py::object get_all_tags(const Call& call) {
    static const Signature<1> sig{"get_all_tags", {"session"}};
    return all_rows(call, sig, names().Tag);
}

py::object get_all_users(const Call& call) {
    static const Signature<1> sig{"get_all_users", {"session"}};
    return all_rows(call, sig, names().User);
}

py::object get_all_roles(const Call& call) {
    static const Signature<1> sig{"get_all_roles", {"session"}};
    return all_rows(call, sig, names().Role);
}

py::object get_all_notebooks(const Call& call) {
    static const Signature<1> sig{"get_all_notebooks", {"session"}};
    return all_rows(call, sig, names().Notebook);
}

py::object get_all_reports(const Call& call) {
    static const Signature<1> sig{"get_all_reports", {"session"}};
    return all_rows(call, sig, names().Report);
}

// The stored tag with this text, or a new one that is not in the session.
py::object tag(const Call& call) {
    static const Signature<2> sig{"tag", {"session", "tag_text"}};
    auto a = call.parse(sig);
    velmora::check_type(a[1], &PyUnicode_Type, "tag_text");
    const Names& n = names();
    py::object Tag = global(call.self, n.Tag);
    // A new tag is left out of the session, so asking twice for an unknown text before the first
    // tag is stored gives two separate objects. Whoever wants the tag kept must add it or link it
    // to a row, as tag_it does.
    return velmora::try_except(
        global(call.self, n.NoResultFound), [&] { return query_where(a[0], Tag, n.text, a[1]).attr(n.one)(); },
        [&] { return make(call, n.Tag, "text", a[1]); });
}

py::object tag_it(const Call& call) {
    static const Signature<3> sig{"tag_it", {"session", "tag_text", "obj"}};
    auto a = call.parse(sig);
    velmora::check_type(a[1], &PyUnicode_Type, "tag_text");
    const Names& n = names();
    py::handle session = a[0], obj = a[2];
    py::object target;
    py::object id = obj.attr(n.id);
    // A row without an id has not been stored yet, so it is added and tagged directly. One with an
    // id may belong to another session, so its counterpart is fetched through this session and the
    // tag goes to that instance, not necessarily to `obj`.
    if (id.is_none()) {
        add(session, obj);
        target = borrow(obj);
    } else {
        // The exact class of the object selects the table to search. The handle owns nothing,
        // which is enough because `obj` keeps its type alive.
        py::handle cls(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())));
        // If the row has been deleted meanwhile, one() raises and nothing is tagged or committed.
        target = query_where(session, cls, n.id, id).attr(n.one)();
    }
    py::object found = global(call.self, n.tag)(session, a[1]);
    target.attr(n.tags).attr(n.append)(found);
    // The commit covers the whole session, so other pending changes of the caller are written
    // along with the tag.
    session.attr(n.commit)();
    return py::none();
}

py::object get_object_with_tags(const Call& call) {
    static const Signature<2> sig{"get_object_with_tags", {"session", "cls"}, 2, 2, true};
    auto a = call.parse(sig);
    py::tuple tags = call.varargs(sig);
    const Names& n = names();
    py::handle session = a[0], cls = a[1];
    py::object Query = global(call.self, n.Query);
    // An existing query can be passed in place of a session and is then narrowed further, so the
    // result of one call can be fed to the next. In that case `cls` only supplies the tags
    // relationship and does not choose the rows.
    py::object q = is_instance(session, Query) ? borrow(session) : session.attr(n.query)(cls);

    py::object path = velmora::try_except([&] { return py::object(cls.attr(n.tags)); },
                                          [] { return py::object(); });
    // This comes after session.query(cls), so a class the session cannot query raises there
    // instead of giving an empty list. A class without tags gives the list even when no tag text
    // was passed.
    if (!path) return py::list();

    // One alias per distinct text, in the order of first occurrence.
    py::object texts = py::reinterpret_steal<py::object>(PyDict_New());
    // The dict serves as an ordered set: ("a", "b", "a") leaves the keys "a" and "b", hence two
    // joins instead of three. A null answer means that a text could not be hashed, with the Python
    // error already set.
    for (py::handle text : tags) {
        if (PyDict_SetDefault(texts.ptr(), text.ptr(), Py_None) == nullptr) velmora::throw_current();
    }
    static const Name star("*"), percent("%");
    for (py::handle text : texts) {
        // Each text needs its own alias because the filters are combined with AND. With a single
        // join, one tag row would have to equal both "red" and "blue"; with two aliases, the
        // object needs one tag row for each.
        py::object alias = global(call.self, n.aliased)(global(call.self, n.Tag));
        q = q.attr(n.join)(alias, path);
        const bool wildcard = contains(text, star);
        py::object column = alias.attr(n.text);
        // "sample*" becomes LIKE "sample%". A text without a star is compared with =, where
        // percent signs and underscores are ordinary characters.
        py::object condition = wildcard ? column.attr(n.like)(text.attr(n.replace)(py::handle(star), py::handle(percent)))
                                        : compare(column, text, Py_EQ);
        q = q.attr(n.filter)(condition);
    }
    // The query has not been run, so the caller can still order, limit or narrow it. With no tag
    // texts it is the starting query unchanged.
    return q;
}

py::object create_notebook(const Call& call) {
    static const Signature<2> sig{"create_notebook", {"session", "notebook_name"}};
    return make_named(call, sig, names().Notebook);
}

// `cls(name=..., notebook_id=..., <other>=...)` for samples and records, added to the session.
py::object make_sample_or_record(const Call& call, const Signature<4>& sig, const Name& cls_name,
                                 const Name& other) {
    auto a = call.parse(sig);
    velmora::check_type(a[1], &PyUnicode_Type, sig.names[1]);
    // The two links are passed as plain integer ids and not as rows, so a row that is to be linked
    // must have been flushed first to have an id. Whether such rows exist is not checked here.
    velmora::check_type(a[2], &PyLong_Type, sig.names[2]);
    velmora::check_type(a[3], &PyLong_Type, sig.names[3]);
    py::dict kwargs;
    kwargs[names().name] = a[1];
    kwargs[names().notebook_id] = a[2];
    // `other` is the one keyword in which the two classes differ: a sample gets record_id, a
    // record gets sample_id.
    kwargs[other] = a[3];
    py::object row = global(call.self, cls_name)(**kwargs);
    add(a[0], row);
    return row;
}

py::object create_sample(const Call& call) {
    static const Signature<4> sig{"create_sample", {"session", "sample_name", "notebook_id", "record_id"}};
    return make_sample_or_record(call, sig, names().Sample, names().record_id);
}

py::object create_record(const Call& call) {
    static const Signature<4> sig{"create_record", {"session", "record_name", "notebook_id", "sample_id"}};
    return make_sample_or_record(call, sig, names().Record, names().sample_id);
}

py::object create_role(const Call& call) {
    static const Signature<2> sig{"create_role", {"session", "role_name"}};
    return make_named(call, sig, names().Role);
}

py::object create_cell(const Call& call) {
    static const Signature<3> sig{"create_cell", {"session", "notebook", "input_text"}};
    auto a = call.parse(sig);
    velmora::check_type(a[2], &PyUnicode_Type, "input_text");
    const Names& n = names();
    py::handle session = a[0], notebook = a[1];
    py::object cell = global(call.self, n.Cell)();
    cell.attr(n.notebook) = notebook;
    // Cells with equal input share one input text row, since create_input_text answers the stored
    // row when there is one.
    cell.attr(n.input) = global(call.self, n.create_input_text)(session, a[2]);
    // The cell already counts among the notebook's cells, so this is its position from 0.
    Py_ssize_t count = PyObject_Length(notebook.attr(n.cells).ptr());
    // A negative length means that len() failed and left a Python error set; going on would store
    // a meaningless index.
    if (count < 0) velmora::throw_current();
    // For a notebook that had 3 cells, the count is now 4 and the new cell gets index 3. The
    // assignment of the notebook above must therefore come before the count: done the other way
    // round, this would give 2, the index of the previous cell.
    cell.attr(n.index) = py::int_(count - 1);
    add(session, cell);
    // Copying the cell's own time makes the two values agree exactly, which reading the clock a
    // second time would not.
    notebook.attr(n.atime) = cell.attr(n.ctime);
    return cell;
}

// The stored input text equal to `input_text`, or a new one added to the session.
py::object create_input_text(const Call& call) {
    static const Signature<2> sig{"create_input_text", {"session", "input_text"}};
    auto a = call.parse(sig);
    velmora::check_type(a[1], &PyUnicode_Type, "input_text");
    const Names& n = names();
    py::handle session = a[0];
    py::object InputText = global(call.self, n.InputText);
    // The new row is built before the search because its hash is needed for the query: setting the
    // text and reading the hash back leaves the hashing to the model. When a stored row is found,
    // this one is discarded without ever being added.
    py::object fresh = InputText();
    fresh.attr(n.text) = a[1];
    // The text itself is compared too: two texts that share a hash each get their own row.
    return velmora::try_except(
        global(call.self, n.NoResultFound),
        [&] {
            py::object same_hash = compare(InputText.attr(n.hash), fresh.attr(n.hash), Py_EQ);
            py::object same_text = compare(InputText.attr(n.text_field), a[1], Py_EQ);
            // Both conditions go into one filter() call and must hold together. Only the absence
            // of such a row leads to the add below; other errors of the query pass on.
            return session.attr(n.query)(InputText).attr(n.filter)(same_hash, same_text).attr(n.one)();
        },
        [&] {
            add(session, fresh);
            return fresh;
        });
}

py::object create_sample_account(const Call& call) {
    static const Signature<2> sig{"create_sample_account", {"session", "account_name"}};
    return make_named(call, sig, names().SampleAccount);
}

// Whether `sample` may leave `source`: it must be in that account, or in none at all when the
// source is a "factory" account (a source of new samples, stored or not). A source without a type
// is no factory.
bool leaves_source(py::handle sample, py::handle source) {
    const Names& n = names();
    py::object account_id = sample.attr(n.account_id);
    // The test is a negated "not equal": a sample with account id 7 may leave the source with id
    // 7, but not the one with id 8. Once a sample is in an account, the source's type no longer
    // matters, so a factory cannot give away a sample held elsewhere.
    if (!account_id.is_none()) return !velmora::truthy(compare(account_id, source.attr(n.id), Py_NE));
    py::object type = source.attr(n.type);
    // From here on the sample is in no account, which only a factory source may hand out.
    if (type.is_none()) return false;
    static const Name factory("factory");
    return !velmora::truthy(compare(type.attr(n.name), factory, Py_NE));
}

py::object transform_sample(const Call& call) {
    static const Signature<4> sig{"transform_sample", {"session", "sample", "source", "dest"}};
    auto a = call.parse(sig);
    const Names& n = names();
    py::handle session = a[0], sample = a[1], source = a[2], dest = a[3];
    // The check stands before the try block, so a refused move raises without a rollback and
    // leaves the caller's other pending changes in the session.
    if (!leaves_source(sample, source)) velmora::raise(PyExc_ValueError, "Sample is not in the source account.");
    try {
        sample.attr(n.account) = dest;
        py::object transfer = global(call.self, n.SampleTransfer)();
        transfer.attr(n.sample) = sample;
        // The debtor is the account that gives the sample up and the creditor the one that
        // receives it.
        transfer.attr(n.debtor) = source;
        transfer.attr(n.creditor) = dest;
        add(session, transfer);
        // The move and its transfer row are committed together, so neither is stored without the
        // other. Whatever else is pending in the session goes with them.
        session.attr(n.commit)();
        return transfer;
    } catch (py::error_already_set& e) {
        // Every failure, interrupts included, undoes the move; an error of the rollback itself
        // replaces the original one, chained to it.
        velmora::HandlingScope scope(e);
        // The rollback undoes everything uncommitted in the session, including changes the caller
        // made before this call. After a failed flush the session also needs it before it can be
        // used again.
        session.attr(n.rollback)();
        throw;
    }
}

}  // namespace

VELMORA_MODULE(basic, m) {
    m.doc() = "Helpers that create, read and link rows of the record database.";
    py::module_ typing = py::module_::import("typing");
    m.attr("Type") = typing.attr("Type");
    m.attr("Union") = typing.attr("Union");
    py::module_ orm = py::module_::import("sqlalchemy.orm");
    m.attr("Query") = orm.attr("Query");
    m.attr("Session") = orm.attr("Session");
    // The helpers look up aliased, Query and NoResultFound as globals of this module when they
    // run, so these attributes must be set here even though no C++ variable refers to them.
    m.attr("aliased") = orm.attr("aliased");
    m.attr("NoResultFound") = py::module_::import("sqlalchemy.orm.exc").attr("NoResultFound");
    // The helpers find the model classes, and the InvalidKey that login catches, by these same
    // names on the module. A helper that uses another model needs its name in this list.
    for (const char* name : {"Cell", "Comment", "InputText", "InvalidKey", "Notebook", "Record", "Report", "Role",
                             "Sample", "SampleAccount", "SampleTransfer", "Tag", "User"}) {
        m.attr(name) = velmora::import_from(m, "..models", name);
    }

    // In each of these texts the first line up to "--" is what Python shows as the function's
    // signature, and the rest becomes its docstring. It has to be kept in step with the Signature
    // inside the function.
    velmora::def<create_user>(m, "create_user",
                              "create_user(session, user_name, password)\n--\n\n"
                              "A new user with that name and password, added to the session.");
    velmora::def<login>(m, "login",
                        "login(session, user_name, password)\n--\n\n"
                        "The user with that name when the password matches, else None.");
    velmora::def<get_all_records>(m, "get_all_records",
                                  "get_all_records(session)\n--\n\n"
                                  "Every record row, as a list.");
    velmora::def<get_all_samples>(m, "get_all_samples",
                                  "get_all_samples(session)\n--\n\n"
                                  "Every sample row, as a list.");
    velmora::def<get_all_tags>(m, "get_all_tags",
                               "get_all_tags(session)\n--\n\n"
                               "Every tag row, as a list.");
    velmora::def<get_all_users>(m, "get_all_users",
                                "get_all_users(session)\n--\n\n"
                                "Every user row, as a list.");
    velmora::def<get_all_roles>(m, "get_all_roles",
                                "get_all_roles(session)\n--\n\n"
                                "Every role row, as a list.");
    velmora::def<get_all_notebooks>(m, "get_all_notebooks",
                                    "get_all_notebooks(session)\n--\n\n"
                                    "Every notebook row, as a list.");
    velmora::def<get_all_reports>(m, "get_all_reports",
                                  "get_all_reports(session)\n--\n\n"
                                  "Every report row, as a list.");
    // tag_it looks this function up by the name given here, so renaming it means changing the
    // entry in Names too.
    velmora::def<tag>(m, "tag",
                      "tag(session, tag_text)\n--\n\n"
                      "The stored tag with that text, or a new one outside the session.");
    velmora::def<tag_it>(m, "tag_it",
                         "tag_it(session, tag_text, obj)\n--\n\n"
                         "Tag a sample, record or report with that text, and commit.");
    velmora::def<get_object_with_tags>(m, "get_object_with_tags",
                                       "get_object_with_tags(session, cls, *tags)\n--\n\n"
                                       "A query of the rows of `cls` that carry every tag text given (a \"*\" in a "
                                       "text matches any run of characters); an empty list when `cls` has no tags.");
    velmora::def<create_notebook>(m, "create_notebook",
                                  "create_notebook(session, notebook_name)\n--\n\n"
                                  "A new notebook with that name, added to the session.");
    velmora::def<create_sample>(m, "create_sample",
                                "create_sample(session, sample_name, notebook_id, record_id)\n--\n\n"
                                "A new sample, added to the session.");
    velmora::def<create_record>(m, "create_record",
                                "create_record(session, record_name, notebook_id, sample_id)\n--\n\n"
                                "A new record, added to the session.");
    velmora::def<create_role>(m, "create_role",
                              "create_role(session, role_name)\n--\n\n"
                              "A new role with that name, added to the session.");
    velmora::def<create_cell>(m, "create_cell",
                              "create_cell(session, notebook, input_text)\n--\n\n"
                              "A new cell of the notebook holding that input text, placed after its last cell and "
                              "added to the session.");
    // create_cell depends on this registered name in the same way.
    velmora::def<create_input_text>(m, "create_input_text",
                                    "create_input_text(session, input_text)\n--\n\n"
                                    "The stored input text equal to `input_text`, or a new one added to the session.");
    velmora::def<create_sample_account>(m, "create_sample_account",
                                        "create_sample_account(session, account_name)\n--\n\n"
                                        "A new sample account with that name, added to the session.");
    velmora::def<transform_sample>(m, "transform_sample",
                                   "transform_sample(session, sample, source, dest)\n--\n\n"
                                   "Move a sample from the account `source` to `dest`, record the transfer and "
                                   "commit; a failure rolls back.");
}
