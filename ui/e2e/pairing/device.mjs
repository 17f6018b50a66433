// A paired device's side of the pairing protocol, in WebCrypto as a browser device runs it: its
// P-256 key, the verification code, the unwrapping of the session key, sealed requests, and the
// opening of the editor's sealed events and blobs. Used by the test hub's simulated device and by
// the back end's tests as an independent second implementation.
import { webcrypto as crypto } from 'node:crypto'

const subtle = crypto.subtle
const enc = new TextEncoder()
export const PROTOCOL_LABEL = 'uvo-pairing-1'
export const WRAP_WORD = '/wrap'
export const BLOB_WORD = '/blob'
export const INFO_SEPARATOR = ':'
export const FIELD_SEPARATOR = '|'

export const b64 = (bytes) => Buffer.from(bytes).toString('base64')
export const unb64 = (text) => new Uint8Array(Buffer.from(text, 'base64'))
const concat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0))
  let at = 0
  for (const p of parts) {
    out.set(p, at)
    at += p.length
  }
  return out
}
const fields = (...parts) => parts.join(FIELD_SEPARATOR)

export async function newDevice() {
  const pair = await subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, true, ['deriveBits'])
  const jwk = await subtle.exportKey('jwk', pair.publicKey)
  const raw = new Uint8Array(await subtle.exportKey('raw', pair.publicKey))
  return {
    privateKey: pair.privateKey,
    privateJwk: await subtle.exportKey('jwk', pair.privateKey),
    publicJwk: { kty: jwk.kty, crv: jwk.crv, x: jwk.x, y: jwk.y },
    publicRaw: raw,
  }
}

export async function importDevice(privateJwk) {
  const privateKey = await subtle.importKey('jwk', privateJwk, { name: 'ECDH', namedCurve: 'P-256' }, true, [
    'deriveBits',
  ])
  const { kty, crv, x, y } = privateJwk
  const pub = await subtle.importKey('jwk', { kty, crv, x, y }, { name: 'ECDH', namedCurve: 'P-256' }, true, [])
  return { privateKey, privateJwk, publicJwk: { kty, crv, x, y }, publicRaw: new Uint8Array(await subtle.exportKey('raw', pub)) }
}

export async function pairingCode(executorRaw, deviceRaw) {
  const digest = new Uint8Array(await subtle.digest('SHA-256', concat(enc.encode(PROTOCOL_LABEL), executorRaw, deviceRaw)))
  const n = new DataView(digest.buffer).getUint32(0, false)
  return String(n % 1000000).padStart(6, '0')
}

export async function unwrapSessionKey(device, executorRaw, sessionId, deviceId, keyId, nonce, ciphertext) {
  const executor = await subtle.importKey('raw', executorRaw, { name: 'ECDH', namedCurve: 'P-256' }, false, [])
  const shared = await subtle.deriveBits({ name: 'ECDH', public: executor }, device.privateKey, 256)
  const ikm = await subtle.importKey('raw', shared, 'HKDF', false, ['deriveKey'])
  const wrapping = await subtle.deriveKey(
    {
      name: 'HKDF',
      hash: 'SHA-256',
      salt: enc.encode(sessionId),
      info: enc.encode(PROTOCOL_LABEL + WRAP_WORD + INFO_SEPARATOR + deviceId),
    },
    ikm,
    { name: 'AES-GCM', length: 256 },
    false,
    ['decrypt'],
  )
  const aad = enc.encode(PROTOCOL_LABEL + fields(WRAP_WORD, deviceId, String(keyId)))
  return new Uint8Array(
    await subtle.decrypt({ name: 'AES-GCM', iv: unb64(nonce), additionalData: aad }, wrapping, unb64(ciphertext)),
  )
}

const aesKey = (raw, use) => subtle.importKey('raw', raw, 'AES-GCM', false, [use])

export async function sealRequest(sessionKey, sessionId, deviceId, keyId, request) {
  const iv = crypto.getRandomValues(new Uint8Array(12))
  const aad = enc.encode(fields(sessionId, deviceId, 'request', String(keyId)))
  const body = await subtle.encrypt(
    { name: 'AES-GCM', iv, additionalData: aad },
    await aesKey(sessionKey, 'encrypt'),
    enc.encode(JSON.stringify(request)),
  )
  return { nonce: b64(iv), body: b64(new Uint8Array(body)) }
}

// The envelope of a sealed request as the hub hands it to the editor.
export async function requestEnvelope(sessionKey, sessionId, deviceId, keyId, request) {
  const sealed = await sealRequest(sessionKey, sessionId, deviceId, keyId, request)
  return { v: 1, kind: 'request', session: sessionId, device: deviceId, key_id: keyId, ...sealed }
}

export async function openEvent(sessionKey, envelope) {
  const aad = enc.encode(fields(envelope.session, envelope.device, envelope.kind, String(envelope.key_id)))
  const plain = await subtle.decrypt(
    { name: 'AES-GCM', iv: unb64(envelope.nonce), additionalData: aad },
    await aesKey(sessionKey, 'decrypt'),
    unb64(envelope.body),
  )
  return JSON.parse(new TextDecoder().decode(plain))
}

export async function openBlob(sessionKey, sessionId, keyId, nonce, sealed) {
  const aad = enc.encode(PROTOCOL_LABEL + fields(BLOB_WORD, sessionId, String(keyId)))
  return new Uint8Array(
    await subtle.decrypt({ name: 'AES-GCM', iv: unb64(nonce), additionalData: aad }, await aesKey(sessionKey, 'decrypt'), sealed),
  )
}
