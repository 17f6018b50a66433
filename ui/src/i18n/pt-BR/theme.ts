export default {
  "theme.created": "Tema “{name}” criado. Mude as cores no arquivo e salve: o tema se atualiza na hora.",
  "theme.newName": "Meu tema",
  "theme.userError": "O tema {name} tem um erro: {detail}",
} as const
