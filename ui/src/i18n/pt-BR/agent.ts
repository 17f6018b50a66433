// Agente de IA: as escolhas das suas configurações.
export default {
  'agent.chat.perm.ask': 'Perguntar antes de cada ação',
  'agent.chat.perm.uvo': 'Permitir as ferramentas do Uvo Rudi',
  'agent.chat.perm.all': 'Permitir tudo (não perguntar)',
  'agent.api.p.anthropic': 'Anthropic (Claude)',
  'agent.api.p.openai': 'OpenAI (GPT)',
  'agent.api.p.gemini': 'Google (Gemini)',
  'agent.api.p.xai': 'xAI (Grok)',
}
