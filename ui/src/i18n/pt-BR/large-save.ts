export default {
  'largeSave.progress': 'Salvando {name}… {pct}%',
  'largeSave.cancel': 'Cancelar',
  'largeSave.changedOutside':
    'outro programa alterou o arquivo depois que ele foi aberto. Suas edições continuam no editor; reabra o arquivo para ver a outra versão.',
} as const
