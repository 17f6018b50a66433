// The command registry: every action a key, menu, palette row or button can start is one named
// record here, run by id. A failing action is reported to the listeners (an error toast), never
// thrown at the caller.
import { errorText, translate } from '../i18n'

export interface Command {
  id: string
  title: () => string
  category?: () => string
  enabled?: () => boolean
  hidden?: boolean
  // Starts a program or a shell chosen from its argument: a caller acting for an AI agent must
  // refuse or ask the user before running it.
  startsPrograms?: boolean
  run: (arg?: unknown) => unknown
}

const registry = new Map<string, Command>()
const failureListeners: ((text: string) => void)[] = []

// A later record with an id already known replaces it in place, keeping its position.
export function registerCommands(list: readonly Command[]): void {
  for (const command of list) registry.set(command.id, command)
}

export function getCommand(id: string): Command | undefined {
  return registry.get(id)
}

export function listCommands(): Command[] {
  return [...registry.values()]
}

export function canRunCommand(id: string): boolean {
  const command = registry.get(id)
  if (!command) return false
  if (!command.enabled) return true
  try {
    return command.enabled() === true
  } catch (e) {
    console.error(`enablement of ${id} failed`, e)
    return false
  }
}

export function onCommandError(listener: (text: string) => void): void {
  failureListeners.push(listener)
}

export function reportCommandFailure(id: string, failure: unknown): void {
  const text = errorText(failure)
  console.error(`command ${id} failed:`, failure)
  for (const listener of failureListeners) listener(text)
}

function isThenable(value: unknown): value is PromiseLike<unknown> {
  return typeof value === 'object' && value !== null && typeof (value as { then?: unknown }).then === 'function'
}

export function runCommand(id: string, arg?: unknown): boolean {
  if (!canRunCommand(id)) return false
  const command = registry.get(id)!
  try {
    const result = command.run(arg)
    if (isThenable(result)) result.then(undefined, (failure) => reportCommandFailure(id, failure))
  } catch (failure) {
    reportCommandFailure(id, failure)
  }
  return true
}

// The failure of a command whose work belongs to a part of the program not present yet: the
// command is listed and bound, and says plainly that it cannot act.
export function notAvailable(id: string): { rudi: string; message: string; detail: string } {
  const title = registry.get(id)?.title() ?? id
  return { rudi: 'notAvailable', message: translate('error.notAvailable', { detail: title }), detail: title }
}
