export default {
  "find.panel.title": "Localizar nos arquivos",
  "find.panel.searching": "Procurando…",
  "find.panel.stop": "Parar",
  "find.panel.stopped": "Interrompido: {lines} em {files} até agora.",
  "find.panel.rowsShown": "São mostradas as primeiras {count} linhas.",
  "find.panel.close": "Fechar (Escape)",
  "find.results.empty": "Os resultados de Localizar nos arquivos ({keys}) ficam listados aqui.",
} as const
