// Commands and keys: the registry, the window's command set, the keymaps and the key dispatcher.
// Start-up order: registerAllCommands(), installKeyDispatch(), setDispatchSuspended(test), then
// loadKeybindings(read) once the settings are loaded; onCommandError shows failures as toasts.
export {
  canRunCommand,
  getCommand,
  listCommands,
  notAvailable,
  onCommandError,
  registerCommands,
  reportCommandFailure,
  runCommand,
  type Command,
} from './registry'
export {
  baseBindings,
  effectiveBindings,
  eventKeys,
  formatKeys,
  installKeyDispatch,
  keybindingsTemplate,
  keysForCommand,
  KEYBINDINGS_FILE,
  loadKeybindings,
  normalizeKeys,
  pendingChord,
  setBindingFilter,
  setContextEvaluator,
  setDispatchSuspended,
  setProfileBindings,
  setUserBindings,
  suspendWhile,
  userBindings,
  whenHolds,
  type BaseBinding,
  type Binding,
  type UserBinding,
} from './keymap'
export { contextNames, evaluateContext, overlayState, terminalFilter } from './context'
export { allCommands, isHandheld, openNewWindow, registerAllCommands, toggleTool } from './allCommands'
export { flushZoom, zoomArea, zoomSettings, type ZoomArea } from './zoom'
export { openLocation, quietJumps, recentLocations, recordJump, stepHistory, type Location } from './navigation'
export { formatSize } from './diagnostics'
