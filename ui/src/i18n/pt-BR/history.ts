// O diálogo do histórico local: as versões guardadas de um arquivo.
export default {
  'history.title': 'Histórico local: {name}',
  'history.empty': 'Ainda não há versões guardadas deste arquivo. Uma é guardada a cada vez que ele é salvo.',
  'history.kind.auto': 'Automática',
  'history.kind.save': 'Ao salvar',
  'history.compare': 'Comparar com o atual',
  'history.openTab': 'Abrir em nova aba',
  'history.restore': 'Restaurar',
  'history.versions': 'Versões',
  'history.restored': 'A versão de {time} voltou para {name}, ainda não salva.',
  'history.readError': 'Não foi possível ler o histórico local de {name}: {detail}',
} as const
