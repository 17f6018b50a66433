// Restauração da sessão de uma janela e do seu texto não salvo guardado.
export default {
  'session.readError': 'Não foi possível ler a sessão anterior: {detail}',
  'session.bufferError': 'Não foi possível ler o texto guardado de {name}: {detail}',
  'session.fileGone': '{name} não existe mais no disco. O texto não salvo continua aberto aqui.',
} as const
