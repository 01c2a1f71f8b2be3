// Test and demo stand-in for the duckdb command-line tool, which is not packaged here; ../bin/duckdb
// starts it. It runs the real engine (npm's @duckdb/node-api, installed by scripts/install-deps)
// and prints results the way the tool does:
//
//   duckdb [options] [DATABASE] [SQL ...]      options may also follow the positional arguments
//
//   -json        one JSON array per statement that returns rows: `[{"a":1},\n{"a":2}]`, keys in
//                column order (repeated names kept), integers, decimals and doubles unquoted,
//                booleans true/false, NULL null, everything else (dates, timestamps, lists...)
//                as the engine's text in a JSON string; nothing for a statement without rows
//   -list        (default) a header line and one line per row, values separated by "|"
//   -c SQL, -s SQL   run SQL (after the positional SQL arguments) and exit
//   -readonly    open the database read-only
//   -bail, -batch, -no-stdin, -header, -noheader   accepted; errors always stop the run
//   -version     print the engine's version
//
// DATABASE defaults to an in-memory one (":memory:"). Without any SQL argument the SQL is read
// from standard input. Each SQL argument may hold several statements separated by ";"; they run
// in order, each committed on its own. The first failure prints the engine's message on standard
// error and exits with status 1; statements before it stay done. An argument that starts with
// "." is a dot-command for the real tool; this stand-in knows none and fails on it.
'use strict';

const fs = require('fs');
const path = require('path');

const ENGINE = path.join(__dirname, 'node_modules', '@duckdb', 'node-api');

function fail(message) {
  // The bindings prefix parse failures with their own words; the tool prints the engine's.
  message = message.replace(/^Failed to extract statements: /, '');
  process.stderr.write(message.endsWith('\n') ? message : message + '\n');
  process.exitCode = 1;
}

function parseArgs(argv) {
  const opts = { mode: 'list', readonly: false, version: false, database: null, sql: [] };
  const trailing = [];
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (!arg.startsWith('-') || arg === '-') {
      if (opts.database === null) opts.database = arg;
      else opts.sql.push(arg);
      continue;
    }
    const name = arg.startsWith('--') ? arg.slice(1) : arg;
    switch (name) {
      case '-json':
        opts.mode = 'json';
        break;
      case '-list':
        opts.mode = 'list';
        break;
      case '-readonly':
        opts.readonly = true;
        break;
      case '-version':
        opts.version = true;
        break;
      case '-bail':
      case '-batch':
      case '-no-stdin':
      case '-header':
      case '-noheader':
        break;
      case '-c':
      case '-s':
        if (i + 1 >= argv.length) throw new Error(`Error: missing argument to ${arg}`);
        trailing.push(argv[++i]);
        break;
      default:
        throw new Error(`Error: unknown option: ${arg}\nUse -help for a list of options.`);
    }
  }
  opts.sql.push(...trailing);
  return opts;
}

// Shortest decimal text that reads back to the same single-precision value, as the engine
// writes FLOAT (1.1, not 1.100000023841858).
function floatText(v) {
  for (let p = 1; p <= 9; p++) {
    const s = Number(v.toPrecision(p));
    if (Math.fround(s) === v) return String(s);
  }
  return String(v);
}

function numberText(v, typeId, T) {
  if (Number.isNaN(v)) return 'nan';
  if (v === Infinity) return 'inf';
  if (v === -Infinity) return '-inf';
  return typeId === T.FLOAT ? floatText(v) : String(v);
}

function jsonValue(v, typeId, T) {
  if (v === null || v === undefined) return 'null';
  switch (typeId) {
    case T.BOOLEAN:
      return v ? 'true' : 'false';
    case T.TINYINT: case T.SMALLINT: case T.INTEGER: case T.BIGINT: case T.HUGEINT:
    case T.UTINYINT: case T.USMALLINT: case T.UINTEGER: case T.UBIGINT: case T.UHUGEINT:
    case T.BIGNUM:
      return String(v);
    case T.FLOAT: case T.DOUBLE:
      return numberText(v, typeId, T);
    case T.DECIMAL:
      return v.toString();
    default:
      return JSON.stringify(String(v));
  }
}

function listValue(v) {
  return v === null || v === undefined ? '' : String(v);
}

async function printResult(result, mode, T, out) {
  const names = result.columnNames();
  const types = names.map((_, i) => result.columnTypeId(i));
  const rows = await result.getRows();
  if (mode === 'json') {
    if (rows.length === 0) return;
    const keys = names.map((n) => JSON.stringify(n) + ':');
    const lines = rows.map(
        (row) => '{' + row.map((v, i) => keys[i] + jsonValue(v, types[i], T)).join(',') + '}');
    out.push('[' + lines.join(',\n') + ']\n');
    return;
  }
  out.push(names.join('|') + '\n');
  for (const row of rows) out.push(row.map(listValue).join('|') + '\n');
}

async function runSql(connection, sql, mode, api, out) {
  if (sql.startsWith('.')) {
    throw new Error(`Error: dot-commands are not supported by this stand-in: ${sql.split(/\s/)[0]}`);
  }
  const extracted = await connection.extractStatements(sql);
  for (let i = 0; i < extracted.count; i++) {
    const prepared = await extracted.prepare(i);
    const result = await prepared.run();
    if (result.returnType === api.ResultReturnType.QUERY_RESULT) {
      await printResult(result, mode, api.DuckDBTypeId, out);
    }
    // Write as we go so a later failure leaves earlier results printed, as the tool does.
    if (out.length) process.stdout.write(out.splice(0).join(''));
  }
}

async function main() {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (e) {
    return fail(e.message);
  }

  let api;
  try {
    api = require(ENGINE);
  } catch (e) {
    return fail(`duckdb stand-in: the engine is not installed (run scripts/install-deps): ${e.message}`);
  }
  if (opts.version) {
    process.stdout.write(api.version() + '\n');
    return;
  }

  if (opts.sql.length === 0) {
    if (process.stdin.isTTY) return fail('duckdb stand-in: give the SQL as an argument');
    opts.sql.push(fs.readFileSync(0, 'utf8'));
  }

  // No extension is ever fetched: json, icu and parquet are built into the engine.
  const config = { autoinstall_known_extensions: 'false' };
  if (opts.readonly) config.access_mode = 'READ_ONLY';
  const database = opts.database === null ? ':memory:' : opts.database;

  let instance = null;
  let connection = null;
  try {
    instance = await api.DuckDBInstance.create(database, config);
    connection = await instance.connect();
    for (const sql of opts.sql) await runSql(connection, sql, opts.mode, api, []);
  } catch (e) {
    fail(e.message);
  } finally {
    if (connection) connection.closeSync();
    if (instance) instance.closeSync();
  }
}

main().catch((e) => fail(String(e && e.stack ? e.stack : e)));
