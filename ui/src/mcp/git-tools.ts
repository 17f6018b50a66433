// The window tools over git: the status of a repository, its history and its diff, through the
// same commands as the git panel.
import { backend } from '../backend'
import { historyArgs, gitOk, parseHistory } from '../git/actions'
import { workspace } from '../workbench/model'
import { booleanProp, integer, integerProp, keepEnd, objectSchema, readOnly, text, textProp, boolean, type Args, type WindowTool } from './schema'

const LOG_LIMIT = 20
const LOG_MOST = 500

interface Status {
  top: string
  [key: string]: unknown
}

// The repository that holds the folder "path" (default: the window's first folder).
async function repository(args: Args): Promise<Status> {
  const dir = text(args, 'path') ?? workspace.folders[0]
  if (!dir) throw new Error('This window has no folder: give path.')
  const reply = (await backend.gitStatus(dir)) as Status | null
  if (!reply || typeof reply.top !== 'string') throw new Error(`${dir} is not inside a git repository.`)
  return reply
}

// A file named by its absolute path becomes relative to the top, as git wants it.
function relativeFile(top: string, file: string | null): string | null {
  if (file === null) return null
  const base = top.endsWith('/') ? top : `${top}/`
  return file.startsWith(base) ? file.slice(base.length) : file
}

async function gitLog(args: Args) {
  const { top } = await repository(args)
  const limit = Math.min(LOG_MOST, Math.max(1, integer(args, 'limit', LOG_LIMIT)))
  const rel = relativeFile(top, text(args, 'file'))
  const commits = parseHistory(await gitOk(top, historyArgs(rel, 0, limit)))
  return {
    top,
    commits: commits.map((c) => ({
      hash: c.hash,
      author: c.author,
      date: new Date(c.time * 1000).toISOString(),
      refs: c.refs,
      subject: c.subject,
    })),
  }
}

async function gitDiff(args: Args) {
  const { top } = await repository(args)
  const rel = relativeFile(top, text(args, 'file'))
  const staged = boolean(args, 'staged', false)
  const output = await gitOk(top, ['diff', ...(staged ? ['--cached'] : []), '--', ...(rel ? [rel] : [])])
  const { text: diff, truncated } = keepEnd(output)
  return { top, staged, file: rel, truncated, diff }
}

const folderProp = textProp("A folder inside the repository (default: the window's first folder).")

export const gitTools: WindowTool[] = [
  {
    name: 'git_status',
    title: 'Git status',
    description:
      'The status of the git repository that holds a folder: its top, branch, upstream, commits ahead and behind, and the changed files as [path, code] pairs with the two letters of git status --short.',
    inputSchema: objectSchema({ path: folderProp }),
    annotations: readOnly,
    run: repository,
  },
  {
    name: 'git_log',
    title: 'Git history',
    description: 'The latest commits of the repository that holds a folder, newest first, optionally only those that changed one file.',
    inputSchema: objectSchema({
      path: folderProp,
      file: textProp('Only commits that changed this file (absolute, or relative to the top).'),
      limit: integerProp('At most this many commits (default 20, up to 500).'),
    }),
    annotations: readOnly,
    run: gitLog,
  },
  {
    name: 'git_diff',
    title: 'Git diff',
    description: 'The unified diff of the work tree against the index (or, with staged, of the index against the last commit), of the whole repository or of one file. A long diff keeps its last 60,000 characters.',
    inputSchema: objectSchema({
      path: folderProp,
      file: textProp('Only this file (absolute, or relative to the top).'),
      staged: booleanProp('The staged changes instead (default false).'),
    }),
    annotations: readOnly,
    run: gitDiff,
  },
]
