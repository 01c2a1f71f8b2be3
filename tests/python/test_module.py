"""Importing the module, its function table, text signatures and documentation texts."""
import inspect
import os

import pytest

import _vrel_core

# The module's whole function table, in registration order: (name, text signature,
# documentation text after the signature line: every function has one).
FUNCTIONS = [
    (
        "set_log_level",
        "(level)",
        'Sets the log level of the log subscriber from a directive list such as "info".\n'
        "Must be called before any other vrel function for the level to take effect.",
    ),
    (
        "init_log",
        "()",
        "Initialises the log subscriber with default settings.\n"
        "Uses VREL_LOG_LEVEL env var if set, otherwise defaults to warn.",
    ),
    (
        "load_dbt_profiles",
        "()",
        "Loads ~/.dbt/profiles.yml and returns profile information as JSON.\n"
        'Returns: `{"profiles": [{"name": "...", "defaultTarget": "...", '
        '"targets": ["...", ...]}]}`',
    ),
    (
        "evaluate_all",
        "(target_dir, selectors, excludes=..., cache_dir=None, dry_run=False)",
        "Evaluates all compiled assets matching selectors.\n"
        "Returns JSON array of evaluation results.",
    ),
    (
        "compile_assets",
        "(resources_dir, target_dir, project_dir=None)",
        "Compiles resources and returns a summary JSON.\n"
        'Returns: `{"nodes": N, "edges": N, "target": "..."}`',
    ),
    (
        "list_dbt_origin_dirs",
        "(resources_dir)",
        "Lists dbt Origin project directories found in `resources_dir`.\n"
        "Returns a comma-separated string of directories, or empty string if none.",
    ),
    (
        "propose_sync",
        "(target_dir, selectors, sync_type, excludes=..., stages=None, cache_dir=None)",
        "Builds sync proposals for all compiled assets matching selectors.\n"
        "Returns JSON array of proposals. Each proposal contains an opaque `_yaml`\n"
        "field used by `execute_sync_proposal`.",
    ),
    (
        "execute_sync_proposal",
        "(proposal_json, sync_type, stages=None, cache_dir=None, force=False)",
        "Executes sync for a single proposal returned by `propose_sync`.",
    ),
    (
        "asset_status",
        "(target_dir, selectors, excludes=..., cache_dir=None, db_path=None, logs_dir=None, "
        "suspended_dir=None)",
        "Returns convergence status (cached evaluation + latest sync log + suspended state) "
        "as JSON.",
    ),
    ("export_dry_run", "(select=None)", "Runs export dry-run and returns JSON array of results."),
    (
        "export_logs",
        '(select=None, resources_dir="resources")',
        "Runs full export and returns JSON array of results.",
    ),
    (
        "try_export",
        '(resources_dir="resources", project_dir=".")',
        "Attempts export if configured and interval has elapsed.\n"
        "Failures are logged as warnings and do not affect the caller.",
    ),
    (
        "init_workspace",
        '(base_dir=".", vrel_dir=None)',
        "Creates `resources/` below `base_dir` and the state directory `vrel_dir` (~/.vrel when\n"
        "None) with its config.yaml, log database and watermarks directory; what exists stays.\n"
        "Returns None.",
    ),
    (
        "run_dbt_debug",
        "(project_dir, profile, target)",
        "Runs `dbt debug` in `project_dir` with `profile` and `target` (None: the profile's\n"
        "default). Returns None when dbt succeeds; raises RuntimeError with its output otherwise.",
    ),
    (
        "write_init_dbt_files",
        "(base_dir, entries_json)",
        "Generates and writes connection.yaml and origin.yaml from dbt project entries.\n"
        '`entries` is a JSON array of `[{"projectDir": "...", "profile": "...", '
        '"target": "..."}]`.\n'
        "Returns JSON with paths of written files.",
    ),
    (
        "serve",
        "(resources_dir, target_dir, selectors, excludes=..., cache_dir=None, project_dir=None)",
        "Compiles resources and starts the reconciliation loop.\n"
        "Blocks until Ctrl-C is received.",
    ),
    (
        "serve_resume",
        "(selectors)",
        "Resumes the suspended assets named in `selectors` (exact names) and returns a JSON\n"
        "array of those that were suspended. An empty list resumes nothing and returns the\n"
        "names of every suspended asset.",
    ),
    (
        "serve_halt",
        "(target_dir, reason=None)",
        "Suspends every compiled asset of `target_dir` not suspended yet, with `reason`\n"
        '("manual halt" when None), and returns a JSON array of the names it suspended.\n'
        "An asset that is Ready stays suspended only until its next Ready evaluation.",
    ),
    (
        "list_resources",
        "(target_dir, kinds)",
        "Lists all compiled resources in target/ as JSON.",
    ),
    (
        "format_evaluate_text",
        "(json_str)",
        "Formats JSON output as text table for evaluate results.",
    ),
    (
        "format_status_text",
        "(json_str)",
        "Formats JSON output as text table for status results.",
    ),
    ("format_ls_text", "(json_str)", "Formats JSON output as text table for ls results."),
    ("format_inspect_text", "(json_str)", "Formats inspection JSON as human-readable text."),
    (
        "list_inspections",
        "(asset_name, limit=5, target_dir=None, changed_only=False, vrel_dir=None)",
        "Lists recent inspections for an asset as JSON.\n"
        "If `target_dir` is provided, attempts to backfill empty jobs\n"
        "from BigQuery INFORMATION_SCHEMA.JOBS.\n"
        "If `changed_only` is true, returns only inspections where any\n"
        "comparison item has different before and after values.\n"
        "If `vrel_dir` is provided, uses it instead of resolving from config.",
    ),
]


