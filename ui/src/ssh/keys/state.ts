// Which of the key dialogs is open: the key assistant (with the connections its opener chose),
// the keys window, the bulk connections dialog.
import { shallowRef } from 'vue'

export interface KeyPairInfo {
  path: string
  public: string
  algorithm: string
  fingerprint: string
  comment: string
  encrypted: boolean
}

export interface KeyPlace {
  connection: string
  host: string
  user: string
  since: number
  checked: number
}

export const keyAssistant = shallowRef<{ ids: string[] | null } | null>(null)
export const keysWindow = shallowRef(false)
export const bulkDialog = shallowRef(false)

export function openKeyAssistant(ids: string[] | null = null): void {
  keysWindow.value = false
  keyAssistant.value = { ids }
}

export const fileName = (path: string) => path.split('/').pop() ?? path
