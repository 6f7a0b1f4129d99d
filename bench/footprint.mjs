// What Velkora costs a player while it waits beside the game: the real
// Velkora.exe -debug under Wine in Xvfb, serving 20 servers, measured from
// /proc over windows of SECONDS each:
//   shown      the window shown, nobody touching it;
//   minimised  after a click on its minimise button;
//   traffic    still minimised, one game's traffic through a game relay:
//              128 datagrams a second each way;
// and its resident memory at the end. Processor time is the share of one
// core, of Velkora.exe and of the prefix's wineserver.
// VELKORA_FOOTPRINT_SCALE (default 1) runs it at a display scale, as a player
// with Wine's DPI set to 96 times it (LogPixels, put back afterwards).
// An evening: VELKORA_FOOTPRINT_EVENING_SECONDS runs the program that long
// before measuring, its test servers answering after a random 0 to
// VELKORA_FOOTPRINT_JITTER_MS (default 0) so that the round trips shown keep
// changing. Meanwhile its status schedule refreshes every second (ten minutes
// stand for five hours of refreshes), then goes back to the player's 30 s for
// the measurements (VELKORA_STATUS_TIMES=1000,90000,SECONDS, passed on to
// Velkora.exe; a VELKORA_STATUS_TIMES set by the caller is passed on as it is).
//
// VELKORA_FOOTPRINT_WATCHES=N makes servers 2 to N+1 full (40 of 40) and
// watched for a free slot ("有空位时提醒", kept in the install folder's
// Velkora.watches before the start): each is then also refreshed every 10 s.
//
// VELKORA_FOOTPRINT_PLAYER_LIST=1 opens the player list of server 1 (from its
// row's menu) before the measurements: it then asks that server for its
// players every 10 s and draws beside the main window throughout.
//
// VELKORA_FOOTPRINT_COMPARE=PATH measures another Velkora.exe the same way
// right after, and prints this build's figures over that one's.
//
// Run by scripts/bench footprint (which sets the environment of
// tests/e2e/app/velkora-exe.mjs); VELKORA_NATIVE_TOOLS names the native tools
// folder (the test servers run natively so that only Velkora.exe runs under
// Wine). VELKORA_FOOTPRINT_SMAPS names a file to receive the exe's
// /proc/PID/smaps after the traffic (and FILE.shown, while shown). Last line: "shown-idle-pct A minimised-idle-pct B traffic-pct C
// rss-mib D".

import { execFileSync, spawn } from 'node:child_process'
import { readFileSync, writeFileSync, rmSync, mkdirSync, mkdtempSync } from 'node:fs'
import { join } from 'node:path'
import { tmpdir } from 'node:os'
import dgram from 'node:dgram'
import * as v from '../tests/e2e/app/velkora-exe.mjs'
import { commandLine, cpuTicks, prefixProcesses as processesOf, residentKiB, threadTicks, ticksPerSecond } from './proc.mjs'

// A window holds one period of the status schedule (30 s), so that each
// phase pays for one refresh, as the player's evening does.
const seconds = Number(process.env.VELKORA_FOOTPRINT_SECONDS || 30)
// Another Velkora.exe (an earlier build) measured after this one in the same
// run, with the same servers, for a ratio that this machine's load cannot bend.
const CompareWith = process.env.VELKORA_FOOTPRINT_COMPARE || ''
const tools = process.env.VELKORA_NATIVE_TOOLS
// 20 as the goals are set; fewer or more to see what one server costs.
const Servers = Math.max(1, Number(process.env.VELKORA_FOOTPRINT_SERVERS || 20))
const GameRate = 128
const Scale = Number(process.env.VELKORA_FOOTPRINT_SCALE || 1)
const EveningSeconds = Number(process.env.VELKORA_FOOTPRINT_EVENING_SECONDS || 0)
const JitterMs = Number(process.env.VELKORA_FOOTPRINT_JITTER_MS || 0)
const Watches = Math.min(Servers - 1, Number(process.env.VELKORA_FOOTPRINT_WATCHES || 0))
const PlayerList = process.env.VELKORA_FOOTPRINT_PLAYER_LIST === '1'

const children = []
function stopAll () {
  for (const c of children) c.kill('SIGTERM')
}

// A native test A2S server; resolves its port once it listens.
async function startA2S (name, players = 3) {
  const child = spawn(join(tools, 'a2s-server', 'velkora-a2s-server'),
    ['--name', name, '--map', 'TheIsland', '--players', String(players), '--max-players', '40',
      '--jitter-ms', String(JitterMs)],
    { stdio: ['ignore', 'pipe', 'pipe'] })
  children.push(child)
  let out = ''
  child.stdout.on('data', (d) => { out += d })
  child.stderr.on('data', (d) => { out += d })
  return v.until('a test server to listen', () => {
    const m = out.match(/listening on [^:]+:(\d+)/)
    return m && Number(m[1])
  })
}

