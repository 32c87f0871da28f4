// The task kernel's own header, shared by the files the module is built from (the SOURCES of its
// line in CMakeLists.txt): taskkernel.cpp holds the kernel's state, the hooks, task creation and
// submission, instrument settings, start-up, circuit runs, the calibration hand-over, cancelling and
// the module's init; taskkernel_sysinfo.cpp the system information and the package list;
// taskkernel_sessions.cpp the database sessions and users; taskkernel_run.cpp the main loop, step
// feeding and fetching, data saving and the run job; taskkernel_exit.cpp the record of the jobs handed
// to the executor's pool and the exit hook. This header holds the names the kernel looks up
// (interned once), the helpers more than one of them uses, and the functions one file defines for
// another or for the init.
//
// Locks: every status write holds the task's status lock (`runtime._status_lock`); every access to
// the submit stack holds `__submit_stack_lock`, which is taken before a status lock, never after.
// `submit` holds it too around its hand-over to the pool and the queue, so that the exit, which
// empties the queue under it, finds every task submitted before it began. No task's own code runs
// under it where the kernel can help it: `cancel`, the exit and the main loop take tasks out under
// the lock and call their cancel(), read their status or let go of them (a finalizer) once it is
// released, as that code may submit, cancel or wait for a thread that does.
#pragma once

#include <velmora/velmora.hpp>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <utility>

namespace taskkernel {

namespace py = pybind11;
using velmora::attr;
using velmora::Call;
using velmora::call_method;
using velmora::global;
using velmora::invoke;
using velmora::is_text;
using velmora::Name;
using velmora::set_attr;
using velmora::Signature;
using velmora::Step;
using velmora::truthy;

struct Names {
    // Kernel state.
    Name log{"log"}, counter{"__counter"}, uuid{"__uuid"}, task_pool{"__task_pool"}, queue{"__queue"};
    Name submit_stack{"__submit_stack"}, submit_stack_lock{"__submit_stack_lock"}, executor{"__executor"};
    Name db_url{"__db_url"}, db{"__db"}, data_path{"__data_path"}, debug_mode{"__debug_mode"}, eng{"__eng"};
    Name system_user{"__system_user"}, repositories{"__repositories"}, system_info{"__system_info"};
    Name system_hooks{"__system_hooks"}, main_loop_thread{"__main_loop_thread"};
    Name packages_cache{"_installed_packages_cache"};
    // Imported names and the kernel's own functions, looked up at call time.
    Name sleep{"sleep"}, subprocess{"subprocess"}, sys{"sys"}, os{"os"}, threading{"threading"}, hmac{"hmac"};
    Name json{"json"}, unquote{"unquote"}, sessionmaker{"sessionmaker"}, NoResultFound{"NoResultFound"};
    Name IntegrityError{"IntegrityError"}, get_heads_of_repositories{"get_heads_of_repositories"};
    Name User{"User"}, InvalidKey{"InvalidKey"}, WRITE{"WRITE"}, NOTSET{"NOTSET"};
    Name Compose{"Compose"}, Qubit{"Qubit"}, Coupler{"Coupler"}, create_task_{"_create_task"};
    Name register_hook{"register_hook"}, exec_hooks{"_exec_hooks"}, get_installed_packages{"get_installed_packages"};
    Name get_system_info{"get_system_info"}, get_executor{"get_executor"}, get_config{"get_config"};
    Name session{"session"}, generate_task_id{"generate_task_id"}, task_compile_thread{"task_compile_thread"};
    Name set{"set"}, submit_loop{"submit_loop"};
    // Members of tasks, run states, executors, sessions and library objects.
    Name runtime{"runtime"}, id{"id"}, user{"user"}, status{"status"}, status_lock{"_status_lock"};
    Name threads{"threads"}, kill_event{"_kill_event"}, prog{"prog"}, snapshot{"snapshot"};
    Name with_feedback{"with_feedback"}, toserver{"toserver"}, dry_run{"dry_run"}, main{"main"};
    Name state_caches{"_state_caches"}, thread_pool{"thread_pool"}, submit{"submit"}, feed{"feed"}, cfg{"cfg"};
    Name query{"query"}, update{"update"}, clear_buffer{"clear_buffer"}, export_{"export"}, config{"_config"};
    Name config_obj{"_config_obj"}, clear{"clear"}, append{"append"}, remove{"remove"}, pop{"pop"};
    Name put_nowait{"put_nowait"}, keys{"keys"}, items{"items"}, values{"values"}, Event{"Event"}, commit{"commit"};
    Name rollback{"rollback"}, close{"close"}, add{"add"}, filter{"filter"}, one{"one"}, refresh{"refresh"};
    Name expunge{"expunge"}, verify{"verify"}, name{"name"}, bytes{"bytes"}, compare_digest{"compare_digest"};
    Name executable{"executable"}, path{"path"}, environ{"environ"}, get{"get"}, PIPE{"PIPE"};
    Name DEVNULL{"DEVNULL"}, stdout_{"stdout"}, split{"split"}, loads{"loads"}, USER_SITE{"USER_SITE"};
    Name Popen{"Popen"}, communicate{"communicate"}, kill{"kill"};
    Name site{"site"}, bind{"bind"}, encode{"encode"}, cache{"cache"}, next_feed_time{"next_feed_time"};
};
inline const Names& names() { return velmora::once<Names>(); }

// The four hook kinds, in the registry's order, and in the order submission copies them into the
// task's own lists.
constexpr const char* kHookKinds[] = {"before_task_start", "after_task_finished", "before_task_step",
                                      "after_task_step"};
constexpr struct {
    const char* kind;
    const char* list;
} kHookLists[] = {{"before_task_start", "_init_hooks"},
                  {"before_task_step", "_hooks"},
                  {"after_task_step", "_dataframe_hooks"},
                  {"after_task_finished", "_final_hooks"}};

constexpr const char* kNotSubmitted = "not submited";

// `argv[0].name(*argv[1:nargs], **dict(zip(kwnames, argv[nargs:])))` through the vectorcall
// protocol, without making a bound method; `kwnames` is a tuple of keyword names made once.
template <std::size_t N>
py::object vectorcall_method(const Name& name, const std::array<PyObject*, N>& argv, std::size_t nargs,
                             py::handle kwnames) {
    return velmora::steal(PyObject_VectorcallMethod(name.ptr(), argv.data(), nargs, kwnames.ptr()));
}

// A tuple of keyword names, made once and kept for the life of the process.
inline py::handle keywords(std::initializer_list<const char*> list) {
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(list.size()));
    if (!t) velmora::throw_current();
    Py_ssize_t i = 0;
    for (const char* name : list) PyTuple_SET_ITEM(t, i++, velmora::detail::intern(name));
    return t;
}

