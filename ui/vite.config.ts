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
    // A test's limit only catches a hang: a two-core machine running the whole suite needs well
    // over the default 5 s for a file's first, cold imports, and the heaviest test took 8 s on two
    // cores kept busy by other work. The waits inside a test (src/testing.ts) end sooner.
    testTimeout: 120_000,
    // Each file in a fresh context of a long-lived worker thread: the packages imported as they
    // are installed load once per worker instead of once per file, and a page environment is not
    // built anew for each file, which on two cores halved the suite's time. One worker per core:
    // the default leaves a core for the main process, which mostly waits.
    pool: 'vmThreads',
    maxWorkers: availableParallelism(),
    server: {
      deps: {
        // Packages loaded on demand (languages, formatters) go through the test's own module
        // loader: two of them imported at once as installed packages could meet one's shared
        // dependency half linked ("not in cache") and fail to load. The packages whose single
        // instance others check (state, view, language, the highlighter's tags, vue) stay
        // installed ones.
        inline: [/@codemirror\/lang-/, /@codemirror\/legacy-modes/, /@lezer\/(?!common|highlight|lr)/, /js-beautify/, /sql-formatter/],
      },
    },
  },
});
