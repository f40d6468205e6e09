// The site view of the daemon's page: when the daemon publishes to the site's MQTT broker it also
// follows every other host of the site, and tells the page over its WebSocket ("site" snapshot,
// then "site_update", "site_event", "site_gap"). This script takes them from the page's one
// connection (app.js, which connects again after a loss and is then sent a fresh snapshot) and
// shows every host, its readers and the site's latest events, live and masked. Without a broker
// the daemon sends none of these and the section stays hidden.
(() => {
  'use strict';

  const MAX_EVENTS = 50;
  const section = document.getElementById('site');
  if (!section || !window.tolvabadged) return;

  const state = {
    site: '',
    self: '',
    connected: false,
    hosts: new Map(), // host -> {status, boot, readers: Map(id -> reader object)}
    events: [],
    renderQueued: false,
  };

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function hostEntry(name) {
    let h = state.hosts.get(name);
    if (!h) {
      h = { status: 'unknown', boot: '', readers: new Map() };
      state.hosts.set(name, h);
    }
    return h;
  }

  // What a reader's badge says, and its tone.
  function readerBadge(r) {
    if (r.error) return ['Stopped', 'err'];
    if (r.running === false) return ['Not running', 'off'];
    if (r.answering === false) return ['Not answering', 'warn'];
    if (r.card_status === 'inserted') return ['Card inserted', 'info'];
    return ['Ready', 'ok'];
  }

  function eventText(e) {
    if (e.kind === 'card') return e.masked || 'card';
    if (e.kind === 'card_status') return `card ${e.status || ''}`.trim();
    if (e.text) return `${e.kind}: ${e.text}`;
    if (e.reason) return `${e.kind}: ${e.reason}`;
    return e.kind || 'event';
  }

  function timeText(iso) {
    const d = new Date(iso);
    return Number.isNaN(d.getTime()) ? '' : d.toLocaleTimeString();
  }

  function render() {
    state.renderQueued = false;
    section.replaceChildren();
    section.hidden = false;
    section.classList.add('panel', 'site');
    section.style.gridColumn = '1 / -1';
    section.setAttribute('aria-labelledby', 'site-title');

    const head = el('div', 'panel-head');
    const title = el('h2', '', state.site ? `Site ${state.site}` : 'Site');
    title.id = 'site-title';
    head.append(title);
    const online = [...state.hosts.values()].filter((h) => h.status === 'online').length;
    head.append(el('span', 'count', `${online} of ${state.hosts.size} hosts online${state.connected ? '' : ' · broker unreachable'}`));
    section.append(head);

    const hosts = el('ul', 'reader-list site-hosts');
    for (const name of [...state.hosts.keys()].sort()) {
      const h = state.hosts.get(name);
      const li = el('li', 'reader site-host');
      li.dataset.tone = h.status === 'online' ? 'ok' : h.status === 'offline' ? 'err' : 'off';
      const top = el('div', 'reader-head');
      top.append(el('span', 'reader-id', name + (name === state.self ? ' (this machine)' : '')));
      const badge = el('span', 'badge', h.status === 'online' ? 'Online' : h.status === 'offline' ? 'Offline' : 'Unknown');
      badge.dataset.tone = li.dataset.tone;
      top.append(badge);
      li.append(top);
      const readers = [...h.readers.values()].sort((a, b) => String(a.id).localeCompare(String(b.id)));
      if (!readers.length) li.append(el('p', 'reader-detail', 'No readers'));
      for (const r of readers) {
        const row = el('div', 'reader-head');
        row.append(el('span', 'reader-model', `${r.id} · ${r.model || '?'}${r.port ? ' on ' + r.port : ''}`));
        const [label, tone] = h.status === 'offline' ? ['Last known', 'off'] : readerBadge(r);
        const rb = el('span', 'badge', label);
        rb.dataset.tone = tone;
        row.append(rb);
        li.append(row);
      }
      hosts.append(li);
    }
    section.append(hosts);

    const eventsHead = el('div', 'panel-head');
    eventsHead.append(el('h2', '', 'Site events'));
    eventsHead.append(el('span', 'count', state.events.length ? `latest ${state.events.length}` : ''));
    eventsHead.style.marginTop = '1rem';
    section.append(eventsHead);
    const list = el('ol', 'event-list site-events');
    list.reversed = true;
    for (const e of state.events.slice().reverse()) {
      const li = el('li', 'event');
      const t = el('time', 'event-time', timeText(e.time));
      if (e.time) t.dateTime = e.time;
      li.append(t);
      li.append(el('span', 'event-reader', `${e.host} · ${e.reader || ''}`));
      li.append(el('span', 'event-kind', e.kind === 'gap' ? 'gap' : e.kind || ''));
      li.append(el('span', 'event-detail', e.kind === 'gap' ? `events ${e.from}–${e.to} dropped while the broker was away` : eventText(e)));
      if (e.kind === 'card' && e.token) li.title = `Card reference ${String(e.token).slice(0, 16)}`;
      list.append(li);
    }
    if (state.events.length) section.append(list);
    else section.append(el('p', 'empty', 'Events of every host appear here as they happen.'));
  }

  function queueRender() {
    if (state.renderQueued) return;
    state.renderQueued = true;
    requestAnimationFrame(render);
  }

  function addEvent(e) {
    // Duplicates (an event resent after a lost acknowledgement) are dropped by (host, boot, seq).
    if (e.kind !== 'gap' && state.events.some((x) => x.host === e.host && x.boot === e.boot && x.seq === e.seq)) return;
    state.events.push(e);
    while (state.events.length > MAX_EVENTS) state.events.shift();
  }

  function onSite(msg) {
    state.site = typeof msg.site === 'string' ? msg.site : '';
    state.self = typeof msg.host === 'string' ? msg.host : '';
    state.connected = msg.connected === true;
    state.hosts.clear();
    for (const h of Array.isArray(msg.hosts) ? msg.hosts : []) {
      if (!h || typeof h.host !== 'string') continue;
      const entry = hostEntry(h.host);
      entry.status = h.status || 'unknown';
      entry.boot = h.boot || '';
      for (const r of Array.isArray(h.readers) ? h.readers : []) if (r && typeof r.id === 'string') entry.readers.set(r.id, r);
    }
    state.events = [];
    for (const e of Array.isArray(msg.events) ? msg.events : []) if (e && typeof e.host === 'string') addEvent(e);
    queueRender();
  }

  function onMessage(msg) {
    switch (msg.type) {
      case 'site':
        onSite(msg);
        break;
      case 'site_update': {
        if (typeof msg.host !== 'string') return;
        const h = hostEntry(msg.host);
        if (typeof msg.status === 'string') h.status = msg.status;
        if (msg.reader && typeof msg.reader.id === 'string') h.readers.set(msg.reader.id, msg.reader);
        if (typeof msg.removed === 'string') h.readers.delete(msg.removed);
        // This daemon's own link to the broker ("connected"), or news that came through it.
        state.connected = typeof msg.connected === 'boolean' ? msg.connected : true;
        queueRender();
        break;
      }
      case 'site_event':
        if (typeof msg.host !== 'string' || !msg.event) return;
        addEvent(Object.assign({}, msg.event, { host: msg.host }));
        queueRender();
        break;
      case 'site_gap':
        if (typeof msg.host !== 'string' || !msg.gap) return;
        addEvent({ host: msg.host, kind: 'gap', from: msg.gap.from, to: msg.gap.to, time: new Date().toISOString() });
        queueRender();
        break;
      default:
        break;
    }
  }

  window.tolvabadged.subscribe({
    message: onMessage,
    closed() {
      if (!section.hidden) {
        state.connected = false;
        queueRender();
      }
    },
  });
})();
