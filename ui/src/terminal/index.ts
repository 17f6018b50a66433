// Terminals. The list and path quoting load with the window; the emulator, its manager and the
// panel are a chunk of their own, loaded on the first use (`loadTerminals`).
export {
  activeTerminalKey,
  currentTerminal,
  terminalFind,
  terminals,
  type TerminalOptions,
  type TerminalProfileInfo,
  type TerminalRecord,
} from './state'
export { hasControlCharacter, quotePath } from './quote'

export const loadTerminals = () => import('./manager')
