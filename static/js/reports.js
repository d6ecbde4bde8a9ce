// The reports page: the list from /api/reports (filtered, paged) and a preview dialog per report.
import { appTimeText } from './app_time.js';

const T = document.getElementById('reports-texts').dataset;
const PAGE = 50;
let offset = 0;

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function link(href, label, icon) {
  const a = el('a', 'btn btn-outline-secondary btn-sm');
  a.href = href;
  a.append(el('i', `bi ${icon}`), document.createTextNode(` ${label}`));
  return a;
}

async function load() {
  const form = new FormData(document.getElementById('reports-filter'));
  const q = new URLSearchParams();
  for (const [k, v] of form) if (String(v).trim()) q.set(k, v);
  q.set('limit', PAGE);
  q.set('offset', offset);
  const body = document.getElementById('reports-rows');
  const LABELS = [...document.querySelectorAll('#reports-table thead th')].map((th) => th.textContent.trim());
  body.replaceChildren();
  let reports = [];
  try {
    const r = await fetch(`/api/reports?${q}`, { headers: { Accept: 'application/json' } });
    if (r.ok) reports = (await r.json()).reports || [];
  } catch { /* shown as empty */ }
  for (const rep of reports) {
    const tr = el('tr');
    tr.append(el('td', 'small text-nowrap', appTimeText(rep.created_at)));
    const title = el('td');
    const open = el('button', 'btn btn-link btn-sm p-0 text-start', rep.title || rep.operation_type);
    open.type = 'button';
    open.addEventListener('click', () => preview(rep.id));
    title.append(open, el('div', 'small text-body-secondary', rep.operation_type));
    // Said in the report's own row: its mail did not go, and why.
    if (!rep.email_sent && rep.metadata?.email_not_sent)
      title.append(el('div', 'small text-warning-emphasis report-mail-note', rep.metadata.email_not_sent));
    tr.append(title, el('td', 'd-none d-md-table-cell small', rep.server_name || ''),
      el('td', 'd-none d-md-table-cell small', rep.user_name || ''));
    const files = el('td', 'text-end text-nowrap');
    // A report whose PDF could not be drawn has its CSV only.
    if (rep.pdf_path) files.append(link(`/api/reports/${rep.id}/download?format=pdf`, T.pdf, 'bi-file-earmark-pdf'), ' ');
    files.append(link(`/api/reports/${rep.id}/download?format=csv`, T.csv, 'bi-filetype-csv'));
    tr.append(files);
    // A phone shows each row as a card: every value under its column's name.
    tr.querySelectorAll('td').forEach((td, i) => { td.dataset.label = LABELS[i] ?? ''; });
    body.append(tr);
  }
  document.getElementById('reports-empty').classList.toggle('d-none', reports.length > 0);
  document.getElementById('reports-prev').disabled = offset === 0;
  document.getElementById('reports-next').disabled = reports.length < PAGE;
}

async function preview(id) {
  const table = document.getElementById('report-preview-table');
  const links = document.getElementById('report-preview-links');
  table.replaceChildren();
  links.replaceChildren();
  document.getElementById('report-preview-title').textContent = '';
  window.bootstrap.Modal.getOrCreateInstance(document.getElementById('report-preview')).show();
  try {
    const r = await fetch(`/api/reports/${id}/preview`, { headers: { Accept: 'application/json' } });
    if (!r.ok) throw new Error(r.status);
    const p = await r.json();
    document.getElementById('report-preview-title').textContent = `${p.title} · ${appTimeText(p.created_at)}`;
    if (p.has_pdf) links.append(link(p.pdf_url, T.pdf, 'bi-file-earmark-pdf'));
    links.append(link(p.csv_url, T.csv, 'bi-filetype-csv'));
    const head = el('tr');
    for (const h of p.headers) head.append(el('th', '', h));
    table.append(head);
    for (const row of p.rows) {
      const tr = el('tr');
      for (const c of row) tr.append(el('td', 'text-break', c));
      table.append(tr);
    }
    document.getElementById('report-preview-cut').classList.toggle('d-none', !p.truncated);
  } catch {
    table.append(el('caption', '', T.failed));
  }
}

document.getElementById('reports-filter').addEventListener('submit', (e) => {
  e.preventDefault();
  offset = 0;
  load();
});
document.getElementById('reports-prev').addEventListener('click', () => { offset = Math.max(0, offset - PAGE); load(); });
document.getElementById('reports-next').addEventListener('click', () => { offset += PAGE; load(); });
load();
