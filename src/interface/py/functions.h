// The registrars of the module's functions, one per function, each adding its function (name,
// parameters with defaults, documentation text with its signature line) to the module. Called
// with the interpreter lock held, in the order of the table in module.cpp.
#pragma once

#include <pybind11/pybind11.h>

namespace vrel::interface::py {

using Registrar = void (*)(pybind11::module_& module);

// logging_functions.cpp
void def_set_log_level(pybind11::module_& module);
void def_init_log(pybind11::module_& module);

// profile_functions.cpp
void def_load_dbt_profiles(pybind11::module_& module);

// evaluate_functions.cpp
void def_evaluate_all(pybind11::module_& module);

// compile_functions.cpp
void def_compile_assets(pybind11::module_& module);

// origin_functions.cpp
void def_list_dbt_origin_dirs(pybind11::module_& module);
void def_run_dbt_debug(pybind11::module_& module);

// sync_functions.cpp
void def_propose_sync(pybind11::module_& module);
void def_execute_sync_proposal(pybind11::module_& module);

// status_functions.cpp
void def_asset_status(pybind11::module_& module);

// export_functions.cpp
void def_export_dry_run(pybind11::module_& module);
void def_export_logs(pybind11::module_& module);
void def_try_export(pybind11::module_& module);

// init_functions.cpp
void def_init_workspace(pybind11::module_& module);
void def_write_init_dbt_files(pybind11::module_& module);

// serve_functions.cpp
void def_serve(pybind11::module_& module);
void def_serve_resume(pybind11::module_& module);
void def_serve_halt(pybind11::module_& module);

// ls_functions.cpp
void def_list_resources(pybind11::module_& module);

// format_functions.cpp
void def_format_evaluate_text(pybind11::module_& module);
void def_format_status_text(pybind11::module_& module);
void def_format_ls_text(pybind11::module_& module);
void def_format_inspect_text(pybind11::module_& module);

// inspect_functions.cpp
void def_list_inspections(pybind11::module_& module);

}  // namespace vrel::interface::py
