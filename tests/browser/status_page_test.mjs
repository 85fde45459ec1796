// The station's status page in headless Chromium, against a station updating devsim units:
// tiles appear and move, results arrive without a reload, a hostile serial number shows as text
// and runs nothing, and the page comes back by itself after the station restarts.
//
//   node tests/browser/status_page_test.mjs BUILD_DIR [--screenshot FILE]
//
// With --screenshot, 16 units are shown and the page is saved as a PNG instead.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const build = process.argv[2] || 'build';
const shotAt = process.argv.indexOf('--screenshot');
const screenshot = shotAt > 0 ? process.argv[shotAt + 1] : null;
const devsimPath = join(build, 'tools/devsim/devsim');
const stationPath = join(build, 'src/station/firmware_station');
const hostile = '<img src=x onerror="window.__xss=1">';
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

function startStation(status) {
  const station = start(stationPath, ['--watch', '--ports', join(dir, 'ports'), '--pause-scale',
                                      '0.1', '--status', status]);
  return station;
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
  width: parseFloat(t.querySelector('.fill').style.width) || 0,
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
  // Slow acknowledgements, so that the progress can be watched; the last unit stops answering
  // in its main code and fails.
  const devsimArgs = ['--ports', join(dir, 'ports'), '--restart-delay', '1', '--max-seconds', '300',
                      '--serial', hostile, '--fault', 'block-ack=delay:0.02'];
  for (let k = 2; k <= units; ++k) {
    // For the picture, units at several speeds, so that they stand at several places.
    const delay = screenshot ? (0.004 * (k % 8)).toFixed(3) : '0.02';
    // The failing unit too is slow, so that its tile is still there when the page comes up.
    devsimArgs.push('--next-device', ...(k === units ? ['--fault', 'block-ack:maincode:40=none'] : []),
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
  // One tile's bar, read again and again: it takes several values, rising within a section.
  const seen = new Set();
  let rose = false, last = null;
  await until('the progress bars to move', async () => {
    const t = (await tiles(page)).find((x) => x.location === '1-2');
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
  check(await page.evaluate(() => window.__xss) === undefined, 'the hostile serial ran nothing');
  check(await page.$$eval('img', (i) => i.length) === 0, 'no element made of device text');

  // The station restarts on the same port; the page comes back to it by itself.
  await stop(station);
  await until('the page to see the station gone', async () =>
    (await page.$eval('#link', (e) => e.textContent)) !== 'live', 30);
  station = startStation(`127.0.0.1:${port}`);
  await stationUrl(station);
  await until('the page to come back', async () =>
    (await page.$eval('#link', (e) => e.textContent)) === 'live', 60);
  // The new station's state: its own records (none yet) and the units it serves again.
  await until('the units served again', async () => (await tiles(page)).length >= 1, 60);
  check(true, 'the page reconnects after a restart and shows the new station');
  check(await page.evaluate(() => window.__xss) === undefined, 'still nothing ran');
  check(errors.length === 0, `no script errors${errors.length ? ': ' + errors.join('; ') : ''}`);
  await context.close();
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