// The game server's side of one game: echoes every datagram.
async function startGameServer () {
  const socket = dgram.createSocket('udp4')
  socket.on('message', (msg, from) => socket.send(msg, from.port, from.address))
  await new Promise((resolve) => socket.bind(0, '127.0.0.1', resolve))
  return socket
}

// Processes of this prefix whose command line contains `text`.
function prefixProcesses (text) {
  return processesOf(v.prefix, (pid) => commandLine(pid).includes(text))
}

function residentMiB (pid) {
  return residentKiB(pid) / 1024
}

async function measure (name, exePid, serverPid) {
  const t0 = threadTicks(exePid)
  const a0 = cpuTicks(exePid)
  const s0 = cpuTicks(serverPid)
  const start = process.hrtime.bigint()
  await v.sleep(seconds * 1000)
  const wall = Number(process.hrtime.bigint() - start) / 1e9
  const a = (cpuTicks(exePid) - a0) / ticksPerSecond / wall * 100
  const s = (cpuTicks(serverPid) - s0) / ticksPerSecond / wall * 100
  const t1 = threadTicks(exePid)
  const busiest = Object.entries(t1).map(([tid, t]) => [tid, t - (t0[tid] || 0)])
    .filter(([, d]) => d > 0).sort((x, y) => y[1] - x[1]).slice(0, 4)
    .map(([tid, d]) => `${tid}:${(d / ticksPerSecond / wall * 100).toFixed(2)}%`).join(' ')
  console.log(`${name.padEnd(10)} Velkora.exe ${a.toFixed(2)} %  wineserver ${s.toFixed(2)} %  busiest threads ${busiest || '-'}`)
  return a
}

// Runs one build through the three phases; returns its figures.
async function measureBuild (label, source, records, dir) {
  const exe = v.placeVelkora(dir, source)
  console.log(`== ${label}: ${source}`)
  const env = { ...process.env }
  if (EveningSeconds > 0 && !env.VELKORA_STATUS_TIMES) {
    env.VELKORA_STATUS_TIMES = `1000,90000,${Math.ceil(EveningSeconds)}`
  }
  const app = v.startWine(v.winPath(exe), ['-debug'], { env })
  let client = null
  let timer = null
  try {
    const w = v.waitWindow(60000)
    if (!w) throw new Error('no Velkora window\n' + app.output())
    const exePid = prefixProcesses('velkora-footprint').find((p) => {
      try { return readFileSync(`/proc/${p}/comm`).toString().trim().toLowerCase().startsWith('velkora') } catch { return false }
    }) ?? prefixProcesses('velkora-footprint')[0]
    const serverPid = prefixProcesses('wineserver')[0]
    if (!exePid || !serverPid) throw new Error('Velkora.exe or wineserver not found in /proc')
    // The first status refresh and the window's first frames settle.
    await v.sleep(3000)
    if (PlayerList) {
      v.pickMenuItem(await v.rowMenu(w, 0, Scale), 0)
      const list = await v.until('the player list window', () => v.waitPlayers(1000))
      console.log(`player list: "${list.title}" open, ${list.width} x ${list.height}`)
      await v.sleep(3000)
    }
    if (EveningSeconds > 0) {
      const startRss = residentMiB(exePid)
      const e0 = cpuTicks(exePid)
      await v.sleep(EveningSeconds * 1000)
      const share = (cpuTicks(exePid) - e0) / ticksPerSecond / EveningSeconds * 100
      console.log(`evening    ${EveningSeconds} s shown: Velkora.exe ${share.toFixed(2)} %, memory ${startRss.toFixed(1)} MiB at its start, ${residentMiB(exePid).toFixed(1)} MiB at its end`)
    }
    const shown = await measure('shown', exePid, serverPid)
    const shownRss = residentMiB(exePid)
    if (process.env.VELKORA_FOOTPRINT_SMAPS) {
      writeFileSync(`${process.env.VELKORA_FOOTPRINT_SMAPS}.shown`, readFileSync(`/proc/${exePid}/smaps`))
    }
    v.click(w, Math.round((453 + 16) * Scale), Math.round((5 + 10) * Scale))
    await v.until('the window minimised', () => v.waitWindow()?.iconic)
    const minimised = await measure('minimised', exePid, serverPid)
    // One game: GameRate datagrams a second through server 1's game relay.
    client = dgram.createSocket('udp4')
    let echoed = 0
    client.on('message', () => { echoed++ })
    await new Promise((resolve) => client.bind(0, '127.0.0.1', resolve))
    const payload = Buffer.alloc(120, 7)
    timer = setInterval(() => client.send(payload, records[0].GamePortLocal, '127.0.0.1'), 1000 / GameRate)
    await v.sleep(1000)
    const before = echoed
    const traffic = await measure('traffic', exePid, serverPid)
    const rate = (echoed - before) / seconds
    console.log(`traffic: ${rate.toFixed(0)} datagrams/s came back through the relay`)
    const rss = residentMiB(exePid)
    // Where that memory lies, mapping by mapping, for comparing scales.
    if (process.env.VELKORA_FOOTPRINT_SMAPS) {
      writeFileSync(process.env.VELKORA_FOOTPRINT_SMAPS, readFileSync(`/proc/${exePid}/smaps`))
    }
    console.log(`memory: ${shownRss.toFixed(1)} MiB shown and idle, ${rss.toFixed(1)} MiB after the traffic, ${Servers} servers, window ${w.width} x ${w.height} at scale ${Scale}`)
    return { shown, minimised, traffic, shownRss, rss }
  } finally {
    if (timer) clearInterval(timer)
    if (client) client.close()
    v.probe('terminate')
    await app.exited
  }
}

