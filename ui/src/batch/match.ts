// Testing a batch condition's regular expression against a command's output. The pattern and the
// output may come from anywhere (a server's answer, a pasted batch), and a backtracking pattern can
// take hours on a short line, so the test runs in a worker that is ended after a time limit.
export type MatchAnswer = boolean | 'invalid' | 'timeout' | 'unavailable'

export type RegexTest = (source: string, flags: string, text: string) => Promise<MatchAnswer>

export const MATCH_LIMIT_MS = 2000

let worker: Worker | null = null
let queue: Promise<unknown> = Promise.resolve()

function startWorker(): Worker | null {
  if (typeof Worker === 'undefined') return null
  try {
    return new Worker(new URL('./regexWorker.ts', import.meta.url), { type: 'module' })
  } catch {
    return null
  }
}

function testOnce(source: string, flags: string, text: string, limit: number): Promise<MatchAnswer> {
  worker ??= startWorker()
  const w = worker
  if (!w) return Promise.resolve('unavailable')
  return new Promise((resolve) => {
    const finish = (answer: MatchAnswer, keep: boolean) => {
      clearTimeout(timer)
      w.onmessage = null
      w.onerror = null
      if (!keep) {
        w.terminate()
        if (worker === w) worker = null
      }
      resolve(answer)
    }
    const timer = setTimeout(() => finish('timeout', false), limit)
    w.onmessage = (event: MessageEvent<boolean | 'invalid'>) => finish(event.data, true)
    w.onerror = () => finish('unavailable', false)
    w.postMessage({ source, flags, text })
  })
}

/** Tests `source` with `flags` against `text` off the window's thread, one test at a time. */
export const boundedRegexTest: RegexTest = (source, flags, text) => {
  const answer = queue.then(() => testOnce(source, flags, text, MATCH_LIMIT_MS))
  queue = answer.catch(() => undefined)
  return answer
}

/** `text` as a pattern that matches exactly it. */
export function escapeRegex(text: string): string {
  return text.replace(/[\\^$.*+?()[\]{}|/]/g, '\\$&')
}
