// charts.js - attempts per minute and duration percentiles from the journal, and the depth of the
// queues as korvweb sampled it; drawn by the system's Chart.js.
'use strict';

(() => {
  const {el, getJson, queuePath} = korvweb;
  const charts = {};
  const COLOURS = {done: '#2e7d32', retry: '#f9a825', failed: '#c62828', cancelled: '#6a1b9a',
                   new: '#1565c0', scheduled: '#00838f', p50: '#2e7d32', p90: '#f9a825', p99: '#c62828'};

  function minuteLabel(ms) {
    return new Date(ms).toLocaleTimeString([], {hour: '2-digit', minute: '2-digit'});
  }

  function draw(id, type, labels, series) {
    const data = {labels, datasets: series.map(([label, values]) => ({
      label, data: values, borderColor: COLOURS[label] || '#555', backgroundColor: COLOURS[label] || '#555',
      pointRadius: 0, borderWidth: 2}))};
    if (charts[id]) {
      charts[id].data = data;
      charts[id].update('none');
      return;
    }
    charts[id] = new Chart(document.getElementById(id), {
      type, data,
      options: {animation: false, responsive: true, maintainAspectRatio: false,
                scales: {y: {beginAtZero: true}}},
    });
  }

  async function refresh() {
    const queue = document.getElementById('queue').value;
    const span = document.getElementById('span').value;
    if (!queue) return;
    try {
      const chart = await getJson(queuePath(queue) + '/chart?span=' + span);
      const labels = chart.minutes.map(m => minuteLabel(m.epoch_ms));
      draw('rates-chart', 'line', labels,
           ['done', 'retry', 'failed', 'cancelled'].map(w => [w, chart.minutes.map(m => m[w])]));
      const kinds = Object.keys(chart.durations);
      draw('durations-chart', 'bar', kinds, ['p50', 'p90', 'p99'].map(p => [p, kinds.map(k => chart.durations[k][p])]));
      const samples = await getJson('/api/depth');
      const mine = samples.filter(s => s.queues[queue]);
      draw('depth-chart', 'line', mine.map(s => minuteLabel(s.epoch_ms)),
           ['new', 'scheduled', 'retry', 'failed'].map(st => [st, mine.map(s => s.queues[queue][st])]));
      if (chart.journal_note) korvweb.message(chart.journal_note, true);
    } catch (e) {
      korvweb.message('cannot draw the charts: ' + e.message, true);
    }
  }

  document.addEventListener('DOMContentLoaded', async () => {
    if (typeof Chart === 'undefined') {
      korvweb.message('Chart.js is not installed (Debian package libjs-chart.js)', true);
      return;
    }
    try {
      const status = await getJson('/api/status');
      const select = document.getElementById('queue');
      for (const q of status.queues) {
        const option = el('option', q.name);
        option.value = q.name;
        select.appendChild(option);
      }
    } catch (e) {
      korvweb.message('cannot read the queues: ' + e.message, true);
    }
    document.getElementById('queue').addEventListener('change', refresh);
    document.getElementById('span').addEventListener('change', refresh);
    refresh();
    setInterval(refresh, 10000);
  });
})();
