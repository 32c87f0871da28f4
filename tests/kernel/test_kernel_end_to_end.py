"""The kernel from end to end, each scenario in a fresh interpreter (see the `scenario` fixture): start-up, circuit
runs compiled in worker processes, fed, fetched, written back and stored, on SQLite and PostgreSQL."""


def test_a_circuit_run_is_compiled_fed_fetched_written_back_and_stored(scenario, db_url):
    done = scenario("""
        task = kernel.exec(CIRCUITS, shots=100)
        error = end_of(task)
        check(error is None, repr(error))
        data = record_of(task)
        feeds = executor.calls_of("feed")
        report(status=task.status, finished=task.runtime.finished_step, progress=task.runtime.progress.index,
               steps=[r["step"] for r in data["data"]], tasks=[r["task"] == task.id for r in data["data"]],
               fed=[(args[1], len(args[2]), kw["priority"], kw["name"], kw["next_feed_time"]) for args, kw in feeds],
               registered=executor.calls_of("create_task")[0][0][1],
               restored={a: repr(v) for a, v in executor.instruments.items()},
               user=task.runtime.user.name, db=kernel.__dict__["__db_url"])
    """, url=db_url)
    v = done.values
    assert v["status"] == "finished" and v["finished"] == v["progress"] == 3
    assert v["steps"] == [0, 1, 2] and all(v["tasks"])
    # Three steps over the four channels, then the write-back (step -2) of the four channels.
    assert v["fed"] == [[0, 4, 20, "RunCircuits", 30], [1, 4, 20, "RunCircuits", 30], [2, 4, 20, "RunCircuits", 30],
                        [-2, 4, 20, "RunCircuits", 0]]
    assert v["registered"] == {"priority": 20, "user": "orrindale", "name": "data:/RunCircuits",
                               "circuit": [[["X", "Q0"], ["Measure", "Q0"]], [["Y", "Q0"], ["Measure", "Q0"]],
                                           [["X/2", "Q1"]]]}
    assert set(v["restored"].values()) == {"zero()"} and v["user"] == "OVERSEER"
    if "sqlite" in db_url:
        assert v["db"] == db_url
    assert done.lines == [] and done.log("ERROR") == []


def test_start_up_defaults_to_an_embedded_database_in_the_data_directory(scenario, tmp_path):
    done = scenario("""
        import pathlib
        kernel.bootstrap(executor)
        task = kernel.exec(CIRCUITS[:1], no_record=False)
        check(end_of(task) is None)
        home = pathlib.Path(os.environ["HOME"])
        report(url=kernel.__dict__["__db_url"], data=str(kernel.__dict__["__data_path"]),
               files=sorted(p.name for p in (home / "data").iterdir()), journal=kernel.__dict__["__eng"].connect()
               .exec_driver_sql("PRAGMA journal_mode").scalar(), stored=len(record_of(task)["data"]))
    """, start=False)
    home = tmp_path / "home"
    assert done.values["url"] == f"sqlite:///{home}/data/tidemark.db"
    assert done.values["data"] == f"{home}/data" and "tidemark.db" in done.values["files"]
    assert done.values["journal"] == "wal" and done.values["stored"] == 1


def test_hooks_of_all_four_kinds_run_with_their_steps(scenario, tmp_path):
    done = scenario("""
        seen = []
        def hook(kind):
            def h(task, step, executor, **kw):
                seen.append([kind, step, sorted(kw)])
            return h
        for kind in ("before_task_start", "before_task_step", "after_task_step", "after_task_finished"):
            kernel.register_hook(kind, hook(kind))
        task = kernel.exec(CIRCUITS[:2])
        check(end_of(task) is None)
        report(seen=seen, status=task.status)
    """)
    assert done.values["status"] == "finished"
    # A before-step hook holds step 1 back until a save mark has recorded step 0 (more than 10 s).
    assert done.values["seen"] == [
        ["before_task_start", 0, []],
        ["before_task_step", 0, []],
        ["after_task_step", 0, ["dataframe", "prog_frame"]],
        ["before_task_step", 1, []],
        ["after_task_step", 1, ["dataframe", "prog_frame"]],
        ["after_task_finished", 2, []],
    ]
