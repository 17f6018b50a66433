export default {
  'large.indexing': 'Indexing lines… {pct}%',
  'large.readonly': 'Read only',
  'large.searching': 'Searching… {pct}% ({count} found)',
  'large.noMatches': 'No matches',
  'large.matches': '{count} matches',
  'large.matchOf': '{n} of {count}',
  'large.closeSearch': 'Close search (Escape)',
  'large.replaceAll.title': 'Replace all',
  'large.replaceAll.message': 'Replace every match of “{pattern}” with:',
  'large.replaceAll.ok': 'Replace all',
  'large.replaceAll.done': '{count} replaced in {name}.',
  'large.replaceAll.noPattern': 'Type what to replace in the search bar first.',
} as const
