// Reading back what a window drew, from a saved screenshot: its pixels,
// where the white text of its labels lies, and its texts, matched against
// texts the same window draws elsewhere (reference rows), so that no other
// renderer's glyphs are needed. The end-to-end tests that read the screen
// share it (tests/e2e/app).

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
export const readInk = readShot

// The ink of the labels' white, anti-aliased edges included.
export const Ink = 150

// A layout rectangle [x, y, width, height] in units, as pixel bounds at
// scale s, its edges rounded as the canvas rounds them.
export function box ([x, y, w, h], s) {
  const r = (n) => Math.round(n * s)
  return { left: r(x), top: r(y), right: r(x + w), bottom: r(y + h) }
}

// The tight bounds { left, top, right, bottom } (right and bottom exclusive)
// of the pixels inside `r` whose ink is at least `threshold`, or null when
// there are none.
export function inkBounds (shot, r, threshold = Ink) {
  let left = Infinity; let right = -1; let top = Infinity; let bottom = -1
  for (let y = r.top; y < r.bottom; y++) {
    for (let x = r.left; x < r.right; x++) {
      if (shot.ink(x, y) >= threshold) {
        left = Math.min(left, x); right = Math.max(right, x)
        top = Math.min(top, y); bottom = Math.max(bottom, y)
      }
    }
  }
  return right < 0 ? null : { left, top, right: right + 1, bottom: bottom + 1 }
}

// How far two drawn pieces differ: the mean difference of their ink
// (0 to 255), a piece of `a` at (ax, ay) against one of `b` at (bx, by).
export function difference (a, ax, ay, b, bx, by, width, height) {
  let sum = 0
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) sum += Math.abs(a.ink(ax + x, ay + y) - b.ink(bx + x, by + y))
  }
  return sum / (width * height)
}

// Whether the text in box `r` is drawn exactly as the reference text in `ref`.
export function sameText (shot, r, ref) {
  const a = inkBounds(shot, r)
  const b = inkBounds(shot, ref)
  if (!a || !b) return false
  const w = a.right - a.left
  const h = a.bottom - a.top
  if (w !== b.right - b.left || h !== b.bottom - b.top) return false
  return difference(shot, a.left, a.top, shot, b.left, b.top, w, h) < 12
}

// The digits "0 1 2 ... 9" drawn in box `ref`: each digit's picture.
export function digitGlyphs (shot, ref) {
  const r = inkBounds(shot, ref)
  if (!r) throw new Error('the reference row shows no digits')
  const glyphs = []
  let x = r.left
  const inkAt = (c) => { for (let y = r.top; y < r.bottom; y++) if (shot.ink(c, y) >= Ink) return true; return false }
  while (x < r.right && glyphs.length < 10) {
    while (x < r.right && !inkAt(x)) x++
    const start = x
    while (x < r.right && inkAt(x)) x++
    glyphs.push({ left: start, width: x - start, top: r.top, height: r.bottom - r.top })
  }
  if (glyphs.length !== 10) throw new Error(`the reference row shows ${glyphs.length} digits, not ten`)
  return glyphs
}

// Reads the number at the start of the text in box `r` ("302 ms" -> 302),
// digit by digit against the reference glyphs; null when there is none.
export function readNumber (shot, r, glyphs) {
  const bounds = inkBounds(shot, r)
  if (!bounds) return null
  let x = bounds.left
  let digits = ''
  for (;;) {
    let best = null
    for (let d = 0; d < 10; d++) {
      const g = glyphs[d]
      if (x + g.width > bounds.right + 1) continue
      // The digits of both texts share a baseline within their rows; the
      // rows' own places may differ by a pixel of rounding.
      for (let dy = -2; dy <= 2; dy++) {
        const y = bounds.top + dy
        if (y < 0 || y + g.height > shot.height) continue
        const diff = difference(shot, x, y, shot, g.left, g.top, g.width, g.height)
        if (!best || diff < best.diff) best = { d, diff, width: g.width }
      }
    }
    if (!best || best.diff >= 12) break
    digits += String(best.d)
    x += best.width
    // The gap to the next glyph, if any.
    while (x < bounds.right && [...Array(bounds.bottom - bounds.top).keys()].every((i) => shot.ink(x, bounds.top + i) < Ink)) x++
  }
  return digits.length > 0 ? Number(digits) : null
}
