export default {
  "error.notAvailable": "“{detail}” ainda não está disponível nesta versão.",
  "keybindings.keysNotText": "o \"keys\" da entrada de {command} precisa ser um texto",
} as const
