// Placeholder page script: shows the status and counts "state-changed".
const bridge = window.__TESSARINE__;
const statusLine = document.getElementById('status');
const events = document.getElementById('events');
async function refresh() {
  try {
    const status = await bridge.invoke('get_status', {});
    statusLine.textContent = status.recording ? 'Идёт запись' : 'Готово';
  } catch (e) {
    statusLine.textContent = String(e);
  }
}
bridge.listen('state-changed', () => {
  const n = Number(events.dataset.count) + 1;
  events.dataset.count = String(n);
  events.textContent = 'state-changed: ' + n;
  refresh();
});
refresh();
setInterval(refresh, 5000);
