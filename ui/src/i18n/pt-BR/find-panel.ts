export default {
  "find.panel.title": "Localizar nos arquivos",
  "find.panel.searching": "Procurando…",
  "find.panel.stop": "Parar",
  "find.panel.stopped": "Interrompido: {lines} em {files} até agora.",
  "find.panel.rowsShown": "São mostradas as primeiras {count} linhas.",
  "find.panel.close": "Fechar (Escape)",
  "find.results.empty": "Os resultados de Localizar nos arquivos ({keys}) ficam listados aqui.",
  "find.panel.limited": "A expressão atingiu seu limite de correspondência em {files}: pode haver resultados faltando ali.",
  "find.panel.limitedFile": "{path}: procurado só até o limite de correspondência",
} as const
