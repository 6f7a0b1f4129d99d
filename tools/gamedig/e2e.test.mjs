// End to end: gamedig, a Steam query client written elsewhere, asks a test
// A2S server through velkora-tunnel's local query port, twice. Everything must
// arrive intact both times, and the second info request must be answered
// from the reply cache without reaching the server.
//
// VELKORA_TOOLS names the folder that holds the tools' build folders
// (a2s-server/, list/, tunnel/).

import { test } from 'node:test'
import assert from 'node:assert/strict'
import { spawn, execFileSync } from 'node:child_process'
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { GameDig } from 'gamedig'

const tools = process.env.VELKORA_TOOLS
if (!tools) throw new Error('VELKORA_TOOLS is not set')
const exe = (dir, name) => join(tools, dir, name + (process.platform === 'win32' ? '.exe' : ''))

// A child process whose output lines can be awaited.
function start (file, args) {
  const child = spawn(file, args, { stdio: ['ignore', 'pipe', 'inherit'] })
  const lines = []
  const waiters = []
  let pending = ''
  child.stdout.setEncoding('utf8')
  child.stdout.on('data', (chunk) => {
    pending += chunk
    let at
    while ((at = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, at).replace(/\r$/, '')
      pending = pending.slice(at + 1)
      lines.push(line)
      for (const w of [...waiters]) {
        const m = line.match(w.pattern)
        if (m) {
          waiters.splice(waiters.indexOf(w), 1)
          w.resolve(m)
        }
      }
    }
  })
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })))
  return {
    child,
    lines,
    exited,
    waitFor (pattern, ms = 15000) {
      for (const line of lines) {
        const m = line.match(pattern)
        if (m) return Promise.resolve(m)
      }
      return new Promise((resolve, reject) => {
        const w = { pattern, resolve }
        waiters.push(w)
        setTimeout(() => reject(new Error(`no line matching ${pattern} within ${ms} ms; got:\n${lines.join('\n')}`)), ms).unref()
      })
    }
  }
}

const expected = {
  name: 'Velkora 端到端',
  map: 'TheIsland',
  players: ['Alice', 'Bob'],
  rules: { ClusterId_s: 'velkora', SESSIONISPVE_i: '1' }
}

test('gamedig reads a server through velkora-tunnel, the second time from the cache', async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'velkora-e2e-'))
  const server = start(exe('a2s-server', 'velkora-a2s-server'), [
    '--name', expected.name, '--map', expected.map, '--players', '2', '--max-players', '20',
    '--player', 'Alice', '--player', 'Bob',
    '--rule', 'ClusterId_s=velkora', '--rule', 'SESSIONISPVE_i=1', '--log'])
  let tunnel
  t.after(async () => {
    if (tunnel) tunnel.child.kill('SIGINT')
    server.child.kill('SIGINT')
    await server.exited
    rmSync(dir, { recursive: true, force: true })
  })
  const [, port] = await server.waitFor(/^listening on 127\.0\.0\.1:(\d+)$/)

  // Local ports 0, bound to free ones: the tunnel shows the ports it bound.
  const list = join(dir, 'list.json')
  const crt = join(dir, 'Velkora.crt')
  writeFileSync(list, JSON.stringify([{
    Name: 'e2e', ReferralServer: '127.0.0.1', GamePortRemote: Number(port), SteamPortRemote: Number(port)
  }]))
  execFileSync(exe('list', 'velkora-list'), ['encode', list, crt])

  tunnel = start(exe('tunnel', 'velkora-tunnel'), ['--refresh', '3600', '--any-local-port', crt])
  const [, queryPort] = await tunnel.waitFor(/^server 1: game port \d+ -> \S+, query port (\d+) -> /)
  // The status refresh asks the server directly; let it finish first so that
  // the server's request log holds only what came through the tunnel.
  // (Any answered state will do: a loaded machine may be slower than 150 ms.)
  await tunnel.waitFor(/^ 1  [123] /)
  assert.match(tunnel.lines.find((l) => l.startsWith(' 1 ')), /  2 \/ 20 .*Velkora 端到端 \/ 孤岛$/)

  const infoRequests = () => server.lines.filter((l) => l.startsWith('request info')).length
  const query = () => GameDig.query({
    type: 'protocol-valve', host: '127.0.0.1', port: Number(queryPort),
    requestRules: true, requestRulesRequired: true, requestPlayersRequired: true,
    maxRetries: 1, socketTimeout: 2000, attemptTimeout: 8000
  })

  const before = infoRequests()
  const first = await query()
  const afterFirst = infoRequests()
  const second = await query()
  const afterSecond = infoRequests()

  for (const [label, state] of [['first', first], ['second', second]]) {
    assert.equal(state.name, expected.name, label)
    assert.equal(state.map, expected.map, label)
    assert.equal(state.numplayers, 2, label)
    assert.equal(state.maxplayers, 20, label)
    // gamedig orders the players its own way.
    assert.deepEqual([...state.players].map((p) => p.name).sort(), expected.players, label)
    for (const [key, value] of Object.entries(expected.rules)) {
      assert.equal(state.raw.rules[key], value, `${label}: rule ${key}`)
    }
  }
  assert.ok(afterFirst > before, 'the first info request reached the server')
  assert.equal(afterSecond, afterFirst, 'the second info request was answered from the cache')

  tunnel.child.kill('SIGINT')
  const { code } = await tunnel.exited
  tunnel = undefined
  assert.equal(code, 0, 'velkora-tunnel ends cleanly on Ctrl-C')
})
