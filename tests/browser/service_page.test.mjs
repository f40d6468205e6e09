// The daemon's page and its WebSocket in a real browser: Debian's chromium driven by
// playwright-core, against tolvabadged and a simulated LSR-73 swipe reader.
//
//   node tests/browser/service_page.test.mjs     (TB_BUILD_DIR=build, or TB_DAEMON and TB_TOLVASIM)
//
// Exits 77 (skipped) when playwright-core is not installed (npm ci --prefix tests/browser) or
// chromium is missing. TB_SCREENSHOT_DIR=DIR keeps screenshots of the page with a card shown.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { isDeepStrictEqual } from 'node:util';
import {
  Broker, CHROMIUM, Daemon, MOSQUITTO, SocketClient, Simulator, WAIT_MS, launchBrowser, pageServer, request,
  tempDir, upgradeHeaders, waitUntil,
} from './support.mjs';

function skip(why) {
  console.log(`SKIP: ${why}`);
  process.exit(77);
}

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch {
  skip('playwright-core is not installed: run npm ci --prefix tests/browser');
}
if (!fs.existsSync(CHROMIUM)) skip(`no chromium at ${CHROMIUM}: install Debian's chromium package`);

// The masked form of a card number, as the daemon documents it: all but the first 6 and the
// last 4 digits hidden (all but the last 4 below 11 digits); and as the page shows it.
function masked(number) {
  const n = number.length;
  if (n < 11) return '*'.repeat(Math.max(0, n - 4)) + number.slice(-4);
  return number.slice(0, 6) + '*'.repeat(n - 10) + number.slice(-4);
}
const shown = (m) => m.replace(/\*/g, '•').replace(/(.{4})(?=.)/g, '$1 ');

// A page of another origin: opens the WebSocket named by ?ws= and says how it went.
const PROBE = `<!DOCTYPE html><title>probe</title><script>
window.outcome = new Promise((resolve) => {
  const ws = new WebSocket(new URLSearchParams(location.search).get('ws'));
  ws.onopen = () => ws.send(JSON.stringify({ op: 'hello', v: 1 }));
  ws.onmessage = (m) => { if (JSON.parse(m.data).type === 'welcome') { resolve('welcome'); ws.close(); } };
  ws.onclose = (e) => resolve('closed ' + e.code);
});
</script>`;

const swiped = []; // every card number swiped, to look for in the daemon's log
let dir;
let sim;
let daemon;
let browser;
let allowed;
let refused;

before(async () => {
  dir = tempDir('tb-browser-');
  const mapFile = path.join(dir, 'portmap');
  sim = await Simulator.start('LSR-73', 'COM5', mapFile);
  allowed = await pageServer(PROBE);
  refused = await pageServer(PROBE);
  daemon = await Daemon.start({ readers: { door1: 'LSR-73:COM5' }, allowOrigins: [allowed.origin], mapFile });
  browser = await launchBrowser(chromium);
});

