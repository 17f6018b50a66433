// Which commands of a batch will need the user (an editor, a full-screen program, a command that
// never ends, another shell, a question, a password) and which may do harm (deleting, turning a
// machine off, dropping the connection). A reading of the words, never a run.

export type AttentionKind = 'editor' | 'screen' | 'follow' | 'shell' | 'asks' | 'password' | 'danger' | 'connection'

/** Cuts at ; && || | and line feeds outside quotes. */
function simpleCommands(text: string): string[] {
  const out: string[] = []
  let quote: string | null = null
  let current = ''
  for (let i = 0; i < text.length; i++) {
    const c = text[i]
    if (quote) {
      if (c === '\\' && quote === '"' && i + 1 < text.length) {
        current += c + text[++i]
        continue
      }
      if (c === quote) quote = null
      current += c
      continue
    }
    if (c === '\\' && i + 1 < text.length) {
      current += c + text[++i]
      continue
    }
    if (c === "'" || c === '"') {
      quote = c
      current += c
      continue
    }
    if (c === ';' || c === '\n' || c === '|' || (c === '&' && text[i + 1] === '&')) {
      if ((c === '|' || c === '&') && text[i + 1] === c) i++
      out.push(current)
      current = ''
      continue
    }
    current += c
  }
  out.push(current)
  return out.map((s) => s.trim()).filter((s) => s !== '')
}

/** Words as a shell splits them for quoting: quoted parts joined, quotes removed. */
function shellWords(text: string): string[] {
  const words: string[] = []
  let word: string | null = null
  let quote: string | null = null
  for (let i = 0; i < text.length; i++) {
    const c = text[i]
    if (quote) {
      if (c === quote) quote = null
      else if (c === '\\' && quote === '"' && i + 1 < text.length) word += text[++i]
      else word += c
      continue
    }
    if (/\s/.test(c)) {
      if (word !== null) words.push(word)
      word = null
      continue
    }
    word ??= ''
    if (c === "'" || c === '"') quote = c
    else if (c === '\\' && i + 1 < text.length) word += text[++i]
    else word += c
  }
  if (word !== null) words.push(word)
  return words
}

const base = (program: string) => program.slice(program.lastIndexOf('/') + 1)

/** True when one of the options is given, also inside bundled short options ("-rf"). */
function has(args: string[], ...options: string[]): boolean {
  for (const a of args) {
    for (const o of options) {
      if (a === o || a.startsWith(o + '=')) return true
      if (/^-[A-Za-z]$/.test(o) && /^-[A-Za-z]+$/.test(a) && a.includes(o[1])) return true
    }
  }
  return false
}

const positional = (args: string[]) => args.filter((a) => !a.startsWith('-'))

interface Found {
  kinds: AttentionKind[]
  reasons: string[]
}

const EDITORS = 'vi vim nvim view vimdiff nano pico emacs joe jed mcedit micro ne ed kak hx helix sudoedit visudo vipw vigr edquota'.split(' ')
const SCREENS = ('less more most man top htop btop atop iotop iftop nethogs nmon glances mc ncdu tmux screen mytop innotop ' +
  'nload bmon tig lazygit ranger vifm w3m lynx links alsamixer nmtui whiptail dialog fzf info pinfo').split(' ')
const SHELLS = 'bash sh zsh fish dash ksh csh tcsh'.split(' ')
const REPLS = 'mysql mariadb psql sqlite3 redis-cli mongo mongosh python python3 node irb ftp sftp telnet lftp'.split(' ')
const WRAPPERS = 'time nohup env nice ionice stdbuf command exec builtin unbuffer'.split(' ')
const SUDO_VALUE = ['-u', '-g', '-C', '-D', '-h', '-p', '-r', '-t', '-U']
const SSH_VALUE = ['-p', '-i', '-l', '-o', '-J', '-F', '-L', '-R', '-D', '-W', '-b', '-c', '-E', '-m', '-O', '-S', '-w']

