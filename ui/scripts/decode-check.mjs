// Decodes byte strings two ways for the C++ tests of core/text: with Node's TextDecoder (ICU's
// converters) and with an implementation of the WHATWG Encoding Standard independent of ICU
// (@exodus/bytes). Reads {"encoding", "inputs": [hex, ...]} on standard input and prints
// {"node": [hex, ...], "standard": [hex, ...]}, each output as the hexadecimal of its UTF-8.
import { readFileSync } from 'node:fs'

import { createMultibyteDecoder } from '@exodus/bytes/multi-byte.js'

const { encoding, inputs } = JSON.parse(readFileSync(0, 'utf8'))
const utf8 = new TextEncoder()
const hex = (text) => Buffer.from(utf8.encode(text)).toString('hex')
const bytes = (h) => Uint8Array.from(Buffer.from(h, 'hex'))
const node = new TextDecoder(encoding)
const standard = createMultibyteDecoder(encoding, true)
process.stdout.write(
  JSON.stringify({
    node: inputs.map((h) => hex(node.decode(bytes(h)))),
    standard: inputs.map((h) => hex(standard(bytes(h)))),
  }),
)
