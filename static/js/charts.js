// The charts page: one backup-size chart per database, and the cache rebuild button.
import { drawAll } from './size_chart.js';

function wireRefresh(root) {
  const button = document.getElementById('charts-refresh');
  if (!button) return;
  const status = document.getElementById('charts-refresh-status');
  button.addEventListener('click', async () => {
    button.disabled = true;
    try {
      const res = await fetch(root.dataset.refreshUrl || '/api/charts/refresh_cache', {
        method: 'POST',
        credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json', Accept: 'application/json', 'X-Requested-With': 'XMLHttpRequest' },
        body: '{}',
      });
      const body = await res.json().catch(() => ({}));
      if (!res.ok) throw new Error(body.error || String(res.status));
      if (status) status.textContent = root.dataset.textStarted || 'Rebuild started.';
    } catch (err) {
      if (status) status.textContent = `${root.dataset.textFailed || 'The rebuild could not be started'}: ${err.message}`;
    } finally {
      button.disabled = false;
    }
  });
}

function start() {
  const root = document.getElementById('charts-page');
  if (!root) return;
  wireRefresh(root);
  drawAll(root, { highlight: root.dataset.highlight !== 'false' });
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
