// Whether a project's ".h" headers are C++: clangd reads a header sent as "c" as C, and every
// "#include <string>" in it becomes an error. A compile_commands.json that compiles C++ decides;
// without one, any C++ source in the project does.
import { backend } from '../backend'
import { queryFileIndex } from '../commands/palette/items'

const CPP_SOURCE = /\.(cc|cpp|cxx|c\+\+|C|hh|hpp|hxx|h\+\+|ipp|tpp|ixx|cppm)$/
const CPP_FLAG = /(^|\s)(-x\s*c\+\+(-header)?|-std=(c|gnu)\+\+\w*|--driver-mode=(g\+\+|cl))(?=\s|$)/
const CPP_COMPILER = /(^|[\s/\\])[\w.-]*(\+\+|clang-cl|cl\.exe)(-[\d.]+)?$/
const COMPILE_DB_LIMIT = 16 * 1024 * 1024

interface CompileEntry {
  file?: unknown
  command?: unknown
  arguments?: unknown
}

/** What a compile_commands.json says: true when it compiles any C++, false when it compiles
 * only C, null when it is not such a file or lists nothing. */
export function compileCommandsSayCpp(text: string): boolean | null {
  let entries: unknown
  try {
    entries = JSON.parse(text)
  } catch {
    return null
  }
  if (!Array.isArray(entries) || entries.length === 0) return null
  for (const entry of entries as CompileEntry[]) {
    if (!entry || typeof entry !== 'object') continue
    if (typeof entry.file === 'string' && CPP_SOURCE.test(entry.file)) return true
    const words = Array.isArray(entry.arguments) ? entry.arguments.filter((a): a is string => typeof a === 'string') : []
    const command = typeof entry.command === 'string' ? entry.command : words.join(' ')
    const compiler = words[0] ?? command.trim().split(/\s+/)[0] ?? ''
    if (CPP_FLAG.test(command) || CPP_COMPILER.test(compiler)) return true
  }
  return false
}

async function readCompileCommands(root: string): Promise<boolean | null> {
  for (const folder of [root, `${root}/build`]) {
    try {
      const reply = (await backend.textOpen(`${folder}/compile_commands.json`, { maxBytes: COMPILE_DB_LIMIT, maxLine: null, encoding: null, forceText: null })) as Record<string, unknown>
      if (reply?.kind !== 'text') continue
      const said = compileCommandsSayCpp(String(reply.text ?? ''))
      if (said !== null) return said
    } catch {
      // No such file here: the next place, then the project's sources.
    }
  }
  return null
}

async function hasCppSources(root: string): Promise<boolean> {
  const prefix = root.endsWith('/') ? root : `${root}/`
  for (const extension of ['.cpp', '.cc', '.cxx', '.hpp']) {
    const hits = await queryFileIndex(extension)
    if (hits.some((hit) => hit.path.startsWith(prefix) && CPP_SOURCE.test(hit.path))) return true
  }
  return false
}

export interface ProjectHeaders {
  cpp: boolean
  // Whether a compile_commands.json decided: clangd then finds each header's command itself.
  fromDatabase: boolean
}

/** Whether the ".h" files under a project folder are C++. Never fails: C when nothing says. */
export async function headersAreCpp(root: string): Promise<ProjectHeaders> {
  try {
    const said = await readCompileCommands(root)
    if (said !== null) return { cpp: said, fromDatabase: true }
    return { cpp: await hasCppSources(root), fromDatabase: false }
  } catch {
    return { cpp: false, fromDatabase: false }
  }
}

/** What the flags of a compile_flags.txt say: C++, C, or nothing (null). */
export function compileFlagsSayCpp(flags: readonly string[]): boolean | null {
  const line = flags.join(' ')
  if (CPP_FLAG.test(line)) return true
  if (/(^|\s)(-std=(c|gnu|iso9899:)\w*|-x\s*c(-header)?)(?=\s|$)/.test(line)) return false
  return null
}

export interface HeaderSetup {
  cpp: boolean
  // For clangd: the command to compile the header with, when the nearest compile_flags.txt would
  // have it read as C (clang takes ".h" for C whatever the flags).
  command: { workingDirectory: string; compilationCommand: string[] } | null
}

async function nearestCompileFlags(root: string, path: string): Promise<{ dir: string; flags: string[] } | null> {
  const top = root.replace(/\/+$/, '')
  for (let dir = path.slice(0, path.lastIndexOf('/')); dir.length >= top.length && dir; dir = dir.slice(0, dir.lastIndexOf('/'))) {
    try {
      const reply = (await backend.textOpen(`${dir}/compile_flags.txt`, { maxBytes: 1 << 20, maxLine: null, encoding: null, forceText: null })) as Record<string, unknown>
      if (reply?.kind === 'text')
        return { dir, flags: String(reply.text ?? '').split(/\r?\n/).map((f) => f.trim()).filter(Boolean) }
    } catch {
      // None here: the folder above.
    }
    if (dir === top) break
  }
  return null
}

/** How one ".h" file goes to a C or C++ server: its language, and for clangd the command that
 * makes it C++ where its compile_flags.txt would not. Never fails. */
export async function headerSetup(root: string, path: string, project: ProjectHeaders): Promise<HeaderSetup> {
  if (project.fromDatabase) return { cpp: project.cpp, command: null }
  const near = await nearestCompileFlags(root, path).catch(() => null)
  const cpp = (near && compileFlagsSayCpp(near.flags)) ?? project.cpp
  const command = cpp && near ? { workingDirectory: near.dir, compilationCommand: ['clang++', '-xc++-header', ...near.flags, path] } : null
  return { cpp, command }
}
