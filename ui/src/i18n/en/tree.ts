// The project tree.
export default {
  'tree.noFolder': 'No folder is open in this window.',
  'tree.remoteOnly': 'The folders of this window are on servers.',
  'tree.newFile': 'New file',
  'tree.newFolder': 'New folder',
  'tree.rename': 'Rename',
  'tree.delete': 'Delete',
  'tree.refresh': 'Read the folders again',
  'tree.openPermanent': 'Open',
  'tree.deleteTitle': 'Move to the trash?',
  'tree.deleteOne': '{name} will be moved to the trash.',
  'tree.deleteMany': '{count} items will be moved to the trash.',
  'tree.moveToTrash': 'Move to the trash',
  'tree.deleteRemote': 'Delete from the server',
  'tree.badName': '“{name}” is not a valid name: it must be one name, without “/”.',
  'tree.renameDirty': 'Save or close the changed files inside it before renaming.',
} as const
