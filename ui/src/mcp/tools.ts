// The window's own tools that agents call through the MCP server: what the window shows, its
// tabs, reading and opening files, listing folders, and short notices to the user.
import { backend } from '../backend'
import { showToast } from '../dialogs/toasts'
import { settings } from '../settings'
import { ssh } from '../ssh/store'
import { canRunCommand, getCommand, listCommands, runCommand } from '../commands'
import {
  changeTabText,
  closeTab,
  currentEditorView,
  currentTab,
  openPath,
  saveTab,
  tabPath,
  workspace,
  type BottomTool,
  type LeftTool,
  type Tab,
  type TextTab,
} from '../workbench/model'
import { analysisTools } from './analysis-tools'
import { batchTools } from './batch-tools'
import { gitTools } from './git-tools'
import { serverRecord, serverTools } from './server-tools'
import { requestPermission } from './page'
import { projectTools, tabForName } from './project-tools'
import { terminalTools } from './terminal-tools'
import {
  boolean,
  changing,
  integer,
  integerProp,
  objectSchema,
  readOnly,
  requiredText,
  text,
  textProp,
  booleanProp,
  destructive,
  type Args,
  type WindowTool,
} from './schema'

const READ_KEEP = 200_000
const NOT_SHOWN =
  'Not shown: there is no Uvo Rudi chat panel in this conversation (a CLI in a terminal, or Remote Control). Write it in your answer instead: the question or the next steps as a numbered list, so the user can reply with a number.'

function tabRecord(tab: Tab, activeId: string | null) {
  return {
    id: tab.id,
    title: tab.title,
    path: tabPath(tab) ?? null,
    kind: tab.kind,
    dirty: tab.dirty,
    active: tab.id === activeId,
  }
}

async function fileText(path: string): Promise<{ text: string; unsaved: boolean }> {
  const tab = tabForName(path)
  if (tab?.kind === 'text' && tab.doc.loaded) return { text: tab.doc.text(), unsaved: tab.doc.dirty() }
  const reply = (await backend.textOpen(path, { maxBytes: null, maxLine: null, encoding: null, forceText: null })) as Record<string, unknown>
  if (reply.kind !== 'text') throw new Error(`${path} is not a text file (${String(reply.kind)}).`)
  return { text: String(reply.text ?? ''), unsaved: false }
}

// The text tab of a path, opened when it is not open yet.
async function textTab(path: string): Promise<TextTab> {
  const tab = tabForName(path) ?? (await openPath(path, { noFocus: true }))
  if (!tab || tab.kind !== 'text' || !tab.doc.state) throw new Error(`${path} cannot be edited as text here.`)
  return tab
}

interface Edit {
  old_text?: unknown
  new_text?: unknown
  replace_all?: unknown
  start_line?: unknown
  end_line?: unknown
}

// Each edit applies to the text left by the ones before it, as one change of the editor.
async function editFile(args: Args) {
  const path = requiredText(args, 'path')
  const edits = Array.isArray(args.edits) ? (args.edits as Edit[]) : []
  if (!edits.length) throw new Error('Missing "edits".')
  const tab = await textTab(path)
  let value = tab.doc.text()
  for (const [i, edit] of edits.entries()) {
    if (typeof edit?.new_text !== 'string') throw new Error(`Edit ${i + 1}: missing "new_text".`)
    if (typeof edit.old_text === 'string' && edit.old_text !== '') {
      const count = value.split(edit.old_text).length - 1
      if (count === 0) throw new Error(`Edit ${i + 1}: old_text was not found.`)
      if (count > 1 && edit.replace_all !== true) throw new Error(`Edit ${i + 1}: old_text occurs ${count} times; make it unique or set replace_all.`)
      value = edit.replace_all === true ? value.split(edit.old_text).join(edit.new_text) : value.replace(edit.old_text, () => edit.new_text as string)
    } else if (typeof edit.start_line === 'number') {
      const lines = value.split('\n')
      const start = Math.floor(edit.start_line)
      const end = typeof edit.end_line === 'number' ? Math.floor(edit.end_line) : start
      if (start < 1 || start > lines.length + 1 || end < start - 1 || end > lines.length)
        throw new Error(`Edit ${i + 1}: lines ${start} to ${end} are outside the file (${lines.length} lines).`)
      const inserted = edit.new_text === '' ? [] : edit.new_text.split('\n')
      lines.splice(start - 1, end - start + 1, ...inserted)
      value = lines.join('\n')
    } else {
      throw new Error(`Edit ${i + 1}: give old_text or start_line.`)
    }
  }
  changeTabText(tab, { from: 0, to: tab.doc.state!.doc.length, insert: value }, 'input.agent')
  const saved = boolean(args, 'save', false) ? await saveTab(tab) : false
  return { path, edits: edits.length, saved, unsaved: tab.doc.dirty() }
}

