// Where a dragged tab lands in a tab bar.

export interface TabPlace {
  /** The insertion index among the bar's tabs, before the dragged tab leaves its place. */
  index: number
  /** The tab that shows the mark, and on which edge. */
  markTab: number
  side: 'before' | 'after'
}

/**
 * The place for a pointer at `x`: over the tab at `hovered` (its left edge and width given), that
 * tab's index, plus one right of its middle; elsewhere in the bar, after the last tab.
 */
export function tabPlace(count: number, hovered: { index: number; left: number; width: number } | null, x: number): TabPlace {
  if (hovered && hovered.index >= 0 && hovered.index < count) {
    const after = x > hovered.left + hovered.width / 2
    return { index: hovered.index + (after ? 1 : 0), markTab: hovered.index, side: after ? 'after' : 'before' }
  }
  if (count === 0) return { index: 0, markTab: -1, side: 'after' }
  return { index: count, markTab: count - 1, side: 'after' }
}

/** The index the tab takes once out of its old place (which shifts the later ones down). */
export function landingIndex(index: number, fromSameGroup: boolean, fromIndex: number): number {
  return fromSameGroup && fromIndex >= 0 && fromIndex < index ? index - 1 : index
}
