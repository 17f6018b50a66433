// The window's folders and project: opening, adding, the recent projects list and the title.
import { ref, shallowRef } from 'vue'
import { backend } from '../../backend'
import { askUser } from '../../dialogs/queue'
import { showToast } from '../../dialogs/toasts'
import { errorText, translate } from '../../i18n'
import { settingsStore } from '../../settings'
import { isPlainObject, parseJsonc, type JsonValue } from '../../settings/jsonc'
import { shell } from '../../shell'
import { baseName } from './open'
import { showConsult } from './tabs'
import { workspace } from './workspace'

export const PROJECT_EXTENSION = '.uvo-code-project'
const PROJECTS_FILE = 'projects.json'
const PROJECTS_LIMIT = 30
const PROJECT_FILE_LIMIT = 1024 * 1024
const APP_NAME = 'Uvo Rudi'

export interface RecentProject {
  path: string
  name: string
  label: string | null
  opened: number
  [key: string]: unknown
}

export const currentProject = shallowRef<{ path: string; name: string } | null>(null)
export const recentProjects = ref<RecentProject[]>([])

// A new window for a project is opened by whoever keeps the list of windows; without one the
// question does not offer it.
let projectWindowOpener: ((path: string) => Promise<boolean>) | null = null
export function setProjectWindowOpener(fn: ((path: string) => Promise<boolean>) | null): void {
  projectWindowOpener = fn
}

export function isProjectFile(path: string): boolean {
  return path.toLowerCase().endsWith(PROJECT_EXTENSION)
}

export function localFolders(): string[] {
  return workspace.folders.filter((folder) => !folder.startsWith('ssh://'))
}

function parentOf(path: string): string {
  const at = path.replace(/\/+$/, '').lastIndexOf('/')
  return at <= 0 ? '/' : path.slice(0, at)
}

function joinPath(folder: string, relative: string): string {
  if (relative.startsWith('/') || relative.startsWith('ssh://')) return relative
  const parts = folder.split('/')
  for (const piece of relative.split('/')) {
    if (piece === '' || piece === '.') continue
    if (piece === '..') {
      if (parts.length > 1) parts.pop()
    } else parts.push(piece)
  }
  return parts.join('/') || '/'
}

export function projectTitle(): string {
  if (currentProject.value) return currentProject.value.name
  return workspace.folders.map((folder) => baseName(folder)).join(' + ')
}

export function updateWindowTitle(): void {
  const name = projectTitle()
  const title = name ? `${name} — ${APP_NAME}` : APP_NAME
  if (typeof document !== 'undefined') document.title = title
  shell()
    .window('set_title', { value: title })
    .catch(() => undefined)
}

async function watchFolders(): Promise<void> {
  try {
    await backend.treeWatch(localFolders())
  } catch (error) {
    showToast(errorText(error), 'error', { timeout: 8000 })
  }
}

export async function loadProjects(): Promise<RecentProject[]> {
  let list: RecentProject[] = []
  try {
    const answer = (await backend.configRead(PROJECTS_FILE)) as { text: string | null }
    const parsed: JsonValue = answer.text ? parseJsonc(answer.text) : []
    const entries = Array.isArray(parsed) ? parsed : isPlainObject(parsed) && Array.isArray(parsed.projects) ? parsed.projects : []
    list = entries
      .filter((entry): entry is Record<string, JsonValue> => isPlainObject(entry) && typeof entry.path === 'string')
      .map((entry) => ({
        ...entry,
        path: entry.path as string,
        name: typeof entry.name === 'string' ? entry.name : baseName(entry.path as string),
        label: typeof entry.label === 'string' ? entry.label : null,
        opened: typeof entry.opened === 'number' ? entry.opened : 0,
      }))
  } catch {
    // An unreadable list is an empty one; the next remembered folder writes a fresh file.
    list = []
  }
  recentProjects.value = list
  return list
}

