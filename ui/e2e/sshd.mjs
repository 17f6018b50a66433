// A real OpenSSH server for browser tests: throw-away host key and configuration in a folder of
// the test, the current user let in by the test's own authorized_keys, on a free 127.0.0.1 port.
// The login user's account is the tests' own: sshd runs in a mount namespace of its own where a
// password file of the test gives the current user a login shell and a home of the test's choosing,
// so no start-up file of this machine's accounts runs for the server's commands.
import { execFileSync, spawn } from 'node:child_process';
import { closeSync, existsSync, mkdirSync, openSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createConnection } from 'node:net';
import { userInfo } from 'node:os';
import { join } from 'node:path';

import { eventually, freePort } from './support.mjs';

export const SSHD = '/usr/sbin/sshd';

// A new key pair without passphrase: answers the private key's path and the public key line.
export function makeKey(path, comment = 'uvo-e2e') {
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', comment, '-f', path]);
  return { path, publicKey: readFileSync(path + '.pub', 'utf8').trim() };
}

// OpenSSH's SHA-256 fingerprint text of a public key file ("SHA256:" and 43 characters).
export function fingerprintOf(publicKeyPath) {
  const line = execFileSync('ssh-keygen', ['-l', '-E', 'sha256', '-f', publicKeyPath], { encoding: 'utf8' });
  return line.split(/\s+/)[1];
}


// Resolves once the server greets with its SSH banner.
function greets(port) {
  return new Promise((resolve) => {
    const socket = createConnection({ host: '127.0.0.1', port });
    let seen = '';
    const done = (ok) => {
      socket.destroy();
      resolve(ok);
    };
    socket.setTimeout(1000, () => done(false));
    socket.on('data', (chunk) => {
      seen += chunk;
      if (seen.startsWith('SSH-2.0-')) done(true);
    });
    socket.on('error', () => done(false));
  });
}

// The SFTP program of this run: distributions install the external one, started through the
// login shell; UVO_TEST_SFTP=internal makes `internal-sftp` the default.
const defaultSftp = process.env.UVO_TEST_SFTP === 'internal' ? 'internal' : 'external';
const SFTP_SERVER = '/usr/lib/openssh/sftp-server';

// The machine's password file with the current user's line replaced: same name and ids, the
// test's home and shell.
function passwordFile(user, home, shell) {
  const own = `${user}:x:${process.getuid()}:${process.getgid()}:uvo test:${home}:${shell}`;
  const lines = readFileSync('/etc/passwd', 'utf8').split('\n').filter((line) => line !== '');
  const at = lines.findIndex((line) => line.startsWith(user + ':'));
  if (at >= 0) lines[at] = own;
  else lines.push(own);
  return lines.join('\n') + '\n';
}