// Creates the file when it does not exist yet (its folder must), then gives it the whole text.
async function writeFile(args: Args) {
  const path = requiredText(args, 'path')
  const content = args.content
  if (typeof content !== 'string') throw new Error('Missing "content".')
  let created = false
  if (!tabForName(path)) {
    try {
      await backend.fsCreateFile(path)
      created = true
    } catch (failure) {
      if ((failure as { rudi?: unknown })?.rudi !== 'fs.exists') throw failure
    }
  }
  const tab = await textTab(path)
  changeTabText(tab, { from: 0, to: tab.doc.state!.doc.length, insert: content }, 'input.agent')
  const saved = boolean(args, 'save', true) ? await saveTab(tab) : false
  return { path, created, saved }
}

// Plain text only: expressions from agents run in the back end's engine, never in the page.
async function findInFile(args: Args) {
  const path = requiredText(args, 'path')
  const query = requiredText(args, 'query')
  const ignoreCase = boolean(args, 'ignore_case', false)
  const wanted = ignoreCase ? query.toLowerCase() : query
  const { text: whole } = await fileText(path)
  const matches: { line: number; text: string }[] = []
  whole.split(/\r\n|\n|\r/).forEach((line, i) => {
    if ((ignoreCase ? line.toLowerCase() : line).includes(wanted)) matches.push({ line: i + 1, text: line })
  })
  return { path, count: matches.length, matches: matches.slice(0, 500), truncated: matches.length > 500 }
}

const LEFT_PANELS: LeftTool[] = ['project', 'structure', 'projects', 'connections', 'batches']
const BOTTOM_PANELS: BottomTool[] = ['problems', 'git', 'find', 'terminal', 'analysis']

function readFile(args: Args) {
  const path = requiredText(args, 'path')
  return fileText(path).then(({ text: whole, unsaved }) => {
    const lines = whole.split(/\r\n|\n|\r/)
    const start = Math.max(1, integer(args, 'start_line', 1))
    const end = Math.min(lines.length, integer(args, 'end_line', lines.length))
    const numbered = boolean(args, 'numbered', true)
    let out = lines
      .slice(start - 1, end)
      .map((line, i) => (numbered ? `${start + i}\t${line}` : line))
      .join('\n')
    const truncated = out.length > READ_KEEP
    if (truncated) out = out.slice(out.length - READ_KEEP)
    return { path, lines: lines.length, start_line: start, end_line: end, unsaved, truncated, text: out }
  })
}

