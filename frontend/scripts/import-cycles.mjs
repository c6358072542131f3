// Refuses an import circle among the front end's modules: a module that,
// through its imports, imports itself. Every kind of import counts (type-only,
// re-exports, lazy import()), because each ties the two modules together and
// a circle of them is how a shared type ends up owned by a screen.
//
//   node scripts/import-cycles.mjs [dir ...]     (default: src tests e2e scripts)
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';

const sourceExtensions = ['.ts', '.tsx', '.mts', '.mjs'];
// The front end's own modules: the page, its tests and its build scripts.
export const defaultDirs = ['src', 'tests', 'e2e', 'scripts'];

function isSource(file) {
  return sourceExtensions.some((ext) => file.endsWith(ext)) && !/\.d\.m?ts$/.test(file);
}

function listSources(dir) {
  const out = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...listSources(full));
    else if (isSource(entry.name)) out.push(full);
  }
  return out;
}

// The module a relative specifier names, as the bundler finds it; null for a
// package or a file that is not a source module (styles, JSON).
function resolve(fromFile, specifier) {
  if (!specifier.startsWith('./') && !specifier.startsWith('../')) return null;
  const base = path.resolve(path.dirname(fromFile), specifier);
  const candidates = [base, ...sourceExtensions.map((ext) => base + ext), ...sourceExtensions.map((ext) => path.join(base, 'index' + ext))];
  for (const candidate of candidates) {
    if (isSource(candidate) && existsSync(candidate) && statSync(candidate).isFile()) return candidate;
  }
  return null;
}

function importsOf(file) {
  const info = ts.preProcessFile(readFileSync(file, 'utf8'), true, true);
  const targets = new Set();
  for (const ref of info.importedFiles) {
    const target = resolve(file, ref.fileName);
    if (target) targets.add(target);
  }
  return [...targets].sort();
}

// One circle through the strongly connected group `members`, from its first
// member back to it (breadth first, so the shortest one).
function circleIn(members, graph) {
  const inGroup = new Set(members);
  const start = members[0];
  const previous = new Map([[start, null]]);
  const queue = [start];
  while (queue.length > 0) {
    const node = queue.shift();
    for (const next of graph.get(node)) {
      if (next === start) {
        const circle = [start];
        for (let at = node; at !== null && at !== start; at = previous.get(at)) circle.splice(1, 0, at);
        circle.push(start);
        return circle;
      }
      if (inGroup.has(next) && !previous.has(next)) {
        previous.set(next, node);
        queue.push(next);
      }
    }
  }
  return [start, start];
}

// Every group of modules that import one another: its modules and one circle
// through them, as paths relative to `base`; empty when there is none.
export function findImportCycles(dirs, base = process.cwd()) {
  const files = dirs.flatMap((dir) => listSources(path.resolve(base, dir))).sort();
  const graph = new Map(files.map((file) => [file, importsOf(file)]));
  for (const targets of graph.values()) {
    for (const target of targets) if (!graph.has(target)) graph.set(target, []);
  }

  // Tarjan's strongly connected components, iteratively.
  const index = new Map();
  const low = new Map();
  const onStack = new Set();
  const stack = [];
  const groups = [];
  let counter = 0;
  for (const root of [...graph.keys()].sort()) {
    if (index.has(root)) continue;
    const work = [[root, 0]];
    index.set(root, counter);
    low.set(root, counter++);
    stack.push(root);
    onStack.add(root);
    while (work.length > 0) {
      const frame = work[work.length - 1];
      const [node, next] = frame;
      const targets = graph.get(node);
      if (next < targets.length) {
        frame[1]++;
        const target = targets[next];
        if (!index.has(target)) {
          index.set(target, counter);
          low.set(target, counter++);
          stack.push(target);
          onStack.add(target);
          work.push([target, 0]);
        } else if (onStack.has(target)) {
          low.set(node, Math.min(low.get(node), index.get(target)));
        }
        continue;
      }
      work.pop();
      if (work.length > 0) {
        const parent = work[work.length - 1][0];
        low.set(parent, Math.min(low.get(parent), low.get(node)));
      }
      if (low.get(node) === index.get(node)) {
        const members = [];
        let member;
        do {
          member = stack.pop();
          onStack.delete(member);
          members.push(member);
        } while (member !== node);
        if (members.length > 1 || targets.includes(node)) groups.push(members.sort());
      }
    }
  }
  const relative = (file) => path.relative(base, file).split(path.sep).join('/');
  return groups
    .map((members) => ({ modules: members.map(relative), circle: circleIn(members, graph).map(relative) }))
    .sort((a, b) => a.modules[0].localeCompare(b.modules[0]));
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const dirs = process.argv.slice(2);
  const cycles = findImportCycles(dirs.length > 0 ? dirs : defaultDirs);
  if (cycles.length > 0) {
    for (const { modules, circle } of cycles) {
      console.error(`import circle: ${circle.join(' -> ')}`);
      if (modules.length > circle.length - 1) console.error(`  within ${modules.length} modules that import one another: ${modules.join(', ')}`);
    }
    console.error('Move what both sides need into a module that imports neither (shared types: src/lib/types.ts).');
    process.exit(1);
  }
}
