import { defineConfig } from 'vitest/config';

// Browser tests: one Chromium and one back end per file, files one after another.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/**/*.e2e.ts'],
    testTimeout: 180_000,
    hookTimeout: 120_000,
    fileParallelism: false,
    // expect.poll gives up after one second by default; the limit only ends a hang.
    expect: { poll: { timeout: 30_000 } },
  },
});