function mainKind(program: string, args: string[], whole: string): [AttentionKind, string] | null {
  const sub = positional(args)[0] ?? ''
  if (EDITORS.includes(program)) return ['editor', program]
  if (SCREENS.includes(program)) return ['screen', program]
  if (program === 'crontab' && has(args, '-e')) return ['editor', 'crontab -e']
  if (program === 'systemctl' && sub === 'edit') return ['editor', 'systemctl edit']
  if (program === 'git' && sub === 'commit' && !has(args, '-m', '-F', '--no-edit', '-C', '--message', '--file')) return ['editor', 'git commit']
  if (program === 'git' && sub === 'rebase' && has(args, '-i', '--interactive')) return ['editor', 'git rebase -i']
  if (program === 'kubectl' && sub === 'edit') return ['editor', 'kubectl edit']
  if (program === 'git' && sub === 'add' && has(args, '-p', '-i', '--patch', '--interactive')) return ['asks', 'git add -p']
  if (program === 'tail' && has(args, '-f', '-F', '--follow')) return ['follow', 'tail -f']
  if (program === 'journalctl' && has(args, '-f', '--follow')) return ['follow', 'journalctl -f']
  if (['docker', 'kubectl', 'podman'].includes(program) && args.includes('logs') && has(args, '-f', '--follow'))
    return ['follow', `${program} logs -f`]
  if (program === 'dmesg' && has(args, '-w', '--follow')) return ['follow', 'dmesg -w']
  if ((program === 'ping' || program === 'ping6') && !has(args, '-c', '-w')) return ['follow', program]
  if (program === 'tcpdump' && !has(args, '-c')) return ['follow', program]
  if (program === 'watch' || program === 'yes') return ['follow', program]
  if (program === 'php' && args[0] === 'artisan') {
    const what = args[1] ?? ''
    if (['serve', 'queue:work', 'queue:listen', 'horizon', 'reverb:start', 'schedule:work', 'pail'].includes(what)) return ['follow', `artisan ${what}`]
    if (what === 'tinker') return ['shell', 'artisan tinker']
  }
  if (SHELLS.includes(program) && !positional(args).length && !has(args, '-c')) return ['shell', program]
  if (program === 'su' && !has(args, '-c', '--command')) return ['shell', 'su']
  if (program === 'ssh') {
    let count = 0
    for (let i = 0; i < args.length; i++) {
      if (SSH_VALUE.includes(args[i])) i++
      else if (!args[i].startsWith('-')) count++
    }
    if (count < 2) return ['shell', 'ssh']
  }
  if (REPLS.includes(program)) {
    const scripted = has(args, '-e', '-c', '--execute', '--command', '-f', '--file') || whole.includes('<') ||
      whole.includes('--eval') || args.some((a) => /\.(py|js|mjs|cjs|sql|rb)$/.test(a)) ||
      (program === 'sqlite3' && positional(args).length > 1)
    if (!scripted) return ['shell', program]
  }
  if (program === 'php' && has(args, '-a')) return ['shell', 'php -a']
  if (['apt', 'apt-get', 'aptitude'].includes(program) &&
      ['install', 'remove', 'purge', 'upgrade', 'full-upgrade', 'dist-upgrade', 'autoremove', 'reinstall'].includes(sub) &&
      !has(args, '-y', '--yes', '--assume-yes', '-qq')) return ['asks', `${program} ${sub}`]
  if ((program === 'yum' || program === 'dnf') &&
      ['install', 'remove', 'erase', 'update', 'upgrade', 'reinstall', 'autoremove'].includes(sub) && !has(args, '-y', '--assumeyes'))
    return ['asks', `${program} ${sub}`]
  if (program === 'zypper' && !has(args, '-n', '--non-interactive')) return ['asks', program]
  if (program === 'pacman' && has(args, '-S', '-R', '-U') && !has(args, '--noconfirm')) return ['asks', program]
  if (['rm', 'cp', 'mv'].includes(program) && has(args, '-i')) return ['asks', `${program} -i`]
  if (['passwd', 'adduser', 'mysql_secure_installation', 'read', 'dpkg-reconfigure', 'select-editor'].includes(program)) return ['asks', program]
  if (program === 'update-alternatives' && has(args, '--config')) return ['asks', program]
  if (program === 'certbot' && !has(args, '-n', '--non-interactive')) return ['asks', program]
  if (program === 'ssh-keygen' && !(has(args, '-f') && has(args, '-N')) && !has(args, '-l', '-R', '-y', '-F', '-H')) return ['asks', program]
  if (['npm', 'yarn', 'pnpm'].includes(program) && sub === 'init' && !has(args, '-y', '--yes')) return ['asks', `${program} init`]
  if (program === 'ufw' && sub === 'enable') return ['asks', 'ufw enable']
  return null
}

