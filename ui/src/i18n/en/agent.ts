// AI agent: the choices its settings offer.
export default {
  'agent.chat.perm.ask': 'Ask before each action',
  'agent.chat.perm.uvo': "Allow Uvo Rudi's tools",
  'agent.chat.perm.all': "Allow everything (don't ask)",
  'agent.api.p.anthropic': 'Anthropic (Claude)',
  'agent.api.p.openai': 'OpenAI (GPT)',
  'agent.api.p.gemini': 'Google (Gemini)',
  'agent.api.p.xai': 'xAI (Grok)',
}
