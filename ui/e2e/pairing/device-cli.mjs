// The device side for the back end's tests: one step per run, JSON in argv[2], JSON out.
//   {"step":"new"} -> {privateJwk, publicJwk, publicRaw}
//   {"step":"check", privateJwk, executorRaw, sessionId, deviceId, keyId, wrap:{nonce,ciphertext},
//    request, event, blob:{nonce,sealed}} -> {code, sessionKey, request:{nonce,body}, event, blob}
import * as device from './device.mjs'

const input = JSON.parse(process.argv[2])
if (input.step === 'new') {
  const d = await device.newDevice()
  console.log(JSON.stringify({ privateJwk: d.privateJwk, publicJwk: d.publicJwk, publicRaw: device.b64(d.publicRaw) }))
} else {
  const d = await device.importDevice(input.privateJwk)
  const executor = device.unb64(input.executorRaw)
  const out = { code: await device.pairingCode(executor, d.publicRaw) }
  const key = await device.unwrapSessionKey(d, executor, input.sessionId, input.deviceId, input.keyId, input.wrap.nonce, input.wrap.ciphertext)
  out.sessionKey = device.b64(key)
  out.request = await device.sealRequest(key, input.sessionId, input.deviceId, input.keyId, input.request)
  if (input.event) out.event = await device.openEvent(key, input.event)
  if (input.blob) out.blob = device.b64(await device.openBlob(key, input.sessionId, input.keyId, input.blob.nonce, device.unb64(input.blob.sealed)))
  console.log(JSON.stringify(out))
}
