export default {
  "titlebar.menu": "Menu principal",
  "titlebar.noProject": "Nenhum projeto",
  "titlebar.enterFocus": "Modo foco: sem painéis laterais",
  "titlebar.leaveFocus": "Voltar ao modo padrão",
  "titlebar.searchEverywhere": "Buscar em tudo",
  "titlebar.minimize": "Minimizar",
  "titlebar.maximize": "Maximizar",
  "titlebar.close": "Fechar",
  "titlebar.projects": "Projetos: favoritos e recentes",
  "titlebar.closeToTray": "Fechar para a bandeja (Ctrl+clique: sair de verdade)",
} as const
