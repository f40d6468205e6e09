// The reader service's own page: readers and their state, the latest card and the live events,
// over the daemon's WebSocket. A dropped connection is resumed with the boot and the seq of the
// last event shown, so that the list has neither holes nor doubles; a gap the daemon reports (a
// restart, or events no longer kept) is shown as a notice in the list. Only the masked card number
// and the token are ever shown: raw tracks, if a message carried them, are never read.
'use strict';

(() => {
  const MAX_EVENTS = 500; // rows kept in the list; older ones are dropped from the page
  const RETRY_FIRST_MS = 500;
  const RETRY_MAX_MS = 5000;

  const KINDS = {
    card: ['Card read', 'ok'],
    written: ['Card written', 'ok'],
    restored: ['Answering', 'ok'],
    bad_read: ['Bad read', 'warn'],
    bad_crc: ['Checksum error', 'warn'],
    bad_insert: ['Bad insert', 'warn'],
    card_status: ['Card status', 'info'],
    started: ['Started', 'info'],
    stopped: ['Stopped', 'info'],
    error: ['Error', 'err'],
    device_error: ['Device error', 'err'],
    timeout: ['Not answering', 'err'],
    start_failed: ['Start failed', 'err'],
  };
  const CARD_STATUS = {
    unknown: 'Card status unknown',
    absent: 'No card',
    inserted: 'Card inserted',
    partly_inserted: 'Card partly inserted',
  };
  const STOP_REASONS = {
    admin: 'by an administrator',
    reload: 'for a configuration change',
    shutdown: 'the service is stopping',
  };
  const TRACKS = {
    1: 'Track 1', 2: 'Track 2', 3: 'Track 3', 4: 'Tracks 1 + 2', 5: 'Tracks 2 + 3', 6: 'Tracks 1 + 3',
    7: 'Tracks 1, 2 + 3',
  };

  const $ = (id) => document.getElementById(id);
  const view = {
    conn: $('conn'),
    connText: $('conn-text'),
    host: $('host'),
    latest: $('latest'),
    latestNumber: $('latest-number'),
    latestReader: $('latest-reader'),
    latestTime: $('latest-time'),
    latestToken: $('latest-token'),
    readers: $('readers'),
    readersEmpty: $('readers-empty'),
    readersCount: $('readers-count'),
    events: $('events'),
    eventsEmpty: $('events-empty'),
    eventsCount: $('events-count'),
    readerTemplate: $('reader-template'),
    eventTemplate: $('event-template'),
  };

  const state = {
    ws: null,
    boot: null, // the daemon start whose events the page shows
    last: 0, // seq of the last event shown (of boot)
    readers: new Map(), // id -> reader object from the daemon
    lastCard: new Map(), // reader id -> Date of its last card
    latestAt: null, // Date of the latest card shown
    retryMs: RETRY_FIRST_MS,
    retryTimer: 0,
    renderPending: false,
  };

  const str = (v) => (typeof v === 'string' ? v : '');

  // Hidden digits as dots. 16 digits in groups of four: "412345******1234" -> "4123 45•• •••• 1234";
  // other lengths as shown digits, dots, shown digits: "373400*****0007" -> "373400 ••••• 0007",
  // a long hidden run drawn with at most 8 dots.
  function formatMasked(masked) {
    if (typeof masked !== 'string' || !/^[0-9*]+$/.test(masked)) return 'No card number';
    const dots = masked.replace(/\*/g, '•');
    if (dots.length === 16) return dots.replace(/(.{4})(?=.)/g, '$1 ');
    return dots.match(/•+|[0-9]+/g).map((run) => (run[0] === '•' ? run.slice(0, 8) : run)).join(' ');
  }

  // Puts the masked number into el, the hidden digits in spans of their own (drawn fainter).
  function showMasked(el, masked) {
    const text = formatMasked(masked);
    el.textContent = '';
    el.title = text;
    if (!/^[0-9• ]+$/.test(text)) {
      el.textContent = text;
      return;
    }
    for (const run of text.match(/•+|[^•]+/g)) {
      if (run[0] === '•') {
        const span = document.createElement('span');
        span.className = 'hidden-digits';
        span.textContent = run;
        el.append(span);
      } else {
        el.append(run);
      }
    }
  }

  // The first 8 hex digits of the token, enough for a person to tell cards apart.
  function formatToken(token) {
    if (typeof token !== 'string' || !/^[0-9a-f]{8}/i.test(token)) return '–';
    return token.slice(0, 4) + ' ' + token.slice(4, 8);
  }

  function parseTime(text) {
    const t = new Date(str(text));
    return Number.isNaN(t.getTime()) ? new Date() : t;
  }

  function clock(date) {
    const opts = { hour: '2-digit', minute: '2-digit', second: '2-digit' };
    const today = new Date();
    if (date.toDateString() !== today.toDateString()) {
      Object.assign(opts, { day: 'numeric', month: 'short' });
    }
    return date.toLocaleString(undefined, opts);
  }

  function ago(date) {
    const s = Math.max(0, Math.round((Date.now() - date.getTime()) / 1000));
    if (s < 5) return 'just now';
    if (s < 60) return `${s} s ago`;
    const m = Math.floor(s / 60);
    if (m < 60) return `${m} min ago`;
    const h = Math.floor(m / 60);
    return h < 24 ? `${h} h ago` : `${Math.floor(h / 24)} d ago`;
  }

  // ---- connection indicator ----

  function setConnection(kind, text) {
    view.conn.dataset.state = kind;
    view.connText.textContent = text;
  }

  // ---- readers ----

  function readerBadge(r) {
    if (r.running && r.answering) return ['Ready', 'ok'];
    if (r.running) return ['Not answering', 'err'];
    if (str(r.error) && r.error !== 'stopped') return ['Failed', 'err'];
    return ['Stopped', 'off'];
  }

  function readerDetail(r) {
    const parts = [];
    if (r.running) {
      if (r.writer && CARD_STATUS[r.card_status]) parts.push(CARD_STATUS[r.card_status]);
      if (TRACKS[r.track]) parts.push(TRACKS[r.track]);
      if (r.writer && (r.coercivity === 'low' || r.coercivity === 'high')) {
        parts.push(r.coercivity === 'high' ? 'High coercivity' : 'Low coercivity');
      }
    } else if (str(r.error) && r.error !== 'stopped') {
      parts.push(r.error);
    }
    if (r.claimed) parts.push('In use by a program');
    const last = state.lastCard.get(r.id);
    if (last) parts.push(`Last card ${clock(last)}`);
    return parts.join(' · ');
  }

  function renderReaders() {
    state.renderPending = false;
    const list = [...state.readers.values()].sort((a, b) => a.id.localeCompare(b.id));
    const items = list.map((r) => {
      const li = view.readerTemplate.content.firstElementChild.cloneNode(true);
      const [label, tone] = readerBadge(r);
      li.dataset.reader = r.id;
      li.dataset.tone = tone;
      li.querySelector('.reader-id').textContent = r.id;
      const badge = li.querySelector('.badge');
      badge.textContent = label;
      badge.dataset.tone = tone;
      li.querySelector('.reader-model').textContent = [str(r.model), str(r.port)].filter(Boolean).join(' on ');
      li.querySelector('.reader-detail').textContent = readerDetail(r);
      return li;
    });
    view.readers.replaceChildren(...items);
    view.readersEmpty.hidden = items.length > 0;
    const ready = list.filter((r) => r.running && r.answering).length;
    view.readersCount.textContent = list.length ? `${ready} of ${list.length} ready` : '';
  }

  // Coalesces a burst of state changes into one redraw.
  function scheduleReaders() {
    if (state.renderPending) return;
    state.renderPending = true;
    requestAnimationFrame(renderReaders);
  }

  function setReaders(readers) {
    state.readers.clear();
    if (Array.isArray(readers)) {
      for (const r of readers) if (r && typeof r.id === 'string') state.readers.set(r.id, r);
    }
    scheduleReaders();
  }

  // ---- events ----

  function eventDetail(ev) {
    switch (ev.kind) {
      case 'card_status':
        return CARD_STATUS[ev.status] || str(ev.status);
      case 'error':
        return str(ev.text);
      case 'device_error':
        return str(ev.text) + (Number.isInteger(ev.code) ? ` (code ${ev.code})` : '');
      case 'started':
        return [str(ev.model), str(ev.port)].filter(Boolean).join(' on ');
      case 'stopped':
        return STOP_REASONS[ev.reason] || '';
      case 'start_failed': {
        const retry = Number.isFinite(ev.retry) && ev.retry > 0 ? ` · next try in ${ev.retry} s` : '';
        return str(ev.reason) + retry;
      }
      default:
        return '';
    }
  }

  function addRow(li) {
    view.events.prepend(li);
    while (view.events.childElementCount > MAX_EVENTS) view.events.lastElementChild.remove();
    view.eventsEmpty.hidden = true;
    const n = view.events.querySelectorAll('.event[data-seq]').length;
    view.eventsCount.textContent = n === 1 ? '1 event' : `${n} events`;
  }

  function showEvent(ev) {
    const li = view.eventTemplate.content.firstElementChild.cloneNode(true);
    const [label, tone] = KINDS[ev.kind] || [str(ev.kind) || 'Event', 'info'];
    const at = parseTime(ev.time);
    li.dataset.seq = String(ev.seq);
    li.dataset.kind = str(ev.kind);
    li.dataset.tone = tone;
    const time = li.querySelector('.event-time');
    time.textContent = clock(at);
    time.dateTime = at.toISOString();
    time.title = at.toLocaleString();
    li.querySelector('.event-reader').textContent = str(ev.reader);
    const kind = li.querySelector('.event-kind');
    kind.textContent = label;
    kind.dataset.tone = tone;
    const detail = li.querySelector('.event-detail');
    if (ev.kind === 'card') {
      showMasked(detail, ev.masked);
      detail.classList.add('number');
    } else {
      detail.textContent = eventDetail(ev);
    }
    addRow(li);
    if (ev.kind === 'card') showLatest(ev, at);
  }

  function showLatest(ev, at) {
    view.latest.dataset.empty = 'false';
    showMasked(view.latestNumber, ev.masked);
    view.latestReader.textContent = str(ev.reader) || '–';
    view.latestToken.textContent = formatToken(ev.token);
    state.latestAt = at;
    state.lastCard.set(str(ev.reader), at);
    refreshLatestTime();
    scheduleReaders();
    // Restarts the highlight of a new card.
    view.latest.classList.remove('fresh');
    void view.latest.offsetWidth;
    view.latest.classList.add('fresh');
  }

  function refreshLatestTime() {
    if (state.latestAt) view.latestTime.textContent = `${clock(state.latestAt)} · ${ago(state.latestAt)}`;
  }

  function showGap(msg) {
    const li = document.createElement('li');
    li.className = 'gap';
    li.setAttribute('role', 'note');
    const from = Number.isInteger(msg.from) ? msg.from : null;
    const to = Number.isInteger(msg.to) ? msg.to : null;
    const lost = from !== null && to !== null && to >= from ? to - from + 1 : 0;
    let text;
    if (msg.reason === 'boot') {
      text = 'The reader service restarted: events it had not yet sent to this page before the restart are lost.';
      if (lost) text += ` ${lost} ${lost === 1 ? 'event' : 'events'} since the restart are no longer kept.`;
    } else {
      text = lost
        ? `${lost} ${lost === 1 ? 'event was' : 'events were'} missed while this page was disconnected (no longer kept by the service).`
        : 'Some events were missed while this page was disconnected.';
    }
    li.textContent = text;
    addRow(li);
  }

  // ---- messages ----

  function onWelcome(msg) {
    if (typeof msg.boot !== 'string') return;
    const resumed = state.boot !== null;
    if (!resumed) {
      // A first connection shows the events from now on.
      state.last = Number.isInteger(msg.last) ? msg.last : 0;
    } else if (msg.boot !== state.boot) {
      // The daemon restarted: a gap notice follows, then this boot's events from its start.
      state.last = 0;
    }
    state.boot = msg.boot;
    state.retryMs = RETRY_FIRST_MS;
    setReaders(msg.readers);
    setConnection('live', resumed ? 'Live · reconnected' : 'Live');
  }

  function onEvent(msg) {
    if (msg.boot !== state.boot || !Number.isInteger(msg.seq)) return;
    // Resuming never repeats an event, but the page does not rely on it.
    if (msg.seq <= state.last) return;
    state.last = msg.seq;
    showEvent(msg);
  }

  function onReader(msg) {
    const r = msg.reader;
    if (!r || typeof r.id !== 'string') return;
    state.readers.set(r.id, r);
    scheduleReaders();
  }

  function onMessage(msg) {
    switch (msg.type) {
      case 'welcome':
        onWelcome(msg);
        break;
      case 'event':
        onEvent(msg);
        break;
      case 'gap':
        showGap(msg);
        break;
      case 'reader':
        onReader(msg);
        break;
      case 'result':
        if (msg.ok === true && Array.isArray(msg.readers)) setReaders(msg.readers);
        break;
      default:
        break;
    }
  }

  // ---- connection ----

  // The page's other scripts (site.js) share its one connection: a subscriber's message(msg) is
  // handed every message after the page has taken it, and its closed() is called when the
  // connection is lost (the page connects again by itself).
  const subscribers = [];
  function tell(name, arg) {
    for (const s of subscribers) {
      try {
        if (typeof s[name] === 'function') s[name](arg);
      } catch (e) {
        console.error(e);
      }
    }
  }
  window.tolvabadged = Object.freeze({
    subscribe(subscriber) {
      subscribers.push(subscriber);
    },
  });

  function connect() {
    clearTimeout(state.retryTimer);
    state.retryTimer = 0;
    setConnection('connecting', state.boot ? 'Reconnecting…' : 'Connecting…');
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    let ws;
    try {
      ws = new WebSocket(`${scheme}//${location.host}/ws`);
    } catch {
      retryLater();
      return;
    }
    state.ws = ws;
    let welcomed = false;
    ws.addEventListener('open', () => {
      if (ws !== state.ws) return;
      const hello = { op: 'hello', v: 1 };
      if (state.boot) Object.assign(hello, { boot: state.boot, after: state.last });
      ws.send(JSON.stringify(hello));
    });
    ws.addEventListener('message', (m) => {
      if (ws !== state.ws || typeof m.data !== 'string') return;
      let msg;
      try {
        msg = JSON.parse(m.data);
      } catch {
        return;
      }
      if (!msg || typeof msg !== 'object') return;
      if (msg.type === 'welcome') welcomed = true;
      if (!welcomed && msg.type === 'result' && msg.ok === false && state.boot) {
        // The resume was refused: start afresh, with the events from now on.
        showGap({ reason: 'resume' });
        state.boot = null;
        ws.close();
        return;
      }
      onMessage(msg);
      tell('message', msg);
    });
    ws.addEventListener('close', () => {
      if (ws !== state.ws) return;
      state.ws = null;
      tell('closed');
      retryLater();
    });
  }

  function retryLater() {
    const delay = state.retryMs * (0.8 + 0.4 * Math.random());
    state.retryMs = Math.min(state.retryMs * 2, RETRY_MAX_MS);
    const seconds = Math.max(1, Math.round(delay / 1000));
    setConnection('offline', `Connection lost · retrying in ${seconds} s`);
    state.retryTimer = setTimeout(connect, delay);
  }

  // Back online: try at once rather than at the end of the back-off.
  window.addEventListener('online', () => {
    if (!state.ws) {
      state.retryMs = RETRY_FIRST_MS;
      connect();
    }
  });

  view.host.textContent = location.host;
  setInterval(refreshLatestTime, 1000);
  renderReaders();
  connect();
})();
