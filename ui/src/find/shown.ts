// The rows a results list draws: the first SHOWN_ROWS matches, taken at most once a frame and
// drawn a part at a time. A search delivers its matches in batches, each replacing the whole
// list; drawing every batch would redraw up to SHOWN_ROWS rows per batch, and drawing 2,000 new
// rows in one frame holds the first of them back for a fifth of a second.
import { onBeforeUnmount, shallowRef, watch, type ShallowRef } from 'vue'

import { SHOWN_ROWS, findResults, type FindMatch } from './state'

// The rows of a search's first frame, and how many more each frame after it adds.
const FIRST_ROWS = 100
const ROWS_PER_FRAME = 950
// A frame that does not come (a hidden page) is waited for this long at most.
const LATEST_MS = 50

export function useShownMatches(): ShallowRef<FindMatch[]> {
  const shown = shallowRef<FindMatch[]>([])
  let limit = FIRST_ROWS
  let frame = 0
  let fallback: ReturnType<typeof setTimeout> | undefined
  const stop = () => {
    if (frame) cancelAnimationFrame(frame)
    clearTimeout(fallback)
    frame = 0
    fallback = undefined
  }
  const later = () => {
    if (fallback !== undefined) return
    frame = requestAnimationFrame(take)
    fallback = setTimeout(take, LATEST_MS)
  }
  const take = () => {
    stop()
    const all = findResults.matches
    const next = all.slice(0, Math.min(limit, SHOWN_ROWS))
    const same = next.length === shown.value.length && next.every((match, i) => match === shown.value[i])
    if (!same) shown.value = next
    // The rest of the list follows in later frames.
    if (next.length < Math.min(all.length, SHOWN_ROWS)) {
      limit += ROWS_PER_FRAME
      later()
    }
  }
  watch(
    () => findResults.matches,
    (matches) => {
      // An emptied list goes at once (the old search's rows must not stay under a new pattern),
      // and a search's first rows are drawn without waiting.
      if (!matches.length) limit = FIRST_ROWS
      if (!matches.length || !shown.value.length) return take()
      later()
    },
  )
  take()
  onBeforeUnmount(stop)
  return shown
}

/** A row's key: one match per line of a file. */
export const matchKey = (match: FindMatch): string => `${match.path}\n${match.line}`
