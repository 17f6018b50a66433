// The PHP that the analysis panel runs a project with: the interpreters `analysisPhp` lists, the
// one it chose and why, the one the user picked instead, and, on a server where the login user
// is not the folder's owner, the answer to "Run PHP as whom?".
import { reactive } from 'vue'
import { backend } from '../backend'
import { errorText } from '../i18n'

export interface PhpBinary {
  path: string
  version: string
  default: boolean
}

export interface PhpEnvironment {
  binaries: PhpBinary[]
  hints: Record<string, unknown>
  choice: { path: string | null; reason: string }
  user: string | null
  owner: string | null
}

/** Who runs PHP on a server: the folder's owner, the connected user (null) or a typed name. */
export type RunAsAnswer = { kind: 'owner' } | { kind: 'connected' } | { kind: 'other'; name: string }

export const php = reactive({
  project: '' as string,
  env: null as PhpEnvironment | null,
  loading: false,
  error: null as string | null,
  picked: null as string | null,
  runAs: null as RunAsAnswer | null,
  // A run waits for the question's answer.
  asking: false,
  other: '',
})

let answered: ((answer: RunAsAnswer | null) => void) | null = null
// The open question: every run or view that waits for it meanwhile gets the same answer.
let question: Promise<boolean> | null = null
// The look at the interpreters under way, which a run started meanwhile waits for.
let loading: Promise<void> | null = null
let loads = 0

function pendingLoad(): Promise<void> | null {
  return loading
}

function projectKey(connection: string | null, root: string): string {
  return `${connection ?? ''}\u0000${root}`
}

/** Reads the interpreters of a project (again with `refresh`); a new project forgets the answers. */
export function loadPhp(connection: string | null, root: string, refresh = false): Promise<void> {
  const key = projectKey(connection, root)
  if (php.project !== key) {
    php.project = key
    php.env = null
    php.picked = null
    php.runAs = null
  }
  php.loading = true
  php.error = null
  const turn = ++loads
  const load = (async () => {
    try {
      const env = (await backend.analysisPhp(connection, root, refresh || null)) as PhpEnvironment
      if (turn === loads) php.env = env
    } catch (failure) {
      if (turn === loads) php.error = errorText(failure)
    } finally {
      // Only the latest look counts; an earlier one that answers late changes nothing.
      if (turn === loads) {
        loading = null
        php.loading = false
      }
    }
  })()
  loading = load
  return load
}

/** The interpreters of `connection` and `root` are known (or could not be read). */
export async function phpKnown(connection: string | null, root: string): Promise<void> {
  const key = projectKey(connection, root)
  if (!loading || php.project !== key) {
    if (!php.env || php.project !== key) await loadPhp(connection, root)
    return
  }
  // A look started meanwhile (a refresh) is waited for too.
  for (let pending = pendingLoad(); pending && php.project === key; pending = pendingLoad()) await pending
}

/** The interpreter of the runs: the user's pick while it is still listed, else the choice. */
export function phpPath(env: PhpEnvironment | null = php.env, picked: string | null = php.picked): string {
  if (picked && env?.binaries.some((b) => b.path === picked)) return picked
  return env?.choice.path ?? 'php'
}

/** True on a server whose login user is not the owner of the project folder. */
export function needsRunAs(env: PhpEnvironment | null = php.env): boolean {
  return !!env?.user && !!env.owner && env.user !== env.owner
}

/** The `runAs` a PHP run takes for an answer. */
export function runAsName(answer: RunAsAnswer | null, env: PhpEnvironment | null = php.env): string | null {
  if (!answer || answer.kind === 'connected') return null
  if (answer.kind === 'owner') return env?.owner ?? null
  return answer.name.trim() || null
}

/** Asks "Run PHP as whom?" when it matters and was not answered yet; false when dismissed. */
export function settleRunAs(): Promise<boolean> {
  if (!needsRunAs() || php.runAs) return Promise.resolve(true)
  if (question) return question
  php.asking = true
  php.other = ''
  question = new Promise((resolve) => {
    answered = (answer) => {
      php.asking = false
      answered = null
      question = null
      if (answer) php.runAs = answer
      resolve(!!answer)
    }
  })
  return question
}

export function answerRunAs(answer: RunAsAnswer | null): void {
  answered?.(answer)
}

/** What `analysisExec` and `analysisBridge` are told about the PHP to run. */
export function runSpec(timeoutSecs?: number): Record<string, unknown> {
  const spec: Record<string, unknown> = {
    php: phpPath(),
    runAs: runAsName(php.runAs),
    connected: php.env?.user ?? null,
  }
  if (timeoutSecs !== undefined) spec.timeoutSecs = timeoutSecs
  return spec
}
