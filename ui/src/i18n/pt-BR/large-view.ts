export default {
  'large.indexing': 'Indexando linhas… {pct}%',
  'large.readonly': 'Somente leitura',
  'large.searching': 'Buscando… {pct}% ({count} encontrados)',
  'large.noMatches': 'Nenhuma ocorrência',
  'large.matches': '{count} ocorrências',
  'large.matchOf': '{n} de {count}',
  'large.closeSearch': 'Fechar a busca (Escape)',
  'large.replaceAll.title': 'Substituir tudo',
  'large.replaceAll.message': 'Substituir cada ocorrência de “{pattern}” por:',
  'large.replaceAll.ok': 'Substituir tudo',
  'large.replaceAll.done': '{count} substituições em {name}.',
  'large.replaceAll.noPattern': 'Escreva primeiro na barra de busca o que substituir.',
} as const
