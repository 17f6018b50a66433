// The permissions dialog of a server path: which path it shows, and the two ways it writes a
// mode, octal digits and read/write/execute boxes, kept in step through one number.
import { shallowRef } from 'vue'

// The path ("ssh://<connection>/<path>") whose permissions the dialog shows; null while closed.
export const permissionsDialog = shallowRef<{ path: string } | null>(null)

export function openPermissions(path: string): void {
  permissionsDialog.value = { path }
}

// What the server takes: permission bits, set-user-id, set-group-id and sticky.
export const MODE_MASK = 0o7777

export const CLASSES = ['owner', 'group', 'others'] as const
export const RIGHTS = ['read', 'write', 'execute'] as const

/** The bit of one box: owner read is 0o400, others execute 0o001. */
export function modeBit(klass: number, right: number): number {
  return 0o400 >> (klass * 3 + right)
}

/** The digits shown for a mode: three, or four when a special bit is set. */
export function formatMode(mode: number): string {
  const masked = mode & MODE_MASK
  return masked.toString(8).padStart(masked > 0o777 ? 4 : 3, '0')
}

/** The mode typed as one to four octal digits (as chmod takes them), or null when it is not one. */
export function parseMode(text: string): number | null {
  const digits = text.trim()
  if (!/^[0-7]{1,4}$/.test(digits)) return null
  return parseInt(digits, 8)
}

/** The mode with one box's bit set or cleared; the other bits stay. */
export function withBit(mode: number, bit: number, on: boolean): number {
  return on ? mode | bit : mode & ~bit
}

/** What files below a folder get by default: the folder's read and write bits, no execute or special bits. */
export function fileModeFor(folderMode: number): number {
  return folderMode & 0o666
}
