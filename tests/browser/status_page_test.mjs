// The station's status page in headless Chromium, against a station updating devsim units:
// tiles appear and move, results arrive without a reload, a hostile serial number shows as text
// and runs nothing, device texts show as the console shows them and never widen the page, the
// failed unit is listed with its error, /metrics passes promtool and agrees with the report, the
// page comes back by itself after the station is killed and started again, and lists the units
// that the kill interrupted; then the page's own CPU time with 128 units at work.
//
//   node tests/browser/status_page_test.mjs BUILD_DIR [--screenshot FILE] [--cpu-only]
//
// With --screenshot, 16 units are shown and the page is saved as a PNG instead; --cpu-only
// measures the 128 units alone.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const build = process.argv[2] || 'build';
const shotAt = process.argv.indexOf('--screenshot');
const screenshot = shotAt > 0 ? process.argv[shotAt + 1] : null;
const cpuOnly = process.argv.includes('--cpu-only');
const devsimPath = join(build, 'tools/devsim/devsim');
const stationPath = join(build, 'src/station/firmware_station');
const hostile = '<img src=x onerror="window.__xss=1">';
// A serial and a place that would read backwards, and ones too long for any tile: the console
// escapes and cuts them, and so does the page.
const bidiSerial = 'DEVSIM\u202e1000';
const bidiLocation = '1-\u202e31';
const longLocation = '9-' + 'L'.repeat(10000);
const marks = 'M' + '\u0301'.repeat(2000);
const dir = mkdtempSync(join(tmpdir(), 'status-page-'));
const children = [];
let failures = 0;

function check(ok, what) {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
  if (!ok) failures++;
}

