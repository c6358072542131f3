// Writes src/lib/bridge/commands.generated.ts from the program's command
// table (src/app/command_table.cpp): every command name with the names and
// types of its arguments, so that tsc refuses a call to a command the table
// lacks or with an argument it does not name. The file is not kept in git;
// the front end's npm scripts and the program's build write it again, and
// only rewrite it when the table changed.
//
//   node scripts/generate-commands.mjs [command_table.cpp [out.ts]]
import { readFileSync, renameSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const defaultTable = path.resolve(here, '../../src/app/command_table.cpp');
export const defaultOut = path.resolve(here, '../src/lib/bridge/commands.generated.ts');

// What each argument kind of the table (app/command.h) is in the JSON the
// page sends. State is the program's own and never sent.
const kindTypes = {
  Text: 'string',
  Bool: 'boolean',
  I32: 'number',
  U16: 'number',
  U32: 'number',
  U64: 'number',
  TextList: 'string[]',
  Record: 'object',
  RecordList: 'object[]',
};

class TableError extends Error {}

// Tokens of the table's initialiser: braces, commas, string literals, words
// (Mode::Task, true) and comments, which are dropped.
function tokens(text, offset) {
  const out = [];
  const pattern = /\s+|\/\/[^\n]*|\/\*[\s\S]*?\*\/|"((?:[^"\\\n]|\\.)*)"|([{},])|([A-Za-z_][A-Za-z0-9_]*(?:::[A-Za-z_][A-Za-z0-9_]*)*)|(.)/gy;
  let m;
  while (pattern.lastIndex < text.length && (m = pattern.exec(text))) {
    const at = offset + m.index;
    if (m[1] !== undefined) out.push({ type: 'string', value: m[1], at });
    else if (m[2] !== undefined) out.push({ type: m[2], at });
    else if (m[3] !== undefined) out.push({ type: 'word', value: m[3], at });
    else if (m[4] !== undefined) out.push({ type: 'other', value: m[4], at });
  }
  return out;
}

// A braced list of items, each a string, a word or a nested list.
function parseList(toks, i, where) {
  if (toks[i]?.type !== '{') throw where(toks[i], 'expected "{"');
  const items = [];
  i++;
  while (toks[i]?.type !== '}') {
    const t = toks[i];
    if (!t) throw where(t, 'unclosed "{"');
    if (t.type === '{') {
      const [list, next] = parseList(toks, i, where);
      items.push(list);
      i = next;
    } else if (t.type === 'string' || t.type === 'word') {
      items.push(t);
      i++;
    } else {
      throw where(t, `unexpected ${JSON.stringify(t.value ?? t.type)}`);
    }
    if (toks[i]?.type === ',') i++;
    else if (toks[i]?.type !== '}') throw where(toks[i], `unexpected ${JSON.stringify(toks[i]?.value ?? toks[i]?.type ?? 'end')} where "," or "}" belongs`);
  }
  return [items, i + 1];
}

