// Servidores de linguagem: suas falhas e a navegação que oferecem.
export default {
  'lsp.definitions': 'Definições',
  'lsp.noDefinition': 'Nenhuma definição encontrada.',
  'lsp.noServer': 'Nenhum servidor de linguagem responde por este arquivo.',
  'lsp.noUsages': 'Nenhum uso encontrado.',
  'lsp.startFailed': 'O servidor de linguagem {name} não pôde iniciar: {detail}',
  'lsp.stopped': 'O servidor de linguagem {name} parou: {detail}',
  'lsp.usages': 'Usos',
}
