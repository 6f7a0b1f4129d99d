// End to end: the round trip a player sees and the servers that stop
// answering, on the real Velkora.exe under Wine at 96 and 144 DPI. The
// status schedule and the answer limit are shortened through
// VELKORA_STATUS_TIMES ("REFRESH_MS,LIMIT_MS"), so that a server that stops
// answering turns to "无响应" in seconds, on the schedule, with the pointer
// nowhere near the window; gamedig, asking through the server's local query
// port, loses the server within the limit and finds it again.
//
// No verdict rests on how fast this machine is: the figures are compared
// with what the test servers were told to do. A server told to wait 1,000 ms
// cannot be shown faster than that, and is red; one told to wait 50 ms is
// not red (500 ms at most), a margin no load uses up.
//
// The rows' texts are read back from the screen by matching them against
// texts the same window draws in reference rows (the names of servers that
// never answer), so no other renderer's glyphs are needed.

import { test } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { execFileSync } from 'node:child_process'
import { copyFileSync, mkdirSync } from 'node:fs'
import * as v from './velkora-exe.mjs'
import { readShot, box, sameText, digitGlyphs, readNumber } from '../../support/screenshot.mjs'

const shots = process.env.VELKORA_E2E_SHOTS || join(v.build, 'e2e-shots')
mkdirSync(shots, { recursive: true })

v.ownScaleAndInstall()

const RefreshMs = 2000
const LimitMs = 8000
const FastMs = 50
const SlowMs = 1000

const dotAt = (i, s) => [Math.round((20 + 4 + 3.5) * s), Math.round((150 + 23 * i + 7 + 3.5) * s)]
// Row i's columns, in units: name, map, round trip, players.
const nameBox = (i) => [35, 155 + 23 * i, 260, 22]
const roundTripBox = (i) => [355, 155 + 23 * i, 62, 22]
const playersBox = (i) => [417, 155 + 23 * i, 70, 22]
// The rows: two servers told how long to wait, one that goes and comes
// back, and reference rows whose servers never answer, so that their names
// stay as the file gives them: the digits, 无响应 and 0分钟前 as this window
// draws them.
const Fast = 0
const Slow = 1
const Going = 2
const Digits = 3
const NotAnswering = 4
const ZeroMinutes = 5

