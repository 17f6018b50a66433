// A árvore do projeto.
export default {
  'tree.noFolder': 'Nenhuma pasta aberta nesta janela.',
  'tree.remoteOnly': 'As pastas desta janela estão em servidores.',
  'tree.newFile': 'Novo arquivo',
  'tree.newFolder': 'Nova pasta',
  'tree.rename': 'Renomear',
  'tree.delete': 'Excluir',
  'tree.refresh': 'Ler as pastas de novo',
  'tree.openPermanent': 'Abrir',
  'tree.deleteTitle': 'Mover para a lixeira?',
  'tree.deleteOne': '{name} será movido para a lixeira.',
  'tree.deleteMany': '{count} itens serão movidos para a lixeira.',
  'tree.moveToTrash': 'Mover para a lixeira',
  'tree.deleteRemote': 'Excluir do servidor',
  'tree.badName': '“{name}” não é um nome válido: deve ser um só nome, sem “/”.',
  'tree.renameDirty': 'Salve ou feche os arquivos alterados dentro dele antes de renomear.',
} as const