function start(path, args) {
  const child = spawn(path, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  child.out = '';
  child.stdout.on('data', (d) => { child.out += d; });
  child.stderr.on('data', (d) => { child.out += d; });
  child.ended = new Promise((resolve) => child.on('exit', resolve));
  children.push(child);
  return child;
}

async function until(what, test, seconds = 60) {
  const end = Date.now() + seconds * 1000;
  for (;;) {
    const value = await test();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (${JSON.stringify(value)})`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function startStation(status, ports = 'ports') {
  const station = start(stationPath, ['--watch', '--ports', join(dir, ports), '--pause-scale',
                                      '0.1', '--status', status, '--report', join(dir, 'report.jsonl')]);
  return station;
}

async function fetchText(url) {
  const r = await fetch(url);
  return { status: r.status, text: await r.text() };
}

function reportCounts() {
  const counts = { updated: 0, failed: 0, interrupted: 0, skipped: 0 };
  for (const line of readFileSync(join(dir, 'report.jsonl'), 'utf8').split('\n')) {
    if (line) counts[JSON.parse(line).result]++;
  }
  return counts;
}

function metricCounts(text) {
  const counts = {};
  for (const m of text.matchAll(/^firmware_station_units_total\{result="(\w+)"\} (\d+)$/gm)) {
    counts[m[1]] = Number(m[2]);
  }
  return counts;
}

async function stationUrl(station) {
  return until('the station to serve its page', () => {
    const m = /status page at (http:\S+)/.exec(station.out);
    return m && m[1];
  }, 30);
}

async function stop(child) {
  // The second signal abandons the exchanges under way.
  child.kill('SIGTERM');
  await new Promise((r) => setTimeout(r, 200));
  child.kill('SIGTERM');
  await child.ended;
}

const tiles = (page) => page.$$eval('#units .tile', (ts) => ts.map((t) => ({
  location: t.querySelector('.location').textContent,
  serial: t.querySelector('.serial').textContent,
  detail: t.querySelector('.detail').textContent,
  width: 100 * (parseFloat((/scaleX\(([\d.]+)\)/.exec(t.querySelector('.fill').style.transform) || [])[1]) || 0),
})));

async function main() {
  const units = screenshot ? 16 : 4;
  const flags = ['--disable-gpu', '--disable-quic', '--no-first-run',
                 '--disable-background-networking', '--disable-component-update', '--disable-sync'];
  const context = await chromium.launchPersistentContext(join(dir, 'profile'), {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: flags,
    // Chromium's sandbox refuses root.
    chromiumSandbox: process.getuid() !== 0,
    viewport: screenshot ? { width: 1600, height: 1000 } : { width: 1280, height: 900 },
  });
  if (cpuOnly) {
    await measureCpu(context);
    await context.close();
    return;
  }
  // Slow acknowledgements, so that the progress can be watched; the last unit stops answering
  // in its main code and fails.
  const devsimArgs = ['--ports', join(dir, 'ports'), '--restart-delay', '1', '--max-seconds', '300',
                      '--serial', hostile, '--fault', 'block-ack=delay:0.02'];
  for (let k = 2; k <= units; ++k) {
    // For the picture, units at several speeds, so that they stand at several places.
    const delay = screenshot ? (0.004 * (k % 8)).toFixed(3) : '0.02';
    const texts = screenshot ? []
        : k === 2 ? ['--serial', bidiSerial, '--location', bidiLocation]
        : k === 3 ? ['--serial', marks, '--location', longLocation] : [];
    // The failing unit too is slow, so that its tile is still there when the page comes up.
    devsimArgs.push('--next-device', ...texts,
                    ...(k === units ? ['--fault', 'block-ack:maincode:40=none'] : []),
                    '--fault', `block-ack=delay:${delay}`);
  }
  start(devsimPath, devsimArgs);
  let station = startStation('127.0.0.1:0');
  const url = await stationUrl(station);
  const port = new URL(url).port;

  const page = context.pages()[0] || await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  // A stream cut by the station's end is the network's word, not the page's.
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) errors.push(m.text());
  });
  await page.goto(url);

  if (screenshot) {
    await until('16 tiles', async () => (await tiles(page)).length === 16, 60);
    await until('updated units and others at work', async () =>
      (await page.$$('#recent .record.updated')).length >= 2 &&
      (await tiles(page)).filter((t) => !t.detail.includes('fwupdater') && t.width > 5).length >= 6,
      120);
    await page.screenshot({ path: screenshot, fullPage: true });
    console.log(`saved ${screenshot}`);
    return;
  }

  let latest = [];
  const first = await until('a tile per unit', async () => {
    latest = await tiles(page);
    return latest.length === units && latest;
  }).catch((e) => { console.log(JSON.stringify(latest)); throw e; });
  check(first.length === units, `a tile for each of the ${units} units`);
  const shown = first.find((t) => t.location === '1-1');
  check(shown && shown.serial === hostile, 'the hostile serial shows as its characters');
  const bidi = first.find((t) => t.serial.startsWith('DEVSIM\\x'));
  check(bidi && bidi.serial === 'DEVSIM\\xe2\\x80\\xae1000' && bidi.location === '1-\\xe2\\x80\\xae31',
        `a bidi serial and place show escaped, as on the console (${bidi && bidi.location} ${bidi && bidi.serial})`);
  const long = first.find((t) => t.location.startsWith('9-L'));
  check(long && [...long.location].length === 128 && long.location.endsWith('...'),
        `a 10 KB place is cut to 128 characters (${long && long.location.length})`);
  const layout = await page.evaluate(() => {
    const tile = [...document.querySelectorAll('#units .tile')].find((t) =>
      t.querySelector('.location').textContent.startsWith('9-L'));
    const r = tile.getBoundingClientRect();
    return { page: document.documentElement.scrollWidth, view: window.innerWidth, width: r.width,
             height: r.height, others: Math.max(...[...document.querySelectorAll('#units .tile')]
               .filter((t) => t !== tile).map((t) => t.getBoundingClientRect().width)) };
  });
  check(layout.page <= layout.view && layout.width <= layout.others + 1 && layout.height < 600,
        `long texts wrap inside their tile (page ${layout.page} of ${layout.view} px wide, ` +
        `tile ${Math.round(layout.width)} x ${Math.round(layout.height)} px)`);
  // One tile's bar, read again and again: it takes several values, rising within a section.
  const seen = new Set();
  let rose = false, last = null;
  await until('the progress bars to move', async () => {
    const t = (await tiles(page)).find((x) => x.location === '1-1');
    if (t) {
      const section = (x) => x.detail.split(' \u00b7 ')[1];
      if (last && section(t) === section(last) && t.width > last.width) rose = true;
      seen.add(t.width);
      last = t;
    }
    return rose && seen.size >= 4;
  }, 90).catch(async (e) => { console.log(JSON.stringify(await tiles(page)), [...seen]); throw e; });
  check(true, `progress moves without a reload (${[...seen].join(', ')} %)`);
  await until('the results', async () =>
    (await page.$$('#recent .record.updated')).length >= 1 &&
    (await page.$$('#recent .record.failed')).length >= 1, 180);
  const failed = await page.$eval('#recent .record.failed', (r) => ({
    serial: r.querySelector('.serial').textContent,
    error: r.querySelector('.error') && r.querySelector('.error').textContent,
    colour: getComputedStyle(r).backgroundColor,
    other: getComputedStyle(document.querySelector('#recent .record.updated')).backgroundColor,
  }));
  check(failed.serial === 'DEVSIM000' + units, `the failed unit's record (${failed.serial})`);
  check(!!failed.error, `its error is shown (${failed.error})`);
  check(failed.colour !== failed.other, 'a failed record stands out');
  check(await page.$eval('#failed-count', (e) => e.textContent) === '1', 'the failed counter');
  const listed = await page.$$eval('#failures .record', (rs) => rs.map((r) => ({
    serial: r.querySelector('.serial').textContent, error: r.querySelector('.error') &&
      r.querySelector('.error').textContent, time: r.querySelector('.time').textContent })));
  check(listed.length === 1 && listed[0].serial === 'DEVSIM000' + units && !!listed[0].error &&
        /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/.test(listed[0].time),
        `the failed unit is listed apart, with its error and time (${JSON.stringify(listed)})`);

  // /metrics: the Prometheus text format, and the report's counts.
  await until('every unit recorded', async () =>
    Object.values(reportCounts()).reduce((a, b) => a + b, 0) === units, 180);
  const metrics = await fetchText(new URL('/metrics', url));
  const promtool = spawnSync('promtool', ['check', 'metrics'], { input: metrics.text });
  check(metrics.status === 200 && promtool.status === 0,
        `/metrics passes promtool check metrics${promtool.status === 0 ? '' : ': ' + promtool.stdout + promtool.stderr + (promtool.error || '')}`);
  const counted = reportCounts(), exposed = metricCounts(metrics.text);
  check(JSON.stringify(counted) === JSON.stringify(exposed),
        `/metrics counts what the report holds (${JSON.stringify(exposed)})`);
  check(await page.evaluate(() => window.__xss) === undefined, 'the hostile serial ran nothing');
  check(await page.$$eval('img', (i) => i.length) === 0, 'no element made of device text');

  // A unit at work when the station is killed; the next station on the same port and report
  // records it as interrupted, and the page, back by itself, lists it.
  const again = start(devsimPath, ['--ports', join(dir, 'ports2'), '--restart-delay', '1',
                                   '--max-seconds', '300', '--location', '5-1',
                                   '--fault', 'block-ack=delay:0.05']);
  station.kill('SIGKILL');
  await station.ended;
  station = startStation(`127.0.0.1:${port}`, 'ports2');
  await stationUrl(station);
  await until('the page to come back', async () =>
    (await page.$eval('#link', (e) => e.textContent)) === 'live', 60);
  await until('the unit at work', async () => (await tiles(page)).some((t) => t.location === '5-1'), 60);
  station.kill('SIGKILL');
  await station.ended;
  again.kill('SIGKILL');
  station = startStation(`127.0.0.1:${port}`, 'ports2');
  await stationUrl(station);
  await until('the page to come back', async () =>
    (await page.$eval('#link', (e) => e.textContent)) === 'live', 60);
  const interrupted = await until('the interrupted unit listed', async () => {
    const rs = await page.$$eval('#failures .record.interrupted', (l) => l.map((r) => ({
      location: r.querySelector('.location').textContent, error: r.querySelector('.error').textContent })));
    return rs.length >= 1 && rs;
  }, 30);
  check(interrupted[0].location === '5-1' && interrupted[0].error.includes('power-cycle it'),
        `the page reconnects after a kill and lists the unit it interrupted (${interrupted[0].error})`);
  check(await page.evaluate(() => window.__xss) === undefined, 'still nothing ran');
  check(errors.length === 0, `no script errors${errors.length ? ': ' + errors.join('; ') : ''}`);
  station.kill('SIGKILL');
  await station.ended;
  await measureCpu(context);
  await context.close();
}

// 128 units at work for 30 s: the page's main thread (its script, and all of its work) as a
// share of one core, from Chromium's own counters; /status's and the first event's sizes.
async function measureCpu(context) {
  const count = 128;
  start(devsimPath, ['--ports', join(dir, 'ports128'), '--restart-delay', '1', '--max-seconds', '300',
                     '--devices', String(count), '--fault', 'block-ack=delay:0.08']);
  const station = startStation('127.0.0.1:0', 'ports128');
  const url = await stationUrl(station);
  const page = await context.newPage();
  await page.goto(url);
  await until(`${count} tiles`, async () => (await page.$$('#units .tile')).length === count, 120);
  const state = await fetchText(new URL('/status', url));
  const first = await new Promise((resolve, reject) => {
    fetch(new URL('/events', url)).then(async (r) => {
      const reader = r.body.getReader();
      let text = '';
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        text += new TextDecoder().decode(value);
        const end = text.indexOf('\n\n', text.indexOf('data: '));
        if (end > 0) { reader.cancel(); resolve(text.slice(0, end + 2)); return; }
      }
      reject(new Error('the stream ended'));
    }, reject);
  });
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const read = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics
    .map((m) => [m.name, m.value]));
  const before = await read();
  const seconds = 30;
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const after = await read();
  const share = (name) => 100 * (after[name] - before[name]) / (after.Timestamp - before.Timestamp);
  const working = (await page.$$('#units .tile')).length;
  const script = share('ScriptDuration'), tasks = share('TaskDuration');
  console.log(`cpu: ${count} units (${working} still at work at the end), ${seconds} s: script ` +
              `${script.toFixed(1)} %, all of the page's main thread ${tasks.toFixed(1)} % of one ` +
              `core; /status ${Buffer.byteLength(state.text)} bytes, first event ` +
              `${Buffer.byteLength(first)} bytes`);
  // The goal is 5 %; the check's bound is wide, for a busy machine.
  check(working >= count / 2 && script < 15, `the page's script under 15 % of a core (${script.toFixed(1)} %)`);
  await page.close();
  station.kill('SIGKILL');
}

try {
  await main();
} catch (e) {
  console.log(`FAIL ${e.message}`);
  for (const c of children) console.log(`--- ${c.spawnargs.join(' ')}\n${c.out.slice(-3000)}`);
  failures++;
} finally {
  for (const c of children) c.kill('SIGKILL');
  rmSync(dir, { recursive: true, force: true });
}
console.log(`${failures ? 'status page in Chromium: FAILED' : 'status page in Chromium: passed'}`);
process.exit(failures ? 1 : 0);
