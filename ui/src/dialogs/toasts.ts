// Toasts: short messages at the bottom right, some with action buttons.
import { reactive } from 'vue'

export type ToastKind = 'info' | 'success' | 'warning' | 'error' | 'question'

export interface ToastAction {
  label: string
  run: () => void
}

export interface Toast {
  id: number
  text: string
  kind: ToastKind
  timeout: number
  actions?: ToastAction[]
  key?: string
}

export interface ToastOptions {
  timeout?: number
  actions?: ToastAction[]
  key?: string
}

export const toasts = reactive<Toast[]>([])
let nextId = 1

export function showToast(text: string, kind: ToastKind = 'info', options: ToastOptions = {}): number {
  const timeout = options.timeout ?? (kind === 'info' ? 4000 : 0)
  const toast: Toast = { id: nextId++, text, kind, timeout, actions: options.actions, key: options.key }
  if (toast.key !== undefined) dismissToastsWithKey(toast.key)
  toasts.push(toast)
  if (timeout !== 0) setTimeout(() => dismissToast(toast.id), timeout)
  return toast.id
}

export function dismissToast(id: number): void {
  const at = toasts.findIndex((t) => t.id === id)
  if (at >= 0) toasts.splice(at, 1)
}

export function dismissToastsWithKey(key: string): void {
  for (let i = toasts.length - 1; i >= 0; i--) if (toasts[i].key === key) toasts.splice(i, 1)
}

export function runToastAction(toast: Toast, action: ToastAction): void {
  dismissToast(toast.id)
  action.run()
}
