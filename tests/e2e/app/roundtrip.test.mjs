// End to end: the round trip a player sees and the servers that stop
// answering, on the real Velkora.exe under Wine at 96 and 144 DPI. The
// status schedule and the answer limit are shortened through
// VELKORA_STATUS_TIMES ("REFRESH_MS,LIMIT_MS"), so that a server that stops
// answering turns to "无响应" in seconds, on the schedule, with the pointer
// nowhere near the window; gamedig, asking through the server's local query
// port, loses the server within the limit and finds it again.
//
// The rows' texts are read back from the screen by matching them against
// texts the same window draws in reference rows (the names of servers that
// never answer), so no other renderer's glyphs are needed.

import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { execFileSync } from 'node:child_process'
import { copyFileSync, mkdirSync } from 'node:fs'
import * as v from './velkora-exe.mjs'

const shots = process.env.VELKORA_E2E_SHOTS || join(v.build, 'e2e-shots')
mkdirSync(shots, { recursive: true })

// The scale is changed for the whole prefix: recorded first, so that a run
// killed midway has it put back at the next start (scripts/saved-settings.sh).
let savedDpi = null
before(async () => {
  savedDpi = v.saveLogPixels()
  await v.resetInstall()
})
after(async () => {
  await v.resetInstall()
  v.restoreLogPixels(savedDpi)
})

const RefreshMs = 2000
const LimitMs = 8000
const DelayMs = 300

// A screenshot's pixels as the labels' white: min(r, g, b), 0 to 255.
function readInk (file, width, height) {
  const data = execFileSync('convert', [file, '-depth', '8', 'rgb:-'], { maxBuffer: 64 << 20 })
  assert.equal(data.length, width * height * 3, 'the shot has the window size')
  const at = (x, y) => { const i = (y * width + x) * 3; return Math.min(data[i], data[i + 1], data[i + 2]) }
  return { width, height, at }
}
const Ink = 150

// The label box [x, y, w, h] in units at scale s, as pixel bounds.
const box = ([x, y, w, h], s) => ({ left: Math.round(x * s), top: Math.round(y * s), right: Math.round((x + w) * s), bottom: Math.round((y + h) * s) })

// The tight rectangle of the text inside a box, or null when it is empty.
function inkBounds (shot, r) {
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
function difference (a, ax, ay, b, bx, by, width, height) {
  let sum = 0
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) sum += Math.abs(a.at(ax + x, ay + y) - b.at(bx + x, by + y))
  }
  return sum / (width * height)
}

// Whether the text in box `r` is drawn exactly as the reference text in `ref`.
function sameText (shot, r, ref) {
  const a = inkBounds(shot, r)
  const b = inkBounds(shot, ref)
  if (!a || !b) return false
  const w = a.right - a.left
  const h = a.bottom - a.top
  if (w !== b.right - b.left || h !== b.bottom - b.top) return false
  return difference(shot, a.left, a.top, shot, b.left, b.top, w, h) < 12
}

