// The Compare menu's commands take over the registry's records of the same ids, keeping their
// titles, categories, enabling tests and keys.
import { getCommand, registerCommands, type Command } from '../commands/registry'
import { overlayState } from '../commands/context'
import { editorHooks } from '../editor'
import { currentTab, currentTextTab } from '../workbench/model'
import { documentLocation } from '../editor/gutters'
import { documentMarks } from './marks'
import {
  activeControls,
  compareTabWithFile,
  compareWithClipboard,
  compareWithHead,
  compareWithSaved,
  groupSyncOn,
  pickFilesToCompare,
  pickFoldersToCompare,
  type CompareControls,
} from './store'
import { toggleGroupSync } from './sync'

function control(name: keyof CompareControls): () => void {
  return () => activeControls()?.[name]()
}

const runs: Record<string, Command['run']> = {
  'compare.files': () => pickFilesToCompare(),
  'compare.withFile': () => {
    const tab = currentTab()
    if (tab && tab.kind !== 'compare') compareTabWithFile(tab)
  },
  'compare.withSaved': () => {
    const tab = currentTextTab()
    if (tab?.doc.loaded) compareWithSaved(tab)
  },
  'compare.withClipboard': () => {
    const tab = currentTextTab()
    return tab?.doc.loaded ? compareWithClipboard(tab) : undefined
  },
  'compare.withHead': () => {
    const tab = currentTextTab()
    return tab && documentLocation(tab.doc) ? compareWithHead(tab) : undefined
  },
  'compare.folders': () => pickFoldersToCompare(),
  'compare.syncGroups': () => toggleGroupSync(),
  'compare.next': control('next'),
  'compare.previous': control('previous'),
  'compare.copyToRight': control('copyToRight'),
  'compare.copyToLeft': control('copyToLeft'),
}

let marksHooked = false

/** Called once after the command set is registered, before the first document is made. */
export function registerCompareCommands(): void {
  overlayState.groupsSynced = groupSyncOn
  if (!marksHooked) {
    // Every document's state can carry the marks of synced groups.
    editorHooks.extensions.push(documentMarks)
    marksHooked = true
  }
  const replaced: Command[] = []
  for (const [id, run] of Object.entries(runs)) {
    const known = getCommand(id)
    if (known) replaced.push({ ...known, run })
  }
  registerCommands(replaced)
}
