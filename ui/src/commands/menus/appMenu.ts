// The application menu of the title bar, built afresh each time it is drawn so that labels, keys,
// enabled states, checks, recent files and themes are current.
import { translate as t } from '../../i18n'
import { settingsStore } from '../../settings'
import { allThemes } from '../../themes'
import { clearRecentFiles, currentTab, currentTextTab, openPath, recentFiles, workspace } from '../../workbench/model'
import { overlayState } from '../context'
import { commandItem, tidyMenuItems, type MenuEntry, type MenuItem } from './menu'
import { recentFileLabel } from './recent'
import { PRESSED } from '../../workbench/views/tools'

const SEP: MenuItem = { separator: true }

// "a, b | c" lists: command ids, "|" for a separator, or ready-made items.
function list(...parts: (string | MenuItem)[]): MenuItem[] {
  return parts.map((part) => (part === '|' ? SEP : typeof part === 'string' ? commandItem(part) : part))
}

function checked(entry: MenuEntry, on: boolean): MenuEntry {
  return { ...entry, checked: on }
}

function recentMenu(): MenuEntry {
  const paths = recentFiles.value.slice(0, 12)
  const submenu: MenuItem[] = paths.length
    ? [
        ...paths.map((path) => ({ label: recentFileLabel(path), run: () => openPath(path) })),
        SEP,
        { label: t('menu.recentClear'), run: () => clearRecentFiles() },
      ]
    : [{ label: t('menu.recentEmpty'), disabled: true }]
  return { label: t('menu.recent'), submenu }
}

const layouts = ['1', '2', '3', '4', 'grid', 'rows2', 'rows3'] as const

function layoutMenu(): MenuEntry {
  return {
    label: t('menu.layout'),
    submenu: layouts.map((name) => ({ ...commandItem('view.layout', name, t(`menu.layout.${name}`)), keys: undefined, checked: workspace.layout === name })),
  }
}

function themeMenu(): MenuEntry {
  const current = settingsStore.settings.theme
  return {
    label: t('menu.theme'),
    submenu: allThemes.value.map((theme) => ({
      label: theme.name,
      checked: theme.name === current,
      run: () => settingsStore.setSetting('theme', theme.name),
    })),
  }
}

function wraps(): boolean {
  const large = currentTab()
  if (large?.kind === 'large') return (large.state?.view as { wrap?: boolean } | undefined)?.wrap === true
  const tab = currentTextTab()
  const own = tab?.doc.wrap
  return own === null || own === undefined ? settingsStore.settings.word_wrap === true : own
}

export function appMenu(): MenuEntry[] {
  // A checked entry shows or hides its tool, as its check says.
  const left = (id: string, tool: string) => checked(commandItem(id, PRESSED), workspace.leftTool === tool)
  const bottom = (id: string, tool: string) => checked(commandItem(id, PRESSED), workspace.bottomTool === tool)
  const searchEverywhere = { ...commandItem('navigate.searchEverywhere'), keys: 'Shift Shift' }
  const top: [string, MenuItem[]][] = [
    ['menu.file', list(
      'file.new', 'file.open', recentMenu(), 'file.openFolder', 'project.addFolder', 'project.consult', 'project.open',
      'project.switch', 'project.saveAs', 'project.close', 'window.new', '|',
      'file.save', 'file.saveAs', 'file.saveAll', 'file.reloadFromDisk', 'file.localHistory', 'file.reopenLarge',
      'file.reopenNormal', 'file.exportRange', '|', 'tabs.close', 'tabs.reopenClosed', '|',
      'app.settings', 'app.keybindings', 'app.settingsFile', 'app.packages', 'app.importSublime', 'app.associations', '|',
      'app.exit',
    )],
    ['menu.edit', list(
      'editor.undo', 'editor.redo', '|', 'editor.selectAll', '|', 'editor.duplicate', 'editor.deleteLine',
      'editor.joinLines', 'editor.moveLineUp', 'editor.moveLineDown', '|', 'editor.commentLine', 'editor.commentBlock',
      'editor.toggleCase', 'editor.autoIndent', 'editor.format', '|', 'editor.fold', 'editor.unfold', 'editor.foldAll',
      'editor.unfoldAll',
    )],
    ['menu.selection', list(
      'editor.extendSelection', 'editor.shrinkSelection', '|', 'editor.addNextOccurrence', 'editor.unselectOccurrence',
      'editor.selectAllOccurrences', '|', 'editor.splitSelectionIntoLines', 'editor.cloneCaretAbove',
      'editor.cloneCaretBelow', '|', 'editor.numberSelections', 'editor.numberSelectionsAsk',
    )],
    ['menu.find', list(
      'find.open', 'find.openReplace', 'find.next', 'find.previous', 'find.wordAtCaret', '|', 'find.replaceAll', '|',
      'find.inFiles', 'find.replaceInFiles',
    )],
    ['menu.view', list(
      checked(commandItem('view.toggleFocusMode'), workspace.focusMode), '|',
      left('view.toolProject', 'project'), left('view.toolStructure', 'structure'), left('view.toolProjects', 'projects'),
      bottom('view.toolTerminal', 'terminal'), bottom('view.toolProblems', 'problems'), bottom('view.toolGit', 'git'),
      bottom('view.toolAnalysis', 'analysis'), '|',
      checked(commandItem('view.toggleWordWrap'), wraps()), 'view.zoomIn', 'view.zoomOut', 'view.zoomReset', '|',
      layoutMenu(), themeMenu(),
    )],
    ['menu.rudi', list(
      'rudi.gotoDefinition', 'rudi.quickDoc', 'rudi.parameterInfo', '|', 'rudi.findUsages', 'rudi.rename', 'rudi.renamePhp', '|',
      'navigate.gotoClass', 'navigate.gotoSymbol', '|', 'rudi.nextProblem', 'rudi.previousProblem', '|',
      'rudi.restartServers', 'app.packages',
    )],
    ['menu.compare', list(
      'compare.files', 'compare.withFile', 'compare.withSaved', 'compare.withClipboard', 'compare.withHead',
      'compare.folders', '|', checked(commandItem('compare.syncGroups'), overlayState.groupsSynced()), '|', 'compare.next', 'compare.previous', 'compare.copyToRight',
      'compare.copyToLeft',
    )],
    ['menu.git', list(
      'git.commit', 'git.push', 'git.pull', 'git.fetch', '|', 'git.branches', 'git.history', 'git.fileHistory',
      'compare.withHead', '|', bottom('view.toolGit', 'git'),
    )],
    ['menu.navigate', list(
      searchEverywhere, 'navigate.gotoFile', 'navigate.findAction', 'navigate.recentFiles', 'navigate.recentLocations', '|',
      'navigate.gotoLine', 'navigate.fileStructure', '|', 'navigate.back', 'navigate.forward', 'tabs.next',
      'tabs.previous', 'tabs.switcher',
    )],
    ['menu.help', list('help.about', 'help.whatsNew', 'help.diagnostics', 'help.checkUpdates')],
  ]
  return top.map(([key, items]) => ({ label: t(key), submenu: tidyMenuItems(items) }))
}
