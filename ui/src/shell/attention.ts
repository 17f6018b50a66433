// Asking for the user's attention while the window is in the background. The desktop window gets
// its urgency hint (the taskbar flashes it) until the window has the focus again; a browser tab
// has no such hint, so its title is marked until the tab has the focus again.
import { shell } from './index'

export type AttentionKind = 'critical' | 'informational'

export const ATTENTION_MARK = '• '
let waiting = false

function clear(): void {
  if (!waiting) return
  waiting = false
  if (shell().kind === 'browser') {
    if (document.title.startsWith(ATTENTION_MARK)) document.title = document.title.slice(ATTENTION_MARK.length)
  } else {
    void shell().window('request_user_attention', { value: null }).catch(() => undefined)
  }
}

export function requestWindowAttention(kind: AttentionKind): void {
  if (typeof document === 'undefined' || document.hasFocus()) return
  if (!waiting) window.addEventListener('focus', clear, { once: true })
  waiting = true
  if (shell().kind === 'browser') {
    if (!document.title.startsWith(ATTENTION_MARK)) document.title = ATTENTION_MARK + document.title
  } else {
    void shell().window('request_user_attention', { value: kind === 'critical' ? 1 : 2 }).catch(() => undefined)
  }
}
