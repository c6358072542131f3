import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import { firstPaint } from './scripts/first-paint';
import { staticAssets } from './scripts/static-assets';

// Absolute asset paths: the desktop shell serves every file from its own
// table keyed by URL path, so all references must land under "/".
export default defineConfig({
  base: '/',
  plugins: [react(), staticAssets(__dirname), firstPaint()],
  // The development build's window loads its page from here (the program's
  // kDevUrl): loopback only, and this port or none, so that it never shows a
  // page some other server put on the next port.
  server: {
    host: '127.0.0.1',
    port: 1420,
    strictPort: true,
  },
  build: {
    target: 'es2020',
    outDir: 'dist',
    emptyOutDir: true,
    // The shell keys its asset table by path; a stable layout keeps it readable.
    assetsDir: 'assets',
    chunkSizeWarningLimit: 600,
  },
});