// Starts sshd in `dir` (created when missing). `authorizedKeys` are the public key lines let in;
// `logLevel` "DEBUG1" makes the log (sshd.log) name the channels that a jump host opens.
// `remoteHome`: the login user's home on the server (default: the folder "home" in `dir`); sshd
// also lets in the keys of its .ssh/authorized_keys, so a key installed over SFTP is one the
// server takes. `shell`: "plain" (/bin/sh, no start-up files), "bash", or "slow" (bash whose
// ~/.bashrc takes two seconds, read for every command and, through ~/.profile, for login shells),
// or "printing" (bash whose ~/.bashrc prints a greeting for every command).
// `sftp`: "external" or "internal" (default: the run's, see above).
// `password`: the server also takes this password for the current user; a password file of the
// test stands in for /etc/shadow in sshd's namespace as well. `keyboard`: with the password, the
// server asks it as most servers do, through PAM's keyboard-interactive question first, then by
// the password method. `smallDisk` {path, bytes}: the server sees a file system of that size at
// the path, which this process sees empty. `config`: more sshd_config lines.
// sshd gets its own mount namespace through unshare: as root directly, otherwise in a user
// namespace of its own.
export async function startSshd(dir, { authorizedKeys, logLevel = 'ERROR', remoteHome = null, password = null, keyboard = false, smallDisk = null, config: more = [], shell = 'plain', sftp = defaultSftp }) {
  if (!existsSync(SSHD)) throw new Error(`${SSHD} is missing: install openssh-server`);
  mkdirSync(dir, { recursive: true });
  const root = process.getuid?.() === 0;
  // sshd started by root refuses to run without its privilege separation folder.
  if (root) mkdirSync('/run/sshd', { recursive: true, mode: 0o755 });
  const user = userInfo().username;
  const home = remoteHome ?? join(dir, 'home');
  mkdirSync(home, { recursive: true });
  // A start-up file that greets on standard output for every command, as some servers' do.
  if (shell === 'printing') writeFileSync(join(home, '.bashrc'), 'echo "Welcome to the box"\n');
  if (shell === 'slow') {
    // Each run is noted in ~/.rc-runs, so a journey can tell that the slow start was really paid.
    writeFileSync(join(home, '.bashrc'), 'echo run >> ~/.rc-runs\nsleep 2\n');
    // Login shells read ~/.profile, which hands over to ~/.bashrc as Debian's default one does.
    writeFileSync(join(home, '.profile'), '[ -n "$BASH_VERSION" ] && [ -f ~/.bashrc ] && . ~/.bashrc\n');
  }
  const passwd = join(dir, 'passwd');
  writeFileSync(passwd, passwordFile(user, home, shell === 'plain' ? '/bin/sh' : '/bin/bash'));
  const hostKey = makeKey(join(dir, 'host_ed25519'), 'host');
  const authorized = join(dir, 'authorized_keys');
  writeFileSync(authorized, authorizedKeys.join('\n') + '\n', { mode: 0o600 });
  const port = await freePort();
  const config = join(dir, 'sshd_config');
  const subsystem = sftp === 'internal' ? 'internal-sftp' : SFTP_SERVER;
  writeFileSync(
    config,
    [
      `Port ${port}`,
      'ListenAddress 127.0.0.1',
      `HostKey ${hostKey.path}`,
      `PidFile ${join(dir, 'sshd.pid')}`,
      `AuthorizedKeysFile ${authorized} %h/.ssh/authorized_keys`,
      `UsePAM ${keyboard ? 'yes' : 'no'}`,
      'StrictModes no',
      'PubkeyAuthentication yes',
      `PasswordAuthentication ${password ? 'yes' : 'no'}`,
      `KbdInteractiveAuthentication ${keyboard ? 'yes' : 'no'}`,
      `PermitRootLogin ${password ? 'yes' : 'prohibit-password'}`,
      'AllowTcpForwarding yes',
      `Subsystem sftp ${subsystem}`,
      `LogLevel ${logLevel}`,
      ...more,
      '',
    ].join('\n'),
  );
  const log = join(dir, 'sshd.log');
  const args = ['-D', '-f', config, '-E', log];
  // Each bind is a file of the test over the machine's; unshare and sh each exec the next program,
  // so the child's pid is sshd's.
  const binds = [[passwd, '/etc/passwd']];
  if (password && !root) throw new Error('a password login to the test sshd needs root');
  if (root) {
    // The account's shadow entry is the test's too: the password asked for, or none and not locked
    // (sshd refuses a locked account even to a key, and the machine's entry may be locked).
    const hash = password ? execFileSync('openssl', ['passwd', '-6', '-stdin'], { input: password, encoding: 'utf8' }).trim() : '*';
    const shadow = join(dir, 'shadow');
    writeFileSync(shadow, `${user}:${hash}:19000:0:99999:7:::\n`, { mode: 0o600 });
    binds.push([shadow, '/etc/shadow']);
  }
  // A small disk of the server's own: a tmpfs over the folder, seen only by sshd and its sessions
  // (mountable inside a user namespace too).
  const disk = smallDisk ? [smallDisk.path] : [];
  if (smallDisk) mkdirSync(smallDisk.path, { recursive: true });
  const tmpfs = smallDisk ? `mount -t tmpfs -o size=${smallDisk.bytes} tmpfs "$${binds.length * 2 + 1}" && ` : '';
  const script =
    binds.map((_, i) => `mount --bind "$${i * 2 + 1}" "$${i * 2 + 2}" && `).join('') + tmpfs + 'shift ' + (binds.length * 2 + disk.length) + ' && exec "$@"';
  // Root makes the namespace directly (it needs CAP_SYS_ADMIN); another user inside a user
  // namespace of its own that keeps the capabilities for the mount. Its complaints go to the log.
  const namespace = root ? ['--mount'] : ['--user', '--map-current-user', '--keep-caps', '--mount'];
  let child;
  // Starts the listener (again, on the same port with the same host key) and waits for its greeting.
  const launch = async () => {
    const errors = openSync(log, 'a');
    child = spawn('unshare', [...namespace, '--propagation', 'private', 'sh', '-c', script, 'sh', ...binds.flat(), ...disk, SSHD, ...args], {
      stdio: ['ignore', 'ignore', errors],
    });
    closeSync(errors);
    let exited = null;
    child.on('exit', (code, signal) => (exited = signal ?? code));
    // Started beside other journeys' servers and browsers, a loaded machine's sshd takes its time;
    // one that exits (a port taken meanwhile, say) is not waited for.
    await eventually(async () => exited !== null || (await greets(port)));
    if (exited !== null || !(await greets(port))) {
      child.kill('SIGKILL');
      const text = existsSync(log) ? readFileSync(log, 'utf8') : '';
      throw new Error(`sshd did not start on port ${port}: ${text}`);
    }
  };
  await launch();
  // The processes below the listener, each with its command name, read from /proc (the name in
  // parentheses, then the state and the parent in the process's stat).
  const below = () => {
    const parents = new Map();
    const names = new Map();
    for (const name of readdirSync('/proc')) {
      if (!/^\d+$/.test(name)) continue;
      try {
        const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
        names.set(Number(name), stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')));
        parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
      } catch {
        // The process ended meanwhile.
      }
    }
    const childrenOf = (pid) => [...parents].filter(([, parent]) => parent === pid).map(([id]) => id);
    const found = [];
    for (let next = childrenOf(child.pid); next.length; next = next.flatMap(childrenOf)) found.push(...next);
    return found.map((pid) => ({ pid, name: names.get(pid) }));
  };
  const killAll = (processes) => {
    let killed = 0;
    for (const { pid } of processes) {
      try {
        process.kill(pid, 'SIGKILL');
        killed++;
      } catch (error) {
        // A short-lived child (a command's shell, the SFTP program) may have ended since the scan.
        if (error.code !== 'ESRCH') throw error;
      }
    }
    return killed;
  };
  const stop = () =>
    new Promise((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) return resolve();
      child.once('exit', () => resolve());
      child.kill('SIGTERM');
    });
  return {
    port,
    get pid() {
      return child.pid;
    },
    home,
    hostKey,
    fingerprint: fingerprintOf(hostKey.path + '.pub'),
    log: () => (existsSync(log) ? readFileSync(log, 'utf8') : ''),
    // What serves the open connections: each session's processes, with their command names
    // ("sshd", "sftp-server", a command's shell).
    processes: below,
    // Ends the processes that serve the open connections (each with its privilege-separated
    // child, which holds the socket too); the listener stays.
    dropConnections: () => killAll(below()),
    // Ends only the external SFTP programs: the SSH connections they served stay up.
    killSftp: () => killAll(below().filter(({ name }) => name === 'sftp-server')),
    // The whole server ends, its connections with it, and starts again as it was.
    restart: async () => {
      killAll(below());
      await stop();
      await launch();
    },
    stop,
  };
}

