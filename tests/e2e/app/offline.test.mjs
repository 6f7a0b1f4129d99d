// End to end: an evening where the network comes and goes, on the real
// Velkora.exe under Wine, in namespaces of the test's own (run-offline-e2e.sh
// makes them): a live test server behind a veth pair and two servers no
// route reaches. Refreshes are counted from the program's own log line,
// never from seconds.
//
//  - Over four refreshes: no box, the window up, the live server's
//    milliseconds shown, the two far servers turned "无响应" at the fourth
//    refresh (three in a row that reached the network, spanning the limit),
//    the legend shown.
//  - The link down: "网络不可用" in the legend's place, no box, nothing turns
//    "无响应" however many refreshes pass. Up again: gone at the next refresh
//    that reaches the network, the milliseconds back.
//  - The live server stops answering with the link up: its row turns
//    "无响应" after the limit's refreshes.

import { test } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { execFileSync } from 'node:child_process'
import { copyFileSync, existsSync, mkdirSync, readFileSync } from 'node:fs'
import * as v from './velkora-exe.mjs'
import { readInk, box, sameText } from '../../support/screenshot.mjs'

const shots = process.env.VELKORA_E2E_SHOTS || join(v.build, 'e2e-shots')
mkdirSync(shots, { recursive: true })
const link = process.env.VELKORA_OFFLINE_LINK
const serverPid = Number(process.env.VELKORA_OFFLINE_SERVER_PID)
if (!link || !serverPid) throw new Error('run this through run-offline-e2e.sh')

// Three periods span the limit (8.5 s, with room for the waits' own
// rounding): the fourth unanswered refresh decides.
const RefreshMs = 3000
const LimitMs = 8500
const live = '10.98.0.2'
const far = ['192.0.2.1', '198.51.100.1']
const logFile = join(v.installDir, 'Velkora.log')
// Bounds only a hang reaches: a refresh ends within five read time-outs of
// 2 s after it begins, a period after the last.
const Refresh = 5 * 2000 + RefreshMs + 20000

// The refresh lines of the log so far, in order, with their line numbers.
function logLines () {
  return existsSync(logFile) ? readFileSync(logFile, 'utf8').split('\n') : []
}
function refreshes () {
  const found = []
  logLines().forEach((line, index) => {
    const m = line.match(/status: refresh (\d+): (\d+) answered, (\d+) unanswered, (\d+) not sent; network (reached|not reached)$/)
    if (m) found.push({ n: Number(m[1]), answered: Number(m[2]), unanswered: Number(m[3]), notSent: Number(m[4]), reached: m[5] === 'reached', index })
  })
  return found
}
const lastRefresh = () => refreshes().at(-1)?.n ?? 0
const waitRefresh = (n) => v.until(`refresh ${n} in the log`, () => refreshes().find((r) => r.n === n), Refresh)
// The line at which a server's row turned "无响应", or -1.
const turnedAt = (host) => logLines().findIndex((line) => line.includes(`status: ${host}:27016: not answering`))

// Row i's round-trip and name columns, in units; row 2's name is "无响应",
// the reference text for the others' round-trip column.
const roundTripBox = (i) => [355, 155 + 23 * i, 62, 22]
const nameBox = (i) => [35, 155 + 23 * i, 260, 22]
const dotAt = (i, s) => [Math.round((20 + 4 + 3.5) * s), Math.round((150 + 23 * i + 7 + 3.5) * s)]
// The legend's first dot (cyan), and the box "网络不可用" is drawn in.
const legendDot = (s) => [Math.round((291 + 3.5) * s), Math.round((108 + 3.5) * s)]
const noticeBox = [291, 104, 205, 16]

// What the window shows now: the rows' states, the legend or the notice.
function look (w, file, s) {
  const shot = readInk(v.screenshot(w, file), w.width, w.height)
  const notAnswering = (i) => sameText(shot, box(roundTripBox(i), s), box(nameBox(2), s))
  const inked = (r) => v.brightShare(file, r.left, r.top, r.right - r.left, r.bottom - r.top) > 0.01
  // The legend's first dot tells the legend; text where it was, without
  // it, is "网络不可用".
  const legend = v.dotColour(v.pixel(file, ...legendDot(s))) === 'cyan'
  return {
    file,
    notAnswering: [0, 1, 2].map(notAnswering),
    dots: [0, 1, 2].map((i) => v.dotColour(v.pixel(file, ...dotAt(i, s)))),
    legend,
    notice: !legend && inked(box(noticeBox, s)),
    // The live row's round trip is drawn, and is not the reference's text.
    liveMs: inked(box(roundTripBox(0), s)) && !notAnswering(0)
  }
}

function noBox (what) {
  const shown = v.waitBox(300)
  assert.equal(shown, null, `no box ${what}: ${JSON.stringify(shown)}`)
}

function setLink (up) {
  execFileSync('ip', ['link', 'set', link, up ? 'up' : 'down'])
}

async function start (dpi) {
  await v.resetInstall()
  v.setLogPixels(dpi) // the prefix is an overlay of this test's own
  const local = await v.freePorts(6)
  const names = ['live', 'far one', '无响应']
  const hosts = [live, ...far]
  const exe = v.placeVelkora(v.installDir)
  v.writeServerList(join(v.installDir, 'Velkora.crt'), names.map((name, i) => ({
    Name: name, Map: '?', GamePortLocal: local[2 * i], SteamPortLocal: local[2 * i + 1],
    ReferralServer: hosts[i], GamePortRemote: 27015, SteamPortRemote: 27016
  })))
  // The pointer away from the window: nothing is refreshed by a hover.
  execFileSync('xdotool', ['mousemove', '0', '0'])
  const app = v.startWine(v.winPath(exe), [], { env: { ...process.env, VELKORA_STATUS_TIMES: `${RefreshMs},${LimitMs}` } })
  const w = v.waitWindow(60000)
  assert.ok(w, app.output())
  return { app, w }
}

