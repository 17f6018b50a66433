// Language servers: their failures and the navigation they give.
export default {
  'lsp.definitions': 'Definitions',
  'lsp.noDefinition': 'No definition found.',
  'lsp.noServer': 'No language server answers for this file.',
  'lsp.noUsages': 'No usages found.',
  'lsp.startFailed': 'The language server {name} could not start: {detail}',
  'lsp.stopped': 'The language server {name} stopped: {detail}',
  'lsp.usages': 'Usages',
}
