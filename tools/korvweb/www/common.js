// common.js - what every page of korvweb shares: elements made with text only (no HTML is ever
// built from a name), the token kept for this browser tab, actions, times and the page's head.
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

  async function getJson(url) {
    const response = await fetch(url, {cache: 'no-store'});
    const body = await response.json().catch(() => null);
    if (!response.ok) throw new Error(body && body.message ? body.message : 'HTTP ' + response.status);
    return body;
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
    const use = () => {
      if (input.value.trim()) sessionStorage.setItem(TOKEN_KEY, input.value.trim());
      input.value = '';
      show();
    };
    document.getElementById('token-use').addEventListener('click', use);
    // Enter in the field takes the token too, and never sends the form (the token stays out of URLs).
    document.getElementById('token-form').addEventListener('submit', e => {
      e.preventDefault();
      use();
    });
    document.getElementById('token-forget').addEventListener('click', () => {
      sessionStorage.removeItem(TOKEN_KEY);
      show();
    });
    show();
  }

  document.addEventListener('DOMContentLoaded', setUpToken);

  return {el, link, button, param, token, message, getJson, act, queuePath, taskPath, taskHref, time, duration,
          row, headRow};
})();
