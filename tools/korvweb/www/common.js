// common.js - what every page of korvweb shares: elements made with text only (no HTML is ever
// built from a name), the token kept for this browser tab, actions and reads that need it, times
// and the page's head.
'use strict';

const korvweb = (() => {
  const TOKEN_KEY = 'korvweb-token';

  // An element whose content is `text`, as text.
  function el(tag, text, className) {
    const e = document.createElement(tag);
    if (text !== undefined && text !== null) e.textContent = String(text);
    if (className) e.className = className;
    return e;
  }

  function link(href, text) {
    const a = el('a', text);
    a.href = href;
    return a;
  }

  function button(text, onClick, className) {
    const b = el('button', text, className);
    b.type = 'button';
    b.addEventListener('click', onClick);
    return b;
  }

  function param(name) {
    return new URLSearchParams(window.location.search).get(name) || '';
  }

  function token() {
    return sessionStorage.getItem(TOKEN_KEY) || '';
  }

  function message(text, failed) {
    const box = document.getElementById('message');
    if (!box) return;
    box.textContent = text;
    box.className = failed ? 'message failed' : 'message';
  }

  // The Authorization header of the token given, when one is: a task's output needs it.
  function authHeaders() {
    return token() ? {'Authorization': 'Bearer ' + token()} : {};
  }

  async function failure(response) {
    const body = await response.json().catch(() => null);
    const error = new Error(body && body.message ? body.message : 'HTTP ' + response.status);
    error.status = response.status;
    return error;
  }

  // A GET of JSON; with `withToken`, the token given goes with it.
  async function getJson(url, withToken) {
    const response = await fetch(url, {cache: 'no-store', headers: withToken ? authHeaders() : {}});
    if (!response.ok) throw await failure(response);
    return response.json();
  }

  // A stream of server-sent events read through fetch (EventSource sends no header, and the token
  // never goes into a URL): each event's JSON data to handlers[event name], until the stream ends
  // or `signal` aborts it. A refusal throws an Error with the server's message.
  async function events(url, handlers, signal) {
    const response = await fetch(url, {cache: 'no-store', headers: authHeaders(), signal});
    if (!response.ok) throw await failure(response);
    const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
    let pending = '';
    for (;;) {
      const {value, done} = await reader.read();
      if (done) return;
      pending += value.replace(/\r\n?/g, '\n');
      for (let cut; (cut = pending.indexOf('\n\n')) >= 0;) {
        const block = pending.slice(0, cut);
        pending = pending.slice(cut + 2);
        let name = 'message';
        const data = [];
        for (const line of block.split('\n')) {
          if (line === '' || line.startsWith(':')) continue;   // a comment keeps the stream alive
          const colon = line.indexOf(':');
          const field = colon < 0 ? line : line.slice(0, colon);
          const text = colon < 0 ? '' : line.slice(colon + 1).replace(/^ /, '');
          if (field === 'event') name = text;
          else if (field === 'data') data.push(text);
        }
        if (data.length && handlers[name]) handlers[name](JSON.parse(data.join('\n')));
      }
    }
  }

  // An action: POST with the token in the Authorization header; its answer shown in #message.
  async function act(url, what) {
    const response = await fetch(url, {
      method: 'POST',
      cache: 'no-store',
      headers: {'Authorization': 'Bearer ' + token(), 'X-Korvweb-Action': '1'},
    });
    const body = await response.json().catch(() => ({message: 'HTTP ' + response.status}));
    const text = (body.message || '').trim() || (response.ok ? what + ': done' : what + ': refused');
    message(text, !response.ok);
    return response.ok;
  }

  function queuePath(queue) {
    return '/api/queues/' + encodeURIComponent(queue);
  }

  function taskPath(queue, task) {
    return queuePath(queue) + '/tasks/' + encodeURIComponent(task);
  }

  function taskHref(queue, task) {
    return '/task?q=' + encodeURIComponent(queue) + '&h=' + encodeURIComponent(task);
  }

  // A time in the browser's zone, with UTC on hover.
  function time(epochMs) {
    if (epochMs === null || epochMs === undefined) return el('span', '-');
    const when = new Date(epochMs);
    const span = el('time', when.toLocaleString());
    span.dateTime = when.toISOString();
    span.title = when.toISOString().replace('T', ' ').replace(/\.\d+Z$/, ' UTC');
    return span;
  }

  function duration(ms) {
    let s = Math.max(0, Math.floor(ms / 1000));
    if (s < 60) return s + 's';
    if (s < 3600) return Math.floor(s / 60) + 'm' + String(s % 60).padStart(2, '0') + 's';
    if (s < 86400) return Math.floor(s / 3600) + 'h' + String(Math.floor(s % 3600 / 60)).padStart(2, '0') + 'm';
    return Math.floor(s / 86400) + 'd' + String(Math.floor(s % 86400 / 3600)).padStart(2, '0') + 'h';
  }

  function row(cells) {
    const tr = document.createElement('tr');
    for (const cell of cells) {
      const td = document.createElement('td');
      if (cell instanceof Node) td.appendChild(cell);
      else td.textContent = cell === null || cell === undefined ? '-' : String(cell);
      tr.appendChild(td);
    }
    return tr;
  }

  function headRow(names) {
    const tr = document.createElement('tr');
    for (const name of names) tr.appendChild(el('th', name));
    return tr;
  }

  // The token form of the page's head: the token is kept in this tab only, never in a URL.
  function setUpToken() {
    const input = document.getElementById('token');
    const state = document.getElementById('token-state');
    const show = () => { state.textContent = token() ? 'actions enabled' : 'read-only (no token given)'; };
    // A page that shows what needs the token (a task's output) looks again when it changes.
    const changed = () => {
      show();
      document.dispatchEvent(new Event('korvweb-token'));
    };
    const use = () => {
      if (input.value.trim()) sessionStorage.setItem(TOKEN_KEY, input.value.trim());
      input.value = '';
      changed();
    };
    document.getElementById('token-use').addEventListener('click', use);
    // Enter in the field takes the token too, and never sends the form (the token stays out of URLs).
    document.getElementById('token-form').addEventListener('submit', e => {
      e.preventDefault();
      use();
    });
    document.getElementById('token-forget').addEventListener('click', () => {
      sessionStorage.removeItem(TOKEN_KEY);
      changed();
    });
    show();
  }

  document.addEventListener('DOMContentLoaded', setUpToken);

  return {el, link, button, param, token, message, getJson, events, act, queuePath, taskPath, taskHref, time, duration,
          row, headRow};
})();
