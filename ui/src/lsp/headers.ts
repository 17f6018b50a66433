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

/** Whether the ".h" files under a project folder are C++. Never fails: C when nothing says. */
export async function headersAreCpp(root: string): Promise<boolean> {
  try {
    return (await readCompileCommands(root)) ?? (await hasCppSources(root))
  } catch {
    return false
  }
}
