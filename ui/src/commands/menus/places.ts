// The list of places that a jump offers when it has several targets ("go to definition" with
// more than one definition, the usages of a symbol): its state, where it goes on the screen, and
// the short folder text under each name.
import { shallowRef } from 'vue'

export interface Place {
  path: string
  line: number // 1-based
  col: number // 1-based
  text: string // that line of the file, at most 400 characters
  where: string
}

export interface PlacesState {
  x: number
  y: number
  title: string
  places: Place[]
  choose: (place: Place) => void
}

export const placesPopup = shallowRef<PlacesState | null>(null)

export const PLACE_TEXT_LIMIT = 400

export function openPlaces(state: PlacesState): void {
  placesPopup.value = state
}

export function closePlaces(): void {
  placesPopup.value = null
}

/** Clears the state first, then hands the place to its chooser. */
export function choosePlace(place: Place): void {
  const state = placesPopup.value
  placesPopup.value = null
  state?.choose(place)
}

/** Where the popup's top-left corner goes once it is measured (w × h in a W × H window): kept
 * 8 px inside the sides, and above the anchor when it would pass the bottom. */
export function placePopup(x: number, y: number, w: number, h: number, W: number, H: number): { left: number; top: number } {
  const left = Math.max(8, Math.min(x, W - w - 8))
  const top = y + h > H - 8 ? Math.max(8, y - h - 28) : y
  return { left, top }
}

/** The folder text of each path: its folder without the leading folders that all paths share,
 * except that the last shared one stays. Paths compare as written: on Linux two folders that
 * differ in case are two folders. */
export function placeFolders(paths: string[]): string[] {
  if (!paths.length) return []
  const sep = paths[0].includes('\\') ? '\\' : '/'
  const folders = paths.map((path) => {
    const parts = path.split(/[\\/]/)
    parts.pop()
    return parts
  })
  let shared = 0
  const shortest = Math.min(...folders.map((parts) => parts.length))
  while (shared < shortest && folders.every((parts) => parts[shared] === folders[0][shared])) shared += 1
  const keep = Math.max(0, shared - 1)
  return folders.map((parts) => parts.slice(keep).filter((part, i) => part !== '' || i > 0).join(sep))
}
