// End to end: the real Velkora.exe under Wine in Xvfb, used as a player uses
// it: started from an awkward folder, started twice, serving three test
// servers and one whose port is taken, double-clicked, and closed.

import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { existsSync, mkdirSync } from 'node:fs'
import * as v from './velkora-exe.mjs'

const shots = process.env.VELKORA_E2E_SHOTS || join(v.build, 'e2e-shots')
mkdirSync(shots, { recursive: true })

before(v.resetInstall)
after(v.resetInstall)

// Starts Velkora.exe from a folder whose name has spaces and Chinese, as a
// first run; resolves with the window once the installed copy shows it.
async function firstRun () {
  const dir = join(v.prefix, 'drive_c', 'users', 'John Smith 张三', '下载 Downloads')
  const exe = v.placeVelkora(dir)
  const first = v.startWine(v.winPath(exe))
  const code = await first.exited
  assert.equal(code, 0, first.output())
  assert.ok(existsSync(v.installedExe), 'the installed copy is in LocalAppdata\\Velkora')
  const w = v.waitWindow(30000)
  assert.ok(w, 'the installed copy shows the window')
  return w
}

test('1. a first start from a folder with spaces and Chinese relaunches once, from the install folder', async () => {
  await v.resetInstall()
  const w = await firstRun()
  assert.equal(w.width, 522)
  assert.equal(w.height, 330)
  // Give a relaunch loop the time to show itself: a loop would replace the
  // process again and again (each copy sees itself as not installed).
  const installed = v.winPath(v.installedExe).toLowerCase()
  for (let i = 0; i < 20; i++) {
    const running = v.velkoraProcesses()
    assert.equal(running.length, 1, `exactly one Velkora.exe: ${running}`)
    assert.equal(running[0].toLowerCase(), installed)
    await v.sleep(100)
  }
})

test('2. a second start shows the box and brings the minimised window back', async () => {
  const w = v.waitWindow() ?? await firstRun()
  v.click(w, 453 + 16, 5 + 10) // minimise
  await v.until('the window minimised', () => v.waitWindow()?.iconic)
  const second = v.startWine(v.winPath(v.installedExe))
  const box = v.waitBox()
  assert.deepEqual(box?.text, '请勿重复启动！')
  v.pressBox(1)
  assert.equal(await second.exited, 0)
  await v.until('the window shown again', () => { const s = v.waitWindow(); return s && !s.iconic && s.visible })
  assert.equal(v.velkoraProcesses().length, 1)
})

