// The window's panes, tool windows and start-up.
export default {
  'pane.serverDown': 'Waiting for the connection to the server…',
  'pane.largeUnavailable': 'This file is too large for the editor, and the large-file view is not part of this build yet.',
  'remote.tabDown': 'Not connected to {name}',
  'remote.tabUp': 'Remote file on {name}',
  'consult.tabBadge': 'Consult',
  'consult.tabTitle': 'A file of the project opened for consultation (read only)',
  'reveal.windows': 'Open in File Explorer',
  'reveal.macos': 'Reveal in Finder',
  'reveal.linux': 'Show in the file manager',
  'compare.cliMixed': 'A file cannot be compared with a folder: give two files or two folders.',
  'tool.git.soon': 'Git changes and history appear here.',
  'tool.analysis.soon': 'The project analysis is not part of this version yet.',
  'tool.projects.soon': 'The projects panel is not part of this version yet. Recent projects are in File › Switch project.',
  'tool.connections.soon': 'Server connections are not part of this version yet.',
  'tool.batches.soon': 'Batches of commands are not part of this version yet.',
  'tool.structure.soon': 'The structure of the open file appears here.',
} as const
