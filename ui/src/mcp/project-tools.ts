// The window tools over the window's projects and the editor's columns: opening a project,
// the recent projects, finding files by name, searching their text, arranging the columns.
import { backend } from '../backend'
import { askFileIndex, indexFilters } from '../commands/palette/items'
import {
  LAYOUT_GROUPS,
  addProjectHere,
  allTabs,
  currentProject,
  loadProjects,
  localFolders,
  moveTab,
  openProjectHere,
  openProjectInNewWindow,
  setLayout,
  tabPath,
  tabWithPath,
  workspace,
  type Tab,
} from '../workbench/model'
import { boolean, changing, integer, integerProp, objectSchema, readOnly, requiredText, text, textProp, booleanProp, type Args, type WindowTool } from './schema'

const OPEN_MODES = ['replace', 'add', 'new_window']
const FIND_FILES_LIMIT = 100
const FIND_FILES_MOST = 2000
const SEARCH_RESULTS = 200
const SEARCH_MOST = 2000
const MATCH_TEXT_KEEP = 300

function textList(args: Args, key: string): string[] {
  const value = args[key]
  return Array.isArray(value) ? value.filter((item): item is string => typeof item === 'string' && item.trim() !== '') : []
}

function textArrayProp(description: string) {
  return { type: 'array', items: { type: 'string' }, description }
}

async function openProject(args: Args) {
  const path = requiredText(args, 'path')
  const mode = text(args, 'mode') ?? 'replace'
  if (!OPEN_MODES.includes(mode)) throw new Error(`Unknown mode "${mode}" (replace, add or new_window).`)
  // Opening only names the folder; one that is not there would leave the window on nothing.
  if (!path.startsWith('ssh://')) {
    const [kind] = (await backend.fsExists([path])) as (string | null)[]
    if (!kind) throw new Error(`${path} does not exist.`)
  }
  if (mode === 'new_window') {
    if (!(await openProjectInNewWindow(path))) throw new Error('No new window could be opened from this window.')
    return { opened: path, mode, note: 'Opened in a new window: reach it with list_windows and use_window.' }
  }
  const opened = mode === 'add' ? await addProjectHere(path) : await openProjectHere(path)
  if (!opened) throw new Error(`${path} could not be opened as a project.`)
  return { opened: path, mode, project: currentProject.value?.name ?? null, folders: [...workspace.folders] }
}

async function listProjects() {
  const recent = await loadProjects()
  return {
    current: currentProject.value ? { path: currentProject.value.path, name: currentProject.value.name } : null,
    folders: [...workspace.folders],
    recent: recent.map((entry) => ({
      path: entry.path,
      name: entry.name,
      label: entry.label,
      opened: entry.opened ? new Date(entry.opened).toISOString() : null,
    })),
  }
}

// The index is built afresh before every question, so files made a moment ago are found.
async function findFiles(args: Args) {
  const name = requiredText(args, 'name')
  const limit = Math.min(FIND_FILES_MOST, Math.max(1, integer(args, 'limit', FIND_FILES_LIMIT)))
  if (!localFolders().length) throw new Error('This window has no folder on this computer: open a project first.')
  const rows = (await askFileIndex(name, limit, true)) as { path?: unknown }[]
  const paths = rows.map((row) => row.path).filter((path): path is string => typeof path === 'string')
  return { count: paths.length, paths }
}

interface SearchDone {
  kind: 'done'
  files: number
  lines: number
  truncated: boolean
}
type SearchEvent =
  | { kind: 'batch'; matches: { path: string; line: number; text: string }[] }
  | SearchDone
  | { kind: 'error'; message: string }

// Byte order of path, then line: batches arrive in any order from the parallel walk.
function byPathThenLine(a: { path: string; line: number }, b: { path: string; line: number }): number {
  if (a.path !== b.path) return a.path < b.path ? -1 : 1
  return a.line - b.line
}

async function searchText(args: Args) {
  const pattern = requiredText(args, 'pattern')
  const paths = textList(args, 'paths')
  const roots = paths.length ? paths : [...workspace.folders]
  if (!roots.length) throw new Error('Nothing to search: this window has no folder; give paths.')
  const request = {
    pattern,
    regex: boolean(args, 'regex', false),
    caseSensitive: boolean(args, 'case_sensitive', false),
    wholeWord: boolean(args, 'whole_word', false),
    masks: textList(args, 'include'),
    roots,
    filters: indexFilters(),
    maxResults: Math.min(SEARCH_MOST, Math.max(1, integer(args, 'max_results', SEARCH_RESULTS))),
    maxFileSize: null,
  }
  const matches: { path: string; line: number; text: string }[] = []
  const done = await new Promise<SearchDone>((resolve, reject) => {
    backend
      .findInFiles(request, (event: SearchEvent) => {
        if (event.kind === 'batch' && Array.isArray(event.matches)) matches.push(...event.matches)
        else if (event.kind === 'done') resolve(event)
        else if (event.kind === 'error') reject(new Error(String(event.message ?? '')))
      })
      .catch(reject)
  })
  matches.sort(byPathThenLine)
  return {
    files: done.files,
    lines: done.lines,
    truncated: done.truncated === true,
    matches: matches.map((m) => `${m.path}:${m.line}: ${String(m.text).trim().slice(0, MATCH_TEXT_KEEP)}`),
  }
}

