// Restoring a window's session and its kept unsaved text.
export default {
  'session.readError': 'Could not read the previous session: {detail}',
  'session.bufferError': 'Could not read the kept text of {name}: {detail}',
  'session.fileGone': '{name} no longer exists on disk. Its unsaved text is still open here.',
} as const