async function main () {
  await v.resetInstall()
  const work = mkdtempSync(join(tmpdir(), `velkora-footprint-${process.pid}-`))
  const game = await startGameServer()
  const dir = join(v.prefix, 'drive_c', 'velkora-footprint')
  // Recorded first, so that a run stopped midway has the scale put back at
  // the next start (scripts/saved-settings.sh).
  const savedDpi = Scale !== 1 ? v.saveLogPixels() : null
  try {
    const records = []
    const local = await v.freePorts(2 * Servers)
    for (let i = 0; i < Servers; i++) {
      const watched = i >= 1 && i <= Watches
      const port = await startA2S(`Footprint ${i + 1}`, watched ? 40 : 3)
      records.push({
        Name: `server ${i + 1}`, Map: '?',
        GamePortLocal: local[2 * i], SteamPortLocal: local[2 * i + 1],
        ReferralServer: '127.0.0.1', GamePortRemote: i === 0 ? game.address().port : port, SteamPortRemote: port
      })
    }
    if (Watches > 0) {
      mkdirSync(v.installDir, { recursive: true })
      const lines = records.slice(1, 1 + Watches).map((r) => `free ${r.ReferralServer}:${r.GamePortRemote}\n`)
      writeFileSync(join(v.installDir, 'Velkora.watches'), `velkora-watches 1\n${lines.join('')}end\n`)
      console.log(`watches: ${Watches} full servers watched for a free slot`)
    }
    // The list beside the executable, under its name.
    mkdirSync(dir, { recursive: true })
    const json = join(work, 'list.json')
    writeFileSync(json, JSON.stringify(records))
    execFileSync(join(tools, 'list', 'velkora-list'), ['encode', json, join(dir, 'Velkora.crt')])
    // The prefix's own cost before Velkora starts (Wine's services and
    // desktop): what the wineserver figures below include anyway.
    const serverAlone = prefixProcesses('wineserver')[0]
    if (serverAlone) {
      const s0 = cpuTicks(serverAlone)
      const start = process.hrtime.bigint()
      await v.sleep(seconds * 1000)
      const wall = Number(process.hrtime.bigint() - start) / 1e9
      console.log(`baseline   wineserver ${((cpuTicks(serverAlone) - s0) / ticksPerSecond / wall * 100).toFixed(2)} % with no Velkora.exe running`)
    }
    if (Scale !== 1) v.setLogPixels(Math.round(96 * Scale))
    const current = await measureBuild('this build', v.velkoraExe, records, dir)
    const line = (f) => `shown-idle-pct ${f.shown.toFixed(2)} minimised-idle-pct ${f.minimised.toFixed(2)} traffic-pct ${f.traffic.toFixed(2)} rss-mib ${f.rss.toFixed(1)}`
    if (CompareWith) {
      const earlier = await measureBuild('compared with', CompareWith, records, dir)
      const ratio = (a, b) => b > 0 ? (a / b).toFixed(2) : '-'
      console.log(`compared with: ${line(earlier)}`)
      console.log(`this build / compared: shown ${ratio(current.shown, earlier.shown)} minimised ${ratio(current.minimised, earlier.minimised)} traffic ${ratio(current.traffic, earlier.traffic)} memory ${ratio(current.rss, earlier.rss)}`)
    }
    console.log(line(current))
  } finally {
    game.close()
    if (Scale !== 1) v.restoreLogPixels(savedDpi)
    stopAll()
    rmSync(work, { recursive: true, force: true })
    rmSync(dir, { recursive: true, force: true })
  }
}

main().catch((e) => { stopAll(); console.error(e); process.exit(1) })
