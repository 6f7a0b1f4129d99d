// What the relay alone costs under Wine: velkora-tunnel.exe (the desktop
// program's network side without its window) serving one game's traffic,
// 128 datagrams a second each way through a game relay to a native echo
// server, measured from /proc over SECONDS:
//   - processor time of the tunnel and of the prefix's wineserver, per
//     datagram the relay handled (each datagram is handled twice: on its
//     way to the server and on its way back);
//   - with strace present, the wineserver requests per handled datagram
//     (writes and writevs on the request pipe) over a short window after
//     the measurement: under Wine every socket call is one or more of these
//     round trips, which is where the processor time goes;
//   - resident memory per relay: the tunnel with 20 servers against the
//     tunnel with one (two relays per server).
//
// Run by scripts/bench relay-wine; VELKORA_WINDOWS_BUILD names the Windows
// build, VELKORA_NATIVE_TOOLS the native tools (velkora-list). Last line:
// "exe-us-per-datagram A wineserver-us-per-datagram B requests-per-datagram C
// rss-kib-per-relay D".

import { execFileSync, spawn } from 'node:child_process'
import { readFileSync, writeFileSync, mkdtempSync, rmSync } from 'node:fs'
import { join } from 'node:path'
import { tmpdir } from 'node:os'
import dgram from 'node:dgram'
import { commandLine, cpuTicks as ticks, prefixProcesses as processesOf, residentKiB, ticksPerSecond as hz } from './proc.mjs'

const seconds = Number(process.env.VELKORA_RELAY_WINE_SECONDS || 10)
const build = process.env.VELKORA_WINDOWS_BUILD
const tools = process.env.VELKORA_NATIVE_TOOLS
const prefix = process.env.WINEPREFIX
const Rate = 128
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

function prefixProcesses (matches) {
  return processesOf(prefix, matches)
}

// The tunnel with `count` servers, all pointing at `echoPort`; resolves once
// its first status table is out, with its process id and stop().
async function startTunnel (work, count, echoPort, firstPort) {
  const records = []
  for (let i = 0; i < count; i++) {
    records.push({
      Name: `relay ${i + 1}`, Map: '?', GamePortLocal: firstPort + 2 * i, SteamPortLocal: firstPort + 2 * i + 1,
      ReferralServer: '127.0.0.1', GamePortRemote: echoPort, SteamPortRemote: echoPort
    })
  }
  const json = join(work, `list-${count}.json`)
  const crt = join(work, `list-${count}.crt`)
  writeFileSync(json, JSON.stringify(records))
  execFileSync(join(tools, 'list', 'velkora-list'), ['encode', json, crt])
  const child = spawn('wine', [join(build, 'tools', 'tunnel', 'velkora-tunnel.exe'), crt], { stdio: ['ignore', 'pipe', 'pipe'] })
  let out = ''
  child.stdout.on('data', (d) => { out += d })
  child.stderr.on('data', (d) => { out += d })
  const exited = new Promise((resolve) => child.on('exit', resolve))
  const end = Date.now() + 60000
  let pid
  while (Date.now() < end) {
    pid = prefixProcesses((p) => {
      const cmd = commandLine(p)
      return cmd.includes('velkora-tunnel.exe') && !cmd.startsWith('wine\0')
    })[0]
    if (pid && out.includes(`relay ${count}`)) break
    await sleep(200)
  }
  if (!pid) throw new Error('velkora-tunnel.exe did not start\n' + out)
  await sleep(2000) // the first refresh settles
  return { pid, stop: async () => { child.kill('SIGTERM'); await exited } }
}