function extraKinds(program: string, args: string[], whole: string, found: Found): void {
  const sub = positional(args)[0] ?? ''
  const add = (kind: AttentionKind, reason: string) => {
    found.kinds.push(kind)
    found.reasons.push(reason)
  }
  const power = ['reboot', 'shutdown', 'poweroff', 'halt'].includes(program) ||
    (program === 'init' && (sub === '0' || sub === '6')) ||
    (program === 'systemctl' && ['reboot', 'poweroff', 'halt', 'kexec'].includes(sub))
  if (program === 'rm' && has(args, '-r', '-R', '--recursive') && has(args, '-f', '--force')) add('danger', 'rm -rf')
  if (power) add('danger', program)
  if (program.startsWith('mkfs') || ['fdisk', 'parted', 'wipefs', 'sgdisk', 'gdisk', 'shred'].includes(program)) add('danger', program)
  if (program === 'dd' && args.some((a) => a.startsWith('of=/dev/'))) add('danger', 'dd')
  if ((program === 'chmod' || program === 'chown') && has(args, '-R', '--recursive') && args.some((a) => a === '/' || a === '/*'))
    add('danger', `${program} -R /`)
  if (['userdel', 'deluser', 'groupdel'].includes(program)) add('danger', program)
  if (program === 'crontab' && has(args, '-r')) add('danger', 'crontab -r')
  if (program === 'git' && ((sub === 'reset' && args.includes('--hard')) || (sub === 'clean' && has(args, '-f')) ||
      (sub === 'push' && has(args, '-f', '--force')))) add('danger', `git ${sub}`)
  if ((program === 'docker' || program === 'podman') && args.includes('prune')) add('danger', `${program} prune`)
  if (/\b(drop\s+(database|table|schema)|truncate\s+table)\b/i.test(whole)) add('danger', 'DROP')
  if (program === 'iptables' && has(args, '-F', '--flush')) add('danger', 'iptables -F')
  if (program === 'ufw' && sub === 'reset') add('danger', 'ufw reset')
  if (/>\s*\/dev\/[sh]d/.test(whole)) add('danger', '> /dev/sd')
  const sshUnit = (a: string) => /^sshd?(\.service)?$/.test(a)
  if ((program === 'systemctl' && ['stop', 'restart', 'disable', 'mask'].includes(sub) && args.some(sshUnit)) ||
      (program === 'service' && sshUnit(sub) && args.some((a) => a === 'stop' || a === 'restart')) ||
      (program === 'ufw' && sub === 'enable') || program === 'ifdown' ||
      (program === 'ip' && args.includes('link') && args.includes('down')) ||
      (program === 'iptables' && has(args, '-P') && args.includes('DROP')) || power)
    add('connection', program === 'ufw' ? 'ufw enable' : program)
}

export function attentionOf(text: string, root = false): { attention: AttentionKind[]; about: string } {
  const found: Found = { kinds: [], reasons: [] }
  for (const simple of simpleCommands(text)) {
    let words = shellWords(simple)
    while (words.length && /^[A-Za-z_][A-Za-z0-9_]*=/.test(words[0])) words = words.slice(1)
    for (;;) {
      const program = base(words[0] ?? '')
      if (program === 'sudo' || program === 'doas') {
        let i = 1
        const options: string[] = []
        while (i < words.length && words[i].startsWith('-')) {
          options.push(words[i])
          if (SUDO_VALUE.includes(words[i])) i++
          i++
        }
        if (has(options, '-i', '-s', '--login', '--shell')) {
          found.kinds.push('shell')
          found.reasons.push(program)
        }
        if (!root && !has(options, '-n', '--non-interactive')) {
          found.kinds.push('password')
          found.reasons.push(program)
        }
        words = words.slice(i)
      } else if (WRAPPERS.includes(program)) {
        let i = 1
        while (i < words.length && (words[i].startsWith('-') || (program === 'env' && words[i].includes('=')))) i++
        words = words.slice(i)
      } else if (program === 'timeout') {
        let i = 1
        while (i < words.length && words[i].startsWith('-')) i++
        words = words.slice(i + 1)
      } else break
    }
    if (!words.length) continue
    const program = base(words[0])
    const args = words.slice(1)
    const main = mainKind(program, args, simple)
    if (main) {
      found.kinds.push(main[0])
      found.reasons.push(main[1])
    }
    extraKinds(program, args, simple, found)
  }
  const attention: AttentionKind[] = []
  for (const k of found.kinds) if (!attention.includes(k)) attention.push(k)
  return { attention, about: found.reasons[0] ?? '' }
}

export const NEEDS_USER: AttentionKind[] = ['editor', 'screen', 'follow', 'shell', 'asks', 'password']

export function needsUser(attention: AttentionKind[]): boolean {
  return attention.some((k) => NEEDS_USER.includes(k))
}
