// Playwright's two bundles (7 MB of script) are compiled again in every journey file's process,
// about half a second of processor time each. V8's code cache of them, kept beside the installed
// packages and made by whichever process first loads them, lets the others skip that.
//
// `requireCached(from)` answers a require that takes those bundles through the cache and leaves
// every other file to Node as it is.
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import Module, { createRequire } from 'node:module';
import { dirname, join, sep } from 'node:path';
import { Script } from 'node:vm';

const BUNDLES = [`${sep}playwright-core${sep}lib${sep}coreBundle.js`, `${sep}playwright-core${sep}lib${sep}utilsBundle.js`];

export function requireCached(from) {
  const require = createRequire(from);
  const folder = join(dirname(require.resolve('playwright-core/package.json')), '..', '.cache', 'uvo-e2e-code');
  const original = Module.prototype._compile;
  const made = [];
  Module.prototype._compile = function compile(content, filename) {
    if (!BUNDLES.some((end) => filename.endsWith(end))) return original.call(this, content, filename);
    // The cache is V8's, for this Node and these exact bytes.
    const key = createHash('sha256').update(process.version).update('\0').update(content).digest('hex').slice(0, 32);
    const file = join(folder, `${key}.bin`);
    let cachedData;
    try {
      cachedData = readFileSync(file);
    } catch {
      // None yet: this process makes it.
    }
    const script = new Script(Module.wrap(content), { filename, cachedData });
    if (!cachedData || script.cachedDataRejected) made.push({ script, file });
    const wrapper = script.runInThisContext({ displayErrors: true });
    return wrapper.call(this.exports, this.exports, createRequire(filename), this, filename, dirname(filename));
  };
  process.once('exit', () => {
    // Made at the end, the cache holds the functions this run compiled lazily too. A rename puts
    // it in place whole, whichever of several processes made at once writes last.
    for (const { script, file } of made) {
      try {
        mkdirSync(dirname(file), { recursive: true });
        const part = `${file}.${process.pid}`;
        writeFileSync(part, script.createCachedData());
        renameSync(part, file);
      } catch {
        // Only a later run's start-up is slower without it.
      }
    }
  });
  return (id) => {
    try {
      return require(id);
    } finally {
      Module.prototype._compile = original;
    }
  };
}
