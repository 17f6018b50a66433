export default {
  'largeSave.progress': 'Saving {name}… {pct}%',
  'largeSave.cancel': 'Cancel',
  'largeSave.changedOutside':
    'another program changed the file since it was opened, so it was not overwritten. Your edits are still in this tab; reopening the file shows the other version without them.',
} as const
