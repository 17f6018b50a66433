// The window tools over saved servers: which there are and which are connected, connecting one
// (the editor asks the user for any password in its own dialog) and disconnecting one, through
// the same functions as the connections panel.
import { address, disconnectWithFolders } from '../ssh/actions'
import { connect, connectionStatus, displayName, ssh, type SavedConnection } from '../ssh/store'
import { changing, integer, integerProp, objectSchema, readOnly, requiredText, textProp, type Args, type WindowTool } from './schema'

const CONNECT_WAIT_S = 180
const CONNECT_WAIT_MOST_S = 1800

export function serverRecord(entry: SavedConnection) {
  const status = connectionStatus(entry.id)
  const connected = ssh.connected.has(entry.id) && status.state === 'connected'
  return {
    id: entry.id,
    name: displayName(entry),
    address: address(entry),
    group: entry.group || null,
    state: connected ? 'connected' : status.state,
    home: connected ? status.home : null,
  }
}

// A saved server named by its id, or else by its name when exactly one has that name.
function savedServer(args: Args): SavedConnection {
  const wanted = requiredText(args, 'connection')
  const byId = ssh.connections.find((entry) => entry.id === wanted)
  if (byId) return byId
  const byName = ssh.connections.filter((entry) => displayName(entry) === wanted)
  if (byName.length === 1) return byName[0]
  if (byName.length > 1) throw new Error(`${byName.length} saved servers are named "${wanted}": give the id (from list_connections).`)
  throw new Error(`No saved server "${wanted}" (list_connections lists them).`)
}

async function connectServer(args: Args) {
  const entry = savedServer(args)
  const seconds = Math.min(CONNECT_WAIT_MOST_S, Math.max(1, integer(args, 'timeout_seconds', CONNECT_WAIT_S)))
  let timer: ReturnType<typeof setTimeout> | undefined
  const late = new Promise<'late'>((resolve) => (timer = setTimeout(() => resolve('late'), seconds * 1000)))
  const home = await Promise.race([connect(entry.id), late]).finally(() => clearTimeout(timer))
  // Still connecting (a question to the user unanswered): the attempt goes on in the window.
  if (home === 'late') throw new Error(`${displayName(entry)} is not connected after ${seconds} s; the attempt goes on in the window.`)
  if (home === undefined) {
    const why = connectionStatus(entry.id).error
    throw new Error(why ?? `${displayName(entry)} was not connected: the user declined.`)
  }
  return { connection: entry.id, name: displayName(entry), home }
}

const connectionProp = textProp('The saved server: its id or its name (from list_connections).')

export const serverTools: WindowTool[] = [
  {
    name: 'list_connections',
    title: 'List the saved servers',
    description: 'The saved SSH servers of the editor: id, name, address, group, whether each is connected and its home folder when it is.',
    inputSchema: objectSchema({}),
    annotations: readOnly,
    run: () => ssh.connections.map(serverRecord),
  },
  {
    name: 'connect_server',
    title: 'Connect to a server',
    description:
      "Connects a saved server; when a password or a host key decision is needed the editor asks the user in its own dialog. Answers the server's home folder; its files are then ssh://<id>/<path>.",
    inputSchema: objectSchema(
      { connection: connectionProp, timeout_seconds: integerProp(`How long to wait (default ${CONNECT_WAIT_S}).`) },
      ['connection'],
    ),
    annotations: { readOnlyHint: false, destructiveHint: false, openWorldHint: true },
    run: connectServer,
  },
  {
    name: 'disconnect_server',
    title: 'Disconnect a server',
    description: "Disconnects a server; the window's project folders on it are closed first.",
    inputSchema: objectSchema({ connection: connectionProp }, ['connection']),
    annotations: changing,
    run: async (args) => {
      const entry = savedServer(args)
      const was = ssh.connected.has(entry.id)
      await disconnectWithFolders(entry.id)
      return { connection: entry.id, disconnected: was }
    },
  },
]
