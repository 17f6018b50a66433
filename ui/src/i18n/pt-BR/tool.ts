export default {
  "tool.terminal.soon": "O terminal abre aqui.",
  "tool.problems.soon": "Os problemas dos arquivos abertos aparecem aqui.",
  "tool.find.soon": "",
  "tool.close": "Esconder",
  "tool.maximize": "Maximizar",
  "tool.restore": "Restaurar",
} as const
