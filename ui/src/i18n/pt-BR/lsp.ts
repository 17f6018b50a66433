// Servidores de linguagem: suas falhas e a navegação que oferecem.
export default {
  'lsp.definitions': 'Definições',
  'lsp.noDefinition': 'Nenhuma definição encontrada.',
  'lsp.noServer': 'Nenhum servidor de linguagem responde por este arquivo.',
  'lsp.noUsages': 'Nenhum uso encontrado.',
  'lsp.startFailed': 'O servidor de linguagem {name} não pôde iniciar: {detail}',
  'lsp.stopped': 'O servidor de linguagem {name} parou: {detail}',
  'lsp.usages': 'Usos',
  'lsp.noDocumentation': 'Nenhuma documentação encontrada.',
  'lsp.noSignature': 'Nenhuma informação de parâmetros aqui.',
  'lsp.renameTitle': 'Renomear símbolo',
  'lsp.renameMessage': 'Novo nome para “{name}”:',
  'lsp.renameOk': 'Renomear',
  'lsp.renameFailed': 'Não foi possível renomear: {detail}',
  'lsp.renameNothing': 'O servidor de linguagem não encontrou nada para renomear.',
  'lsp.renameUnsupported': '{count} operações de arquivo da renomeação não foram feitas.',
}
