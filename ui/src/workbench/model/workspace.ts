// The window's reactive workspace and the lookups every module shares.
import { reactive, ref, shallowReactive } from 'vue'
import type { EditorView } from '@codemirror/view'
import type { EditorGroup, Tab, TextTab, Workspace } from './types'

let groupSequence = 0
let tabSequence = 0

export function newGroupId(): string {
  groupSequence += 1
  return `g${groupSequence}`
}

// Tab ids: "t" text, "l" large, "c" comparison, then one sequence for the window.
export function newTabId(kind: Tab['kind']): string {
  tabSequence += 1
  return `${kind === 'text' ? 't' : kind === 'large' ? 'l' : 'c'}${tabSequence}`
}

export function newGroup(): EditorGroup {
  return { id: newGroupId(), tabs: [], activeId: null, cursor: 0, version: 0 }
}

// Editor states, views and extensions kept anywhere in this store are wrapped with `markRaw`: a
// reactive proxy around them would break the identity checks the editor library relies on.
const initialWorkspace: Workspace = {
  groups: [newGroup()],
  activeGroup: 0,
  layout: '1',
  sizes: [1],
  focusMode: false,
  distractionFree: false,
  leftTool: 'project',
  bottomTool: null,
  bottomMaximized: false,
  leftWidth: 300,
  bottomHeight: 240,
  folders: [],
}
export const workspace = reactive(initialWorkspace as object) as Workspace

// One editor view per group, filled and emptied by the panes.
export const groupViews = shallowReactive(new Map<string, EditorView>())

// Editors of tabs that draw their own (a text comparison's two sides), by tab id: each answers
// the one the program's editor commands act on, or nothing while it has none.
export const tabEditors = shallowReactive(new Map<string, () => EditorView | undefined>())

// Raised when the active editor should take the focus.
export const focusTick = ref(0)

// Tab ids, most recently used first.
export const recentlyUsed = ref<string[]>([])

// The editor configuration generation: raised when settings or the theme change.
export const editorConfigVersion = ref(0)
export function bumpEditorConfig(): void {
  editorConfigVersion.value += 1
}

export function currentGroup(): EditorGroup {
  return workspace.groups[Math.min(workspace.activeGroup, workspace.groups.length - 1)]
}

export function currentTab(): Tab | undefined {
  const group = currentGroup()
  return group.tabs.find((tab) => tab.id === group.activeId)
}

export function currentTextTab(): TextTab | undefined {
  const tab = currentTab()
  return tab?.kind === 'text' ? tab : undefined
}

export function allTabs(): Tab[] {
  return workspace.groups.flatMap((group) => group.tabs)
}

export function findTab(id: string): Tab | undefined {
  return allTabs().find((tab) => tab.id === id)
}

export function groupOfTab(id: string): EditorGroup | undefined {
  return workspace.groups.find((group) => group.tabs.some((tab) => tab.id === id))
}

export function tabPath(tab: Tab): string | undefined {
  if (tab.kind === 'text') return tab.doc.path ?? undefined
  if (tab.kind === 'large') return tab.info.path
  return undefined
}

// A server file as one text: "ssh://", the connection id, then the remote path (always with "/").
export function remotePath(connection: string, path: string): string {
  return `ssh://${connection}${path.startsWith('/') ? path : '/' + path}`
}

export function parseRemotePath(path: string): { connection: string; path: string } | null {
  if (!path.startsWith('ssh://')) return null
  const rest = path.slice('ssh://'.length)
  const slash = rest.indexOf('/')
  const connection = slash < 0 ? rest : rest.slice(0, slash)
  return connection ? { connection, path: slash < 0 ? '/' : rest.slice(slash) } : null
}

// Where a tab's file is: its local path, or the "ssh://" form of a server file.
export function tabLocation(tab: Tab): string | undefined {
  if (tab.kind === 'text' && tab.doc.remote) return remotePath(tab.doc.remote.connection, tab.doc.remote.path)
  return tabPath(tab)
}

// Paths are case-sensitive on this platform: two files differing in case are two files.
export function tabWithPath(path: string): Tab | undefined {
  const remote = parseRemotePath(path)
  const wanted = remote ? remotePath(remote.connection, remote.path) : path
  return allTabs().find((tab) => tabLocation(tab) === wanted)
}

export function tabsByRecentUse(): Tab[] {
  const tabs = allTabs()
  const byId = new Map(tabs.map((tab) => [tab.id, tab]))
  const first = recentlyUsed.value.map((id) => byId.get(id)).filter((tab): tab is Tab => !!tab)
  const seen = new Set(first)
  return [...first, ...tabs.filter((tab) => !seen.has(tab))]
}

// The live editor view of the active tab: a text tab's while its group's editor shows that tab's
// document, or the one a tab with editors of its own answers.
export function currentEditorView(): EditorView | undefined {
  const active = currentTab()
  if (active && active.kind !== 'text') return tabEditors.get(active.id)?.()
  const tab = currentTextTab()
  if (!tab) return undefined
  const view = groupViews.get(currentGroup().id)
  return view && tab.doc.state && view.state === tab.doc.state ? view : undefined
}
