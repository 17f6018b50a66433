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
import { showFileHistory } from '../../git/actions'
import { gitState, repositoryFor } from '../../git/store'

const onPhone = () => /Android|iPad|iPhone|iPod/.test(typeof navigator === 'undefined' ? '' : navigator.userAgent)

export function copyablePath(tab: Tab): string | undefined {
  if (tab.kind === 'text' && tab.doc.remote) return tab.doc.remote.path
  return tabPath(tab)
}

export async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text)
    return
  } catch {
    // The web view may refuse the asynchronous clipboard; the selection copy still works.
  }
  const area = document.createElement('textarea')
  area.value = text
  area.style.position = 'fixed'
  area.style.opacity = '0'
  document.body.append(area)
  area.select()
  document.execCommand('copy')
  area.remove()
}

// Untitled text tabs are never "saved", whether or not they hold text.
function isSaved(tab: Tab): boolean {
  const untitled = tab.kind === 'text' && !tab.doc.path && !tab.doc.remote
  return !tab.dirty && !untitled
}

export function tabMenuItems(tab: Tab, group: EditorGroup, groupIndex: number): MenuItem[] {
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
