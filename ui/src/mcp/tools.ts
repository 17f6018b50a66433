// The window's own tools that agents call through the MCP server: what the window shows, its
// tabs, reading and opening files, listing folders, and short notices to the user.
import { backend } from '../backend'
import { showToast } from '../dialogs/toasts'
import { settings } from '../settings'
import { allTabs, openPath, tabPath, tabWithPath, workspace, type Tab } from '../workbench/model'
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

function tabForName(path: string): Tab | undefined {
  if (path.startsWith('untitled:')) return allTabs().find((tab) => tab.id === path.slice('untitled:'.length))
  return tabWithPath(path)
}

async function fileText(path: string): Promise<{ text: string; unsaved: boolean }> {
  const tab = tabForName(path)
  if (tab?.kind === 'text' && tab.doc.loaded) return { text: tab.doc.text(), unsaved: tab.doc.dirty() }
  const reply = (await backend.textOpen(path, { maxBytes: null, maxLine: null, encoding: null, forceText: null })) as Record<string, unknown>
  if (reply.kind !== 'text') throw new Error(`${path} is not a text file (${String(reply.kind)}).`)
  return { text: String(reply.text ?? ''), unsaved: false }
}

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

export const windowTools: WindowTool[] = [
  {
    name: 'get_workspace',
    title: 'What this window shows',
    description:
      "This window's state: title, project folders, the editor's columns with their tabs and the active tab, the side and bottom panels, tab size and the operating system. Start here.",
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
      showToast(message, kind === 'error' || kind === 'warning' ? 'error' : 'info', { timeout: 10_000 })
      return { shown: true }
    },
  },
]
