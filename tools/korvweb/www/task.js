// task.js - one task (or every task of a job): state, command, outcomes and the end of its output,
// with its output live while it runs (server-sent events).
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

  let source = null;
  function follow() {
    if (source) return;
    const live = document.getElementById('live');
    const state = document.getElementById('live-state');
    source = new EventSource(taskPath(queue, handle) + '/output');
    state.textContent = '(connecting)';
    source.addEventListener('waiting', () => { state.textContent = '(waiting for the task to start)'; });
    source.addEventListener('start', e => {
      const start = JSON.parse(e.data);
      live.textContent = '';
      state.textContent = '(running in slot ' + start.slot + ')';
      load();   // the task's own state: running now
    });
    source.addEventListener('output', e => {
      live.textContent += JSON.parse(e.data).text;   // text only: the output is never read as HTML
      live.scrollTop = live.scrollHeight;
    });
    source.addEventListener('end', e => {
      state.textContent = '(' + JSON.parse(e.data).how + ')';
      source.close();
      source = null;
      load();
    });
    source.onerror = () => {
      if (source && source.readyState === EventSource.CLOSED) {
        state.textContent = '(not available)';
        source = null;
      }
    };
  }

  async function load() {
    try {
      const tasks = await korvweb.getJson(taskPath(queue, handle));
      document.getElementById('tasks').replaceChildren(...tasks.map(taskSection));
      if (tasks.length === 1 && ['new', 'scheduled', 'retry', 'running'].includes(tasks[0].state)) follow();
    } catch (e) {
      korvweb.message(e.message, true);
    }
  }

  document.addEventListener('DOMContentLoaded', () => {
    document.getElementById('task-name').textContent = handle;
    load();
  });
})();
