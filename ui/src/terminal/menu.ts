// The context menu of a terminal, the same from its tab and from its screen: every item acts on
// that terminal, not on the active one.
import type { MenuItem } from '../commands/menus/menu'
import { keysForCommand } from '../commands/keymap'
import { translate } from '../i18n'
import {
  clearTerminal,
  closeTerminal,
  copyTerminalSelection,
  pasteIntoTerminal,
  renameTerminal,
  restartTerminal,
  selectAllTerminal,
  splitTerminal,
} from './manager'
import { terminals } from './state'

export function terminalMenuItems(key: string): MenuItem[] {
  const record = terminals.find((t) => t.key === key)
  if (!record) return []
  const item = (command: string, label: string, run: () => unknown, disabled = false): MenuItem =>
    ({ label: translate(label), keys: keysForCommand(command), disabled, run })
  return [
    item('terminal.copy', 'term.copy', () => copyTerminalSelection(key)),
    item('terminal.paste', 'term.paste', () => pasteIntoTerminal(key)),
    item('terminal.selectAll', 'term.selectAll', () => selectAllTerminal(key)),
    { separator: true },
    item('terminal.batch', 'term.batch.menu', () => import('../batch/store').then((m) => m.openBatchDialog(key)),
      record.status !== 'running'),
    { separator: true },
    item('terminal.rename', 'term.rename', () => renameTerminal(key)),
    item('terminal.clear', 'term.clear', () => clearTerminal(key)),
    item('terminal.restart', 'term.restart', () => restartTerminal(key)),
    item('terminal.split', 'term.split', () => splitTerminal(key)),
    { separator: true },
    item('terminal.close', 'term.close', () => closeTerminal(key)),
  ]
}