// Requests to the wineserver per handled datagram, counted by strace.
// The traffic goes on meanwhile: this must not block the event loop.
async function serverRequests (pid, windowSeconds, handledPerSecond) {
  const file = join(tmpdir(), `velkora-relay-wine-strace-${process.pid}.txt`)
  await new Promise((resolve) => {
    const s = spawn('timeout', ['-s', 'INT', String(windowSeconds), 'strace', '-f', '-c', '-e', 'trace=write,writev,read,recvmsg,sendmsg', '-p', String(pid), '-o', file], { stdio: 'ignore' })
    s.on('exit', resolve)
    s.on('error', resolve)
  })
  try {
    const calls = {}
    for (const line of readFileSync(file).toString().split('\n')) {
      const m = line.trim().match(/^[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)$/)
      if (m) calls[m[2]] = Number(m[1])
    }
    const handled = handledPerSecond * windowSeconds
    const per = (name) => ((calls[name] || 0) / handled).toFixed(2)
    console.log(`per handled datagram: wineserver requests ${(((calls.write || 0) + (calls.writev || 0)) / handled).toFixed(2)}  replies read ${per('read')}  recvmsg ${per('recvmsg')}  sendmsg ${per('sendmsg')}`)
    return ((calls.write || 0) + (calls.writev || 0)) / handled
  } catch {
    console.log('per handled datagram: strace not available')
    return NaN
  } finally {
    rmSync(file, { force: true })
  }
}

async function main () {
  const work = mkdtempSync(join(tmpdir(), `velkora-relay-wine-${process.pid}-`))
  const echo = dgram.createSocket('udp4')
  echo.on('message', (msg, from) => echo.send(msg, from.port, from.address))
  await new Promise((resolve) => echo.bind(0, '127.0.0.1', resolve))
  const firstPort = 42000 + (process.pid % 4000) * 2
  const cleanup = []
  try {
    // Memory: 20 servers against one.
    let t = await startTunnel(work, 1, echo.address().port, firstPort)
    const one = residentKiB(t.pid)
    await t.stop()
    t = await startTunnel(work, 20, echo.address().port, firstPort + 100)
    const twenty = residentKiB(t.pid)
    cleanup.push(t.stop)
    const perRelay = (twenty - one) / 38
    console.log(`memory: ${one} KiB with 1 server, ${twenty} KiB with 20: ${perRelay.toFixed(0)} KiB per relay`)

    // Traffic through the first server's game relay.
    const server = prefixProcesses((p) => readFileSync(`/proc/${p}/comm`).toString().startsWith('wineserver'))[0]
    const client = dgram.createSocket('udp4')
    let back = 0
    client.on('message', () => { back++ })
    await new Promise((resolve) => client.bind(0, '127.0.0.1', resolve))
    const payload = Buffer.alloc(120, 7)
    const timer = setInterval(() => client.send(payload, firstPort + 100, '127.0.0.1'), 1000 / Rate)
    cleanup.push(async () => { clearInterval(timer); client.close() })
    await sleep(1000)
    const e0 = ticks(t.pid); const s0 = ticks(server); const b0 = back
    const start = process.hrtime.bigint()
    await sleep(seconds * 1000)
    const wall = Number(process.hrtime.bigint() - start) / 1e9
    const exePct = (ticks(t.pid) - e0) / hz / wall * 100
    const serverPct = (ticks(server) - s0) / hz / wall * 100
    const handled = 2 * (back - b0) / wall
    const exeUs = exePct / 100 * 1e6 / handled
    const serverUs = serverPct / 100 * 1e6 / handled
    console.log(`traffic: velkora-tunnel.exe ${exePct.toFixed(2)} %  wineserver ${serverPct.toFixed(2)} %  ${(handled / 2).toFixed(0)} datagrams/s came back`)
    const requests = await serverRequests(t.pid, 3, handled)
    console.log(`exe-us-per-datagram ${exeUs.toFixed(0)} wineserver-us-per-datagram ${serverUs.toFixed(0)} requests-per-datagram ${requests.toFixed(2)} rss-kib-per-relay ${perRelay.toFixed(0)}`)
  } finally {
    for (const c of cleanup.reverse()) await c()
    echo.close()
    rmSync(work, { recursive: true, force: true })
  }
}

main().catch((e) => { console.error(e); process.exit(1) })
