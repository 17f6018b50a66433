// The MCP server's share of a window: its front end answers the server's requests, and the
// main window keeps the server in step with the settings.
import { defineAsyncComponent } from 'vue'
import { backend } from '../backend'
import { settingsContributions } from '../dialogs/settings/state'
import { isMainWindow } from '../main/window'
import { areaRect, painted, requestPermission } from './page'
import { answerRequest, type ProtocolDeps } from './protocol'
import { keepMcpInStep, refreshMcpStatus } from './server'
import { windowTools } from './tools'

export { mcpStatus, applyMcpSettings, renewMcpToken } from './server'

const deps: ProtocolDeps = { tools: windowTools, requestPermission, rect: areaRect, painted }

interface AgentRequest {
  id?: unknown
  tool?: unknown
  args?: unknown
}

// Answers the function that ends what it started.
export async function startAgentServices(): Promise<() => void> {
  const stops: (() => void)[] = []
  // The agent section's block: the provider keys, this server's address and token, Antigravity; a
  // chunk of its own, loaded when the settings dialog first draws it.
  settingsContributions.agentBlock = defineAsyncComponent(() => import('../agent/AgentSettings.vue'))
  try {
    const end = await backend.onAgentRequest((request: AgentRequest) => {
      if (typeof request?.id !== 'number' || typeof request.tool !== 'string') return
      const id = request.id
      void answerRequest(request.tool, request.args, deps).then((answer) =>
        Promise.resolve()
          .then(() => backend.agentReply(id, answer))
          .catch(() => undefined),
      )
    })
    stops.push(() => void end().catch(() => undefined))
  } catch {
    // A window without the subscription simply does not answer; the server times out.
  }
  if (isMainWindow) stops.push(await keepMcpInStep())
  else void refreshMcpStatus().catch(() => undefined)
  return () => stops.forEach((stop) => stop())
}
