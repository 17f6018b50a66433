// A session bus and gnome-keyring's Secret Service inside it, unlocked with a throw-away password,
// for back ends whose tests keep secrets (provider keys, the sync vault key, pairing sessions).
// The two processes go into `children`, for the test to end; the result is the environment that
// points a back end at them.
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

export async function startSecretService(dir, children) {
  mkdirSync(join(dir, 'run'), { recursive: true, mode: 0o700 });
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1'], { stdio: ['ignore', 'pipe', 'inherit'] });
  children.push(bus);
  const busAddress = await new Promise((resolve) => {
    let out = '';
    bus.stdout.on('data', (chunk) => {
      out += chunk;
      if (out.includes('\n')) resolve(out.trim());
    });
  });
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: busAddress, HOME: dir, XDG_RUNTIME_DIR: join(dir, 'run'), XDG_DATA_HOME: join(dir, 'data') };
  const keyring = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], { env, stdio: ['pipe', 'ignore', 'ignore'] });
  children.push(keyring);
  keyring.stdin.end('test-password');
  // Up to a minute: a loaded machine starts the keyring slowly.
  for (let i = 0; i < 1200; i++) {
    const probe = spawnSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/', 'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'], { env, encoding: 'utf8' });
    if (probe.stdout.includes('boolean true')) return { DBUS_SESSION_BUS_ADDRESS: busAddress, XDG_RUNTIME_DIR: join(dir, 'run') };
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('the Secret Service did not start');
}