// Writes the servers' host keys as the test home's known_hosts, in place of what was there.
export function knowHosts(home, ...servers) {
  mkdirSync(join(home, '.ssh'), { recursive: true, mode: 0o700 });
  const lines = servers.map(({ port, hostKey }) => `[127.0.0.1]:${port} ${hostKey.publicKey.split(' ').slice(0, 2).join(' ')}\n`);
  writeFileSync(join(home, '.ssh', 'known_hosts'), lines.join(''), { mode: 0o600 });
}

// The set-up most server journeys share: a key of the user's under the test home's ~/.ssh, a test
// sshd in the home's sshd folder that takes it, and the server's host key known. `authorize` turns
// the key's line into its authorized_keys line (options in front of it).
export async function serverWithUserKey(home, { authorize = (line) => line, comment = 'e2e-user', ...options } = {}) {
  mkdirSync(join(home, '.ssh'), { recursive: true, mode: 0o700 });
  const userKey = makeKey(join(home, '.ssh', 'id_ed25519'), comment);
  const server = await startSshd(join(home, 'sshd'), { authorizedKeys: [authorize(userKey.publicKey)], ...options });
  knowHosts(home, server);
  return { server, userKey };
}

// Shows the connections panel by its stripe button, which toggles it: pressed only when it is not open.
export async function showConnections(page) {
  const button = page.locator('.stripe__button[data-tool=connections]');
  if ((await button.getAttribute('aria-pressed')) !== 'true') await button.click();
  await page.waitForSelector('[data-test=connections]');
}

// Adds a connection in the connections panel, as a user does, and saves and connects it.
export async function connectInPanel(page, { user, port, keyPath, startFolder, name = 'box', readOnly = false }) {
  // Judged by the button's state, which the restored session sets at once: the panel it opens
  // may not be drawn yet, and a click then would close it.
  await showConnections(page);
  // The bar's button, named "New connection…" by its title, is there with or without connections.
  await page.getByTitle('New connection…').click();
  const form = page.locator('[data-test=ssh-form]');
  await form.waitFor();
  await page.waitForFunction(() => document.activeElement?.getAttribute('data-test') === 'ssh-form-host');
  await page.keyboard.type(`${user}@127.0.0.1:${port}`);
  await page.keyboard.press('Tab');
  await form.getByLabel('Name in the list').fill(name);
  await form.getByLabel('Key file', { exact: true }).check();
  await form.getByLabel('Key file (OpenSSH or PuTTY .ppk)').fill(keyPath);
  await form.getByLabel('Start folder').fill(startFolder);
  if (readOnly) await form.getByRole('checkbox', { name: /^Read-only/ }).check();
  await form.getByRole('button', { name: 'Save and connect' }).click();
}
