// The keybindings dialog's rules, free of components: its rows, conflicts between bindings, the
// filters, the texts of contexts and sources, the changes to the user's list (remove, reset,
// record) and the text of keybindings.json written from that list.
import { normalizeKeys, whenTokens, type BaseBinding, type Binding, type UserBinding } from '../../commands/keymap'
import { jsoncTokens } from '../../settings/jsonc'
import { foldForSearch } from '../settings/values'

export type Translate = (key: string, values?: Record<string, unknown>) => string

export type Origin = 'user' | 'default' | 'profile'

export interface RowBinding {
  keys: string
  when?: string
  origin: Origin
}

export interface Row {
  id: string
  command: string
  args: unknown
  title: string
  category: string
  keys: RowBinding[]
  defaults: string[]
  changed: boolean
}

export interface Conflict {
  binding: Binding
  prefix: boolean
}

export type ShowChoice = 'all' | 'assigned' | 'unassigned' | 'user' | 'conflicts'

export interface CommandInfo {
  id: string
  title: () => string
  category?: () => string
  hidden?: boolean
}

export interface Lists {
  base: readonly BaseBinding[]
  effective: readonly Binding[]
  user: readonly UserBinding[]
}

// Arguments compared by their JSON text; absent and null are the same "no arguments".
export const argsKey = (args: unknown): string => (args === undefined || args === null ? 'null' : JSON.stringify(args))
export const sameArgs = (a: unknown, b: unknown): boolean => argsKey(a) === argsKey(b)
export const rowId = (command: string, args: unknown): string => `${command}\u0000${argsKey(args)}`
const hasArgs = (args: unknown) => args !== undefined && args !== null

const isRemoval = (b: { command: string }) => b.command.startsWith('-')
const keysOf = (b: { keys?: string }) => normalizeKeys(typeof b.keys === 'string' ? b.keys : '')

// ---------------------------------------------------------------------------------------------
// Rows

export function buildRows(commands: readonly CommandInfo[], lists: Lists, t: Translate): Row[] {
  const known = new Map(commands.map((c) => [c.id, c]))
  const rows = new Map<string, Row>()
  const rowFor = (command: string, args: unknown): Row => {
    const id = rowId(command, args)
    let row = rows.get(id)
    if (!row) {
      const info = known.get(command)
      const name = info ? info.title() : command
      const suffix = hasArgs(args) ? ` (${typeof args === 'string' ? args : JSON.stringify(args)})` : ''
      row = {
        id,
        command,
        args: hasArgs(args) ? args : undefined,
        title: name + suffix,
        category: info?.category?.() ?? '',
        keys: [],
        defaults: [],
        changed: false,
      }
      rows.set(id, row)
    }
    return row
  }
  for (const c of commands) if (!c.hidden) rowFor(c.id, undefined)
  for (const b of lists.base) rowFor(b.command, b.args).defaults.push(b.keys)
  for (const b of lists.effective) {
    if (isRemoval(b)) continue
    const keys = normalizeKeys(b.keys)
    const fromUser = lists.user.some((u) => !isRemoval(u) && u.command === b.command && sameArgs(u.args, b.args) && keysOf(u) === keys)
    const fromBase = lists.base.find((d) => d.command === b.command && sameArgs(d.args, b.args) && d.keys === keys)
    const origin: Origin = fromUser ? 'user' : (fromBase?.origin ?? 'default')
    rowFor(b.command, b.args).keys.push({ keys, when: b.when || undefined, origin })
  }
  for (const u of lists.user) {
    if (isRemoval(u)) {
      const command = u.command.slice(1)
      for (const row of rows.values()) if (row.command === command) row.changed = true
    } else {
      rowFor(u.command, u.args).changed = true
    }
  }
  const collator = new Intl.Collator()
  return [...rows.values()].sort((a, b) => {
    if (!!a.category !== !!b.category) return a.category ? -1 : 1
    return collator.compare(a.category, b.category) || collator.compare(a.title, b.title)
  })
}