after(async () => {
  await browser?.close();
  await daemon?.stop();
  await sim?.stop();
  allowed?.close();
  refused?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

async function swipe(number) {
  swiped.push(number);
  await sim.ok(`swipe t2=${number}`);
}

// The outcome of the probe page's WebSocket, with the errors the browser gave its handshake.
async function probe(pageUrl, wsUrl) {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('websocket', (ws) => ws.on('socketerror', (e) => errors.push(e)));
  await page.goto(`${pageUrl}?ws=${encodeURIComponent(wsUrl)}`);
  const outcome = await page.evaluate(() => window.outcome);
  if (outcome !== 'welcome') await waitUntil(() => errors.length > 0, 'the handshake error');
  await page.close();
  return { outcome, errors };
}

const REFUSED = { outcome: 'closed 1006', errors: ['Error during WebSocket handshake: Unexpected response code: 403'] };

test('the page shows its reader and a swiped card, masked', async () => {
  const page = await browser.context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  // The browser's own request of /favicon.ico (the page has none) aside.
  page.on('console', (m) => m.type() === 'error' && !m.location().url.endsWith('/favicon.ico')
    && problems.push(m.text()));
  const response = await page.goto(`${daemon.origin}/`);
  assert.equal(response.status(), 200);
  assert.equal(response.headers()['content-security-policy'], "default-src 'self'; frame-ancestors 'none'");
  assert.match(response.headers()['cache-control'], /no-store/);

  await page.waitForSelector('#conn[data-state="live"]', { timeout: WAIT_MS });
  await page.waitForSelector('#readers .reader[data-reader="door1"] .badge[data-tone="ok"]', { timeout: WAIT_MS });

  const number = '4000001234567899';
  await swipe(number);
  const want = shown(masked(number));
  await page.waitForFunction((w) => document.getElementById('latest-number').textContent === w, want,
    { timeout: WAIT_MS });
  assert.equal(await page.locator('#events .event[data-kind="card"] .event-detail').textContent(), want);
  assert.equal(await page.locator('#latest-reader').textContent(), 'door1');
  assert.ok(!(await page.content()).includes(number), 'the full card number is on the page');
  // No script error, no resource the page's own policy refused.
  assert.deepEqual(problems, []);

  const shots = process.env.TB_SCREENSHOT_DIR;
  if (shots) {
    await page.screenshot({ path: path.join(shots, 'service-page.png') });
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.setViewportSize({ width: 768, height: 1024 });
    await page.screenshot({ path: path.join(shots, 'service-page-dark-tablet.png') });
  }
  await page.close();
});

// Keeps a page's sockets at hand (window.testSockets), so that a test can drop the connection;
// while window.testHold is set, the page's attempts to connect again fail (a path the daemon does
// not serve).
async function holdSockets(page) {
  await page.addInitScript(() => {
    const Native = window.WebSocket;
    window.testSockets = [];
    window.testHold = false;
    window.WebSocket = class extends Native {
      constructor(url, ...rest) {
        super(window.testHold ? String(url).replace(/\/ws$/, '/held') : url, ...rest);
        window.testSockets.push(this);
      }
    };
  });
}

test('a page dropped in the middle of a burst resumes with every card once', async () => {
  const page = await browser.context.newPage();
  await holdSockets(page);
  const hellos = [];
  page.on('websocket', (ws) => ws.on('framesent', (f) => {
    const msg = JSON.parse(f.payload);
    if (msg.op === 'hello') hellos.push(msg);
  }));
  await page.goto(`${daemon.origin}/`);
  await page.waitForSelector('#conn[data-state="live"]', { timeout: WAIT_MS });
  const reference = await SocketClient.connect(daemon.socket);

  const cards = Array.from({ length: 30 }, (_, i) => `54133300${String(i).padStart(4, '0')}${1000 + i}`);
  for (const c of cards.slice(0, 10)) await swipe(c);
  // Events of the first part may still be on their way: they are lost with the connection.
  // The page's scripts share one connection (the site view takes its messages from it).
  assert.equal(await page.evaluate(() => window.testSockets.length), 1, 'the page opened more than one WebSocket');
  const shownSeqs = await page.evaluate(() => {
    window.testHold = true;
    for (const ws of window.testSockets) ws.close();
    return [...document.querySelectorAll('#events .event[data-seq]')].map((e) => Number(e.dataset.seq));
  });
  // The last event the page had: the last one it showed, or the last before it connected.
  const lastShown = Math.max(reference.welcome.last, ...shownSeqs);
  await page.waitForSelector('#conn[data-state="offline"]', { timeout: WAIT_MS });
  for (const c of cards.slice(10)) await swipe(c);
  const wantMasked = cards.map(masked);
  const burst = await waitUntil(() => {
    const got = reference.events.filter((e) => e.kind === 'card' && wantMasked.includes(e.masked));
    return got.length === cards.length && got;
  }, 'the socket client to get the whole burst');
  reference.close();
  await page.evaluate(() => {
    window.testHold = false;
  });

  const lastSeq = burst.at(-1).seq;
  await page.waitForSelector(`#events .event[data-seq="${lastSeq}"]`, { timeout: WAIT_MS });
  await page.waitForSelector('#conn[data-state="live"]', { timeout: WAIT_MS });

  // The resume: a hello with the boot and the last event shown before the drop.
  const resume = { op: 'hello', v: 1, boot: reference.welcome.boot, after: lastShown };
  assert.ok(hellos.some((h) => isDeepStrictEqual(h, resume)), `no ${JSON.stringify(resume)} in ${JSON.stringify(hellos)}`);
  assert.ok(lastShown < lastSeq, 'the burst ended before the page came back');

  const rows = await page.$$eval('#events .event[data-seq]', (els) => els.map((e) => ({
    seq: Number(e.dataset.seq), kind: e.dataset.kind, detail: e.querySelector('.event-detail').textContent,
  })));
  const seqs = rows.map((r) => r.seq).sort((a, b) => a - b);
  assert.equal(new Set(seqs).size, seqs.length, `an event shown twice: ${seqs}`);
  for (let i = 1; i < seqs.length; i++) assert.equal(seqs[i], seqs[i - 1] + 1, `a hole in ${seqs}`);
  const cardRows = rows.filter((r) => r.kind === 'card' && r.seq >= burst[0].seq).reverse();
  assert.deepEqual(cardRows.map((r) => r.seq), burst.map((e) => e.seq));
  assert.deepEqual(cardRows.map((r) => r.detail), wantMasked.map(shown));
  assert.equal(await page.locator('#events .gap').count(), 0, 'a gap notice after a resume that lost nothing');
  await page.close();
});

test('the WebSocket upgrade checks Host and Origin before it answers', async () => {
  const own = daemon.host;
  const cases = [
    // Host, Origin, status
    [own, daemon.origin, 101],
    [own, allowed.origin, 101],
    [own, refused.origin, 403],
    [own, undefined, 403],
    [own, 'null', 403],
    [own, `${allowed.origin}/`, 403],
    [own, `http://localhost:${daemon.port}`, 403],
    [`rebind.test:${daemon.port}`, daemon.origin, 403],
    [`localhost:${daemon.port}`, allowed.origin, 403],
    ['127.0.0.1', daemon.origin, 403],
  ];
  for (const [host, origin, status] of cases) {
    const got = await request(daemon.port, '/ws', upgradeHeaders(host, origin));
    assert.equal(got.status, status, `Host ${host}, Origin ${origin}`);
  }
});

test('a page of another origin is refused, one of an allowed origin gets in', async () => {
  const ws = `ws://${daemon.host}/ws`;
  assert.deepEqual(await probe(allowed.url, ws), { outcome: 'welcome', errors: [] });
  assert.deepEqual(await probe(refused.url, ws), REFUSED);
});

test('a Host of another name is refused (DNS rebinding)', async () => {
  // An allowed origin, but the daemon reached under a name that is not its listening address.
  assert.deepEqual(await probe(allowed.url, `ws://rebind.test:${daemon.port}/ws`), REFUSED);
  // The daemon's own page under that name does not get a connection either.
  const page = await browser.context.newPage();
  const res = await page.goto(`http://rebind.test:${daemon.port}/`);
  if (res.status() === 200) {
    await page.waitForSelector('#conn[data-state="offline"]', { timeout: WAIT_MS });
  } else {
    assert.equal(res.status(), 403);
  }
  await page.close();
});

test('after the daemon was killed and started again, the page shows a gap notice and the new events', async () => {
  const page = await browser.context.newPage();
  await page.goto(`${daemon.origin}/`);
  await page.waitForSelector('#conn[data-state="live"]', { timeout: WAIT_MS });
  const before = await SocketClient.connect(daemon.socket);
  before.close();
  const oldLast = before.welcome.last;
  assert.ok(oldLast > 3, 'the first boot has events');

  await daemon.restart();
  await page.waitForSelector('#events .gap', { timeout: WAIT_MS });
  assert.match(await page.locator('#events .gap').textContent(), /restarted/);
  await page.waitForSelector('#conn[data-state="live"]', { timeout: WAIT_MS });

  // The new boot counts from 1 again: its events are shown although their seq is below the old one.
  const number = '6011000990139424';
  await swipe(number);
  const want = shown(masked(number));
  await page.waitForFunction((w) => document.getElementById('latest-number').textContent === w, want,
    { timeout: WAIT_MS });
  const seq = Number(await page.locator('#events .event[data-kind="card"]').first().getAttribute('data-seq'));
  assert.ok(seq < oldLast, `seq ${seq} of the new boot, ${oldLast} events in the old one`);
  await page.close();
});

test('the site view takes the site from the page\'s one connection, and shows its loss', async (t) => {
  if (!MOSQUITTO) {
    t.skip('mosquitto is not installed (scripts/setup-packages.sh)');
    return;
  }
  // A daemon of its own with a broker, its reader on a simulator of its own.
  const siteDir = tempDir('tb-site-');
  const mapFile = path.join(siteDir, 'portmap');
  const parts = [];
  try {
    const broker = await Broker.start();
    parts.push(broker);
    const siteSim = await Simulator.start('LSR-73', 'COM6', mapFile);
    parts.push(siteSim);
    const siteDaemon = await Daemon.start({
      readers: { door2: 'LSR-73:COM6' }, mapFile, config: `[mqtt]\nurl=${broker.url}\nsite=campus\nhost=desk1\n`,
    });
    parts.push(siteDaemon);

    const page = await browser.context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(e.message));
    await holdSockets(page);
    await page.goto(`${siteDaemon.origin}/`);
    const siteText = () => page.evaluate(() => document.getElementById('site').textContent);
    await waitUntil(async () => {
      const text = await siteText();
      return text.includes('desk1 (this machine)') && text.includes('door2') && text.includes('1 of 1 hosts online')
        && !text.includes('broker unreachable');
    }, 'the site view to show this host online and its reader');

    const number = '4000001234567810';
    await page.waitForSelector('#readers .reader[data-reader="door2"] .badge[data-tone="ok"]', { timeout: WAIT_MS });
    await siteSim.ok(`swipe t2=${number}`);
    await waitUntil(async () => (await siteText()).includes(masked(number)), 'the card among the site events');
    assert.ok(!(await page.content()).includes(number), 'the full card number is on the page');
    assert.equal(await page.evaluate(() => window.testSockets.length), 1, 'the page opened more than one WebSocket');

    // The connection lost: the site view says so; back, a fresh snapshot clears it.
    await page.evaluate(() => {
      window.testHold = true;
      for (const ws of window.testSockets) ws.close();
    });
    await waitUntil(async () => (await siteText()).includes('broker unreachable'), 'the site view to show the loss');
    await page.evaluate(() => {
      window.testHold = false;
    });
    await page.waitForSelector('#conn[data-state="live"]', { timeout: WAIT_MS });
    await waitUntil(async () => !(await siteText()).includes('broker unreachable'), 'the site view to come back');
    assert.ok((await siteText()).includes(masked(number)), 'the site events after the snapshot');
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    for (const part of parts.reverse()) await part.stop();
    fs.rmSync(siteDir, { recursive: true, force: true });
  }
});

test('the daemon ends cleanly on SIGTERM, with no card number in its log', async () => {
  // A sanitizer's report ends the daemon with an error, too.
  assert.equal(await daemon.end(), 0, daemon.log);
  assert.ok(swiped.length > 0);
  for (const number of swiped) assert.ok(!daemon.log.includes(number), `${number} in the log:\n${daemon.log}`);
});