// Writes of the list leave in order, so an older list never lands after a newer one.
let writing: Promise<unknown> = Promise.resolve()

/** Puts a folder or project file first in the recent projects list. */
export async function rememberFolder(path: string, label: string | null = null): Promise<void> {
  const list = await loadProjects()
  const old = list.find((entry) => entry.path === path)
  const entry: RecentProject = { ...old, path, name: label ?? baseName(path), label: label ?? old?.label ?? null, opened: Date.now() }
  await writeProjects(keepRecent([entry, ...list.filter((other) => other.path !== path)]))
}

// The most recent entries up to the limit; favourites stay whatever their age.
function keepRecent(list: RecentProject[]): RecentProject[] {
  let others = 0
  return list.filter((entry) => entry.favorite === true || others++ < PROJECTS_LIMIT)
}

async function writeProjects(list: RecentProject[]): Promise<void> {
  recentProjects.value = list
  const text = JSON.stringify({ projects: list }, null, 2) + '\n'
  writing = writing.then(() => backend.configWrite(PROJECTS_FILE, text)).catch(() => undefined)
  await writing
}

/** Marks a project of the list as a favourite, or no longer. */
export async function setProjectFavorite(path: string, favorite: boolean): Promise<void> {
  const list = await loadProjects()
  if (!list.some((entry) => entry.path === path)) return
  await writeProjects(list.map((entry) => (entry.path === path ? { ...entry, favorite } : entry)))
}

interface ProjectFile {
  folders: string[]
  settings: unknown
  label: string | null
}

async function readProjectFile(path: string): Promise<ProjectFile> {
  const reply = (await backend.textOpen(path, { maxBytes: PROJECT_FILE_LIMIT, maxLine: null, encoding: null, forceText: null })) as Record<string, unknown>
  if (reply.kind !== 'text') throw translate('project.fileInvalid', { name: baseName(path) })
  const parsed = parseJsonc(String(reply.text ?? ''))
  if (!isPlainObject(parsed) || !Array.isArray(parsed.folders)) throw translate('project.fileInvalid', { name: baseName(path) })
  const base = parentOf(path)
  const folders = parsed.folders
    .map((entry) => (typeof entry === 'string' ? entry : isPlainObject(entry) && typeof entry.path === 'string' ? entry.path : null))
    .filter((entry): entry is string => !!entry)
    .map((entry) => joinPath(base, entry))
  const label = typeof parsed.name === 'string' ? parsed.name : typeof parsed.label === 'string' ? parsed.label : null
  return { folders: [...new Set(folders)], settings: parsed.settings ?? null, label }
}

/** Makes a folder or project file this window's only project. Answers whether it opened. */
export async function openProjectHere(path: string): Promise<boolean> {
  if (isProjectFile(path)) {
    let project: ProjectFile
    try {
      project = await readProjectFile(path)
    } catch (error) {
      showToast(translate('error.open', { name: baseName(path), detail: errorText(error) }), 'error', { timeout: 8000 })
      return false
    }
    const name = project.label ?? baseName(path).slice(0, -PROJECT_EXTENSION.length)
    settingsStore.setProjectSettings(project.settings)
    currentProject.value = { path, name }
    workspace.folders = project.folders
    await watchFolders()
    updateWindowTitle()
    await rememberFolder(path, project.label)
    return true
  }
  settingsStore.setProjectSettings(null)
  currentProject.value = null
  workspace.folders = [path]
  await watchFolders()
  updateWindowTitle()
  await rememberFolder(path)
  return true
}

/** Adds a folder to this window's folders and watches it. */
export async function addProjectFolder(path: string): Promise<void> {
  if (workspace.folders.includes(path)) return
  workspace.folders = [...workspace.folders, path]
  await watchFolders()
  updateWindowTitle()
}

