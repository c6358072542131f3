import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { defaultDirs, findImportCycles } from '../scripts/import-cycles.mjs';

const frontend = path.resolve(__dirname, '..');
const script = path.join(frontend, 'scripts/import-cycles.mjs');

let dir = '';
afterEach(() => {
  if (dir) rmSync(dir, { recursive: true, force: true });
  dir = '';
});

// A tree of modules under a fresh directory: path -> source.
function plant(files: Record<string, string>): string {
  dir = mkdtempSync(path.join(tmpdir(), 'import-cycles-'));
  for (const [file, source] of Object.entries(files)) {
    mkdirSync(path.dirname(path.join(dir, file)), { recursive: true });
    writeFileSync(path.join(dir, file), source);
  }
  return dir;
}

describe('the import circle check', () => {
  it("finds none among the front end's own modules", () => {
    expect(findImportCycles(defaultDirs, frontend)).toEqual([]);
  });

  it.each([
    ['a plain import', { 'src/a.ts': "import { b } from './b';", 'src/b.ts': "import { a } from './a';" }],
    ['a type-only import', { 'src/a.ts': "import type { B } from './b';", 'src/b.tsx': "import { a } from './a';" }],
    ['a lazy import()', { 'src/a.tsx': "const B = lazy(() => import('./b'));", 'src/b.ts': "import type { A } from './a';" }],
    ['a re-export', { 'src/a.ts': "export * from './b';", 'src/b.ts': "export { a } from './a';" }],
    ['a folder index', { 'src/a.ts': "import { b } from './lib';", 'src/lib/index.ts': "import { a } from '../a';" }],
    [
      'an import split over lines',
      { 'src/a.ts': "import {\n  b,\n  type B,\n} from './b';", 'src/b.ts': "import { a } from './a';" },
    ],
  ])('refuses a planted circle through %s', (_, files) => {
    const root = plant(files);
    const [found, ...more] = findImportCycles(['src'], root);
    expect(more).toEqual([]);
    const [a, b] = Object.keys(files);
    expect(found.circle).toEqual([a, b, a]);
    expect(found.modules).toEqual([a, b].sort());
  });

  it('names every module of a longer circle and a module that imports itself', () => {
    const root = plant({
      'src/a.ts': "import './b';",
      'src/b.ts': "import './c';\nimport 'react';",
      'src/c.ts': "import './a';\nimport './styles.css';",
      'src/self.ts': "import { x } from './self';",
    });
    expect(findImportCycles(['src'], root)).toEqual([
      { modules: ['src/a.ts', 'src/b.ts', 'src/c.ts'], circle: ['src/a.ts', 'src/b.ts', 'src/c.ts', 'src/a.ts'] },
      { modules: ['src/self.ts'], circle: ['src/self.ts', 'src/self.ts'] },
    ]);
  });

  it('takes a diamond, packages, comments and strings for no circle', () => {
    const root = plant({
      'src/a.ts': "import './b';\nimport './c';\n// import './d' back in a comment: import { a } from './a';",
      'src/b.ts': "import './d';\nimport { x } from 'b';",
      'src/c.ts': "import './d';\nconst s = \"import { a } from './a'\";",
      'src/d.ts': 'export const d = 1;',
      'src/a.test.ts': "import './a';",
    });
    expect(findImportCycles(['src'], root)).toEqual([]);
  });

  it('fails its run on a circle, naming it', () => {
    const root = plant({ 'src/view.tsx': "import type { P } from './panel';", 'src/panel.tsx': "import { view } from './view';" });
    let failure: { status: number; stderr: string } | undefined;
    try {
      execFileSync(process.execPath, [script, 'src'], { cwd: root, encoding: 'utf8', stdio: 'pipe' });
    } catch (e) {
      failure = e as { status: number; stderr: string };
    }
    expect(failure?.status).toBe(1);
    expect(failure?.stderr).toContain('import circle: src/panel.tsx -> src/view.tsx -> src/panel.tsx');
  });
});
