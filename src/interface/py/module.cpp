// The module definition and its execution step: multi-phase initialisation whose only effect
// is registering the functions, in the fixed order below. Importing reads no file or
// environment variable, installs no logging and starts no thread.
#include <Python.h>

#include <exception>

#include <pybind11/pybind11.h>

#include "interface/py/functions.h"

namespace vrel::interface::py {
namespace {

namespace pb = pybind11;

// Registration order is part of the interface (it is the order of the module's attributes);
// a new function goes in its place here.
constexpr Registrar kRegistrationOrder[] = {
    def_set_log_level,          // 1
    def_init_log,               // 2
    def_load_dbt_profiles,      // 3
    def_evaluate_all,           // 4
    def_compile_assets,         // 5
    def_list_dbt_origin_dirs,   // 6
    def_propose_sync,           // 7
    def_execute_sync_proposal,  // 8
    def_asset_status,           // 9
    def_export_dry_run,         // 10
    def_export_logs,            // 11
    def_try_export,             // 12
    def_init_workspace,         // 13
    def_run_dbt_debug,          // 14
    def_write_init_dbt_files,   // 15
    def_serve,                  // 16
    def_serve_resume,           // 17
    def_serve_halt,             // 18
    def_list_resources,         // 19
    def_format_evaluate_text,   // 20
    def_format_status_text,     // 21
    def_format_ls_text,         // 22
    def_format_inspect_text,    // 23
    def_list_inspections,       // 24
};

int exec_module(PyObject* module_object) {
  if (!PyModule_Check(module_object)) {
    PyErr_Format(PyExc_TypeError, "expected a module, got %s", Py_TYPE(module_object)->tp_name);
    return -1;
  }
  // The binding layer keeps process-wide state tied to the main interpreter; set up from another
  // one it deadlocks on the interpreter lock, so refuse the import instead.
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError, "_vrel_core cannot be imported in a sub-interpreter");
    return -1;
  }
  try {
    pb::detail::get_internals();
    // The documentation texts carry their own signature lines, which the interpreter turns
    // into each function's text signature; the generated ones would hide them.
    pb::options options;
    options.disable_function_signatures();
    pb::module_ module = pb::reinterpret_borrow<pb::module_>(module_object);
    for (Registrar registrar : kRegistrationOrder) registrar(module);
  } catch (pb::error_already_set& error) {
    error.restore();
    return -1;
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_ImportError, error.what());
    return -1;
  }
  return 0;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef g_definition = {
    PyModuleDef_HEAD_INIT,
    "_vrel_core",  // m_name
    "",            // m_doc
    0,             // m_size: no per-module state
    nullptr,       // m_methods: functions are added by the execution step
    g_slots,       // m_slots
    nullptr,       // m_traverse
    nullptr,       // m_clear
    nullptr,       // m_free
};

}  // namespace
}  // namespace vrel::interface::py

PyMODINIT_FUNC PyInit__vrel_core() { return PyModuleDef_Init(&vrel::interface::py::g_definition); }