// The digits "0 1 2 ... 9" drawn in box `ref`: each digit's picture.
function digitGlyphs (shot, ref) {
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
function readNumber (shot, r, glyphs) {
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

const dotAt = (i, s) => [Math.round((20 + 4 + 3.5) * s), Math.round((150 + 23 * i + 7 + 3.5) * s)]
// Row i's columns, in units: name, map, round trip, players.
const nameBox = (i) => [35, 155 + 23 * i, 260, 22]
const roundTripBox = (i) => [355, 155 + 23 * i, 62, 22]
const playersBox = (i) => [417, 155 + 23 * i, 70, 22]

for (const dpi of [96, 144]) {
  test(`at ${dpi} DPI a row shows the round trip in ms, and a server that stops answering turns to 无响应 on the schedule`, async (t) => {
    const s = dpi / 96
    await v.resetInstall()
    v.setLogPixels(dpi)
    const slow = await v.startA2S(['--name', 'Velkora slow', '--map', 'TheIsland', '--players', '4', '--max-players', '20', '--delay-ms', String(DelayMs)])
    t.after(() => slow.stop())
    const goingArgs = ['--name', 'Velkora going', '--map', 'Ragnarok', '--players', '7', '--max-players', '30']
    let going = await v.startA2S(goingArgs)
    t.after(() => going?.stop())
    // Nothing listens there: the reference rows never answer, so their
    // names stay as the file gives them.
    const [nobody, ...local] = await v.freePorts(11)
    const names = ['slow', 'going', '0 1 2 3 4 5 6 7 8 9', '无响应', '0分钟前']
    const remotes = [slow.port, going.port, nobody, nobody, nobody]
    const exe = v.placeVelkora(v.installDir)
    v.writeServerList(join(v.installDir, 'Velkora.crt'), names.map((name, i) => ({
      Name: name, Map: '?', GamePortLocal: local[2 * i], SteamPortLocal: local[2 * i + 1],
      ReferralServer: '127.0.0.1', GamePortRemote: remotes[i], SteamPortRemote: remotes[i]
    })))
    // The pointer away from the window: nothing is refreshed by a hover.
    execFileSync('xdotool', ['mousemove', '0', '0'])
    const app = v.startWine(v.winPath(exe), [], { env: { ...process.env, VELKORA_STATUS_TIMES: `${RefreshMs},${LimitMs}` } })
    t.after(() => v.probe('terminate'))
    const w = v.waitWindow(30000)
    assert.ok(w, app.output())

    // Row 0 answers after 300 ms: amber, and its milliseconds.
    const shotFile = join(shots, `roundtrip-${dpi}.png`)
    let shot
    await v.until('row 0 amber and row 1 green', () => {
      shot = readInk(v.screenshot(w, shotFile), w.width, w.height)
      const main = v.waitWindow()
      if (!main || main.width !== w.width) return false
      return v.dotColour(v.pixel(shotFile, ...dotAt(0, s))) === 'amber' &&
        v.dotColour(v.pixel(shotFile, ...dotAt(1, s))) === 'green'
    }, 40000)
    const glyphs = digitGlyphs(shot, box(nameBox(2), s))
    const ms = readNumber(shot, box(roundTripBox(0), s), glyphs)
    assert.ok(ms !== null, 'row 0 shows a number in its round-trip column')
    assert.ok(ms >= DelayMs && ms < DelayMs + 1000, `row 0 shows ${ms} ms for a server answering after ${DelayMs} ms`)
    assert.ok(!sameText(shot, box(roundTripBox(1), s), box(nameBox(3), s)), 'row 1 answers')
    // A gamedig client through row 1's local query port finds the server.
    const found = await v.queryLocal(local[3])
    assert.equal(found.name, 'Velkora going')
    const lastThrough = Date.now()

    // Row 1's server stops answering: on the schedule, with no hover, its
    // row turns to 无响应, the cyan dot and how long ago it answered.
    await going.stop()
    going = null
    const goneFile = join(shots, `not-answering-${dpi}.png`)
    await v.until('row 1 not answering', () => {
      shot = readInk(v.screenshot(w, goneFile), w.width, w.height)
      return sameText(shot, box(roundTripBox(1), s), box(nameBox(3), s))
    }, LimitMs + 6 * RefreshMs + 15000)
    assert.equal(v.dotColour(v.pixel(goneFile, ...dotAt(1, s))), 'cyan')
    assert.ok(sameText(shot, box(playersBox(1), s), box(nameBox(4), s)), 'row 1 says when it last answered: 0分钟前')
    assert.equal(readNumber(shot, box(roundTripBox(0), s), glyphs) >= DelayMs, true, 'row 0 still shows its milliseconds')
    if (dpi === 96) {
      copyFileSync(shotFile, join(shots, 'main-window-roundtrip.png'))
      copyFileSync(goneFile, join(shots, 'main-window-not-answering.png'))
    } else {
      copyFileSync(shotFile, join(shots, 'main-window-roundtrip-150.png'))
      copyFileSync(goneFile, join(shots, 'main-window-not-answering-150.png'))
    }

    // The game's list loses it too, once its last reply through the relay
    // is the limit old.
    await v.sleep(Math.max(0, lastThrough + LimitMs - Date.now()))
    await assert.rejects(v.queryLocal(local[3]), 'gamedig gets no answer for a server gone for the limit')

    // Back again on the same port: live at once, in the row and the list.
    going = await v.startA2S([...goingArgs, '--port', String(remotes[1])])
    await v.until('row 1 green again', () => {
      v.screenshot(w, goneFile)
      return v.dotColour(v.pixel(goneFile, ...dotAt(1, s))) === 'green'
    }, 6 * RefreshMs + 15000)
    const back = await v.queryLocal(local[3])
    assert.equal(back.name, 'Velkora going')
    v.probe('terminate')
    await app.exited
  })
}
