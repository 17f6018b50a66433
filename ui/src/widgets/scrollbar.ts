// The custom scrollbar's geometry: where the thumb is, and what a press or a drag means.

export const MIN_THUMB = 24

const clamp01 = (x: number) => Math.min(1, Math.max(0, Number.isFinite(x) ? x : 0))

export interface ThumbGeometry {
  length: number
  offset: number
  free: number
}

export function thumbGeometry(track: number, position: number, size: number): ThumbGeometry {
  const length = Math.min(track, Math.max(MIN_THUMB, Math.min(1, Math.max(0, size)) * track))
  const offset = (track - length) * clamp01(position)
  return { length, offset, free: Math.max(1, track - length) }
}

export function dragPosition(startPosition: number, moved: number, g: ThumbGeometry): number {
  return clamp01(startPosition + moved / g.free)
}

export type TrackPress = { page: -1 | 1 } | { seek: number }

// A press on the track outside the thumb pages; beside it within its span, it centres the thumb.
export function trackPress(pointer: number, g: ThumbGeometry): TrackPress {
  if (pointer < g.offset) return { page: -1 }
  if (pointer > g.offset + g.length) return { page: 1 }
  return { seek: clamp01((pointer - g.length / 2) / g.free) }
}
