// How a pane loads the text of a tab it shows for the first time: the window's session loads it
// (from its kept buffer, else from the file); installed at start-up.
import type { TextTab } from '../model'

let loader: (tab: TextTab) => Promise<boolean> = async (tab) => tab.doc.loaded

export function setTabLoader(load: (tab: TextTab) => Promise<boolean>): void {
  loader = load
}

export function loadTab(tab: TextTab): Promise<boolean> {
  return loader(tab)
}
