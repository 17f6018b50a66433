export default {
  'largeSave.progress': 'Salvando {name}… {pct}%',
  'largeSave.cancel': 'Cancelar',
  'largeSave.changedOutside':
    'outro programa alterou o arquivo depois que ele foi aberto, por isso ele não foi sobrescrito. Suas edições continuam nesta aba; reabrir o arquivo mostra a outra versão sem elas.',
} as const
