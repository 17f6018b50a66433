// Os painéis, as janelas de ferramentas e a abertura da janela.
export default {
  'pane.serverDown': 'Aguardando a conexão com o servidor…',
  'pane.largeUnavailable': 'Este arquivo é grande demais para o editor, e a visualização de arquivos grandes ainda não faz parte desta versão.',
  'remote.tabDown': 'Sem conexão com {name}',
  'remote.tabUp': 'Arquivo remoto em {name}',
  'consult.tabBadge': 'Consulta',
  'consult.tabTitle': 'Um arquivo do projeto aberto para consulta (somente leitura)',
  'reveal.windows': 'Abrir no Explorador de Arquivos',
  'reveal.macos': 'Mostrar no Finder',
  'reveal.linux': 'Mostrar no gerenciador de arquivos',
  'compare.cliMixed': 'Não dá para comparar um arquivo com uma pasta: indique dois arquivos ou duas pastas.',
  'tool.git.soon': 'As alterações e o histórico do Git aparecem aqui.',
  'tool.analysis.soon': 'A análise do projeto ainda não faz parte desta versão.',
  'tool.projects.soon': 'O painel de projetos ainda não faz parte desta versão. Os projetos recentes estão em Arquivo › Trocar de projeto.',
  'tool.connections.soon': 'As conexões com servidores ainda não fazem parte desta versão.',
  'tool.batches.soon': 'Os lotes de comandos ainda não fazem parte desta versão.',
  'tool.structure.soon': 'A estrutura do arquivo aberto aparece aqui.',
} as const
