// ripgrep as the find benches' peer: its output to a file, its time in milliseconds.
import { spawn } from 'node:child_process';
import { closeSync, openSync } from 'node:fs';

export function runRg(args, output) {
  return new Promise((done, fail) => {
    const fd = openSync(output, 'w');
    const start = process.hrtime.bigint();
    const child = spawn('rg', args, { stdio: ['ignore', fd, 'inherit'] });
    child.on('error', fail);
    child.on('close', () => {
      closeSync(fd);
      done(Number(process.hrtime.bigint() - start) / 1e6);
    });
  });
}
