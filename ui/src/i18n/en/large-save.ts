export default {
  'largeSave.progress': 'Saving {name}… {pct}%',
  'largeSave.cancel': 'Cancel',
  'largeSave.changedOutside':
    'another program changed the file since it was opened. Your edits are kept in the editor; reopen the file to see the other version.',
} as const
