import fs from 'node:fs';
import path from 'node:path';
import type { Plugin } from 'vite';

// Files the page loads by absolute path that come from npm packages rather
// than from this tree: the round flag images (by lower-case country code)
// and the world map's TopoJSON. They are copied into the build as they are.
export const flagCodes = (
  'ae al am ar at au az ba bd be bg bh bn br bs by ca ch cl cn co cr cu cy cz de dk do dz ec ee eg es et fi fr gb ge gh gr hk hr hu id ' +
  'ie il in ir is it jm jp ke kh kr kw kz la lk lt lu lv ly ma md me mk mm mn mo mt mx my ng nl no np nz om pa pe ph pk pl pr pt qa ro ' +
  'rs ru sa se sg si sk th tn tr tw tz ua ug us uy uz ve vn za'
).split(' ');

function packageFiles(root: string): Record<string, string> {
  const modules = path.join(root, 'node_modules');
  const files: Record<string, string> = {
    '/geo/countries-110m.json': path.join(modules, 'world-atlas', 'countries-110m.json'),
  };
  for (const code of flagCodes) files[`/flags/${code}.svg`] = path.join(modules, 'flag-icons', 'flags', '1x1', `${code}.svg`);
  return files;
}

export function staticAssets(root: string): Plugin {
  const files = packageFiles(root);
  return {
    name: 'trovadex-static-assets',
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const file = files[(req.url ?? '').split('?')[0]];
        if (!file) return next();
        res.setHeader('Content-Type', file.endsWith('.json') ? 'application/json' : 'image/svg+xml');
        fs.createReadStream(file).pipe(res);
      });
    },
    generateBundle() {
      for (const [url, file] of Object.entries(files)) {
        this.emitFile({ type: 'asset', fileName: url.slice(1), source: fs.readFileSync(file) });
      }
    },
  };
}
