// Waiting in a unit test for what comes later: a module loaded on first use, a timer or an answer
// of the code under test. A wait only catches a hang, so it stands far above what a loaded two-core
// machine needs, and under a test's own limit (vite.config.ts), so that a hang is reported here,
// with the check's last failure.
import { vi } from 'vitest'

const HANG_MS = 60_000

/** Runs `check` until it returns without throwing (and what it returns is not a rejection). */
export function eventually<T>(check: () => T | Promise<T>): Promise<T> {
  return vi.waitFor(check, { timeout: HANG_MS })
}
