import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

export default defineConfig({
  plugins: [react()],
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.ts', 'tests/**/*.test.tsx'],
    setupFiles: ['tests/wait-limits.ts'],
    restoreMocks: true,
    // Only ends a test that hangs; the waits inside have their own limit.
    testTimeout: 60_000,
  },
});