def test_the_table_is_whole():
    names = [name for name, _, _ in FUNCTIONS]
    assert len(names) == 24 and len(set(names)) == 24
    # help() shows every function's description.
    assert all(doc for _, _, doc in FUNCTIONS)


def test_registers_the_functions_in_order_and_nothing_else():
    names = [name for name in vars(_vrel_core) if not name.startswith("__")]
    assert names == [name for name, _, _ in FUNCTIONS]
    assert _vrel_core.__doc__ == ""


@pytest.mark.parametrize("name,signature,doc", FUNCTIONS, ids=[f[0] for f in FUNCTIONS])
def test_text_signature_and_documentation(name, signature, doc):
    function = getattr(_vrel_core, name)
    assert function.__text_signature__ == signature
    # inspect renders the "..." placeholder of a default without a text form as Ellipsis, and
    # text defaults in single quotes.
    expected = signature.replace("=...", "=Ellipsis").replace('"', "'")
    assert str(inspect.signature(function)) == expected
    assert function.__doc__ == doc


def test_every_parameter_is_positional_or_keyword():
    for name, _, _ in FUNCTIONS:
        for parameter in inspect.signature(getattr(_vrel_core, name)).parameters.values():
            assert parameter.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD, (name, parameter)


def test_import_has_no_other_effect(run_python, tmp_path):
    code = (
        "import os\n"
        "before = sorted(os.listdir('/proc/self/task'))\n"
        "import _vrel_core\n"
        "assert sorted(os.listdir('/proc/self/task')) == before\n"
    )
    home = tmp_path / "home"
    result = run_python(code, env={"VREL_LOG_LEVEL": "trace"})
    assert result.returncode == 0, result.stderr
    assert result.stdout == ""
    assert result.stderr == ""
    assert os.listdir(home) == []


def test_sub_interpreter_import_is_refused(run_python):
    pytest.importorskip("_testcapi")
    result = run_python(
        "import _testcapi\n"
        "code = 'try:\\n import _vrel_core\\nexcept ImportError as e:\\n print(e)'\n"
        "assert _testcapi.run_in_subinterp(code) == 0\n"
        "import _vrel_core\n"
        "assert _testcapi.run_in_subinterp(code) == 0\n"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "_vrel_core cannot be imported in a sub-interpreter\n" * 2