// The rows of the table source: [{ name, params: [{ key, kind, optional, record }] }].
export function readCommandTable(source, header) {
  const start = source.indexOf('kCommandSpecsData{{');
  const end = start < 0 ? -1 : source.indexOf('}};', start);
  if (start < 0 || end < 0) throw new TableError('no kCommandSpecsData{{ ... }}; initialiser');
  const bodyStart = start + 'kCommandSpecsData'.length;
  const lineOf = (at) => source.slice(0, at).split('\n').length;
  const where = (tok, message) => new TableError(`line ${tok ? lineOf(tok.at) : lineOf(end)}: ${message}`);
  const toks = tokens(source.slice(bodyStart, end + 2), bodyStart);
  const [outer, next] = parseList(toks, 0, where);
  if (next !== toks.length) throw where(toks[next], 'text after the table');
  if (outer.length !== 1 || !Array.isArray(outer[0])) throw new TableError('the initialiser is not one list of rows');

  const rows = outer[0].map((row) => {
    const line = (tok) => (tok && !Array.isArray(tok) ? `line ${lineOf(tok.at)}` : 'a row');
    if (!Array.isArray(row)) throw where(row, 'a row is not a braced list');
    const [name, mode, area, params, lane, ...rest] = row;
    if (name?.type !== 'string' || !/^[a-z][a-z0-9_]*$/.test(name.value)) throw where(name, 'a row does not start with a command name');
    const bad = (message) => new TableError(`${line(name)}: ${name.value}: ${message}`);
    if (mode?.type !== 'word' || !mode.value.startsWith('Mode::')) throw bad('no Mode');
    if (area?.type !== 'word' || !area.value.startsWith('Area::')) throw bad('no Area');
    if (!Array.isArray(params)) throw bad('no parameter list');
    if (lane !== undefined && (lane.type !== 'word' || !lane.value.startsWith('Lane::'))) throw bad('a fifth field that is not a Lane');
    if (rest.length > 0) throw bad('more fields than a row has');
    return {
      name: name.value,
      params: params.map((param) => {
        if (!Array.isArray(param)) throw bad('a parameter is not a braced list');
        const [kind, key, optional, record, ...more] = param;
        if (kind?.type !== 'word' || !(kind.value in kindTypes || kind.value === 'State')) {
          throw bad(`unknown argument kind ${JSON.stringify(kind?.value ?? '')}`);
        }
        if (key?.type !== 'string') throw bad(`a ${kind.value} parameter without its name`);
        if (optional?.type !== 'word' || !['true', 'false'].includes(optional.value)) throw bad(`${key.value || kind.value}: no true or false for optional`);
        if (more.length > 0 || (record !== undefined && record.type !== 'string')) throw bad(`${key.value}: fields a parameter does not have`);
        if (kind.value !== 'State' && !/^[a-z][A-Za-z0-9]*$/.test(key.value)) throw bad(`the argument name ${JSON.stringify(key.value)} is not camelCase`);
        return { kind: kind.value, key: key.value, optional: optional.value === 'true', record: record?.value ?? '' };
      }),
    };
  });

  const names = rows.map((r) => r.name);
  for (let i = 1; i < names.length; i++) {
    if (!(names[i - 1] < names[i])) throw new TableError(`${names[i]}: the rows are not sorted and unique by name`);
  }
  const count = /kCommandCount\s*=\s*(\d+)/.exec(header ?? '');
  if (header !== undefined && !count) throw new TableError('no kCommandCount in the table header');
  if (count && Number(count[1]) !== rows.length) {
    throw new TableError(`read ${rows.length} rows, the header says kCommandCount = ${count[1]}`);
  }
  return rows;
}

// The TypeScript module for the rows.
export function commandModule(rows) {
  const lines = [
    '// Generated by scripts/generate-commands.mjs from src/app/command_table.cpp;',
    '// do not edit. Not kept in git: the npm scripts and the build write it.',
    '',
    '// Every command the program binds, with the arguments the page sends it. An',
    '// optional argument may also be null, which the program takes as absent.',
    'export interface CommandArgs {',
  ];
  for (const row of rows) {
    const args = row.params.filter((p) => p.kind !== 'State');
    if (args.length === 0) {
      lines.push(`  ${row.name}: Record<string, never>;`);
      continue;
    }
    lines.push(`  ${row.name}: {`);
    for (const p of args) {
      if (p.record) lines.push(`    /** the program's ${p.record} record${p.kind === 'RecordList' ? 's' : ''} */`);
      const type = kindTypes[p.kind];
      lines.push(p.optional ? `    ${p.key}?: ${type} | null;` : `    ${p.key}: ${type};`);
    }
    lines.push('  };');
  }
  lines.push('}', '', 'export type CommandName = keyof CommandArgs;', '');
  return lines.join('\n');
}

// Writes the module when it differs from what is there, through a temporary
// file, so that builds side by side never see half a file.
export function writeIfChanged(file, text) {
  let current = null;
  try {
    current = readFileSync(file, 'utf8');
  } catch {
    // no module yet
  }
  if (current === text) return false;
  const temporary = `${file}.${process.pid}.tmp`;
  writeFileSync(temporary, text);
  renameSync(temporary, file);
  return true;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const table = path.resolve(process.argv[2] ?? defaultTable);
  const out = path.resolve(process.argv[3] ?? defaultOut);
  const headerFile = table.replace(/\.cpp$/, '.h');
  try {
    let header;
    try {
      header = readFileSync(headerFile, 'utf8');
    } catch {
      header = undefined;
    }
    writeIfChanged(out, commandModule(readCommandTable(readFileSync(table, 'utf8'), header)));
  } catch (e) {
    console.error(`generate-commands: ${table}: ${e instanceof Error ? e.message : e}`);
    process.exit(1);
  }
}
