// Reading a window's texts back from a screenshot, by matching them against
// texts the same window draws elsewhere (reference rows), so that no other
// renderer's glyphs are needed: the round-trip and offline end-to-end tests.

import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'

// A screenshot's pixels as the labels' white: min(r, g, b), 0 to 255.
export function readInk (file, width, height) {
  const data = execFileSync('convert', [file, '-depth', '8', 'rgb:-'], { maxBuffer: 64 << 20 })
  assert.equal(data.length, width * height * 3, 'the shot has the window size')
  const at = (x, y) => { const i = (y * width + x) * 3; return Math.min(data[i], data[i + 1], data[i + 2]) }
  return { width, height, at }
}
export const Ink = 150

// The label box [x, y, w, h] in units at scale s, as pixel bounds.
export const box = ([x, y, w, h], s) => ({ left: Math.round(x * s), top: Math.round(y * s), right: Math.round((x + w) * s), bottom: Math.round((y + h) * s) })

// The tight rectangle of the text inside a box, or null when it is empty.
export function inkBounds (shot, r) {
  let left = Infinity; let right = -1; let top = Infinity; let bottom = -1
  for (let y = r.top; y < r.bottom; y++) {
    for (let x = r.left; x < r.right; x++) {
      if (shot.at(x, y) >= Ink) { left = Math.min(left, x); right = Math.max(right, x); top = Math.min(top, y); bottom = Math.max(bottom, y) }
    }
  }
  return right < 0 ? null : { left, top, right: right + 1, bottom: bottom + 1 }
}

// How far two drawn pieces differ: the mean difference of their pixels
// (0 to 255), a piece of `a` at (ax, ay) against one of `b` at (bx, by).
export function difference (a, ax, ay, b, bx, by, width, height) {
  let sum = 0
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) sum += Math.abs(a.at(ax + x, ay + y) - b.at(bx + x, by + y))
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
  const glyphs = []
  let x = r.left
  while (x < r.right && glyphs.length < 10) {
    const inkAt = (c) => { for (let y = r.top; y < r.bottom; y++) if (shot.at(c, y) >= Ink) return true; return false }
    while (x < r.right && !inkAt(x)) x++
    const start = x
    while (x < r.right && inkAt(x)) x++
    glyphs.push({ left: start, width: x - start, top: r.top, height: r.bottom - r.top })
  }
  assert.equal(glyphs.length, 10, 'the reference row shows ten digits')
  return glyphs
}

// Reads the number at the start of the text in box `r` ("302 ms" -> 302),
// digit by digit against the reference glyphs.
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
    while (x < bounds.right && [...Array(bounds.bottom - bounds.top).keys()].every((i) => shot.at(x, bounds.top + i) < Ink)) x++
  }
  return digits.length > 0 ? Number(digits) : null
}
