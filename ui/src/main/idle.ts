// Work that can wait: it runs when the page has a moment free, not just before a frame that typing
// waits for (on the next turn where the engine has no idle callbacks).
export function whenIdle(run: () => void): void {
  if (typeof requestIdleCallback === 'function') requestIdleCallback(run, { timeout: 1000 })
  else setTimeout(run, 0)
}
