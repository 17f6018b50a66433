// The local-history dialog: a file's kept versions.
export default {
  'history.title': 'Local history: {name}',
  'history.empty': 'No versions of this file are kept yet. One is kept each time the file is saved.',
  'history.kind.auto': 'Automatic',
  'history.kind.save': 'On save',
  'history.compare': 'Compare with current',
  'history.openTab': 'Open in a new tab',
  'history.restore': 'Restore',
  'history.versions': 'Versions',
  'history.restored': 'The version of {time} is back in {name}, not saved yet.',
  'history.readError': 'Could not read the local history of {name}: {detail}',
} as const
