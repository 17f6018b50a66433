export default {
  'large.indexing': 'Indexing lines… {pct}%',
  'large.readonly': 'Read only',
  'large.searching': 'Searching… {pct}% ({count} found)',
  'large.noMatches': 'No matches',
  'large.matches': '{count} matches',
  'large.matchOf': '{n} of {count}',
  'large.closeSearch': 'Close search (Escape)',
} as const