/** Opens a folder or project: at once when the window has none, else after asking how. */
export async function openFolderAsk(path: string): Promise<void> {
  if (currentProject.value?.path === path || (!currentProject.value && workspace.folders.length === 1 && workspace.folders[0] === path)) return
  if (workspace.folders.length === 0 && !currentProject.value) {
    await openProjectHere(path)
    return
  }
  const actions = [
    { id: 'cancel', label: translate('dialog.cancel') },
    { id: 'add', label: translate('project.ask.add') },
    { id: 'replace', label: translate('project.ask.replace') },
  ]
  if (projectWindowOpener) actions.push({ id: 'window', label: translate('project.ask.newWindow') })
  actions[actions.length - 1] = { ...actions[actions.length - 1], primary: true } as (typeof actions)[number]
  const answer = await askUser(translate('project.ask.title'), translate('project.ask.message', { name: baseName(path) }), actions, 'cancel')
  if (answer === 'window' && projectWindowOpener) await projectWindowOpener(path)
  else if (answer === 'replace') await openProjectHere(path)
  else if (answer === 'add') await addProjectHere(path)
}

/** Adds a folder, or the folders of a project file, to this window. Answers whether it could. */
export async function addProjectHere(path: string): Promise<boolean> {
  if (!isProjectFile(path)) {
    await addProjectFolder(path)
    return true
  }
  try {
    for (const folder of (await readProjectFile(path)).folders) await addProjectFolder(folder)
    return true
  } catch (error) {
    showToast(translate('error.open', { name: baseName(path), detail: errorText(error) }), 'error', { timeout: 8000 })
    return false
  }
}

/** Opens a folder or project in a new window; false when this window cannot open one. */
export async function openProjectInNewWindow(path: string): Promise<boolean> {
  return projectWindowOpener ? await projectWindowOpener(path) : false
}

/**
 * Opens a folder or project file for consultation beside the window's project: a project file's
 * tree shows its folders. Without a name the folder's, or the project's label or file name, is
 * used. Answers whether it opened.
 */
export async function consultProject(root: string, name: string | null = null, split = 0.5): Promise<boolean> {
  if (!isProjectFile(root)) {
    showConsult(root, name || baseName(root), [root], split)
    return true
  }
  let project: ProjectFile
  try {
    project = await readProjectFile(root)
  } catch (error) {
    showToast(translate('error.open', { name: baseName(root), detail: errorText(error) }), 'error', { timeout: 8000 })
    return false
  }
  showConsult(root, name || project.label || baseName(root).slice(0, -PROJECT_EXTENSION.length), project.folders, split)
  return true
}

/** Asks for a project file and opens it. */
export async function openProjectFile(): Promise<void> {
  const path = await backend.pickFile(translate('project.openFile'))
  if (path) await openFolderAsk(path)
}

/** Saves the window's folders as a project file and makes it the window's project. */
export async function saveProjectAs(): Promise<boolean> {
  const chosen = (await backend.pickSavePath(translate('project.saveAs'), projectTitle() + PROJECT_EXTENSION)) as string | null
  if (!chosen) return false
  const path = isProjectFile(chosen) ? chosen : chosen + PROJECT_EXTENSION
  const text = JSON.stringify({ folders: workspace.folders.map((folder) => ({ path: folder })) }, null, 2) + '\n'
  try {
    await backend.textSave(text, { path, encoding: 'utf-8', bom: false, lineEnding: 'lf', atomic: true, overwrite: true, expected: null })
  } catch (error) {
    showToast(translate('error.save', { name: baseName(path), detail: errorText(error) }), 'error', { timeout: 8000 })
    return false
  }
  currentProject.value = { path, name: baseName(path).slice(0, -PROJECT_EXTENSION.length) }
  updateWindowTitle()
  await rememberFolder(path)
  return true
}

/** Leaves the project: no folders, no project settings, no watching. */
export async function closeProject(): Promise<void> {
  workspace.folders = []
  currentProject.value = null
  settingsStore.setProjectSettings(null)
  await backend.treeWatch([]).catch(() => undefined)
  updateWindowTitle()
}
