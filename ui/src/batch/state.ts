// The batches of a window that other modules read without loading the runner: the runs by
// terminal, the dialog's request and the store of saved batches and recent runs.
import { reactive, shallowRef } from 'vue'
import type { BatchStep } from './parse'

export type StepState = 'pending' | 'running' | 'waiting' | 'done' | 'skipped' | 'notMet' | 'notRun'

export interface LoopIter {
  item: string
  value: string
  n: number
  total: number
  run: number
}

export interface RunStep extends BatchStep {
  state: StepState
  output: string
  cut: boolean
  fullScreen: boolean
  ms: number
  rudi: number | null
  why: string | null
  attempts: number
  firstAt: number
  windowAt: number
  tryBase: number
  retryAt: number
  iters: LoopIter[]
  ends: number[]
  summary: string[]
}

export interface ScriptRef {
  name: string
  rel: string
  path: string
}

export interface BatchRun {
  key: string
  steps: RunStep[]
  current: number
  state: 'running' | 'paused' | 'done' | 'stopped'
  needsYou: 'decide' | 'screen' | 'answer' | 'follow' | null
  where: string
  startedAt: number
  endedAt: number | null
  stopReason: string | null
  listOpen: boolean
  folded: boolean
  script: ScriptRef | null
  logPath: string | null
  source: string
}

export const batchRuns = reactive(new Map<string, BatchRun>())

export interface BatchDialogRequest {
  key: string | null
  text?: string
  script?: ScriptRef | null
  pick: boolean
}

export const batchDialogRequest = shallowRef<BatchDialogRequest | null>(null)

export interface BatchFolderInfo {
  path: string
  internal: boolean
}

export interface BatchScriptInfo extends ScriptRef {
  description: string
  lines: number
  modified: number
}

export interface BatchLogInfo {
  path: string
  script: string
  place: string
  stamp: string
  summary: string
  modified: number
  size: number
}

export const batchStore = reactive({
  folder: null as BatchFolderInfo | null,
  scripts: [] as BatchScriptInfo[],
  runs: [] as BatchLogInfo[],
  loaded: false,
  error: null as string | null,
})
