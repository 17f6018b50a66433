export default {
  "editor.format.unknown": "Não é possível formatar {name}. Escolha a linguagem da aba na barra de status e tente de novo.",
  "editor.format.same": "O texto já está formatado.",
  "editor.format.failed": "Não foi possível formatar: {error}",
  "editor.format.tooBig": "O texto é grande demais para formatar aqui (mais de 5 MB). Selecione uma parte dele.",
} as const
