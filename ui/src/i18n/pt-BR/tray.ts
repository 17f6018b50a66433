export default {
  "tray.open": "Abrir o Uvo Rudi",
  "tray.startMcp": "Ligar o MCP (agentes de IA)",
  "tray.stopMcp": "Desligar o MCP (agentes de IA)",
  "tray.exit": "Sair",
  "tray.tooltip": "Uvo Rudi",
  "tray.tooltipMcp": "Uvo Rudi · MCP ligado (agentes de IA)",
  "tray.tooltipRc": "Uvo Rudi · Controle Remoto ligado (o agente continua pelo celular)",
} as const