// Over four refreshes: no box, the window up, the far servers "无响应" at
// the fourth; returns what the window showed then.
async function firstFourRefreshes (w, s, file) {
  for (let n = 1; n <= 4; n++) {
    const r = await waitRefresh(n)
    assert.ok(r.reached, `refresh ${n} reached the network: ${JSON.stringify(r)}`)
    assert.equal(r.notSent, 2, 'the far servers cannot be sent to from here')
    noBox(`at refresh ${n}`)
    const up = v.waitWindow(5000)
    assert.ok(up && up.visible, `the window is up at refresh ${n}`)
  }
  const [third, fourth] = [3, 4].map((n) => refreshes().find((r) => r.n === n).index)
  for (const host of far) {
    const at = turnedAt(host)
    assert.ok(at > third && at < fourth, `${host} turned 无响应 with the fourth refresh (line ${at}, refreshes 3 and 4 at ${third} and ${fourth})`)
  }
  let seen
  await v.until('the far rows 无响应 and the live row in ms', () => {
    seen = look(w, file, s)
    return seen.notAnswering[1] && seen.notAnswering[2] && seen.liveMs && seen.dots[0] === 'green'
  })
  assert.ok(seen.legend && !seen.notice, 'the legend, not 网络不可用: the live server is reached')
  assert.equal(turnedAt(live), -1)
  return seen
}

// The link down: 网络不可用 and no box, for `count` refreshes.
async function offline (w, s, file, count) {
  const before = lastRefresh()
  setLink(false)
  let first
  await v.until('a refresh that did not reach the network', () => {
    first = refreshes().find((r) => r.n > before && !r.reached)
    return first
  }, Refresh * 2)
  let seen
  await v.until('网络不可用 in place of the legend', () => {
    seen = look(w, file, s)
    return seen.notice && !seen.legend
  })
  for (let n = first.n + 1; n < first.n + count; n++) {
    const r = await waitRefresh(n)
    assert.ok(!r.reached && r.notSent === 3, `refresh ${n} sent nothing: ${JSON.stringify(r)}`)
    noBox(`at refresh ${n} without a network`)
  }
  seen = look(w, file, s)
  assert.ok(seen.notice && !seen.legend, '网络不可用 still shown')
  assert.ok(!seen.notAnswering[0], 'the live row has not turned 无响应')
  assert.equal(turnedAt(live), -1, 'nothing turned 无响应 without a network')
  return seen
}

// The link up: gone at the next refresh that reaches the network.
async function online (w, s, file) {
  const before = lastRefresh()
  setLink(true)
  const back = await v.until('a refresh that reached the network again', () => refreshes().find((r) => r.n > before && r.reached), Refresh * 2)
  let seen
  await v.until('the legend back and the live row in ms', () => {
    seen = look(w, file, s)
    return seen.legend && !seen.notice && seen.liveMs && seen.dots[0] === 'green'
  })
  // Once back, 网络不可用 never came again.
  assert.ok(refreshes().filter((r) => r.n >= back.n).every((r) => r.reached))
  noBox('after the network came back')
}

test('at 96 DPI: no box, 无响应 by the program\'s own refreshes, 网络不可用 while the link is down', async (t) => {
  const { app, w } = await start(96)
  t.after(() => { try { process.kill(serverPid, 'SIGCONT') } catch {} setLink(true); v.probe('terminate') })
  await firstFourRefreshes(w, 1, join(shots, 'offline-far-96.png'))
  copyFileSync(join(shots, 'offline-far-96.png'), join(shots, 'main-window-far-not-answering.png'))

  await offline(w, 1, join(shots, 'offline-no-network-96.png'), 5)
  copyFileSync(join(shots, 'offline-no-network-96.png'), join(shots, 'main-window-no-network.png'))
  await online(w, 1, join(shots, 'offline-back-96.png'))

  // The live server stops answering, with the link up: three refreshes in a
  // row without its answer, spanning the limit, turn its row.
  const stoppedAfter = lastRefresh()
  process.kill(serverPid, 'SIGSTOP')
  await v.until('the live server turned 无响应 in the log', () => turnedAt(live) >= 0, 6 * Refresh)
  const third = refreshes().find((r) => r.n === stoppedAfter + 2)
  assert.ok(third && turnedAt(live) > third.index, 'not before three refreshes without its answer')
  let seen
  await v.until('the live row 无响应', () => {
    seen = look(w, join(shots, 'offline-live-stopped-96.png'), 1)
    return seen.notAnswering[0]
  })
  assert.equal(seen.dots[0], 'cyan')
  assert.ok(seen.legend && !seen.notice, 'a server that stops answering is not the network')
  noBox('after the live server stopped')
  process.kill(serverPid, 'SIGCONT')
  v.probe('terminate')
  await app.ended('the program after terminate')
})

test('at 144 DPI: the far rows 无响应 and 网络不可用, for the screenshots', async (t) => {
  const { app, w } = await start(144)
  t.after(() => { setLink(true); v.probe('terminate') })
  await firstFourRefreshes(w, 1.5, join(shots, 'offline-far-144.png'))
  copyFileSync(join(shots, 'offline-far-144.png'), join(shots, 'main-window-far-not-answering-150.png'))
  await offline(w, 1.5, join(shots, 'offline-no-network-144.png'), 2)
  copyFileSync(join(shots, 'offline-no-network-144.png'), join(shots, 'main-window-no-network-150.png'))
  await online(w, 1.5, join(shots, 'offline-back-144.png'))
  v.probe('terminate')
  await app.ended('the program after terminate')
})
