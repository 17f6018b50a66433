// File associations in the interface: the dialog's flag, the rules the dialog applies to what
// the user types, the make-default action and the one-time offer at start-up.
import { ref } from 'vue'

import { backend } from '../backend'
import { showToast } from '../dialogs/toasts'
import { errorText, translate as t } from '../i18n'
import { settings, settingsStore } from '../settings'
import { shell } from '../shell'

export interface AssociationInfo {
  platform: string
  groups: { id: string; extensions: string[] }[]
  registered: string[]
  defaults: string[]
  firstRunDefaults: string[]
  // Running from an AppImage: the integration command applies to it.
  appImage?: boolean
}

export const associationsDialogOpen = ref(false)

export function openAssociationsDialog(): void {
  associationsDialogOpen.value = true
}

// The back end answers for the real program (browser mode included); a page without one does not.
const inAppShell = () => shell().kind === 'desktop' || shell().kind === 'browser'

export function normalizeExtension(text: string): string | null {
  const bare = text.trim().replace(/^\.+/, '').toLowerCase()
  if (!bare || !/^[\p{L}\p{N}_.-]+$/u.test(bare) || bare.endsWith('.')) return null
  return '.' + bare
}

// The extra text split at white space, commas and semicolons, each piece cleaned, repeats dropped.
export function parseExtras(text: string): string[] {
  const out: string[] = []
  for (const piece of text.split(/[\s,;]+/)) {
    const ext = normalizeExtension(piece)
    if (ext && !out.includes(ext)) out.push(ext)
  }
  return out
}

export function effectiveSet(info: AssociationInfo | null, chosen: Set<string>, excluded: Set<string>, extras: string[]): string[] {
  const out: string[] = []
  for (const group of info?.groups ?? []) {
    if (!chosen.has(group.id)) continue
    for (const ext of group.extensions) if (!excluded.has(ext) && !out.includes(ext)) out.push(ext)
  }
  for (const ext of extras) if (!out.includes(ext)) out.push(ext)
  return out
}

export function groupSample(extensions: string[]): string {
  return extensions.slice(0, 7).join(' ') + (extensions.length > 7 ? ' …' : '')
}

// True from the back end means it wrote the defaults itself; how many it made is read back
// afterwards (an extension that is not registered cannot become a default). Answers the
// information read back, so an open dialog can show the new defaults.
export async function makeDefaultAssociations(extensions: string[], platform: string): Promise<AssociationInfo | null> {
  try {
    const made = await backend.associationsMakeDefault(extensions)
    if (made !== true) {
      if (platform === 'windows') showToast(t('assoc.windowsHint'), 'info', { timeout: 12000 })
      return null
    }
    const info = (await backend.associationsInfo()) as AssociationInfo
    const n = extensions.filter((ext) => info.defaults.includes(ext)).length
    if (n > 0) showToast(t('assoc.madeDefault', { n }))
    else showToast(t('assoc.madeNoDefault'), 'warning', { timeout: 10000 })
    return info
  } catch (e) {
    showToast(t('assoc.error', { detail: errorText(e) }), 'error', { timeout: 10000 })
    return null
  }
}

// "Integrate with the system (AppImage)" is for a program started as an AppImage: hidden until
// the back end says this one is (a source build or an installed package has nothing to integrate).
export const runsAsAppImage = ref(false)

// Answers the information read, which the first-run offer then takes instead of asking again.
export async function learnAppImage(): Promise<AssociationInfo | undefined> {
  if (!inAppShell()) return undefined
  try {
    const info = (await backend.associationsInfo()) as AssociationInfo
    runsAsAppImage.value = info.appImage === true
    return info
  } catch {
    // Not known: the command stays hidden.
    return undefined
  }
}

export async function offerAssociations(known?: AssociationInfo): Promise<void> {
  if (!inAppShell() || settings.associations_offered === true) return
  let info: AssociationInfo
  try {
    info = known ?? ((await backend.associationsInfo()) as AssociationInfo)
  } catch {
    return
  }
  if (info.platform === 'macos' || !Array.isArray(info.registered) || info.registered.length === 0) return
  await settingsStore.setSetting('associations_offered', true)
  showToast(t('assoc.offer'), 'question', {
    timeout: 0,
    key: 'assoc-offer',
    actions: [
      {
        label: t(info.platform === 'windows' ? 'assoc.offer.system' : 'assoc.offer.yes'),
        run: () => void makeDefaultAssociations(info.firstRunDefaults, info.platform),
      },
      { label: t('assoc.offer.no'), run: () => undefined },
    ],
  })
}
