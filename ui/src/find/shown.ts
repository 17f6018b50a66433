// The rows a results list draws: the first SHOWN_ROWS matches, taken at most once a frame. A
// search delivers its matches in batches, each replacing the whole list; drawing every batch
// would redraw up to SHOWN_ROWS rows per batch. A search's first rows are drawn in a frame of
// their own, and the rest once that frame is on the screen.
import { onBeforeUnmount, shallowRef, watch, type ShallowRef } from 'vue'

import { SHOWN_ROWS, findResults, type FindMatch } from './state'

// The rows of a search's first frame.
const FIRST_ROWS = 100
// A frame that does not come (a hidden page) is waited for this long at most.
const LATEST_MS = 50

export function useShownMatches(): ShallowRef<FindMatch[]> {
  const shown = shallowRef<FindMatch[]>([])
  let limit = FIRST_ROWS
  let frame = 0
  let drawn: ReturnType<typeof setTimeout> | undefined
  let fallback: ReturnType<typeof setTimeout> | undefined
  const stop = () => {
    if (frame) cancelAnimationFrame(frame)
    clearTimeout(drawn)
    clearTimeout(fallback)
    frame = 0
    drawn = undefined
    fallback = undefined
  }
  // More rows are taken once the next frame has drawn those taken before: taken in the frame
  // itself, they would hold back the drawing of the first rows until all were laid out.
  const later = () => {
    if (fallback !== undefined) return
    frame = requestAnimationFrame(() => {
      frame = 0
      drawn = setTimeout(take, 0)
    })
    fallback = setTimeout(take, LATEST_MS)
  }
  const take = () => {
    stop()
    const all = findResults.matches
    const next = all.slice(0, Math.min(limit, SHOWN_ROWS))
    const same = next.length === shown.value.length && next.every((match, i) => match === shown.value[i])
    if (!same) shown.value = next
    // The rest follows once a frame has drawn these.
    if (next.length < Math.min(all.length, SHOWN_ROWS)) {
      limit = SHOWN_ROWS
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
