import vue from '@vitejs/plugin-vue';
import { availableParallelism } from 'node:os';
import { defineConfig } from 'vitest/config';

export default defineConfig({
  plugins: [vue()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Every file is embedded in the executable; nothing is inlined into the page, whose policy
    // admits scripts only from the own origin and by hash.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: 'es2022',
  },
  server: { port: 1420, strictPort: true },
  test: {
    // Plain Node unless a file asks for a page ("// @vitest-environment happy-dom"): building a
    // page for each file is a good part of the suite's time.
    environment: 'node',
    include: ['src/**/*.test.ts', 'scripts/**/*.test.ts'],
    // A two-core machine running the whole suite at once needs more than the default 5 s for a
    // test file's first, cold imports.
    testTimeout: 20_000,
    // Threads start faster than processes, and one worker per core: the default leaves a core
    // for the main process, which on two cores halves the suite's speed while it mostly waits.
    pool: 'threads',
    maxWorkers: availableParallelism(),
  },
});
