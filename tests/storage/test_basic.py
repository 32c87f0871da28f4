"""Record database helpers, on SQLite and on PostgreSQL."""

import pytest
from sqlalchemy.exc import IntegrityError
from sqlalchemy.orm import Query
from sqlalchemy.orm.exc import NoResultFound

from velmora.storage import crud, models
from velmora.storage.crud import basic
from velmora.storage.models import (
    Comment,
    InputText,
    InvalidKey,
    Notebook,
    Record,
    Report,
    Role,
    Sample,
    SampleAccount,
    SampleAccountType,
    SampleTransfer,
    Session,
    Tag,
    User,
)


@pytest.fixture
def s(db_session):
    return db_session


@pytest.fixture
def other_session(db_engine):
    session = Session(db_engine)
    yield session
    session.close()


def untouched(session):
    return not session.new and not session.dirty and not session.deleted


def raiser(error):
    def raise_it(*args, **kwargs):
        raise error

    return raise_it


class Text(str):
    pass


# --- entry checks (no database is touched) -------------------------------------------------------

@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: basic.create_user(None, b"ann", "pw"), "Argument 'user_name' has incorrect type (expected str, got bytes)"),
        (lambda: basic.create_user(None, "ann", None), "Argument 'password' has incorrect type (expected str, got NoneType)"),
        (lambda: basic.login(None, "ann", 1), "Argument 'password' has incorrect type (expected str, got int)"),
        (lambda: basic.tag(None, None), "Argument 'tag_text' has incorrect type (expected str, got NoneType)"),
        (lambda: basic.tag_it(None, 3, None), "Argument 'tag_text' has incorrect type (expected str, got int)"),
        (lambda: basic.create_notebook(None, Text("nb")), "Argument 'notebook_name' has incorrect type (expected str, got Text)"),
        (lambda: basic.create_sample(None, "s", True, 1), "Argument 'notebook_id' has incorrect type (expected int, got bool)"),
        (lambda: basic.create_sample(None, "s", 1.0, 1), "Argument 'notebook_id' has incorrect type (expected int, got float)"),
        (lambda: basic.create_sample(None, "s", None, 1), "Argument 'notebook_id' has incorrect type (expected int, got NoneType)"),
        (lambda: basic.create_sample(None, "s", 1, "2"), "Argument 'record_id' has incorrect type (expected int, got str)"),
        (lambda: basic.create_record(None, "r", 1, 2.5), "Argument 'sample_id' has incorrect type (expected int, got float)"),
        (lambda: basic.create_role(None, 1), "Argument 'role_name' has incorrect type (expected str, got int)"),
        (lambda: basic.create_cell(None, None, b"x"), "Argument 'input_text' has incorrect type (expected str, got bytes)"),
        (lambda: basic.create_input_text(None, None), "Argument 'input_text' has incorrect type (expected str, got NoneType)"),
        (lambda: basic.create_sample_account(None, ["A"]), "Argument 'account_name' has incorrect type (expected str, got list)"),
        (lambda: basic.get_object_with_tags(None), "get_object_with_tags() takes at least 2 positional arguments (1 given)"),
        (lambda: basic.get_object_with_tags(None, Sample, "a", cls=Sample), "get_object_with_tags() got multiple values for keyword argument 'cls'"),
        (lambda: basic.get_object_with_tags(None, Sample, tags=("a",)), "get_object_with_tags() got an unexpected keyword argument 'tags'"),
        (lambda: basic.transform_sample(None, None, None), "transform_sample() takes exactly 4 positional arguments (3 given)"),
        (lambda: basic.get_all_tags(None, None), "get_all_tags() takes exactly 1 positional argument (2 given)"),
    ],
)
def test_entry_checks(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


class FakeQuery:
    def __init__(self, rows):
        self.rows = rows

    def all(self):
        return self.rows


class FakeSession:
    def __init__(self, rows):
        self.rows = rows

    def query(self, cls):
        return FakeQuery(self.rows)


@pytest.mark.parametrize("rows, error", [((1, 2), "Expected list, got tuple"), ({}, "Expected list, got dict")])
def test_listing_result_must_be_a_list(rows, error):
    with pytest.raises(TypeError) as info:
        basic.get_all_records(FakeSession(rows))
    assert str(info.value) == error
    assert basic.get_all_records(FakeSession(None)) is None


# --- users ---------------------------------------------------------------------------------------

def test_create_user_stores_a_checkable_password_and_login(s):
    user = basic.create_user(s, "ann", "secret")
    assert user in s.new and user.id is None and user.name == "ann"
    s.commit()
    assert basic.login(s, "ann", "secret") is user
    for name, password in [("ann", "Secret"), ("ann", ""), ("bob", "secret")]:
        assert basic.login(s, name, password) is None
    assert untouched(s)


@pytest.mark.parametrize(
    "verify, accepted",
    [
        (lambda self, pw: False, False),
        (lambda self, pw: 0, False),
        (raiser(InvalidKey("no")), False),
        (lambda self, pw: "yes", True),
    ],
)
def test_login_follows_what_verify_answers(s, monkeypatch, verify, accepted):
    user = basic.create_user(s, "ann", "pw")
    s.commit()
    monkeypatch.setattr(User, "verify", verify)
    assert basic.login(s, "ann", "pw") is (user if accepted else None)


def test_login_lets_other_errors_of_verify_through(s, monkeypatch):
    basic.create_user(s, "ann", "pw")
    s.commit()
    monkeypatch.setattr(User, "verify", raiser(RuntimeError("verifier down")))
    with pytest.raises(RuntimeError, match="verifier down"):
        basic.login(s, "ann", "pw")


def test_login_of_an_unknown_name_checks_a_password_all_the_same(s, monkeypatch):
    # The slow password check runs for unknown names too (against one fixed hash of the model's
    # own kind), so that the answer takes as long as for a wrong password: its timing does not
    # tell which names exist.
    real = basic.create_user(s, "ann", "pw")
    s.commit()
    checked = []
    verify = User.verify

    def recording(self, password):
        checked.append((self, self.password_hash, password))
        return verify(self, password)

    monkeypatch.setattr(User, "verify", recording)
    assert basic.login(s, "bob", "pw") is None
    assert basic.login(s, "carol", "other") is None
    assert basic.login(s, "ann", "wrong") is None
    (first, hash1, pw1), (second, hash2, pw2), (known, hash3, _) = checked
    assert (pw1, pw2) == ("pw", "other") and first is second and hash1 == hash2
    assert first is not real and hash1 != hash3
    assert hash1.rsplit("$", 2)[0] == hash3.rsplit("$", 2)[0]  # the same scheme and cost
    assert untouched(s) and [u.name for u in s.query(User)] == ["ann"]


@pytest.mark.parametrize("error", [InvalidKey("no"), RuntimeError("verifier down")])
def test_login_of_an_unknown_name_answers_none_whatever_the_check_says(s, monkeypatch, error):
    monkeypatch.setattr(User, "verify", raiser(error))
    assert basic.login(s, "bob", "pw") is None


def test_second_user_of_a_name_is_added_but_never_stored(s):
    basic.create_user(s, "ann", "a")
    basic.create_user(s, "ann", "b")
    assert len(s.new) == 2
    with pytest.raises(IntegrityError):
        s.commit()
    s.rollback()
    assert basic.get_all_users(s) == []


# --- row makers and listings ---------------------------------------------------------------------

@pytest.mark.parametrize(
    "make, cls, fields",
    [
        (lambda s: basic.create_notebook(s, "nb"), Notebook, {"name": "nb"}),
        (lambda s: basic.create_sample(s, "chip", 7, 9), Sample, {"name": "chip", "notebook_id": 7, "record_id": 9}),
        (lambda s: basic.create_record(s, "run", 7, 3), Record, {"name": "run", "notebook_id": 7, "sample_id": 3}),
        (lambda s: basic.create_role(s, "admin"), Role, {"name": "admin"}),
        (lambda s: basic.create_sample_account(s, "fridge"), SampleAccount, {"name": "fridge"}),
    ],
)
def test_row_makers_add_without_flushing(s, make, cls, fields):
    row = make(s)
    assert type(row) is cls and row in s.new and row.id is None
    assert {k: getattr(row, k) for k in fields} == fields
    s.commit()
    assert s.query(cls).one() is row


@pytest.mark.parametrize(
    "listing, make",
    [
        (basic.get_all_records, lambda i: Record(name=f"r{i}")),
        (basic.get_all_samples, lambda i: Sample(name=f"s{i}")),
        (basic.get_all_tags, lambda i: Tag(text=f"t{i}")),
        (basic.get_all_users, lambda i: User(name=f"u{i}")),
        (basic.get_all_roles, lambda i: Role(name=f"r{i}")),
        (basic.get_all_notebooks, lambda i: Notebook(name=f"n{i}")),
        (basic.get_all_reports, lambda i: Report(title=f"r{i}")),
    ],
)
def test_listings_answer_every_row(s, listing, make):
    assert listing(s) == []
    rows = [make(0), make(1)]
    s.add_all(rows)
    s.commit()
    assert sorted(listing(s), key=lambda r: r.id) == rows


# --- tags ----------------------------------------------------------------------------------------

def test_tag_answers_the_stored_tag_or_a_new_one_outside_the_session(s):
    first = basic.tag(s, "new")
    second = basic.tag(s, "new")
    assert first is not second and first.text == "new" and first not in s and second not in s
    stored = Tag(text="kept")
    s.add(stored)
    s.commit()
    assert basic.tag(s, "kept") is stored


def test_failure_while_handling_a_missing_row_is_chained_to_it(s, monkeypatch):
    monkeypatch.setattr(Tag, "__init__", raiser(RuntimeError("cannot make tags")))
    with pytest.raises(RuntimeError) as info:
        basic.tag(s, "new")
    assert isinstance(info.value.__context__, NoResultFound)


def test_tag_it_on_a_new_row_adds_links_and_commits(s, other_session):
    pending = basic.create_notebook(s, "also committed")
    sample = Sample(name="chip")
    basic.tag_it(s, "cold", sample)
    assert sample.id is not None and pending.id is not None
    stored = other_session.query(Sample).one()
    assert [t.text for t in stored.tags] == ["cold"]
    assert other_session.query(Notebook).one().name == "also committed"


def test_tag_it_on_a_stored_row_links_the_sessions_row(s, other_session):
    s.add(Record(name="run"))
    s.commit()
    outside = other_session.query(Record).one()
    s.add(Tag(text="good"))
    s.commit()
    basic.tag_it(s, "good", outside)
    basic.tag_it(s, "fast", outside)
    assert outside not in s
    row = s.query(Record).one()
    assert sorted(t.text for t in row.tags) == ["fast", "good"]
    assert sorted(t.text for t in basic.get_all_tags(s)) == ["fast", "good"]


def test_tag_it_twice_with_one_text_keeps_one_link(s):
    sample = Sample(name="chip")
    basic.tag_it(s, "cold", sample)
    basic.tag_it(s, "cold", sample)
    s.expire_all()
    assert [t.text for t in sample.tags] == ["cold"]
    assert basic.get_object_with_tags(s, Sample, "cold").all() == [sample]


def test_tag_it_on_an_id_without_row_raises_and_commits_nothing(s, other_session):
    pending = basic.create_notebook(s, "pending")
    ghost = Report(title="ghost")
    ghost.id = 12345
    with pytest.raises(NoResultFound):
        basic.tag_it(s, "x", ghost)
    assert pending in s
    assert other_session.query(Notebook).all() == [] and other_session.query(Tag).all() == []


@pytest.fixture
def tagged(s):
    """Samples named after their tags; one carries a LIKE wildcard literally in its tag."""
    samples = {}
    for name, texts in {
        "ab": ["alpha", "beta"],
        "a2": ["alpha2"],
        "pct": ["5%off"],
        "und": ["a_c"],
        "none": [],
    }.items():
        sample = Sample(name=name)
        for text in texts:
            basic.tag_it(s, text, sample)
        s.add(sample)
    s.commit()
    return s


@pytest.mark.parametrize(
    "tags, names",
    [
        ((), ["a2", "ab", "none", "pct", "und"]),
        (("alpha",), ["ab"]),
        (("alpha", "beta"), ["ab"]),
        (("alpha", "alpha2"), []),
        (("alpha*",), ["a2", "ab"]),
        (("*a*", "beta"), ["ab"]),
        (("alpha", "alpha", "beta", "alpha"), ["ab"]),
        # Without "*" the text is compared as it is: LIKE wildcards are plain characters.
        (("5%",), []),
        (("5%off",), ["pct"]),
        (("a_c",), ["und"]),
        (("a%c",), []),
        # With "*" the pattern keeps the LIKE wildcards.
        (("5%*",), ["pct"]),
        (("a_*",), ["a2", "ab", "und"]),
        (("x' OR '1'='1",), []),
        (("*' OR '1'='1",), []),
        (("missing",), []),
    ],
)
def test_get_object_with_tags_selects_rows_carrying_every_tag(tagged, tags, names):
    query = basic.get_object_with_tags(tagged, Sample, *tags)
    assert isinstance(query, Query)
    assert sorted(row.name for row in query.all()) == names


def test_get_object_with_tags_makes_one_join_per_distinct_text(tagged):
    sql = str(basic.get_object_with_tags(tagged, Sample, "alpha", "beta", "alpha"))
    assert sql.count("JOIN tags") == 2


def test_get_object_with_tags_narrows_a_given_query(tagged):
    start = tagged.query(Sample).filter(Sample.name != "a2")
    assert basic.get_object_with_tags(start, Sample) is start
    query = basic.get_object_with_tags(start, Sample, "alpha*")
    assert [r.name for r in query.all()] == ["ab"]
    narrowed = basic.get_object_with_tags(basic.get_object_with_tags(tagged, Sample, "alpha*"), Sample, "beta")
    assert [r.name for r in narrowed.all()] == ["ab"]


@pytest.mark.parametrize("cls", [Role, SampleTransfer])
def test_get_object_with_tags_on_a_class_without_tags_answers_an_empty_list(tagged, cls):
    first = basic.get_object_with_tags(tagged, cls, "alpha")
    assert first == [] and first is not basic.get_object_with_tags(tagged.query(cls), cls)


def with_unreadable_tags(error):
    class Meta(type):
        @property
        def tags(cls):
            raise error

    return Meta("Unreadable", (), {})


def test_get_object_with_tags_counts_any_ordinary_error_reading_tags_as_absence():
    assert basic.get_object_with_tags(FakeSession([]), with_unreadable_tags(RuntimeError("no tags"))) == []
    with pytest.raises(KeyboardInterrupt):
        basic.get_object_with_tags(FakeSession([]), with_unreadable_tags(KeyboardInterrupt()))


def test_get_object_with_tags_works_for_comments_and_reports(s):
    report = Report(title="weekly")
    comment = Comment(text="nice", report=report)
    basic.tag_it(s, "review", report)
    basic.tag_it(s, "review", comment)
    assert basic.get_object_with_tags(s, Comment, "rev*").all() == [comment]
    assert basic.get_object_with_tags(s, Report, "review").all() == [report]


# --- input texts and cells -----------------------------------------------------------------------

def test_create_input_text_reuses_a_stored_text(s):
    stored = basic.create_input_text(s, "x = 1")
    assert stored in s.new
    s.commit()
    assert basic.create_input_text(s, "x = 1") is stored
    assert untouched(s)


def test_create_input_text_finds_a_text_added_earlier_in_the_session(s):
    first = basic.create_input_text(s, "print('hi')")
    assert basic.create_input_text(s, "print('hi')") is first
    other = basic.create_input_text(s, "print('ho')")
    assert other is not first
    s.commit()
    assert s.query(InputText).count() == 2


def test_create_input_text_keeps_texts_that_share_a_hash_apart(s):
    first = basic.create_input_text(s, "first")
    s.flush()
    first.hash = InputText.text_hash("second")  # a collision, made by hand
    s.commit()
    second = basic.create_input_text(s, "second")
    assert second is not first and second.text == "second" and second.hash == first.hash
    s.commit()
    assert basic.create_input_text(s, "second") is second


def test_crud_package_offers_create_input_text():
    assert crud.create_input_text is basic.create_input_text


@pytest.mark.parametrize("stored_cells", [0, 3])
def test_create_cell_indexes_by_position_and_touches_the_notebook(s, stored_cells):
    notebook = Notebook(name="nb")
    s.add(notebook)
    for i in range(stored_cells):
        basic.create_cell(s, notebook, f"cell {i}")
    s.commit()
    s.expire_all()
    cell = basic.create_cell(s, notebook, "cell 0")
    assert cell.index == stored_cells and cell in s and cell.notebook is notebook
    assert notebook.atime == cell.ctime
    s.commit()
    assert [c.index for c in notebook.cells] == list(range(stored_cells + 1))
    assert s.query(InputText).count() == max(stored_cells, 1)


def test_create_cell_on_a_new_notebook_stores_nothing_by_itself(s, other_session):
    notebook = Notebook(name="fresh")
    first = basic.create_cell(s, notebook, "a")
    second = basic.create_cell(s, notebook, "a")
    assert (first.index, second.index) == (0, 1) and first.input is second.input
    s.rollback()
    assert other_session.query(Notebook).all() == [] and other_session.query(InputText).all() == []


def test_helpers_call_each_other_through_the_module(s, monkeypatch):
    calls = []
    monkeypatch.setattr(basic, "tag", lambda session, text: calls.append(("tag", text)) or Tag(text=text.upper()))
    monkeypatch.setattr(
        basic, "create_input_text",
        lambda session, text: calls.append(("input", text)) or InputText(text="patched"),
    )
    sample = Sample(name="chip")
    basic.tag_it(s, "cold", sample)
    cell = basic.create_cell(s, Notebook(name="nb"), "x")
    assert calls == [("tag", "cold"), ("input", "x")]
    assert [t.text for t in sample.tags] == ["COLD"] and cell.input.text == "patched"


# --- sample transfers ----------------------------------------------------------------------------

@pytest.fixture
def accounts(s):
    factory = SampleAccountType(name="factory")
    shelf = SampleAccountType(name="shelf")
    made = {
        "factory": SampleAccount(name="vendor", type=factory),
        "shelf": SampleAccount(name="shelf", type=shelf),
        "fridge": SampleAccount(name="fridge", type=shelf),
        "untyped": SampleAccount(name="untyped"),
    }
    s.add_all(made.values())
    s.commit()
    return made


@pytest.mark.parametrize(
    "start, source",
    [
        ("shelf", "shelf"),
        (None, "factory"),  # a new sample may leave a stored factory account
        ("factory", "factory"),
    ],
)
def test_transform_sample_moves_and_records_the_transfer(s, other_session, accounts, start, source):
    sample = Sample(name="chip", account=accounts[start] if start else None)
    s.add(sample)
    s.commit()
    dest = accounts["fridge"]
    transfer = basic.transform_sample(s, sample, accounts[source], dest)
    assert type(transfer) is SampleTransfer
    assert (transfer.sample, transfer.debtor, transfer.creditor) == (sample, accounts[source], dest)
    stored = other_session.query(SampleTransfer).one()
    assert (stored.sample_id, stored.debtor_id, stored.creditor_id) == (sample.id, accounts[source].id, dest.id)
    assert other_session.query(Sample).one().account_id == dest.id


@pytest.mark.parametrize(
    "start, source",
    [
        ("shelf", "fridge"),
        ("factory", "shelf"),
        (None, "shelf"),
        (None, "untyped"),  # an account without a type is no factory
    ],
)
def test_transform_sample_refuses_a_sample_not_in_the_source(s, other_session, accounts, start, source):
    sample = Sample(name="chip", account=accounts[start] if start else None)
    s.add(sample)
    s.commit()
    pending = basic.create_notebook(s, "pending")
    with pytest.raises(ValueError) as info:
        basic.transform_sample(s, sample, accounts[source], accounts["fridge"])
    assert str(info.value) == "Sample is not in the source account."
    assert pending in s and sample.account is (accounts[start] if start else None)
    assert s.query(SampleTransfer).all() == [] and other_session.query(Notebook).all() == []


def test_transform_sample_to_the_same_account_records_a_transfer(s, accounts):
    sample = Sample(name="chip", account=accounts["shelf"])
    s.add(sample)
    s.commit()
    transfer = basic.transform_sample(s, sample, accounts["shelf"], accounts["shelf"])
    assert transfer.debtor is transfer.creditor is accounts["shelf"]


def test_failed_transfer_rolls_back_the_whole_session(s, other_session, accounts):
    sample = Sample(name="chip", account=accounts["shelf"])
    s.add(sample)
    basic.create_user(s, "ann", "pw")
    s.commit()
    # Loaded now, so that no attribute load flushes the failing change before the transfer commits.
    assert None not in (sample.account_id, accounts["shelf"].id, accounts["fridge"].id)
    basic.create_user(s, "ann", "again")  # the caller's own pending change makes the commit fail
    with pytest.raises(IntegrityError):
        basic.transform_sample(s, sample, accounts["shelf"], accounts["fridge"])
    assert untouched(s)
    assert sample.account is accounts["shelf"]
    assert other_session.query(SampleTransfer).all() == [] and len(other_session.query(User).all()) == 1


@pytest.mark.parametrize("error", [KeyboardInterrupt, RuntimeError])
def test_transfer_rolls_back_on_any_exception(s, accounts, monkeypatch, error):
    sample = Sample(name="chip", account=accounts["shelf"])
    s.add(sample)
    s.commit()
    rolled_back = []
    monkeypatch.setattr(s, "commit", raiser(error("stop")))
    monkeypatch.setattr(s, "rollback", lambda: rolled_back.append(True))
    with pytest.raises(error):
        basic.transform_sample(s, sample, accounts["shelf"], accounts["fridge"])
    assert rolled_back == [True]


def test_error_of_the_rollback_replaces_the_transfer_error(s, accounts, monkeypatch):
    sample = Sample(name="chip", account=accounts["shelf"])
    s.add(sample)
    s.commit()
    monkeypatch.setattr(s, "commit", raiser(RuntimeError("commit")))
    monkeypatch.setattr(s, "rollback", raiser(OSError("rollback")))
    with pytest.raises(OSError) as info:
        basic.transform_sample(s, sample, accounts["shelf"], accounts["fridge"])
    assert str(info.value.__context__) == "commit"
    monkeypatch.undo()
    s.rollback()


def test_module_loads_its_names_from_sqlalchemy_and_the_models():
    for name in ["Cell", "Comment", "InputText", "InvalidKey", "Notebook", "Record", "Report", "Role", "Sample",
                 "SampleAccount", "SampleTransfer", "Tag", "User"]:
        assert getattr(basic, name) is getattr(models, name)
    assert basic.Query is Query and basic.NoResultFound is NoResultFound