inline py::object none() { return py::none(); }

// `with lock: work()`.
template <class Work>
void holding(py::handle lock, Work&& work) {
    velmora::with(lock, std::forward<Work>(work));
}

// The names of the main loop, the run job, start-up and cancelling.
struct RunNames {
    Name main_loop_wake{"_main_loop_wake"}, main_loop_stop{"_main_loop_stop"}, taken{"_taken_task"};
    Name start_lock{"_start_lock"}, KillEvent{"_KillEvent"}, run_ended{"_run_ended"};
    Name stop_main_loop{"_stop_main_loop"};
    Name time{"time"}, Path{"Path"}, pickle{"pickle"}, create_engine{"create_engine"}, listen{"listen"};
    Name Empty{"Empty"}, print{"print"}, Record{"Record"}, create_tables{"create_tables"};
    Name set_data_path{"set_data_path"}, track_repository{"track_repository"}, set_sessionmaker{"set_sessionmaker"};
    Name setup_notebookhooks{"setup_notebookhooks"}, verify_user{"verify_user"};
    Name submit_{"_submit"}, task_run_thread{"task_run_thread"}, feed_step{"_feed_step"};
    Name fetch_data{"_fetch_data"}, save_data{"_save_data"}, save_tmp_data{"_save_tmp_data"};
    Name clear_tmp_data{"_clear_tmp_data"}, clean_side_effects{"clean_side_effects"}, create_task{"create_task"};
    // members
    Name wake{"_wake"}, is_set{"is_set"}, set{"set"}, wait{"wait"}, done{"done"}, result{"result"};
    Name running{"running"}, add_done_callback{"add_done_callback"}, job_done{"_job_done"};
    Name get_nowait{"get_nowait"}, put_nowait{"put_nowait"}, is_children_of{"is_children_of"}, at{"at"};
    Name started_time{"started_time"}, finished_time{"finished_time"}, steps{"steps"}, flushed{"flushed"};
    Name compiled_step{"compiled_step"}, finished_step{"finished_step"}, progress{"progress"}, finish{"finish"};
    Name goto_{"goto"}, keep_last_status{"keep_last_status"}, side_effects{"side_effects"}, hooks{"_hooks"};
    Name init_hooks{"_init_hooks"}, final_hooks{"_final_hooks"}, dataframe_hooks{"_dataframe_hooks"};
    Name task_priority{"task_priority"}, circuits{"circuits"}, create_task_m{"create_task"}, free{"free"};
    Name fetch{"fetch"}, cmds{"cmds"}, data_map{"data_map"}, code{"code"}, context{"context"}, circuit{"circuit"};
    Name large_data{"large_data"}, fut{"fut"}, set_result{"set_result"}, step{"step"}, store{"store"};
    Name prog_frame{"prog_frame"}, dataframe{"dataframe"}, result_m{"result"}, reshape_record{"reshape_record"};
    Name debug_mode{"debug_mode"}, record{"record"}, record_id{"record_id"}, no_record{"no_record"};
    Name data{"data"}, get{"get"}, exception{"exception"}, error{"error"}, warning{"warning"}, debug{"debug"};
    Name home{"home"}, unlink{"unlink"}, loads{"loads"}, mkdir{"mkdir"}, parents{"parents"}, exist_ok{"exist_ok"};
    Name echo{"echo"}, connect_args{"connect_args"}, startswith{"startswith"}, dispose{"dispose"};
    Name join{"join"}, is_alive{"is_alive"}, start{"start"}, parent{"parent"};
    Name getsignal{"getsignal"}, SIGINT{"SIGINT"}, qualname{"__qualname__"}, note_interrupt{"_note_interrupt"};
    Name shutdown{"_shutdown"}, code_object{"__code__"};
    Name maintain{"maintain"}, cancel{"cancel"}, execute{"execute"}, clear{"clear"}, pop{"pop"};
    Name tid{"tid"}, status{"status"}, name{"name"}, id{"id"}, runtime{"runtime"}, prog{"prog"};
    Name threads{"threads"}, status_lock{"_status_lock"}, with_feedback{"with_feedback"}, thread_pool{"thread_pool"};
    Name submit{"submit"}, feed{"feed"}, append{"append"}, cfg{"cfg"}, export_{"export"}, update{"update"};
    // texts
    Name compile{"compile"}, run{"run"}, submiting{"submiting"}, pending{"pending"}, compiling{"compiling"};
    Name running_s{"running"}, finished{"finished"}, failed{"failed"}, cancelled{"cancelled"};
    Name dataMap{"dataMap"}, program{"program"}, repositories_dir{"repositories"}, db_file{"tidemark.db"};
    Name velmora_dir{"velmora"}, current_dir{"current"}, sqlite{"sqlite"}, connect{"connect"};
    Name OVERSEER{"OVERSEER"}, cursor{"cursor"}, acquire{"acquire"}, release{"release"};
    Name url{"url"}, database{"database"}, query{"query"}, uri{"uri"}, exists{"exists"}, once{"once"};
    Name memory_database{":memory:"};
};
inline const RunNames& rn() { return velmora::once<RunNames>(); }

