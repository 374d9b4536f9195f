// queue.js - one queue's tasks by state, a page at a time, found by job identifier or name; the
// failed ones with their last detail, to requeue or delete one by one or all that match; and the
// queue's last outcomes.
'use strict';

(() => {
  const {el, link, button, row, headRow, time, duration, act, param, queuePath, taskPath, taskHref} = korvweb;
  const PAGE = 100;
  const queue = param('q');
  let offset = 0;
  let total = 0;

  function state() { return document.getElementById('state').value; }
  function search() { return document.getElementById('search').value.trim(); }

  function actions(t) {
    const box = el('span');
    const add = (verb, label) => {
      const b = button(label, async () => {
        if (await act(taskPath(queue, t.file) + '/' + verb, verb + ' ' + t.file)) load();
      });
      b.dataset.action = verb;
      b.dataset.task = t.file;
      box.appendChild(b);
    };
    if (t.state === 'failed') {
      add('requeue', 'Requeue');
      add('delete', 'Delete');
    } else if (t.state !== 'rejected') {
      add('cancel', 'Cancel');
    }
    return box;
  }

  function taskRow(t) {
    const when = t.state === 'running' ? time(t.started_epoch_ms) : time(t.epoch === undefined ? null : t.epoch * 1000);
    const detail = t.state === 'failed' ? (t.last_detail || '-') :
                   t.state === 'running' ? 'slot ' + t.slot + ', ' + duration(t.running_ms) : (t.reason || '');
    const tr = row([t.state, t.priority, when, t.retry, t.type, t.name, link(taskHref(queue, t.file), t.file), detail,
                    actions(t)]);
    tr.dataset.task = t.file;
    return tr;
  }

  async function load() {
    const url = queuePath(queue) + '/tasks?state=' + encodeURIComponent(state()) + '&offset=' + offset + '&limit=' +
                PAGE + '&search=' + encodeURIComponent(search());
    try {
      const page = await korvweb.getJson(url);
      total = page.total;
      const table = document.getElementById('tasks');
      table.replaceChildren(headRow(['state', 'prio', 'time', 'retry', 'type', 'name', 'file',
                                     state() === 'failed' ? 'last detail' : '', '']));
      for (const t of page.tasks) table.appendChild(taskRow(t));
      document.getElementById('page').textContent =
        total ? (offset + 1) + '-' + (offset + page.tasks.length) + ' of ' + total : 'no task';
      document.getElementById('failed-actions').hidden = state() !== 'failed';
      if (page.journal_note) korvweb.message(page.journal_note, true);
    } catch (e) {
      korvweb.message('cannot list ' + queue + ': ' + e.message, true);
    }
    loadHistory();
  }

  async function loadHistory() {
    try {
      const outcomes = await korvweb.getJson(queuePath(queue) + '/history?last=20');
      const table = document.getElementById('history');
      table.replaceChildren(headRow(['time', 'kind', 'retry', 'detail', 'result', 'took', 'went', 'file']));
      for (const o of outcomes.reverse())
        table.appendChild(row([time(o.epoch_ms), o.kind, o.retry, o.detail, o.result, (o.ms / 1000).toFixed(1) + 's',
                               o.to, link(taskHref(queue, o.file), o.file)]));
    } catch (e) {
      korvweb.message('cannot read the history: ' + e.message, true);
    }
  }

  async function allFailed(verb) {
    const match = search();
    const what = verb + ' every failed task' + (match ? ' that matches ' + match : '');
    if (!window.confirm(what + '?')) return;
    await act(queuePath(queue) + '/failed/' + verb + '?match=' + encodeURIComponent(match), what);
    load();
  }

  document.addEventListener('DOMContentLoaded', () => {
    document.getElementById('queue-name').textContent = queue;
    if (param('state')) document.getElementById('state').value = param('state');
    document.getElementById('search').value = param('search');
    document.getElementById('state').addEventListener('change', () => { offset = 0; load(); });
    document.getElementById('search-go').addEventListener('click', () => { offset = 0; load(); });
    document.getElementById('search').addEventListener('keydown', e => {
      if (e.key === 'Enter') { e.preventDefault(); offset = 0; load(); }
    });
    document.getElementById('prev').addEventListener('click', () => { offset = Math.max(0, offset - PAGE); load(); });
    document.getElementById('next').addEventListener('click', () => { if (offset + PAGE < total) offset += PAGE; load(); });
    document.getElementById('requeue-all').addEventListener('click', () => allFailed('requeue'));
    document.getElementById('delete-all').addEventListener('click', () => allFailed('delete'));
    load();
  });
})();
