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
import { readInk, box, sameText, digitGlyphs, readNumber } from './screen-text.mjs'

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
    // row turns to 无响应 (three refreshes in a row without an answer,
    // spanning the limit), the cyan dot and how long ago it answered.
    await going.stop()
    going = null
    const goneFile = join(shots, `not-answering-${dpi}.png`)
    await v.until('row 1 not answering', () => {
      shot = readInk(v.screenshot(w, goneFile), w.width, w.height)
      return sameText(shot, box(roundTripBox(1), s), box(nameBox(3), s))
      // Three unanswered refreshes spanning the limit decide; each waits
      // out five read time-outs of 2 s. A bound only a hang reaches.
    }, 4 * (5 * 2000 + RefreshMs) + LimitMs + 30000)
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
