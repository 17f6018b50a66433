// Language servers: their failures and the navigation they give.
export default {
  'lsp.definitions': 'Definitions',
  'lsp.noDefinition': 'No definition found.',
  'lsp.noServer': 'No language server answers for this file.',
  'lsp.noUsages': 'No usages found.',
  'lsp.startFailed': 'The language server {name} could not start: {detail}',
  'lsp.stopped': 'The language server {name} stopped: {detail}',
  'lsp.usages': 'Usages',
  'lsp.noDocumentation': 'No documentation found.',
  'lsp.noSignature': 'No parameter info here.',
  'lsp.renameTitle': 'Rename symbol',
  'lsp.renameMessage': 'New name for “{name}”:',
  'lsp.renameOk': 'Rename',
  'lsp.renameFailed': 'Could not rename: {detail}',
  'lsp.renameNothing': 'The language server found nothing to rename.',
  'lsp.renameUnsupported': '{count} file operations of the rename were not made.',
}
