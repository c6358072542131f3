import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import ts from 'typescript';
import { describe, expect, it } from 'vitest';

// A failure the page does not show goes to logFailure (lib/frontend-logger);
// none is dropped by an empty rejection handler or an empty catch around an
// awaited call. A catch without await (a text that is not JSON, an address
// that does not parse) is a test of the value, not a dropped failure.

const src = path.resolve(__dirname, '../src');

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const full = path.join(dir, e.name);
    if (e.isDirectory()) return sources(full);
    return /\.tsx?$/.test(e.name) && !/\.d\.ts$/.test(e.name) ? [full] : [];
  });
}

// A handler that does nothing: () => {}, () => undefined, () => null.
function dropsIt(node: ts.Node | undefined): boolean {
  if (!node || !(ts.isArrowFunction(node) || ts.isFunctionExpression(node))) return false;
  const body = node.body;
  if (ts.isBlock(body)) return body.statements.length === 0;
  return body.kind === ts.SyntaxKind.NullKeyword || (ts.isIdentifier(body) && body.text === 'undefined') || ts.isVoidExpression(body);
}

function contains(node: ts.Node, kind: ts.SyntaxKind): boolean {
  let found = false;
  const visit = (n: ts.Node) => {
    if (found || ts.isFunctionLike(n)) return;
    if (n.kind === kind) found = true;
    else ts.forEachChild(n, visit);
  };
  ts.forEachChild(node, visit);
  return found;
}

function droppedFailures(file: string, text: string): string[] {
  const sf = ts.createSourceFile(file, text, ts.ScriptTarget.Latest, true, file.endsWith('.tsx') ? ts.ScriptKind.TSX : ts.ScriptKind.TS);
  const found: string[] = [];
  const at = (n: ts.Node) => `${path.basename(file)}:${sf.getLineAndCharacterOfPosition(n.getStart()).line + 1}`;
  const visit = (n: ts.Node) => {
    if (ts.isCallExpression(n) && ts.isPropertyAccessExpression(n.expression)) {
      const method = n.expression.name.text;
      if ((method === 'catch' && dropsIt(n.arguments[0])) || (method === 'then' && dropsIt(n.arguments[1]))) found.push(`${at(n)} .${method}`);
    }
    if (ts.isTryStatement(n) && n.catchClause && n.catchClause.block.statements.length === 0 && contains(n.tryBlock, ts.SyntaxKind.AwaitExpression)) {
      found.push(`${at(n.catchClause)} catch`);
    }
    ts.forEachChild(n, visit);
  };
  visit(sf);
  return found;
}

describe('failures the page does not show', () => {
  it('are logged, never dropped, anywhere in the page', () => {
    expect(sources(src).flatMap((f) => droppedFailures(f, readFileSync(f, 'utf8')))).toEqual([]);
  });

  it.each([
    ['an empty catch handler', "invoke('x').catch(() => {});", ['a.ts:1 .catch']],
    ['a handler answering undefined', "invoke('x').catch(() => undefined);", ['a.ts:1 .catch']],
    ['an empty rejection handler of then', "invoke('x').then(use, () => {});", ['a.ts:1 .then']],
    ['an empty catch around an awaited call', "async function f() {\n  try {\n    await invoke('x');\n  } catch {\n    // fine\n  }\n}", ['a.ts:4 catch']],
    ['a logged failure', "invoke('x').catch((e) => logFailure('x', e));", []],
    ['a catch that tests a value', "try {\n  JSON.parse(t);\n} catch {\n  // not JSON\n}", []],
  ])('refuses %s and lets the logged forms pass', (_name, text, expected) => {
    expect(droppedFailures('src/a.ts', text)).toEqual(expected);
  });
});
