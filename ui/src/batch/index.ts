// Batches of commands. The state and the store load with the window; the runner, which needs the
// terminals' emulators, is a chunk loaded with them.
export { batchDialogRequest, batchRuns, batchStore } from './state'
export type { BatchRun, RunStep, ScriptRef } from './state'
export { newBatchDialog, openBatchDialog, refreshBatches } from './store'
export const loadBatchRunner = () => import('./runner')
