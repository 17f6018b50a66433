// A matching line's text with its matches marked, as the directive v-runs:<mark class>="match"
// draws it: the element's text nodes and marks put in at once, for a list draws thousands of
// them in one go. A mark takes the element's scoped-style attribute, as one of the component's
// own template would.
import type { Directive } from 'vue'

import { matchRuns, type FindMatch } from './state'

function drawRuns(el: HTMLElement, match: FindMatch, markClass: string | undefined): void {
  const scope = el.getAttributeNames().filter((name) => name.startsWith('data-v-'))
  el.replaceChildren(
    ...matchRuns(match).map((run) => {
      if (!run.marked) return run.text
      const mark = document.createElement('mark')
      for (const name of scope) mark.setAttribute(name, '')
      if (markClass) mark.className = markClass
      mark.textContent = run.text
      return mark
    }),
  )
}

export const vRuns: Directive<HTMLElement, FindMatch> = {
  mounted: (el, { value, arg }) => drawRuns(el, value, arg),
  updated: (el, { value, oldValue, arg }) => {
    if (value !== oldValue) drawRuns(el, value, arg)
  },
}
