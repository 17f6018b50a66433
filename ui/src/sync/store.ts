// The window's view of settings sync: the last status the back end sent, the dialog's flag, and
// the handlers that reload what sync wrote on this computer.
import { ref } from 'vue'

import { backend } from '../backend'

export interface DeviceStatus {
  id: string
  name: string
  os: string
  app: string
  seen: number
  me: boolean
  stale: boolean
}

export interface SyncStatus {
  state: string
  last: number
  error: string | null
  folder: string
  deviceId: string
  deviceName: string
  groups: string[]
  devices: DeviceStatus[]
}

export const offStatus = (): SyncStatus => ({
  state: 'off', last: 0, error: null, folder: '', deviceId: '', deviceName: '', groups: [], devices: [],
})

export const syncGroupList = ['servers', 'keys', 'secrets', 'settings', 'themes', 'batches']
export const syncState = ref<SyncStatus>(offStatus())
export const syncDialogOpen = ref(false)

const FOCUS_RUN_MS = 60_000
let lastFocusRun = 0
const ignore = () => undefined

export type SyncAppliedHandler = (groups: string[]) => unknown
const appliedHandlers: SyncAppliedHandler[] = []
// Events are handled one after another, so that two reloads of one file never interleave.
let appliedQueue: Promise<void> = Promise.resolve()

export function addSyncAppliedHandler(handler: SyncAppliedHandler): void {
  appliedHandlers.push(handler)
}

function isStatus(value: unknown): value is SyncStatus {
  return typeof value === 'object' && value !== null && typeof (value as SyncStatus).state === 'string'
}

export function setSyncStatus(value: unknown): void {
  if (isStatus(value)) syncState.value = { ...offStatus(), ...value }
}

export function openSyncDialog(): void {
  syncDialogOpen.value = true
}

// Runs the applied handlers in the order they were added, each awaited; a failing one is passed over.
export function runSyncApplied(payload: unknown): Promise<void> {
  const groups = typeof payload === 'object' && payload !== null ? (payload as { groups?: unknown }).groups : null
  if (!Array.isArray(groups)) return appliedQueue
  const names = groups.filter((g): g is string => typeof g === 'string')
  appliedQueue = appliedQueue.then(async () => {
    for (const handler of appliedHandlers) {
      try {
        await handler(names)
      } catch {
        // The next handler still runs.
      }
    }
  })
  return appliedQueue
}

function onFocus(): void {
  const state = syncState.value.state
  if (state !== 'ok' && state !== 'error') return
  if (Date.now() - lastFocusRun <= FOCUS_RUN_MS) return
  lastFocusRun = Date.now()
  backend.syncNow().then(setSyncStatus, ignore)
}

export async function startSync(): Promise<() => void> {
  const stops: (() => void)[] = []
  for (const subscription of [backend.onSyncStatus(setSyncStatus), backend.onSyncApplied((payload: unknown) => void runSyncApplied(payload))]) {
    try {
      const end = await subscription
      stops.push(() => void end().catch(ignore))
    } catch {
      // The window goes on without that event.
    }
  }
  backend.syncStatus().then(setSyncStatus, ignore)
  window.addEventListener('focus', onFocus)
  stops.push(() => window.removeEventListener('focus', onFocus))
  return () => stops.forEach((stop) => stop())
}
