// overview.js - every queue with its state, counts and rates, and the tasks running now; it
// refreshes itself every two seconds.
'use strict';

(() => {
  const {el, link, button, row, headRow, time, duration, act, queuePath, taskPath, taskHref} = korvweb;
  const STATES = ['new', 'scheduled', 'retry', 'failed'];

  function queueCard(q) {
    const card = el('section', null, 'queue');
    card.dataset.queue = q.name;
    const title = el('h2');
    title.appendChild(link('/queue?q=' + encodeURIComponent(q.name), q.name));
    card.appendChild(title);
    card.appendChild(el('p', q.directory, 'directory'));
    if (!q.present) {
      card.appendChild(el('p', 'unavailable: ' + (q.error || ''), 'failed'));
      return card;
    }
    const served = q.served === null ? 'daemon unknown' : q.served ? 'served' : 'not served';
    const state = el('p');
    const servedText = el('span', served, q.served ? 'ok' : 'warn');
    servedText.dataset.role = 'served';
    state.appendChild(servedText);
    state.appendChild(document.createTextNode(' '));
    const heldText = el('span', q.held ? 'held' : 'released', q.held ? 'warn' : 'ok');
    heldText.dataset.role = 'held';
    heldText.dataset.queue = q.name;
    state.appendChild(heldText);
    state.appendChild(document.createTextNode(' '));
    const hold = button(q.held ? 'Release' : 'Hold', async () => {
      await act(queuePath(q.name) + (q.held ? '/release' : '/hold'), (q.held ? 'release ' : 'hold ') + q.name);
      refresh();
    });
    hold.dataset.action = q.held ? 'release' : 'hold';
    hold.dataset.queue = q.name;
    state.appendChild(hold);
    card.appendChild(state);

    const counts = el('table', null, 'counts');
    counts.appendChild(headRow(STATES.concat(['running', 'last minute', 'last hour'])));
    const cells = STATES.map(s => {
      const a = link('/queue?q=' + encodeURIComponent(q.name) + '&state=' + s, q.states[s].count);
      a.dataset.queue = q.name;
      a.dataset.count = s;
      return a;
    });
    const rates = q.rates || {minute: {}, hour: {}};
    const rate = r => (r.done || 0) + ' done, ' + (r.retry || 0) + ' retried, ' + (r.failed || 0) + ' failed';
    const running = el('span', q.running.length);
    running.dataset.queue = q.name;
    running.dataset.count = 'running';
    counts.appendChild(row(cells.concat([running, rate(rates.minute), rate(rates.hour)])));
    card.appendChild(counts);
    if (q.journal_note) card.appendChild(el('p', q.journal_note, 'note'));
    if (q.never_taken && q.never_taken.length)
      card.appendChild(el('p', q.never_taken.length + ' file(s) in the queue root are never taken', 'warn'));
    return card;
  }

  function runningRows(document_, table) {
    table.replaceChildren(headRow(['queue', 'task', 'kind', 'slot', 'started', 'running for', '']));
    for (const q of document_.queues) {
      for (const t of q.running || []) {
        const cancel = button('Cancel', async () => {
          if (await act(taskPath(q.name, t.file) + '/cancel', 'cancel ' + t.file)) refresh();
        });
        cancel.dataset.action = 'cancel';
        cancel.dataset.task = t.file;
        const tr = row([q.name, link(taskHref(q.name, t.file), t.name || t.file), t.kind, t.slot,
                        time(t.started_epoch_ms), duration(t.running_ms), cancel]);
        tr.dataset.task = t.file;
        table.appendChild(tr);
      }
    }
  }

  let timer = null;
  async function refresh() {
    clearTimeout(timer);
    try {
      const overview = await korvweb.getJson('/api/overview');
      const box = document.getElementById('queues');
      box.replaceChildren(...overview.queues.map(queueCard));
      runningRows(overview, document.getElementById('running'));
      document.getElementById('updated').replaceChildren(time(overview.epoch * 1000));
    } catch (e) {
      korvweb.message('cannot read the overview: ' + e.message, true);
    }
    timer = setTimeout(refresh, 2000);
  }

  document.addEventListener('DOMContentLoaded', refresh);
})();