const ownTools: WindowTool[] = [
  {
    name: 'get_workspace',
    title: 'What this window shows',
    description:
      "This window's state: title, project folders, the editor's columns with their tabs and the active tab, the side and bottom panels, the saved servers and which are connected, tab size and the operating system. Start here.",
    inputSchema: objectSchema({}),
    annotations: readOnly,
    run: () => ({
      title: typeof document === 'undefined' ? '' : document.title,
      folders: [...workspace.folders],
      layout: workspace.layout,
      activeColumn: workspace.activeGroup,
      columns: workspace.groups.map((group) => ({ tabs: group.tabs.map((tab) => tabRecord(tab, group.activeId)) })),
      leftPanel: workspace.leftTool,
      bottomPanel: workspace.bottomTool,
      servers: ssh.connections.map(serverRecord),
      tabSize: settings.tab_size ?? null,
      os: 'linux',
    }),
  },
  {
    name: 'read_file',
    title: 'Read a file',
    description:
      'Reads a text file with line numbers (number, tab, text). An open tab is read with its unsaved changes (unsaved: true); "untitled:<id>" names a tab not saved yet. The text is cut to its last 200,000 characters.',
    inputSchema: objectSchema(
      {
        path: textProp('Absolute path, ssh://<connection>/<path>, or untitled:<tab id>.'),
        start_line: integerProp('First line (1-based, default 1).'),
        end_line: integerProp('Last line (default: the last one).'),
        numbered: booleanProp('Prefix each line with its number (default true).'),
      },
      ['path'],
    ),
    annotations: readOnly,
    run: readFile,
  },
  {
    name: 'write_file',
    title: 'Create or overwrite a file',
    description: 'Creates the file (its folder must exist) or replaces its whole text through the editor; saved unless save is false.',
    inputSchema: objectSchema(
      { path: textProp('Absolute path of the file.'), content: textProp('The whole text.'), save: booleanProp('Save afterwards (default true).') },
      ['path', 'content'],
    ),
    annotations: destructive,
    run: writeFile,
  },
  {
    name: 'find_in_file',
    title: 'Find text in a file',
    description: 'The lines of a file (an open tab with its unsaved changes) that hold a plain text, with their numbers; at most 500.',
    inputSchema: objectSchema(
      { path: textProp('Absolute path of the file.'), query: textProp('The text to find.'), ignore_case: booleanProp('Ignore upper and lower case.') },
      ['path', 'query'],
    ),
    annotations: readOnly,
    run: findInFile,
  },
  {
    name: 'set_selection',
    title: 'Select in a file',
    description: 'Opens a file and puts the caret at a line and column, or selects up to end_line and end_column (all 1-based).',
    inputSchema: objectSchema(
      {
        path: textProp('Absolute path of the file.'),
        line: integerProp('Line of the caret.'),
        column: integerProp('Column of the caret (default 1).'),
        end_line: integerProp('Line where the selection ends.'),
        end_column: integerProp('Column where the selection ends.'),
      },
      ['path', 'line'],
    ),
    annotations: { ...changing, idempotentHint: true },
    run: async (args) => {
      const path = requiredText(args, 'path')
      const line = integer(args, 'line', 1)
      const column = integer(args, 'column', 1)
      const tab = await openPath(path, { line, col: column })
      if (!tab || tab.kind !== 'text' || !tab.doc.state) throw new Error(`${path} cannot be shown as text here.`)
      const doc = tab.doc.state.doc
      const pos = (l: number, c: number) => {
        const at = doc.line(Math.min(Math.max(1, l), doc.lines))
        return Math.min(at.from + Math.max(0, c - 1), at.to)
      }
      const anchor = pos(line, column)
      const head = pos(integer(args, 'end_line', line), integer(args, 'end_column', column))
      const view = currentEditorView()
      if (view && view.state === tab.doc.state) view.dispatch({ selection: { anchor, head }, scrollIntoView: true })
      return { path, anchor: { line, column }, selected: anchor !== head }
    },
  },
  {
    name: 'list_tabs',
    title: 'List the open tabs',
    description: 'Lists the tabs of every editor column: id, title, path, kind, whether unsaved, whether active.',
    inputSchema: objectSchema({}),
    annotations: readOnly,
    run: () => workspace.groups.flatMap((group, column) => group.tabs.map((tab) => ({ column, ...tabRecord(tab, group.activeId) }))),
  },
  {
    name: 'list_directory',
    title: 'List a folder',
    description: 'Lists the entries of a folder: name, whether a folder, size and modification time.',
    inputSchema: objectSchema({ path: textProp('Absolute path of the folder.') }, ['path']),
    annotations: readOnly,
    run: async (args) => {
      const path = requiredText(args, 'path')
      const filters = { showHidden: true, folderExcludes: [], fileExcludes: [], useGitignore: false }
      return await backend.treeList(path, filters)
    },
  },
  {
    name: 'open_file',
    title: 'Open a file in the editor',
    description: 'Opens a file in a tab of this window (or shows the tab that has it), optionally at a line.',
    inputSchema: objectSchema({ path: textProp('Absolute path of the file.'), line: integerProp('Line to show (1-based).') }, ['path']),
    annotations: { ...changing, idempotentHint: true },
    run: async (args) => {
      const path = requiredText(args, 'path')
      const line = integer(args, 'line', 0)
      const tab = await openPath(path, { line: line > 0 ? line : null })
      if (!tab) throw new Error(`${path} could not be opened.`)
      return { opened: path, tab: tab.id }
    },
  },
  {
    name: 'get_editor_state',
    title: 'The active editor',
    description: 'The active tab: its path, whether unsaved, the carets and selections (line and column, 1-based) and the lines shown.',
    inputSchema: objectSchema({}),
    annotations: readOnly,
    run: () => {
      const tab = currentTab()
      if (!tab) return { tab: null }
      const base = { tab: tab.id, title: tab.title, path: tabPath(tab) ?? null, kind: tab.kind, dirty: tab.dirty }
      if (tab.kind !== 'text' || !tab.doc.state) return base
      const state = tab.doc.state
      const at = (pos: number) => {
        const line = state.doc.lineAt(pos)
        return { line: line.number, column: pos - line.from + 1 }
      }
      return { ...base, lines: state.doc.lines, selections: state.selection.ranges.map((r) => ({ anchor: at(r.anchor), head: at(r.head) })) }
    },
  },
  {
    name: 'edit_file',
    title: 'Edit a file',
    description:
      'Edits a file through the editor (undoable, shown to the user). Each edit is {old_text, new_text, replace_all} (old_text must occur exactly once unless replace_all) or {start_line, end_line, new_text} (end_line = start_line - 1 inserts before start_line). Edits apply in order. Saved only with save: true.',
    inputSchema: objectSchema(
      {
        path: textProp('Absolute path of the file.'),
        edits: {
          type: 'array',
          items: objectSchema(
            {
              old_text: textProp('The text to replace.'),
              new_text: textProp('The text to put in its place.'),
              replace_all: booleanProp('Replace every occurrence of old_text.'),
              start_line: integerProp('First line to replace (1-based).'),
              end_line: integerProp('Last line to replace.'),
            },
            ['new_text'],
          ),
          minItems: 1,
          description: 'The edits, applied in order.',
        },
        save: booleanProp('Save the file afterwards (default false).'),
      },
      ['path', 'edits'],
    ),
    annotations: changing,
    run: editFile,
  },
  {
    name: 'save_file',
    title: 'Save a file',
    description: 'Saves the tab of a file (it refuses to overwrite a file that changed on disk since it was opened).',
    inputSchema: objectSchema({ path: textProp('Absolute path of the file, or untitled:<tab id>.') }, ['path']),
    annotations: changing,
    run: async (args) => {
      const path = requiredText(args, 'path')
      const tab = tabForName(path)
      if (!tab) throw new Error(`${path} is not open.`)
      return { path, saved: await saveTab(tab) }
    },
  },
  {
    name: 'close_tab',
    title: 'Close a tab',
    description: 'Closes the tab of a file; with unsaved changes the user is asked unless force is true (which discards them).',
    inputSchema: objectSchema({ path: textProp('Absolute path of the file, or untitled:<tab id>.'), force: booleanProp('Discard unsaved changes.') }, ['path']),
    annotations: destructive,
    run: async (args) => {
      const path = requiredText(args, 'path')
      const tab = tabForName(path)
      if (!tab) throw new Error(`${path} is not open.`)
      return { path, closed: await closeTab(tab.id, { force: boolean(args, 'force', false) }) }
    },
  },
  {
    name: 'create_folder',
    title: 'Create a folder',
    description: 'Creates a folder (its parent must exist).',
    inputSchema: objectSchema({ path: textProp('Absolute path of the new folder.') }, ['path']),
    annotations: changing,
    run: async (args) => {
      const path = requiredText(args, 'path')
      await backend.fsCreateDir(path)
      return { created: path }
    },
  },
  {
    name: 'rename_path',
    title: 'Rename or move a file or folder',
    description: 'Renames or moves a file or folder; the target must not exist.',
    inputSchema: objectSchema({ from: textProp('Absolute path now.'), to: textProp('Absolute path afterwards.') }, ['from', 'to']),
    annotations: destructive,
    run: async (args) => {
      const from = requiredText(args, 'from')
      const to = requiredText(args, 'to')
      await backend.fsRename(from, to)
      return { from, to }
    },
  },
  {
    name: 'delete_path',
    title: 'Move a file or folder to the trash',
    description: 'Moves a file or folder to the trash, from where the user can bring it back.',
    inputSchema: objectSchema({ path: textProp('Absolute path.') }, ['path']),
    annotations: destructive,
    run: async (args) => {
      const path = requiredText(args, 'path')
      await backend.fsTrash([path])
      return { trashed: path }
    },
  },
  {
    name: 'show_panel',
    title: 'Show a panel',
    description: `Shows a side panel (${LEFT_PANELS.join(', ')}) or a bottom panel (${BOTTOM_PANELS.join(', ')}).`,
    inputSchema: objectSchema({ panel: textProp('The panel.', { enum: [...LEFT_PANELS, ...BOTTOM_PANELS] }) }, ['panel']),
    annotations: { ...changing, idempotentHint: true },
    run: (args) => {
      const panel = requiredText(args, 'panel')
      if ((LEFT_PANELS as string[]).includes(panel)) workspace.leftTool = panel as LeftTool
      else if ((BOTTOM_PANELS as string[]).includes(panel)) workspace.bottomTool = panel as BottomTool
      else throw new Error(`Unknown panel "${panel}".`)
      return { shown: panel }
    },
  },
  {
    name: 'list_commands',
    title: 'List the menu commands',
    description: 'The commands of the editor that run_editor_command runs: id, title, category and whether they can run now.',
    inputSchema: objectSchema({ filter: textProp('Only commands whose id or title holds this text.') }),
    annotations: readOnly,
    run: (args) => {
      const filter = text(args, 'filter')?.toLowerCase() ?? null
      return listCommands()
        .filter((c) => !c.hidden)
        .map((c) => ({ id: c.id, title: c.title(), category: c.category?.() ?? null, enabled: canRunCommand(c.id) }))
        .filter((c) => !filter || c.id.toLowerCase().includes(filter) || c.title.toLowerCase().includes(filter))
    },
  },
  {
    name: 'run_editor_command',
    title: 'Run a menu command',
    description: 'Runs a command of the editor by its id (from list_commands), as the menu or the palette would.',
    inputSchema: objectSchema({ id: textProp('The command id.') }, ['id']),
    annotations: { readOnlyHint: false, destructiveHint: true, openWorldHint: false },
    run: async (args) => {
      const id = requiredText(args, 'id')
      const command = getCommand(id)
      if (!command) throw new Error(`Unknown command "${id}".`)
      // A command that starts programs runs only with the user's consent.
      if (command.startsPrograms && !args._ask) {
        const answer = await requestPermission(`mcp__uvo-rudi__run_editor_command`, { id })
        if (answer.behavior !== 'allow') throw new Error(answer.message ?? '')
      }
      if (!runCommand(id)) throw new Error(`The command "${id}" cannot run now.`)
      return { ran: id }
    },
  },
  {
    name: 'offer_actions',
    title: 'Offer quick-action buttons',
    description: "Buttons under the agent's answer in Uvo Rudi's chat panel; a click sends the prompt as the user's next message.",
    inputSchema: objectSchema(
      {
        actions: {
          type: 'array',
          items: objectSchema({ label: textProp('Button text.'), prompt: textProp('Sent when clicked (default: the label).') }, ['label']),
          minItems: 1,
          maxItems: 4,
          description: 'One to four buttons.',
        },
      },
      ['actions'],
    ),
    annotations: readOnly,
    run: () => ({ shown: false, note: NOT_SHOWN }),
  },
  {
    name: 'ask_user',
    title: 'Ask the user to decide',
    description: "A question with options in Uvo Rudi's chat panel; does not wait, the answer comes as the user's next message.",
    inputSchema: objectSchema(
      {
        question: textProp('The question.'),
        options: {
          type: 'array',
          items: objectSchema({ label: textProp('Option text.'), description: textProp('What it means.') }, ['label']),
          minItems: 2,
          maxItems: 6,
          description: 'Two to six options.',
        },
        multiple: booleanProp('More than one option may be chosen.'),
        other: booleanProp('The user may answer in their own words.'),
      },
      ['question', 'options'],
    ),
    annotations: readOnly,
    run: () => ({ shown: false, note: NOT_SHOWN }),
  },
  {
    name: 'notify_user',
    title: 'Show a message in Uvo Rudi',
    description: 'A short notice in a corner of the window for 10 seconds.',
    inputSchema: objectSchema(
      { message: textProp('The text.'), kind: textProp('The kind of notice.', { enum: ['info', 'success', 'warning', 'error'] }) },
      ['message'],
    ),
    annotations: { ...changing, idempotentHint: false },
    run: (args) => {
      const message = requiredText(args, 'message')
      const kind = text(args, 'kind')
      showToast(message, kind === 'error' || kind === 'warning' || kind === 'success' ? kind : 'info', { timeout: 10_000 })
      return { shown: true }
    },
  },
]

