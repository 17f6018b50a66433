export default {
  "tool.terminal.soon": "O terminal ainda não faz parte desta versão.",
  "tool.problems.soon": "Os problemas vêm dos servidores de linguagem, que ainda não fazem parte desta versão.",
  "tool.find.soon": "",
  "tool.close": "Esconder",
  "tool.maximize": "Maximizar",
  "tool.restore": "Restaurar",
} as const
