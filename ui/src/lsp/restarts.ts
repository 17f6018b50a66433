// When a language server that was running dies, it is started again by itself after a pause
// that doubles each time (1 s, 2 s, 4 s ...), at most five times in three minutes; past that it
// stays stopped until the user restarts the servers.
export const RESTART_LIMIT = 5
export const RESTART_WINDOW_MS = 3 * 60_000
export const FIRST_RESTART_MS = 1000

export class RestartPolicy {
  private readonly deaths = new Map<string, number[]>()

  /** A death of the server under this key at `now`: the pause before its restart, or null when
   * it died too often to be started again. */
  next(key: string, now: number): number | null {
    const recent = (this.deaths.get(key) ?? []).filter((at) => now - at < RESTART_WINDOW_MS)
    recent.push(now)
    this.deaths.set(key, recent)
    if (recent.length > RESTART_LIMIT) return null
    return FIRST_RESTART_MS * 2 ** (recent.length - 1)
  }

  forget(): void {
    this.deaths.clear()
  }
}
