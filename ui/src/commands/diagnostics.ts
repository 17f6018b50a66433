// The diagnostics box: memory of the core, the tabs and their texts, the large-file budget.
import { backend } from '../backend'
import { askUser } from '../dialogs/queue'
import { formatNumber, translate } from '../i18n'
import { allTabs, baseName } from '../workbench/model'

const KIB = 1024
const MIB = KIB * 1024
const GIB = MIB * 1024

function decimals(n: number, digits: number): string {
  return formatNumber(Number(n.toFixed(digits)))
}

// Sizes for people: GB with two decimals, MB and KB with one, else whole bytes.
export function formatSize(bytes: number): string {
  if (bytes >= GIB) return decimals(bytes / GIB, 2) + ' GB'
  if (bytes >= MIB) return decimals(bytes / MIB, 1) + ' MB'
  if (bytes >= KIB) return decimals(bytes / KIB, 1) + ' KB'
  return formatNumber(Math.round(bytes)) + ' B'
}

interface LargeMemory {
  budget?: number
  files?: { id?: unknown; path?: string; inUse?: number; budget?: number }[]
}

export function diagnosticsText(memoryMb: number | null, large: LargeMemory | null): string {
  const tabs = allTabs()
  const loaded = tabs.filter((tab) => tab.kind === 'text' && tab.doc.loaded).length
  const lines = [
    translate('diag.core', { mb: memoryMb === null ? '?' : formatSize(memoryMb * MIB) }),
    translate('diag.tabs', { n: formatNumber(tabs.length), loaded: formatNumber(loaded) }),
    translate('diag.budget', { mb: formatSize(typeof large?.budget === 'number' ? large.budget : 0) }),
  ]
  for (const file of Array.isArray(large?.files) ? large.files : []) {
    lines.push(
      translate('diag.file', {
        name: baseName(String(file.path ?? '')),
        used: formatSize(Number(file.inUse) || 0),
        budget: formatSize(Number(file.budget) || 0),
      }),
    )
  }
  return lines.join('\n')
}

export async function showDiagnostics(): Promise<void> {
  const [memory, large] = await Promise.all([
    backend.processMemoryMb().then(
      (v: unknown) => (typeof v === 'number' ? v : null),
      () => null,
    ),
    backend.largeMemory().then(
      (v: unknown) => (typeof v === 'object' && v !== null ? (v as LargeMemory) : null),
      () => null,
    ),
  ])
  await askUser(translate('cmd.help.diagnostics'), diagnosticsText(memory, large), [
    { id: 'ok', label: translate('dialog.ok'), primary: true },
  ], 'ok')
}
