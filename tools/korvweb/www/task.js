// task.js - one task (or every task of a job): state, command, outcomes and the end of its output,
// with its output live while it runs (server-sent events). The output needs the token: without it
// the page says so.
'use strict';

(() => {
  const {el, button, row, headRow, time, duration, act, param, taskPath} = korvweb;
  const queue = param('q');
  const handle = param('h');

  function field(list, name, value) {
    list.appendChild(el('dt', name));
    const dd = document.createElement('dd');
    if (value instanceof Node) dd.appendChild(value);
    else dd.textContent = value === null || value === undefined ? '-' : String(value);
    list.appendChild(dd);
  }

  function lines(list) {
    return list.map(l => l.line).join('\n');
  }

  function taskSection(t) {
    const section = el('section', null, 'task');
    section.dataset.task = t.task;
    section.appendChild(el('h2', t.task));
    const facts = el('dl');
    const state = el('span', t.state, 'state-' + t.state);
    state.dataset.role = 'state';
    field(facts, 'queue', t.queue + ' (' + t.directory + ')');
    field(facts, 'state', state);
    if (t.running) field(facts, 'running', 'slot ' + t.running.slot + ' for ' + duration(t.running.running_ms));
    if (t.priority !== undefined) field(facts, 'priority', t.priority);
    if (t.retry !== undefined) field(facts, 'retry', t.retry);
    if (t.type) field(facts, 'type', t.type);
    if (t.epoch !== undefined) field(facts, 'time', time(t.epoch * 1000));
    if (t.due_epoch !== undefined) field(facts, 'due', time(t.due_epoch * 1000));
    if (t.failed_epoch !== undefined) field(facts, 'failed', time(t.failed_epoch * 1000));
    if (t.reason) field(facts, 'why', t.reason);
    section.appendChild(facts);

    const buttons = el('p');
    const add = (verb, label) => {
      const b = button(label, async () => {
        if (await act(taskPath(queue, t.task) + '/' + verb, verb + ' ' + t.task)) load();
      });
      b.dataset.action = verb;
      buttons.appendChild(b);
    };
    if (t.in_queue && t.state === 'failed') {
      add('requeue', 'Requeue');
      add('delete', 'Delete');
    } else if (t.in_queue && t.state !== 'rejected') {
      add('cancel', 'Cancel');
    }
    section.appendChild(buttons);

    if (t.command) {
      section.appendChild(el('h3', 'Command'));
      section.appendChild(el('pre', lines(t.command) + (t.command_cut ? '\n...' : ''), 'command'));
    }
    section.appendChild(el('h3', 'Outcomes'));
    if (t.journal_note) section.appendChild(el('p', t.journal_note, 'note'));
    const outcomes = el('table');
    outcomes.appendChild(headRow(['time', 'retry', 'detail', 'result', 'took', 'went']));
    for (const o of t.outcomes)
      outcomes.appendChild(row([time(o.epoch_ms), o.retry, o.detail, o.result, (o.ms / 1000).toFixed(1) + 's',
                                o.to + (o.due_epoch_ms ? ' (due ' + new Date(o.due_epoch_ms).toLocaleString() + ')' : '')]));
    section.appendChild(outcomes);
    if (t.output) {
      section.appendChild(el('h3', 'Output (last lines)'));
      section.appendChild(el('p', t.output.path, 'directory'));
      section.appendChild(el('pre', t.output.error ? t.output.error : lines(t.output.last_lines), 'output'));
    }
    return section;
  }

  // The live output: the event stream read through fetch, with the token in its header.
  let following = null;   // the AbortController of the stream being read
  async function follow() {
    if (following) return;
    const controller = new AbortController();
    following = controller;
    const live = document.getElementById('live');
    const state = document.getElementById('live-state');
    state.textContent = '(connecting)';
    try {
      await korvweb.events(taskPath(queue, handle) + '/output', {
        waiting: () => { state.textContent = '(waiting for the task to start)'; },
        start: start => {
          live.textContent = '';
          state.textContent = '(running in slot ' + start.slot + ')';
          load();   // the task's own state: running now
        },
        output: data => {
          live.textContent += data.text;   // text only: the output is never read as HTML
          live.scrollTop = live.scrollHeight;
        },
        end: data => {
          state.textContent = '(' + data.how + ')';
          controller.abort();
          following = null;
          load();
        },
      }, controller.signal);
    } catch (e) {
      if (!controller.signal.aborted) state.textContent = '(' + (e.status ? e.message : 'not available') + ')';
    }
    if (following === controller) following = null;
  }

  // The task with its output when the token is given; without it (or with a token korvweb does
  // not take, which is told) the task alone, its output withheld.
  async function fetchTasks() {
    if (!korvweb.token()) return korvweb.getJson(taskPath(queue, handle));
    try {
      return await korvweb.getJson(taskPath(queue, handle), true);
    } catch (e) {
      if (e.status !== 403) throw e;
      korvweb.message(e.message, true);
      return korvweb.getJson(taskPath(queue, handle));
    }
  }

  async function load() {
    try {
      const tasks = await fetchTasks();
      document.getElementById('tasks').replaceChildren(...tasks.map(taskSection));
      if (tasks.length === 1 && ['new', 'scheduled', 'retry', 'running'].includes(tasks[0].state)) follow();
    } catch (e) {
      korvweb.message(e.message, true);
    }
  }

  // A token given or forgotten: the output is read again with it, or no longer shown.
  document.addEventListener('korvweb-token', () => {
    if (following) following.abort();
    following = null;
    document.getElementById('live').textContent = '';
    document.getElementById('live-state').textContent = '';
    korvweb.message('');
    load();
  });

  document.addEventListener('DOMContentLoaded', () => {
    document.getElementById('task-name').textContent = handle;
    load();
  });
})();
