// The sizes the window's dividers and handles set, as pure rules.

export const MIN_GROUP_SHARE = 0.1

// A divider between groups i and i + 1 moved by `delta` of the container's extent: only the pair
// changes, neither below 0.1, and their sum stays.
export function dragDivider(sizes: readonly number[], i: number, startA: number, startB: number, delta: number): number[] {
  const total = startA + startB
  const a = Math.min(total - MIN_GROUP_SHARE, Math.max(MIN_GROUP_SHARE, startA + delta))
  const next = [...sizes]
  next[i] = a
  next[i + 1] = total - a
  return next
}

export function clamp(value: number, low: number, high: number): number {
  return Math.min(high, Math.max(low, value))
}

export function leftToolWidth(start: number, dx: number, windowWidth: number, consultOpen: boolean): number {
  const high = consultOpen ? Math.max(800, windowWidth - 320) : 800
  return clamp(start + dx, 160, high)
}

export function bottomToolHeight(start: number, dy: number, windowHeight: number): number {
  return clamp(start - dy, 80, Math.max(80, windowHeight - 160))
}

export function consultSplit(pointerX: number, bodyLeft: number, bodyWidth: number): number {
  return clamp((pointerX - bodyLeft) / Math.max(1, bodyWidth), 0.15, 0.85)
}

// Follows the pointer from a press on a handle until release; `move` gets the movement so far.
export function followPointer(event: MouseEvent, move: (dx: number, dy: number, e: MouseEvent) => void): void {
  event.preventDefault()
  const x0 = event.clientX
  const y0 = event.clientY
  const onMove = (e: MouseEvent) => move(e.clientX - x0, e.clientY - y0, e)
  const onUp = () => {
    window.removeEventListener('mousemove', onMove)
    window.removeEventListener('mouseup', onUp)
    document.body.classList.remove('is-resizing')
  }
  document.body.classList.add('is-resizing')
  window.addEventListener('mousemove', onMove)
  window.addEventListener('mouseup', onUp)
}

// The tab strip's overflow and ends, with the one-pixel slack browsers leave in scroll sizes.
export function stripState(scrollLeft: number, clientWidth: number, scrollWidth: number) {
  return {
    overflows: scrollWidth > clientWidth + 1,
    atStart: scrollLeft <= 0,
    atEnd: scrollLeft + clientWidth >= scrollWidth - 1,
  }
}

export function scrollStep(visibleWidth: number): number {
  return Math.max(120, 0.7 * visibleWidth)
}

// The comparison marks of a tab bar: Ctrl+press toggles, at most two stay (the oldest leaves).
export function toggleMark(marks: readonly string[], id: string): string[] {
  if (marks.includes(id)) return marks.filter((m) => m !== id)
  return [...marks, id].slice(-2)
}

export const ROOT_COLORS = ['#4a9eff', '#e8a33d', '#4fbf86', '#d36fd1', '#e26a5a']

export function rootColor(index: number): string {
  return ROOT_COLORS[index % ROOT_COLORS.length]
}
