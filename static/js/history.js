// The history page: the column filters hide the rows whose cell differs from the chosen value.
import { localizeTimes } from './app_time.js';

const selects = [...document.querySelectorAll('#history-filters select')];
// The filters act on change; Enter in the form must not reload the page.
document.getElementById('history-filters')?.addEventListener('submit', (event) => event.preventDefault());
const rows = [...document.querySelectorAll('#history-table tbody tr')];
// Newest first: the first column's stored value is "YYYY-MM-DD HH:MM:SS", which sorts as text
// (what it shows is the application zone's reading in the page language's format).
const cellValue = (td) => (td ? (td.dataset.value ?? td.textContent).trim() : '');
const stamp = (tr) => cellValue(tr.querySelector('td[data-col="0"]'));
rows.sort((a, b) => (stamp(a) < stamp(b) ? 1 : stamp(a) > stamp(b) ? -1 : 0));
document.querySelector('#history-table tbody')?.append(...rows);

function apply() {
  const wanted = selects.filter((s) => s.value !== '').map((s) => [s.dataset.col, s.value]);
  let shown = 0;
  for (const tr of rows) {
    const ok = wanted.every(([col, v]) => {
      const td = tr.querySelector(`td[data-col="${col}"]`);
      // The Date cell is chosen by its day in the application zone.
      return (td?.dataset.filter ?? cellValue(td)) === v;
    });
    tr.hidden = !ok;
    if (ok) shown += 1;
  }
  document.getElementById('history-nomatch').classList.toggle('d-none', shown > 0 || rows.length === 0);
}

for (const s of selects) s.addEventListener('change', apply);
localizeTimes();