// ---------------------------------------------------------------------------------------------
// Conflicts

const FOCUS_NAMES = ['editorFocus', 'terminalFocus', 'findFocus', 'toolWindowFocus']

// Places of the focus that can hold at once: the terminals live in a tool window. The editors
// and their find bars live in the editor area, never in a tool window.
const NESTED_PLACES = new Set(['terminalFocus toolWindowFocus', 'toolWindowFocus terminalFocus'])

// The names a context asks for without "!" before them.
function positiveNames(when: string): string[] {
  const tokens = whenTokens(when)
  return tokens.filter((token, i) => /^[A-Za-z_]/.test(token) && tokens[i - 1] !== '!')
}

// Two contexts apply together unless each asks for exactly one of the focus places, and the two
// places cannot hold at once.
export function contextsOverlap(a: string | undefined, b: string | undefined): boolean {
  if (!a || !b || a === b) return true
  const onlyA = new Set(positiveNames(a).filter((n) => FOCUS_NAMES.includes(n)))
  const onlyB = new Set(positiveNames(b).filter((n) => FOCUS_NAMES.includes(n)))
  if (onlyA.size !== 1 || onlyB.size !== 1) return true
  const [placeA] = onlyA
  const [placeB] = onlyB
  return placeA === placeB || NESTED_PLACES.has(`${placeA} ${placeB}`)
}

// Of two bindings of the same keys, a later one that names a context takes the keys from an
// earlier one that names none only where its context holds, and leaves them to it everywhere
// else: the keymaps lay a tool's own keys over the general ones so (Ctrl+Shift+T reopens a tab,
// and opens a terminal in the terminal). Each runs where it is meant to: no conflict. The other
// way round the general binding, being later, would win everywhere and the other never run.
const layered = (earlier: string | undefined, later: string | undefined): boolean => !earlier && !!later

/**
 * The conflicts of a binding of `keys` in the context `when` for the command with `args`. `at`
 * is the binding's place in `effective` (a recorded binding goes to the end).
 */
export function conflictsOf(
  effective: readonly Binding[],
  keys: string,
  when: string | undefined,
  command: string,
  args: unknown,
  at = effective.length,
): Conflict[] {
  const k = normalizeKeys(keys)
  if (!k) return []
  const out: Conflict[] = []
  effective.forEach((b, place) => {
    if (isRemoval(b)) return
    if (b.command === command && sameArgs(b.args, args)) return
    if (!contextsOverlap(b.when, when)) return
    // The effective list holds keys in normal form already.
    const other = b.keys
    if (other === k) {
      if (place < at ? layered(b.when, when) : layered(when, b.when)) return
      out.push({ binding: b, prefix: false })
    } else if (other.startsWith(k + ' ') || k.startsWith(other + ' ')) out.push({ binding: b, prefix: true })
  })
  return out
}

export const bindingKey = (row: Row, binding: RowBinding): string => `${row.id}\u0000${binding.keys}\u0000${binding.when ?? ''}`

/** The bindings of the rows that have a conflict other than a prefix one, by `bindingKey`. */
export function conflictedBindings(rows: readonly Row[], effective: readonly Binding[]): Set<string> {
  const byKeys = new Map<string, Binding[]>()
  for (const b of effective) byKeys.set(b.keys, [...(byKeys.get(b.keys) ?? []), b])
  const out = new Set<string>()
  for (const row of rows) {
    for (const binding of row.keys) {
      const same = byKeys.get(binding.keys) ?? []
      const own = same.findIndex((b) => b.command === row.command && sameArgs(b.args, row.args) && (b.when ?? '') === (binding.when ?? ''))
      if (conflictsOf(same, binding.keys, binding.when, row.command, row.args, own < 0 ? same.length : own).length) out.add(bindingKey(row, binding))
    }
  }
  return out
}

export function rowInConflict(row: Row, conflicted: ReadonlySet<string>): boolean {
  return row.keys.some((b) => conflicted.has(bindingKey(row, b)))
}

// ---------------------------------------------------------------------------------------------
// Filters