// The tab an agent names: by its path, or "untitled:<id>" for one not saved yet.
export function tabForName(path: string): Tab | undefined {
  if (path.startsWith('untitled:')) return allTabs().find((tab) => tab.id === path.slice('untitled:'.length))
  return tabWithPath(path)
}

function arrangeEditor(args: Args) {
  const layout = text(args, 'layout')
  const tabName = text(args, 'tab')
  if (layout === null && tabName === null) throw new Error('Give a layout, or a tab and the column to move it to.')
  if (layout !== null && !setLayout(layout)) throw new Error(`Unknown layout "${layout}" (${Object.keys(LAYOUT_GROUPS).join(', ')}).`)
  if (tabName !== null) {
    const tab = tabForName(tabName)
    if (!tab) throw new Error(`${tabName} is not open.`)
    const column = integer(args, 'column', -1)
    if (column < 0 || column >= workspace.groups.length)
      throw new Error(`Column ${column} does not exist: this layout has columns 0 to ${workspace.groups.length - 1}.`)
    moveTab(tab.id, column)
  }
  return {
    layout: workspace.layout,
    activeColumn: workspace.activeGroup,
    columns: workspace.groups.map((group) => group.tabs.map((tab) => tabPath(tab) ?? `untitled:${tab.id}`)),
  }
}

export const projectTools: WindowTool[] = [
  {
    name: 'open_project',
    title: 'Open a project folder',
    description:
      'Opens a folder or a ".uvo-code-project" file: in this window instead of what it shows (replace, the default), as one more folder of this window (add), or in a new window (new_window), which you then reach with list_windows and use_window.',
    inputSchema: objectSchema(
      {
        path: textProp('Absolute path of the folder or the project file.'),
        mode: textProp('replace (default), add or new_window.', { enum: OPEN_MODES }),
      },
      ['path'],
    ),
    annotations: changing,
    run: openProject,
  },
  {
    name: 'list_projects',
    title: 'List the recent projects',
    description: "This window's project and folders, and the recently opened folders and project files (newest first) that open_project can open.",
    inputSchema: objectSchema({}),
    annotations: readOnly,
    run: listProjects,
  },
  {
    name: 'find_files',
    title: 'Find files by name',
    description: "Finds files of this window's folders by a fuzzy match of their path (as the go-to-file box does), best match first; answers their paths.",
    inputSchema: objectSchema(
      {
        name: textProp('The name or part of the path, e.g. "usercontroller" or "src/app.vue".'),
        limit: integerProp('At most this many paths (default 100, up to 2000).'),
      },
      ['name'],
    ),
    annotations: readOnly,
    run: findFiles,
  },
  {
    name: 'search_text',
    title: 'Search text in files',
    description:
      'Searches the text of the files of this window\'s folders (or of the given paths), as the find panel does. Answers the counts and each matching line as "path:line: text".',
    inputSchema: objectSchema(
      {
        pattern: textProp('The text, or a regular expression with regex: true.'),
        regex: booleanProp('The pattern is a regular expression (default false).'),
        case_sensitive: booleanProp('Tell upper from lower case (default false).'),
        whole_word: booleanProp('Match whole words only (default false).'),
        include: textArrayProp('File masks to search, e.g. ["*.ts", "*.vue"] (default: every file).'),
        paths: textArrayProp("Folders to search (default: the window's folders)."),
        max_results: integerProp('At most this many matching lines (default 200, up to 2000).'),
      },
      ['pattern'],
    ),
    annotations: readOnly,
    run: searchText,
  },
  {
    name: 'arrange_editor',
    title: 'Arrange the editor columns',
    description: `Sets the editor's layout (${Object.keys(LAYOUT_GROUPS).join(', ')}; rows2 and rows3 stack rows, grid is two by two) and/or moves an open tab to a column (0-based, as list_tabs numbers them). Tabs are never closed: a column that goes away hands its tabs to the last one left.`,
    inputSchema: objectSchema({
      layout: textProp('The layout.', { enum: Object.keys(LAYOUT_GROUPS) }),
      tab: textProp('Path of the open tab to move, or untitled:<tab id>.'),
      column: integerProp('The column to move the tab to (0-based).'),
    }),
    annotations: { ...changing, idempotentHint: true },
    run: arrangeEditor,
  },
]
