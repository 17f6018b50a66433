export default {
  'large.indexing': 'Indexando linhas… {pct}%',
  'large.readonly': 'Somente leitura',
  'large.searching': 'Buscando… {pct}% ({count} encontrados)',
  'large.noMatches': 'Nenhuma ocorrência',
  'large.matches': '{count} ocorrências',
  'large.matchOf': '{n} de {count}',
  'large.closeSearch': 'Fechar a busca (Escape)',
} as const