// The catalog's order, which agents read as the order of importance.
const CATALOG_ORDER = [
  'get_workspace',
  'open_project',
  'list_projects',
  'list_directory',
  'find_files',
  'search_text',
  'read_file',
  'find_in_file',
  'list_tabs',
  'get_editor_state',
  'open_file',
  'edit_file',
  'write_file',
  'set_selection',
  'arrange_editor',
  'save_file',
  'close_tab',
  'create_folder',
  'rename_path',
  'delete_path',
  'list_terminals',
  'list_terminal_profiles',
  'open_terminal',
  'list_persistent_sessions',
  'open_persistent_terminal',
  'end_persistent_terminal',
  'run_command',
  'send_to_terminal',
  'read_terminal',
  'close_terminal',
  'list_connections',
  'connect_server',
  'disconnect_server',
  'list_batches',
  'read_batch',
  'save_batch',
  'run_batch',
  'get_problems',
  'analysis_open',
  'analysis_view',
  'analysis_query',
  'analysis_console',
  'git_status',
  'git_log',
  'git_diff',
  'show_panel',
  'list_commands',
  'run_editor_command',
  'offer_actions',
  'ask_user',
  'notify_user',
]

const byName = new Map([...ownTools, ...projectTools, ...serverTools, ...gitTools, ...terminalTools, ...analysisTools, ...batchTools].map((tool) => [tool.name, tool]))
export const windowTools: WindowTool[] = CATALOG_ORDER.map((name) => byName.get(name)!)
