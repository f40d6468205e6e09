// A browser client of the reader service: connects to its WebSocket, says hello (resuming after
// a dropped connection with the boot and the last seq it saw), lists the readers, shows the
// events, and claims a reader to eject its card. Copy it into your application and adapt.
'use strict';

const $ = (id) => document.getElementById(id);
let ws = null;
let boot = null; // the daemon start the events came from
let last = 0; // seq of the last event handled
let nextId = 1;
const readers = new Map(); // id -> reader object (its state)
const pending = new Map(); // command id -> what it was, to show its result

function log(text) {
  const line = `${new Date().toLocaleTimeString()}  ${text}\n`;
  $('log').textContent = line + $('log').textContent;
}

// Sends a command; its result comes back as {"type":"result","id":...}.
function command(op, fields = {}) {
  if (!ws || ws.readyState !== WebSocket.OPEN) return log('not connected');
  const id = nextId++;
  pending.set(id, op);
  ws.send(JSON.stringify({ op, id, ...fields }));
}

function showReaders() {
  const select = $('reader');
  const keep = select.value;
  select.replaceChildren(...[...readers.values()].map((r) => {
    const state = r.running ? (r.answering ? 'ready' : 'not answering') : `stopped ${r.error}`;
    const o = new Option(`${r.id} (${r.model} ${r.port}): ${state}${r.claimed ? ', claimed' : ''}`, r.id);
    o.selected = r.id === keep;
    return o;
  }));
}

function setReaders(list) {
  readers.clear();
  for (const r of list) readers.set(r.id, r);
  showReaders();
}

function onMessage(msg) {
  switch (msg.type) {
    case 'welcome':
      if (boot && msg.boot !== boot) last = 0; // the service restarted: its events start again at 1
      if (!boot) last = msg.last;
      boot = msg.boot;
      $('status').textContent = `connected as ${msg.client}`;
      setReaders(msg.readers);
      break;
    case 'gap':
      log(`missed events ${msg.from}..${msg.to} (${msg.reason})`);
      break;
    case 'event':
      if (msg.seq <= last) break;
      last = msg.seq;
      // A card event carries the masked number and a token (the same card gives the same token);
      // the raw tracks only come to origins granted card data.
      log(`#${msg.seq} ${msg.reader} ${msg.kind}${msg.kind === 'card' ? ` ${msg.masked} token ${String(msg.token).slice(0, 8)}` : ''}`
        + (msg.text ? ` ${msg.text}` : '') + (msg.status ? ` ${msg.status}` : ''));
      break;
    case 'reader': // a reader's state changed
      readers.set(msg.reader.id, msg.reader);
      showReaders();
      break;
    case 'result': {
      const op = pending.get(msg.id);
      pending.delete(msg.id);
      if (msg.readers) setReaders(msg.readers);
      log(msg.ok ? `${op}: ok` : `${op}: ${msg.error}: ${msg.message}`);
      break;
    }
  }
}

function connect() {
  if (ws) ws.close();
  const socket = new WebSocket($('url').value);
  ws = socket;
  $('status').textContent = 'connecting';
  socket.onopen = () => {
    const hello = { op: 'hello', v: 1 };
    if (boot) Object.assign(hello, { boot, after: last }); // resume where we were
    socket.send(JSON.stringify(hello));
  };
  socket.onmessage = (m) => onMessage(JSON.parse(m.data));
  // A refused page (origin not on the daemon's allow-list) sees only a close with code 1006.
  socket.onclose = (e) => {
    if (ws !== socket) return;
    ws = null;
    $('status').textContent = `disconnected (${e.code}); reconnecting in 2 s`;
    setTimeout(() => ws || connect(), 2000);
  };
}

$('connect').onclick = connect;
$('list').onclick = () => command('list');
$('claim').onclick = () => command('claim', { reader: $('reader').value });
$('release').onclick = () => command('release', { reader: $('reader').value });
$('eject-front').onclick = () => command('eject', { reader: $('reader').value, side: 'front' });
$('eject-back').onclick = () => command('eject', { reader: $('reader').value, side: 'back' });
