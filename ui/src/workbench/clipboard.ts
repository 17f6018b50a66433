// The clipboard the user sees. In the desktop window that is the back end's (the system's); in
// a browser tab it is the browser's, which the back end cannot reach (it may even run on
// another machine), so the browser's is asked first.
import { backend } from '../backend'
import { shell } from '../shell'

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

// The browser's clipboard first, else the back end's (where the program's own Copy path and
// terminal copies go); empty when neither has text.
export async function clipboardText(): Promise<string> {
  const browser = await browserClipboardText()
  if (browser) return browser
  try {
    return String((await backend.clipboardText()) ?? '')
  } catch {
    return ''
  }
}
