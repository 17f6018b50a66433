// The pairing hub of the tests: HTTPS + WSS on 127.0.0.1 under "/remote/v1", with simulated
// devices whose crypto is WebCrypto's (device.mjs). It relays as the real hub does (sessions,
// pair codes, blobs, the executor's socket, controls and sealed messages) and offers the test an
// HTTP control interface under "/test/": make a device ask to pair, send a sealed request from
// it, read what the executor sent (and what the devices could open), close or drop the socket,
// keep the socket alive with WebSocket pings only.
//
//   node hub.mjs CERT_PREFIX   prints the port on its first line; CERT_PREFIX.crt/.key
import { spawnSync } from 'node:child_process'
import http from 'node:http'
import https from 'node:https'
import fs from 'node:fs'
import { randomBytes } from 'node:crypto'
import { WebSocketServer } from 'ws'
import * as device from './device.mjs'

const PREFIX = '/remote/v1'

export async function startHub({ cert, key }) {
  const sessions = new Map() // id -> session
  const log = [] // everything the executor sent, in order, parsed
  const blobs = new Map()
  let nextId = 1
  const id = (p) => `${p}-${nextId++}-${randomBytes(4).toString('hex')}`
  const iso = (ms) => new Date(ms).toISOString()

  const bySession = (sid) => sessions.get(sid)
  const bearer = (req) => (req.headers.authorization ?? '').replace(/^Bearer /, '')
  const sessionOfToken = (token) => [...sessions.values()].find((s) => s.token === token)

  function json(res, status, value) {
    res.writeHead(status, { 'content-type': 'application/json' })
    res.end(JSON.stringify(value))
  }

  function sendExecutor(s, value) {
    if (s.socket && s.socket.readyState === 1) s.socket.send(typeof value === 'string' ? value : JSON.stringify(value))
  }

  // Devices of the test: ask to pair; on approval unwrap the key; open every event.
  async function pairDevice(s, name) {
    const d = await device.newDevice()
    const entry = { id: id('device'), name, key: null, keyId: 0, events: [], d, code: null, requestId: id('req') }
    s.devices.set(entry.id, entry)
    entry.code = await device.pairingCode(s.executorRaw, d.publicRaw)
    sendExecutor(s, {
      v: 1,
      kind: 'control',
      body: {
        type: 'device_request',
        request_id: entry.requestId,
        device_id: entry.id,
        device_name: name,
        device_public_key: d.publicJwk,
        ip: '127.0.0.1',
        user_agent: 'Test device',
      },
    })
    return entry
  }

  async function onExecutorMessage(s, text) {
    let m
    try {
      m = JSON.parse(text)
    } catch {
      return
    }
    const entry = { at: Date.now(), message: m }
    log.push(entry)
    if (m.type === 'auth') {
      if (m.token === s.token) {
        s.authed = true
        sendExecutor(s, { type: 'ready' })
      } else s.socket.close(4001, 'bad token')
      return
    }
    if (m.kind === 'control') {
      const body = m.body ?? {}
      if (body.type === 'device_approve') {
        const dev = [...s.devices.values()].find((x) => x.requestId === body.request_id)
        if (dev) {
          const w = body.wrapped_key
          dev.key = await device.unwrapSessionKey(dev.d, s.executorRaw, s.id, dev.id, w.key_id, w.nonce, w.ciphertext)
          dev.keyId = w.key_id
          dev.approved = true
          sendExecutor(s, { v: 1, kind: 'control', body: { type: 'device_joined', device_id: dev.id, device_name: dev.name } })
        }
      } else if (body.type === 'device_deny') {
        for (const dev of s.devices.values()) if (dev.requestId === body.request_id) dev.denied = true
      } else if (body.type === 'revoke' || body.type === 'revoke_all') {
        for (const dev of s.devices.values())
          if (body.type === 'revoke_all' || dev.id === body.device_id) {
            dev.revoked = true
            dev.lastKey = dev.key  // a removed phone may still try with what it had
            dev.key = null
          }
      } else if (body.type === 'rekey') {
        for (const dev of s.devices.values()) {
          const w = body.wrapped?.[dev.id]
          if (!w || dev.revoked) continue
          dev.key = await device.unwrapSessionKey(dev.d, s.executorRaw, s.id, dev.id, body.key_id, w.nonce, w.ciphertext)
          dev.keyId = body.key_id
        }
      } else if (body.type === 'close') {
        s.closed = true
      }
      return
    }
    if (m.kind === 'event') {
      // Every device with a key tries to open it, as a paired phone would.
      for (const dev of s.devices.values()) {
        if (!dev.key) continue
        try {
          dev.events.push(await device.openEvent(dev.key, m))
        } catch {
          dev.failed = (dev.failed ?? 0) + 1
        }
      }
    }
  }

  async function sendRequest(s, devId, request) {
    const dev = s.devices.get(devId)
    const key = dev.key ?? dev.lastKey
    const body = { id: randomBytes(12).toString('hex'), expires_at: iso(Date.now() + 60_000), ...request }
    sendExecutor(s, await device.requestEnvelope(key, s.id, dev.id, dev.keyId, body))
    return body
  }

  // A blob as a paired device fetches and opens it by the reference of an event: its bytes in
  // base64, or null when it is not there or does not open.
  async function openBlob(s, ref) {
    const b = blobs.get(ref.blob_id)
    const dev = [...s.devices.values()].find((d) => d.key)
    if (!b || !dev) return null
    try {
      return device.b64(await device.openBlob(dev.key, s.id, ref.key_id, ref.nonce, new Uint8Array(b.bytes)))
    } catch {
      return null
    }
  }

  function view(s) {
    return {
      id: s.id,
      connected: !!(s.socket && s.socket.readyState === 1),
      authed: s.authed,
      closed: !!s.closed,
      connections: s.connections,
      devices: [...s.devices.values()].map((d) => ({
        id: d.id,
        name: d.name,
        code: d.code,
        approved: !!d.approved,
        denied: !!d.denied,
        revoked: !!d.revoked,
        keyId: d.keyId,
        events: d.events,
        failed: d.failed ?? 0,
      })),
    }
  }

  async function readBody(req) {
    const chunks = []
    for await (const c of req) chunks.push(c)
    return Buffer.concat(chunks)
  }

  // A plain-http listener that only counts what reaches it, for redirects the executor must refuse.
  let plainHits = 0
  const plain = http.createServer((req, res) => {
    plainHits += 1
    res.writeHead(404)
    res.end()
  })
  await new Promise((resolve) => plain.listen(0, '127.0.0.1', resolve))
  let refuseSessions = 0 // so many session openings are refused with a 503
  let redirect = null // 'http' or 'https': the next hub request is sent on there with a 307

  const server = https.createServer({ cert, key }, (req, res) =>
    serve(req, res).catch((e) => json(res, 500, { error: { rudi: 'test_hub', message: String(e) } })),
  )
  async function serve(req, res) {
    const url = new URL(req.url, 'https://127.0.0.1')
    const raw = await readBody(req)
    const body = () => {
      try {
        return JSON.parse(raw.toString() || '{}')
      } catch {
        return {}
      }
    }
    const path = url.pathname
    if (redirect && path.startsWith(PREFIX)) {
      const to = redirect === 'http' ? `http://127.0.0.1:${plain.address().port}` : `https://127.0.0.1:${server.address().port}`
      redirect = null
      res.writeHead(307, { location: to + path })
      return res.end()
    }
    if (req.method === 'POST' && path === `${PREFIX}/sessions` && refuseSessions > 0) {
      refuseSessions -= 1
      return json(res, 503, { error: { rudi: 'unavailable', message: 'Hub under maintenance' } })
    }
    if (req.method === 'POST' && path === `${PREFIX}/sessions`) {
      const jwk = body().executor_public_key
      const s = {
        id: id('session'),
        token: randomBytes(24).toString('hex'),
        devices: new Map(),
        socket: null,
        authed: false,
        connections: 0,
        userAgent: req.headers['user-agent'],
      }
      try {
        s.executorRaw = device.unb64(
          Buffer.concat([Buffer.from([4]), Buffer.from(jwk.x, 'base64url'), Buffer.from(jwk.y, 'base64url')]).toString('base64'),
        )
      } catch {
        return json(res, 400, { error: { rudi: 'bad_key', message: 'no key' } })
      }
      sessions.set(s.id, s)
      return json(res, 200, {
        session_id: s.id,
        executor_token: s.token,
        expires_at: iso(Date.now() + 86_400_000),
        pair_rudi: String(100000 + nextId),
        pair_expires_at: iso(Date.now() + 600_000),
      })
    }
    const pair = path.match(new RegExp(`^${PREFIX}/sessions/([^/]+)/pair-code$`))
    if (req.method === 'POST' && pair) {
      const s = bySession(pair[1])
      if (!s || bearer(req) !== s.token) return json(res, 401, { error: { rudi: 'unauthorized', message: 'no' } })
      return json(res, 200, { pair_rudi: String(200000 + nextId++), pair_expires_at: iso(Date.now() + 600_000) })
    }
    if (req.method === 'POST' && path === `${PREFIX}/blobs`) {
      const s = sessionOfToken(bearer(req))
      if (!s) return json(res, 401, { error: { rudi: 'unauthorized', message: 'no' } })
      const blobId = id('blob')
      blobs.set(blobId, { session: s.id, bytes: raw, type: req.headers['content-type'] })
      return json(res, 200, { blob_id: blobId })
    }
    // The test's own control interface.
    if (path === '/test/sessions') return json(res, 200, [...sessions.values()].map(view))
    if (path === '/test/log') return json(res, 200, log)
    if (path === '/test/redirect') {
      redirect = body().to ?? null
      return json(res, 200, {})
    }
    if (path === '/test/plain') return json(res, 200, { hits: plainHits })
    const s = bySession(url.searchParams.get('session') ?? [...sessions.keys()].at(-1))
    if (!s) return json(res, 404, { error: 'no session' })
    if (path === '/test/pair') return json(res, 200, await pairDevice(s, body().name ?? 'Test phone').then((d) => ({ id: d.id, code: d.code, requestId: d.requestId })))
    if (path === '/test/request') return json(res, 200, await sendRequest(s, body().device, body().request ?? {}))
    if (path === '/test/send') {
      sendExecutor(s, body())
      return json(res, 200, {})
    }
    if (path === '/test/close') {
      s.socket?.close(body().code, body().reason ?? '')
      return json(res, 200, {})
    }
    // Keep-alive by WebSocket pings alone: {every: ms} sends one that often, {every: 0} stops.
    if (path === '/test/pings') {
      clearInterval(s.pingTimer)
      const every = Number(body().every) || 0
      s.pingTimer = every > 0 ? setInterval(() => s.socket?.readyState === 1 && s.socket.ping(), every) : undefined
      return json(res, 200, {})
    }
    if (path === '/test/drop') {
      s.socket?.terminate()
      return json(res, 200, {})
    }
    if (path === '/test/blob') {
      const { id: blobId, nonce, key_id: keyId } = body()
      const b = blobs.get(blobId)
      if (!b) return json(res, 404, {})
      return json(res, 200, { type: b.type, bytes: await openBlob(s, { blob_id: blobId, nonce, key_id: keyId }) })
    }
    json(res, 404, { error: { rudi: 'not_found', message: 'nothing here' } })
  }

  const wss = new WebSocketServer({ noServer: true })
  server.on('upgrade', (req, socket, head) => {
    if (new URL(req.url, 'https://127.0.0.1').pathname !== `${PREFIX}/ws`) return socket.destroy()
    wss.handleUpgrade(req, socket, head, (ws) => {
      let bound = null
      ws.on('message', async (data, isBinary) => {
        if (isBinary) return
        const text = data.toString()
        if (!bound) {
          let m = {}
          try {
            m = JSON.parse(text)
          } catch {}
          bound = sessionOfToken(m.token) ?? null
          if (!bound) {
            log.push({ at: Date.now(), message: m })
            return ws.close(4001, 'unknown session')
          }
          bound.socket = ws
          bound.connections += 1
          bound.upgradeHeaders = req.headers
        }
        await onExecutorMessage(bound, text)
      })
    })
  })

  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  return {
    port: server.address().port,
    url: `https://127.0.0.1:${server.address().port}${PREFIX}`,
    sessions,
    log,
    pairDevice,
    sendRequest,
    openBlob,
    view,
    send: sendExecutor,
    closeSocket: (s, code, reason) => s.socket?.close(code, reason),
    refuseNextSession: () => {
      refuseSessions += 1
    },
    close: () => new Promise((resolve) => {
      for (const s of sessions.values()) clearInterval(s.pingTimer)
      for (const c of wss.clients) c.terminate()
      server.closeAllConnections?.()
      plain.close()
      server.close(resolve)
    }),
  }
}

// A hub under a certificate of its own for 127.0.0.1, made in `prefix`.crt/.key; the back end
// trusts it through UVO_TEST_REMOTE_CA set to `ca`.
export async function startHubWithCertificate(prefix) {
  const made = spawnSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
    '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', `${prefix}.key`, '-out', `${prefix}.crt`])
  if (made.status !== 0) throw new Error('openssl made no certificate')
  const hub = await startHub({ cert: fs.readFileSync(`${prefix}.crt`), key: fs.readFileSync(`${prefix}.key`) })
  return { hub, ca: `${prefix}.crt` }
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const prefix = process.argv[2]
  const hub = await startHub({ cert: fs.readFileSync(prefix + '.crt'), key: fs.readFileSync(prefix + '.key') })
  console.log(hub.port)
  process.stdin.resume()
  process.stdin.on('end', () => process.exit(0))
}