export interface Filter {
  show: ShowChoice
  /** Key search: each press's texts, or null when that mode is off. */
  strokes: string[][] | null
  text: string
}

export function filterRows(rows: readonly Row[], filter: Filter, effective: readonly Binding[], display: (keys: string) => string): Row[] {
  const conflicted = filter.show === 'conflicts' ? conflictedBindings(rows, effective) : new Set<string>()
  let out = rows.filter((row) => {
    switch (filter.show) {
      case 'assigned':
        return row.keys.length > 0
      case 'unassigned':
        return row.keys.length === 0
      case 'user':
        return row.changed
      case 'conflicts':
        return rowInConflict(row, conflicted)
      default:
        return true
    }
  })
  if (filter.strokes && filter.strokes.length) {
    const strokes = filter.strokes
    out = out.filter((row) =>
      row.keys.some((b) => {
        const parts = b.keys.split(' ')
        return strokes.every((texts, i) => parts[i] !== undefined && texts.includes(parts[i]))
      }),
    )
  } else if (filter.text.trim()) {
    const q = foldForSearch(filter.text.trim())
    out = out.filter((row) => {
      const parts = [row.title, row.category, row.command, ...row.keys.flatMap((b) => [display(b.keys), b.keys])]
      return parts.some((p) => foldForSearch(p).includes(q))
    })
  }
  return out
}

// ---------------------------------------------------------------------------------------------
// Texts

export function contextText(when: string | undefined, names: readonly string[], t: Translate): string {
  if (!when || !when.trim()) return t('kb.when.always')
  return when
    .replace(/(!\s*)?([A-Za-z_][A-Za-z0-9_.]*)/g, (whole, not: string | undefined, name: string) => {
      if (!names.includes(name)) return whole
      return t(`${not ? 'kb.whenNot.' : 'kb.when.'}${name}`)
    })
    .replace(/\s*&&\s*/g, ` ${t('kb.and')} `)
    .replace(/\s*\|\|\s*/g, ` ${t('kb.or')} `)
}

export function rowContextText(row: Row, names: readonly string[], t: Translate): string {
  return [...new Set(row.keys.map((b) => contextText(b.when, names, t)))].join('; ')
}

export function sourceText(row: Row, t: Translate): string {
  if (row.changed) return t('kb.origin.user')
  if (row.keys.some((b) => b.origin === 'profile')) return t('kb.origin.profile')
  if (row.keys.length) return t('kb.origin.default')
  return '—'
}

// The terminal column: shown when one binding does not need the editor, the find bar or a comparison.
export function terminalColumn(row: Row): 'hidden' | 'own' | 'choice' {
  if (!row.keys.length) return 'hidden'
  const needsOther = (b: RowBinding) => !!b.when && positiveNames(b.when).some((n) => ['editorFocus', 'findFocus', 'compareTab'].includes(n))
  if (row.keys.every(needsOther)) return 'hidden'
  return row.keys.some((b) => !!b.when && positiveNames(b.when).includes('terminalFocus')) ? 'own' : 'choice'
}

// ---------------------------------------------------------------------------------------------
// Changes to the user's list

const userKeys = (u: UserBinding) => keysOf(u)

/** Without the binding (keys K of command C with arguments A); null when nothing changes. */
export function removeBinding(user: readonly UserBinding[], base: readonly BaseBinding[], command: string, args: unknown, keys: string): UserBinding[] | null {
  const k = normalizeKeys(keys)
  const own = user.findIndex((u) => !isRemoval(u) && u.command === command && sameArgs(u.args, args) && userKeys(u) === k)
  if (own >= 0) return user.filter((_, i) => i !== own)
  const isDefault = base.some((b) => b.command === command && sameArgs(b.args, args) && b.keys === k)
  const removed = user.some((u) => u.command === '-' + command && userKeys(u) === k)
  if (!isDefault || removed) return null
  return [...user, { keys: k, command: '-' + command }]
}

