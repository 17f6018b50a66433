// The pairing address as a QR code: an SVG image for an <img> (the page admits data addresses).
import qrcode from 'qrcode-generator'

export function qrDataUrl(text: string): string {
  const qr = qrcode(0, 'M')
  qr.addData(text)
  qr.make()
  const svg = qr.createSvgTag({ cellSize: 4, margin: 2, scalable: true })
  return 'data:image/svg+xml;base64,' + btoa(unescape(encodeURIComponent(svg)))
}
