// The clipboard the user sees. In the desktop window that is the back end's (the system's); in
// a browser tab it is the browser's, which the back end cannot reach (it may even run on
// another machine), so the browser's is asked first.
import { backend } from '../backend'
import { translate } from '../i18n'
import { shell } from '../shell'
import { showToast } from '../dialogs/toasts'

// True once the text is on the page's clipboard.
export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text)
    return true
  } catch {
    // The web view may refuse the asynchronous clipboard; the selection copy still works.
  }
  const area = document.createElement('textarea')
  area.value = text
  area.style.position = 'fixed'
  area.style.opacity = '0'
  document.body.append(area)
  area.select()
  let copied = false
  try {
    copied = document.execCommand('copy') === true
  } catch {
    copied = false
  }
  area.remove()
  return copied
}

export const inBrowserTab = () => shell().kind !== 'desktop'

// The browser's clipboard text, or null outside a browser tab or when the browser refuses to
// let the page read it.
export async function browserClipboardText(): Promise<string | null> {
  if (!inBrowserTab()) return null
  try {
    return await navigator.clipboard.readText()
  } catch {
    return null
  }
}

// Where the program's own copies go: the browser's clipboard in a browser tab, the system's
// (through the back end) in the desktop window. False when the text did not get there.
export async function copyToClipboard(text: string): Promise<boolean> {
  if (inBrowserTab()) return copyText(text)
  try {
    await backend.clipboardSetText(text)
    return true
  } catch {
    return false
  }
}

// The clipboard the user sees: the browser's in a browser tab (the back end's would be another
// machine's), where a refusal is told rather than met with other text; the system's in the
// desktop window. Empty when there is nothing to paste.
export async function clipboardText(): Promise<string> {
  if (inBrowserTab()) {
    const browser = await browserClipboardText()
    if (browser === null) showToast(translate('notice.clipboardReadRefused'), 'info', { timeout: 8000 })
    return browser ?? ''
  }
  try {
    return String((await backend.clipboardText()) ?? '')
  } catch {
    return ''
  }
}