export function resetRow(user: readonly UserBinding[], command: string, args: unknown): UserBinding[] {
  return user.filter((u) => {
    if (u.command === command && sameArgs(u.args, args)) return false
    if (!hasArgs(args) && u.command === '-' + command) return false
    return true
  })
}

/** The context a recorded binding gets: the replaced one's, the default's, else the row's first. */
export function recordedContext(row: Row, replaced: RowBinding | null, base: readonly BaseBinding[]): string | undefined {
  if (replaced) return replaced.when
  const fromBase = base.find((b) => b.command === row.command && sameArgs(b.args, row.args))
  if (fromBase) return fromBase.when || undefined
  return row.keys[0]?.when
}

export interface Recording {
  row: Row
  replaced: RowBinding | null
  keys: string
  when: string | undefined
  /** The conflicting bindings to remove too ("Replace"), or none ("Keep both", "Save"). */
  replaceConflicts: Conflict[]
}

// Removal of another command's binding, which may belong to the user or to the defaults.
function withoutBinding(user: UserBinding[], base: readonly BaseBinding[], b: Binding): UserBinding[] {
  return removeBinding(user, base, b.command, b.args, b.keys) ?? user
}

export function saveRecording(user: readonly UserBinding[], base: readonly BaseBinding[], r: Recording): UserBinding[] {
  let next = [...user]
  const k = normalizeKeys(r.keys)
  if (r.replaced) next = withoutBinding(next, base, { keys: r.replaced.keys, command: r.row.command, args: r.row.args })
  for (const c of r.replaceConflicts) next = withoutBinding(next, base, c.binding)
  const removal = next.findIndex((u) => u.command === '-' + r.row.command && userKeys(u) === k)
  const isDefault = base.some((b) => b.command === r.row.command && sameArgs(b.args, r.row.args) && b.keys === k)
  if (removal >= 0 && isDefault) return next.filter((_, i) => i !== removal)
  if (next.some((u) => !isRemoval(u) && u.command === r.row.command && sameArgs(u.args, r.row.args) && userKeys(u) === k)) return next
  const entry: UserBinding = { keys: k, command: r.row.command }
  if (hasArgs(r.row.args)) entry.args = r.row.args
  if (r.when) entry.when = r.when
  return [...next, entry]
}

// ---------------------------------------------------------------------------------------------
// keybindings.json

const KNOWN_MEMBERS = ['keys', 'command', 'args', 'when']

const empty = (value: unknown) => value === undefined || value === null || value === ''

// One entry on one line: the four members first, then any other member the user wrote by hand.
export function entryLine(entry: UserBinding): string {
  const record = entry as unknown as Record<string, unknown>
  const names = [...KNOWN_MEMBERS, ...Object.keys(record).filter((n) => !KNOWN_MEMBERS.includes(n))]
  const members = names
    .filter((n) => !empty(record[n]))
    .map((n) => `${JSON.stringify(n)}: ${JSON.stringify(record[n])}`)
  return `  { ${members.join(', ')} }`
}

// The comment block before the list, when the old text opens with one.
export function headOf(oldText: string | null, header: string): string {
  const fallback = `// ${header}\n`
  if (!oldText) return fallback
  // The list's own bracket, not one inside a comment of the head.
  const at = jsoncTokens(oldText).find((token) => token.kind === 'punct' && token.text === '[')?.start ?? -1
  if (at < 0) return fallback
  const lines = oldText.slice(0, at).split(/\r?\n/)
  // The piece of the line the "[" stands on is part of the block only when it is blank.
  const allowed = lines.every((line) => line.trim() === '' || line.trimStart().startsWith('//'))
  if (!allowed || !lines.some((line) => line.trimStart().startsWith('//'))) return fallback
  return oldText.slice(0, at).replace(/\s+$/, '') + '\n'
}

export function keybindingsText(oldText: string | null, entries: readonly UserBinding[], header: string): string {
  const body = entries.map(entryLine).join(',\n')
  return `${headOf(oldText, header)}[\n${body}${entries.length ? '\n' : ''}]\n`
}
