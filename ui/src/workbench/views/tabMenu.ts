// The items of a tab's context menu.
import { backend } from '../../backend'
import { showToast } from '../../dialogs/toasts'
import { errorText, translate } from '../../i18n'
import {
  allowEditing,
  closeTab,
  closeTabs,
  moveTab,
  reopenAs,
  setInfoColumns,
  tabLocation,
  tabPath,
  workspace,
  type EditorGroup,
  type Tab,
} from '../model'
import type { MenuItem } from './menu'
import { copyText } from '../clipboard'
import { compareTabWithFile, compareTabs } from '../../compare/store'
import { showFileHistory } from '../../git/actions'
import { gitState, repositoryFor } from '../../git/store'

export const onPhone = () => /Android|iPad|iPhone|iPod/.test(typeof navigator === 'undefined' ? '' : navigator.userAgent)

export function copyablePath(tab: Tab): string | undefined {
  if (tab.kind === 'text' && tab.doc.remote) return tab.doc.remote.path
  return tabPath(tab)
}

// Untitled text tabs are never "saved", whether or not they hold text.
function isSaved(tab: Tab): boolean {
  const untitled = tab.kind === 'text' && !tab.doc.path && !tab.doc.remote
  return !tab.dirty && !untitled
}

const comparable = (tab: Tab | undefined): tab is Tab => !!tab && tab.kind !== 'compare'

// The comparison entries: the marked pair when the tab is one of it, else this tab against each
// group's visible tab, its neighbours or a chosen file.
function comparisonItems(tab: Tab, group: EditorGroup, marks: readonly string[], clearMarks: () => void): MenuItem[] {
  const marked = marks.map((id) => group.tabs.find((t) => t.id === id)).filter(comparable)
  const active = group.tabs.find((t) => t.id === group.activeId)
  let pair: [Tab, Tab] | null = marked.length === 2 ? [marked[0], marked[1]] : null
  if (marked.length === 1 && comparable(active) && active !== marked[0]) pair = [active, marked[0]]
  if (pair && pair.includes(tab)) {
    const [left, right] = pair
    return [{ label: translate('tabs.menu.compareMarked'), run: () => (clearMarks(), void compareTabs(left, right)) }]
  }
  const items: MenuItem[] = []
  if (comparable(tab))
    for (const other of workspace.groups) {
      const shown = other.tabs.find((t) => t.id === other.activeId)
      if (comparable(shown) && shown !== tab)
        items.push({ label: translate('tabs.menu.compareVisible', { name: shown.title }), run: () => void compareTabs(shown, tab) })
    }
  const at = group.tabs.indexOf(tab)
  const right = group.tabs[at + 1]
  const left = group.tabs[at - 1]
  items.push({
    label: translate('tabs.menu.compare'),
    disabled: !comparable(tab),
    submenu: [
      { label: translate('tabs.menu.compareRight'), disabled: !comparable(right), run: () => void compareTabs(tab, right) },
      { label: translate('tabs.menu.compareLeft'), disabled: !comparable(left), run: () => void compareTabs(left, tab) },
      { label: translate('tabs.menu.compareFile'), run: () => compareTabWithFile(tab) },
    ],
  })
  return items
}

export function tabMenuItems(
  tab: Tab,
  group: EditorGroup,
  groupIndex: number,
  marks: readonly string[] = [],
  clearMarks: () => void = () => undefined,
): MenuItem[] {
  const tabs = group.tabs
  const at = tabs.indexOf(tab)
  const path = copyablePath(tab)
  const local = tab.kind === 'text' ? !!tab.doc.path : tab.kind === 'large'
  const items: MenuItem[] = [
    { label: translate('tabs.menu.close'), run: () => closeTab(tab.id) },
    {
      label: translate('tabs.menu.closeOthers'),
      disabled: tabs.length < 2,
      run: () => closeTabs(tabs.filter((t) => t !== tab).map((t) => t.id)),
    },
    {
      label: translate('tabs.menu.closeRight'),
      disabled: at === tabs.length - 1,
      run: () => closeTabs(tabs.slice(at + 1).map((t) => t.id)),
    },
    { label: translate('tabs.menu.closeSaved'), run: () => closeTabs(tabs.filter(isSaved).map((t) => t.id)) },
    { label: translate('tabs.menu.closeAll'), run: () => closeTabs(tabs.map((t) => t.id)) },
    { separator: true },
    ...comparisonItems(tab, group, marks, clearMarks),
    { separator: true },
    {
      label: translate('tabs.menu.copyPath'),
      disabled: !path,
      run: async () => {
        if (!path) return
        await copyText(path)
        showToast(translate('notice.pathCopied'), 'info')
      },
    },
  ]
  if (!onPhone())
    items.push({
      label: translate('reveal.linux'),
      disabled: !path || !local,
      run: () => backend.fsReveal(path).catch((e: unknown) => showToast(errorText(e), 'error', { timeout: 8000 })),
    })
  if (tab.kind === 'text' && tab.doc.readonly && tab.doc.path)
    items.push({ label: translate('tabs.menu.allowEditing'), run: () => allowEditing(tab) })
  if (tab.kind === 'text')
    items.push({
      label: translate('tabs.menu.infoColumns'),
      checked: tab.doc.infoColumns,
      run: () => setInfoColumns(tab, !tab.doc.infoColumns),
    })
  items.push({
    label: translate(tab.kind === 'large' ? 'cmd.file.reopenNormal' : 'cmd.file.reopenLarge'),
    disabled: !(tab.kind === 'large' || (tab.kind === 'text' && tab.doc.path)),
    run: () => reopenAs(tab, tab.kind === 'large' ? 'normal' : 'large'),
  })
  items.push({
    label: translate('tabs.menu.moveToGroup'),
    disabled: workspace.groups.length < 2,
    submenu: workspace.groups.map((_, i) => ({
      label: translate('tabs.menu.group', { n: i + 1 }),
      disabled: i === groupIndex,
      run: () => moveTab(tab.id, i),
    })),
  })
  const location = tabLocation(tab)
  if (location && repositoryFor(location, gitState.repositories))
    items.push({ label: translate('tabs.menu.gitHistory'), run: () => void showFileHistory(location) })
  return items
}