test('3-5. servers: rows, dots, gamedig, double clicks, retry and close', async (t) => {
  await v.resetInstall()
  const servers = [
    await v.startA2S(['--name', 'Velkora fast', '--map', 'TheIsland', '--players', '2', '--max-players', '20',
      '--player', 'Alice', '--player', 'Bob', '--rule', 'ClusterId_s=velkora']),
    await v.startA2S(['--name', 'Velkora slow', '--map', 'Ragnarok', '--players', '1', '--max-players', '70',
      '--player', 'Carol', '--rule', 'SESSIONISPVE_i=1', '--delay-ms', '300']),
    await v.startA2S(['--name', 'Velkora challenge', '--map', 'Fjordur', '--players', '1', '--max-players', '40',
      '--player', 'Dave', '--rule', 'MODS_s=none', '--info-challenge'])
  ]
  const local = []
  for (let i = 0; i < 4; i++) local.push({ game: await v.freePort(), query: await v.freePort() })
  const taken = await v.takePort(local[3].game)
  t.after(async () => { await taken.release().catch(() => {}); for (const s of servers) await s.stop() })

  // The installed copy with the list beside it, started as the relaunch starts it.
  const dir = v.installDir
  const exe = v.placeVelkora(dir)
  const records = servers.map((s, i) => ({
    Name: `row ${i}`, Map: '?', GamePortLocal: local[i].game, SteamPortLocal: local[i].query,
    ReferralServer: '127.0.0.1', GamePortRemote: s.port, SteamPortRemote: s.port
  }))
  records.push({
    Name: 'taken', Map: '?', GamePortLocal: local[3].game, SteamPortLocal: local[3].query,
    ReferralServer: '127.0.0.1', GamePortRemote: servers[0].port, SteamPortRemote: servers[0].port
  })
  v.writeServerList(join(dir, 'Velkora.crt'), records)
  const app = v.startWine(v.winPath(exe))
  t.after(() => v.probe('terminate'))
  const w = v.waitWindow(30000)
  assert.ok(w, JSON.stringify({ box: v.waitBox(100), running: v.velkoraProcesses(), output: app.output() }))

  // After the first status refresh the rows carry the servers' names.
  const expected = [
    { name: 'Velkora fast', map: 'TheIsland', players: ['Alice', 'Bob'], rule: ['ClusterId_s', 'velkora'] },
    { name: 'Velkora slow', map: 'Ragnarok', players: ['Carol'], rule: ['SESSIONISPVE_i', '1'] },
    { name: 'Velkora challenge', map: 'Fjordur', players: ['Dave'], rule: ['MODS_s', 'none'] }
  ]
  await v.until('the fast row green', () => {
    const shot = v.screenshot(w, join(shots, 'main-window.png'))
    return v.dotColour(v.pixel(shot, v.rowDot(0).x, v.rowDot(0).y)) === 'green'
  }, 20000)
  const shot = join(shots, 'main-window.png')
  for (let i = 0; i < 4; i++) {
    assert.ok(v.dotColour(v.pixel(shot, v.rowDot(i).x, v.rowDot(i).y)), `row ${i} has a status dot`)
  }
  assert.equal(v.dotColour(v.pixel(shot, v.rowDot(4).x, v.rowDot(4).y)), null, 'no fifth row')
  const blink = new Set()
  await v.until('the failed row to blink cyan and green', () => {
    const s = v.screenshot(w, join(shots, 'blink.png'))
    blink.add(v.dotColour(v.pixel(s, v.rowDot(3).x, v.rowDot(3).y)))
    return blink.has('cyan') && blink.has('green')
  }, 20000)

  const check = async (i, e) => {
    const state = await v.queryLocal(local[i].query)
    assert.equal(state.name, e.name)
    assert.equal(state.map, e.map)
    assert.deepEqual([...state.players].map((p) => p.name).sort(), e.players)
    assert.equal(state.raw.rules[e.rule[0]], e.rule[1])
  }
  for (let i = 0; i < 3; i++) await check(i, expected[i])

  // 4. A double click on a working row: the LAN hint.
  v.click(w, v.rowMiddle(0).x, v.rowMiddle(0).y, 2)
  assert.deepEqual(v.waitBox(), { caption: '局域网隧道已经建立', text: '请在游戏非官服列表处下拉选择局域网，从局域网进入游戏！' })
  v.pressBox(1)
  // On the failed row: the retry question; with the port freed, Yes opens it.
  await v.until('the hint box gone', () => v.waitBox(100) === null)
  v.click(w, v.rowMiddle(3).x, v.rowMiddle(3).y, 2)
  assert.deepEqual(v.waitBox(), { caption: '无法建立局域网隧道', text: '无法与该地图建立局域网隧道！是否要重新尝试创建？' })
  await taken.release()
  v.pressBox(6)
  const failed = v.waitBox(2000)
  assert.equal(failed, null, `the retry failed: ${JSON.stringify(failed)}`)
  await check(3, expected[0])

  // 5. Close asks first: Cancel keeps everything, OK ends the program.
  await v.until('no box', () => v.waitBox(100) === null)
  v.click(w, 485 + 16, 5 + 10)
  assert.deepEqual(v.waitBox(), { caption: '提示', text: '关闭程序将会断开局域网与服务器的连接，是否继续？' })
  v.pressBox(2)
  await check(1, expected[1])
  assert.equal(v.velkoraProcesses().length, 1)
  v.click(w, 485 + 16, 5 + 10)
  assert.equal(v.waitBox()?.caption, '提示')
  v.pressBox(1)
  assert.equal(await app.exited, 0)
  assert.equal(v.velkoraProcesses().length, 0)
})