for (const dpi of [96, 144]) {
  test(`at ${dpi} DPI the rows show each server's round trip in ms, and a server that stops answering turns to 无响应 on the schedule`, async (t) => {
    const s = dpi / 96
    await v.resetInstall()
    v.setLogPixels(dpi)
    const fast = await v.startA2S(['--name', 'Velkora fast', '--map', 'TheIsland', '--players', '4', '--max-players', '20', '--delay-ms', String(FastMs)])
    t.after(() => fast.stop())
    const slow = await v.startA2S(['--name', 'Velkora slow', '--map', 'Fjordur', '--players', '1', '--max-players', '20', '--delay-ms', String(SlowMs)])
    t.after(() => slow.stop())
    const goingArgs = ['--name', 'Velkora going', '--map', 'Ragnarok', '--players', '7', '--max-players', '30']
    let going = await v.startA2S(goingArgs)
    t.after(() => going?.stop())
    // Nothing listens there.
    const [nobody, ...local] = await v.freePorts(13)
    const names = ['fast', 'slow', 'going', '0 1 2 3 4 5 6 7 8 9', '无响应', '0分钟前']
    const remotes = [fast.port, slow.port, going.port, nobody, nobody, nobody]
    const queryPort = (i) => local[2 * i + 1]
    const exe = v.placeVelkora(v.installDir)
    v.writeServerList(join(v.installDir, 'Velkora.crt'), names.map((name, i) => ({
      Name: name, Map: '?', GamePortLocal: local[2 * i], SteamPortLocal: queryPort(i),
      ReferralServer: '127.0.0.1', GamePortRemote: remotes[i], SteamPortRemote: remotes[i]
    })))
    // The pointer away from the window: nothing is refreshed by a hover.
    execFileSync('xdotool', ['mousemove', '0', '0'])
    const app = v.startWine(v.winPath(exe), [], { env: { ...process.env, VELKORA_STATUS_TIMES: `${RefreshMs},${LimitMs}` } })
    t.after(() => v.probe('terminate'))
    const w = v.waitWindow()
    assert.ok(w, app.output())

    // Once the three servers have answered, each row shows its milliseconds.
    const shotFile = join(shots, `roundtrip-${dpi}.png`)
    let shot
    let glyphs
    const figure = (i) => readNumber(shot, box(roundTripBox(i), s), glyphs)
    const dot = (file, i) => v.dotColour(v.pixel(file, ...dotAt(i, s)))
    await v.until('a round trip in the rows of the three servers', () => {
      const main = v.waitWindow(1000)
      if (!main || main.width !== w.width) return false
      shot = readShot(v.screenshot(w, shotFile), w.width, w.height)
      if (v.shows(shotFile, s) !== 'main') return false
      glyphs = digitGlyphs(shot, box(nameBox(Digits), s))
      return [Fast, Slow, Going].every((i) => figure(i) !== null)
    })
    const [fastMs, slowMs] = [figure(Fast), figure(Slow)]
    assert.ok(fastMs >= FastMs, `the fast row shows ${fastMs} ms for a server answering after ${FastMs} ms`)
    assert.ok(slowMs >= SlowMs, `the slow row shows ${slowMs} ms for a server answering after ${SlowMs} ms`)
    assert.ok(fastMs < slowMs, `the fast row shows ${fastMs} ms, the slow one ${slowMs} ms`)
    assert.equal(dot(shotFile, Slow), 'red', `a server answering after ${SlowMs} ms is red`)
    assert.ok(['green', 'amber'].includes(dot(shotFile, Fast)), `a server answering after ${FastMs} ms is green or amber, not ${dot(shotFile, Fast)}`)
    assert.ok(!sameText(shot, box(roundTripBox(Going), s), box(nameBox(NotAnswering), s)), 'the going row answers')
    // A gamedig client through the going row's local query port finds the server.
    const found = await v.queryLocal(queryPort(Going))
    assert.equal(found.name, 'Velkora going')
    const lastThrough = Date.now()

    // Its server stops answering: on the schedule, with no hover, its row
    // turns to 无响应, the cyan dot and how long ago it answered.
    await going.stop()
    going = null
    const goneFile = join(shots, `not-answering-${dpi}.png`)
    await v.until('the going row not answering', () => {
      shot = readShot(v.screenshot(w, goneFile), w.width, w.height)
      return sameText(shot, box(roundTripBox(Going), s), box(nameBox(NotAnswering), s))
    })
    assert.equal(dot(goneFile, Going), 'cyan')
    assert.ok(sameText(shot, box(playersBox(Going), s), box(nameBox(ZeroMinutes), s)), 'the going row says when it last answered: 0分钟前')
    assert.ok(figure(Fast) >= FastMs, 'the fast row still shows its milliseconds')
    if (dpi === 96) {
      copyFileSync(shotFile, join(shots, 'main-window-roundtrip.png'))
      copyFileSync(goneFile, join(shots, 'main-window-not-answering.png'))
    } else {
      copyFileSync(shotFile, join(shots, 'main-window-roundtrip-150.png'))
      copyFileSync(goneFile, join(shots, 'main-window-not-answering-150.png'))
    }

    // The game's list loses it too, once its last reply through the relay
    // is the limit old: the sleep only makes sure that much time has passed
    // (a slow machine makes it older still, never younger).
    await v.sleep(Math.max(0, lastThrough + LimitMs - Date.now()))
    await assert.rejects(v.queryLocal(queryPort(Going)), 'gamedig gets no answer for a server gone for the limit')

    // Back again on the same port: live at once, in the row and the list.
    going = await v.startA2S([...goingArgs, '--port', String(remotes[Going])])
    await v.until('the going row answering again', () => {
      shot = readShot(v.screenshot(w, goneFile), w.width, w.height)
      return dot(goneFile, Going) !== 'cyan' && figure(Going) !== null
    })
    const back = await v.queryLocal(queryPort(Going))
    assert.equal(back.name, 'Velkora going')
    v.probe('terminate')
    await app.ended('the program, ended')
  })
}
