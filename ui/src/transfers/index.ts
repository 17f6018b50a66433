export { cancelTransfer, dismissTransfer, newJobId, queueTransfer, resumeTransfer, transfers } from './store'
export type { ConflictPolicy, Direction, TransferJob, TransferProgress, TransferRequest } from './store'
export { default as TransferCards } from './TransferCards.vue'
