// What Save does in a text comparison: each side with unsaved edits is saved through its tab (an
// open document's own tab, or the file's tab the comparison keeps); a fixed text (the saved
// version, the clipboard, HEAD) has none and is never written.
import { saveTab, type TextTab } from '../workbench/model'

/** Saves the sides' tabs that hold unsaved edits; one failing does not keep the others unsaved. */
export async function saveEditedSides(tabs: readonly (TextTab | null)[]): Promise<boolean> {
  let all = true
  for (const tab of tabs) {
    if (!tab || !(tab.dirty || tab.doc.dirty())) continue
    if (!(await saveTab(tab))) all = false
  }
  return all
}
