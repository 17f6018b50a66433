// The SSH connections of the window, for the rest of the front end.
export * from './store'
export { connectionDialog, installReconnectNeed, openAsProjectFolder, openConnectionDialog, remoteLocation } from './actions'