// The interpreter's plain lock type (`type(threading.Lock())`), found at load.
inline PyTypeObject*& plain_lock_type() {
    static PyTypeObject* type = nullptr;
    return type;
}

// taskkernel_sysinfo.cpp
std::string join_path(const std::string& dir, const std::string& leaf);
py::object get_installed_packages(const Call& call);
py::object get_system_info(const Call& call);

// taskkernel_sessions.cpp
py::object session(const Call& call);
py::object db(const Call& call);
py::object verify_user(const Call& call);

// taskkernel_run.cpp: a compile job's kill event and the watch on its end, the main loop's wake-up,
// the task the main loop holds between taking and starting it, the kill event's methods, and the
// module functions of the main loop and the run job.
py::object new_compile_kill_event(py::handle mod);
void watch_compile_job(py::handle fut, py::handle kill_event);
void wake_main_loop(py::handle mod);
void set_taken(py::handle mod, py::handle task);
py::object kill_event_is_set(const velmora::Method& m);
py::object kill_event_set(const velmora::Method& m);
py::object kill_event_job_done(const velmora::Method& m);
py::object submit_loop(const Call& call);
py::object submit_task(const Call& call);
py::object run_ended(const Call& call);
py::object feed_one_step(const Call& call);
py::object fetch_data(const Call& call);
py::object save_tmp_data(const Call& call);
py::object clear_tmp_data(const Call& call);
py::object save_data(const Call& call);
py::object task_run_thread(const Call& call);
py::object clean_side_effects(const Call& call);
bool is_final_status(py::handle status);
py::object describe_task(py::handle task);
bool run_has_fed(py::handle task);  // whether a run job of `task` in progress has fed (or tried) a step

// taskkernel_exit.cpp: the record of the jobs handed to the executor's pool, and the exit hook.
void note_job(py::handle mod, py::handle fut, py::handle task);
void register_exit_hook(py::handle mod);
py::object job_ended(const Call& call);
py::object interrupt_at_exit(const Call& call);
py::object exit_tasks(const Call& call);
bool exit_begun(py::handle mod);                         // the exit has stopped the main loop
void refuse_if_exiting(py::handle mod, py::handle task);  // RuntimeError once it has

}  // namespace taskkernel
