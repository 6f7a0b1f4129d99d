// Reading back what a window drew, from a saved screenshot: its pixels, and
// where the white text of its labels lies. The end-to-end tests that read
// texts off the screen share it.

import { execFileSync } from 'node:child_process'

// A screenshot's pixels: { width, height, at(x, y) -> [r, g, b],
// ink(x, y) -> min(r, g, b) }. The labels' white is the only colour bright
// in all three channels; the artwork under it is dark or coloured.
export function readShot (file, width, height) {
  const data = execFileSync('convert', [file, '-depth', '8', 'rgb:-'], { maxBuffer: 64 << 20 })
  if (data.length !== width * height * 3) {
    throw new Error(`${file} holds ${data.length} bytes, not a ${width} x ${height} window's`)
  }
  const at = (x, y) => { const i = (y * width + x) * 3; return [data[i], data[i + 1], data[i + 2]] }
  const ink = (x, y) => { const i = (y * width + x) * 3; return Math.min(data[i], data[i + 1], data[i + 2]) }
  return { width, height, at, ink }
}

// A layout rectangle [x, y, width, height] in units, as pixel bounds at
// scale s, its edges rounded as the canvas rounds them.
export function scaledBox ([x, y, w, h], s) {
  const r = (n) => Math.round(n * s)
  return { left: r(x), top: r(y), right: r(x + w), bottom: r(y + h) }
}

// The tight bounds { left, top, right, bottom } (right and bottom exclusive)
// of the pixels inside `box` whose ink is at least `threshold`, or null when
// there are none.
export function inkBounds (shot, box, threshold) {
  let left = Infinity; let right = -1; let top = Infinity; let bottom = -1
  for (let y = box.top; y < box.bottom; y++) {
    for (let x = box.left; x < box.right; x++) {
      if (shot.ink(x, y) >= threshold) {
        left = Math.min(left, x); right = Math.max(right, x)
        top = Math.min(top, y); bottom = Math.max(bottom, y)
      }
    }
  }
  return right < 0 ? null : { left, top, right: right + 1, bottom: bottom + 1 }
}
