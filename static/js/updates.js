// Settings → panel updates: the release channel, the available update, another version, and the
// progress of the one update job (polled while it runs).
const card = document.getElementById('section-updates');
const $ = (id) => document.getElementById(id);
const BUSY = ['queued', 'downloading', 'verifying', 'installing'];

function text(key, values = {}) {
  const node = $('updates-texts')?.content.querySelector(`[data-text="${key}"]`);
  let out = node ? node.textContent : key;
  for (const [k, v] of Object.entries(values)) out = out.replaceAll(`{${k}}`, v);
  return out;
}

function show(box, kind, message) {
  box.className = `small mt-2 alert py-2 px-2 mb-0 alert-${kind}`;
  box.textContent = message;
}

function olderThan(a, b) {
  const pa = (a.match(/\d+/g) || ['0']).map(Number);
  const pb = (b.match(/\d+/g) || ['0']).map(Number);
  for (let i = 0; i < Math.min(pa.length, pb.length); i += 1) if (pa[i] !== pb[i]) return pa[i] < pb[i];
  return pa.length < pb.length;
}

async function call(url, body) {
  const init = { headers: { Accept: 'application/json', 'X-Requested-With': 'XMLHttpRequest' } };
  if (body !== undefined) {
    init.method = 'POST';
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const res = await fetch(url, init);
  let data;
  try {
    data = await res.json();
  } catch {
    data = { ok: false, error: `HTTP ${res.status}` };
  }
  if (!res.ok || data.ok === false) throw new Error(data.error || `HTTP ${res.status}`);
  return data;
}

function fillVersions(versions) {
  const select = $('updates-version');
  const chosen = select.value;
  select.replaceChildren();
  const others = (versions || []).filter((v) => !v.is_current);
  for (const v of others) select.append(new Option(v.version, v.version));
  select.disabled = others.length === 0;
  $('updates-install').disabled = others.length === 0;
  if (!others.length) select.append(new Option(text('no-versions'), ''));
  else if (others.some((v) => v.version === chosen)) select.value = chosen;
}

// `asked`: the user pressed Check now. A look the page took by itself on a machine that cannot
// reach the release site is a quiet note, not a warning after every save of the settings.
function showStatus(u, asked) {
  $('updates-current').textContent = u.current_version;
  fillVersions(u.rollback_versions);
  const box = $('updates-status');
  if (!u.manifest_ok && asked) show(box, 'warning', text('no-manifest'));
  else if (!u.manifest_ok) show(box, 'light', text('not-checked'));
  else if (u.update_available) show(box, 'info', text('available', { version: u.channel_version }));
  else if (u.downgrade_available) show(box, 'secondary', text('older', { version: u.channel_version }));
  else show(box, 'success', text('none'));
  const notes = $('updates-notes');
  // Only web links are followed; anything else from the release site is not shown.
  const link = /^https?:\/\//i.test(u.release_url || '') ? u.release_url : '';
  notes.classList.toggle('d-none', !link || !u.manifest_ok);
  if (link) notes.href = link;
  const probe = u.apply || {};
  const apply = $('updates-apply');
  apply.classList.toggle('d-none', !(u.update_available && probe.supported));
  const why = $('updates-probe');
  // A reason written for a container or a Windows installation says nothing to another kind.
  const key = probe.reason_key || '';
  const foreign =
    (key.startsWith('update_docker') && u.distribution !== 'docker') ||
    (key.startsWith('update_windows') && u.distribution !== 'windows');
  const hint = probe.supported || foreign ? '' : [text(key), probe.detail].filter(Boolean).join(' ');
  const how = u.distribution === 'docker' ? u.docker?.instructions_key : u.windows?.instructions_key;
  why.textContent = u.update_available ? (hint || (how ? text(how) : '')) : hint;
  why.classList.toggle('d-none', !why.textContent);
  if (u.apply_job) showJob(u.apply_job);
}

async function check(refresh, asked = refresh) {
  show($('updates-status'), 'light', text('checking'));
  try {
    const data = await call(`/api/app/update_check${refresh ? '?refresh=1' : ''}`);
    showStatus(data.update, asked);
  } catch (e) {
    show($('updates-status'), 'danger', e.message);
  }
}

let polling = null;
function showJob(job) {
  if (!job) return;
  $('updates-job').classList.remove('d-none');
  const bar = $('updates-job-bar');
  bar.style.width = `${job.progress}%`;
  $('updates-job-bar-wrap').setAttribute('aria-valuenow', job.progress);
  bar.classList.toggle('bg-danger', job.status === 'error');
  bar.classList.toggle('bg-success', job.status === 'restarting');
  const reason = job.reason_key ? text(job.reason_key) : '';
  let line = text(`status-${job.status}`);
  if (BUSY.includes(job.status) && job.message) line += ` — ${job.message}`;
  if (job.status === 'error') line += ` ${reason !== job.reason_key && reason ? reason : job.error}`;
  $('updates-job-status').textContent = line;
  $('updates-job-log').textContent = (job.log || []).join('\n');
  if (BUSY.includes(job.status) && !polling) polling = setInterval(poll, 1500);
  if (!BUSY.includes(job.status) && polling) {
    clearInterval(polling);
    polling = null;
  }
}

async function poll() {
  try {
    showJob((await call('/api/app/update_job')).job);
  } catch {
    // The panel restarts during an update: keep asking until it answers again.
  }
}

async function start(body, box) {
  try {
    const data = await call('/api/app/update_apply', body);
    if (box) show(box, 'info', text('started'));
    showJob(data.job);
  } catch (e) {
    show(box || $('updates-status'), 'danger', e.message);
  }
}

async function loadChannel() {
  const data = await call('/api/app/update_channel');
  $('updates-channel').value = data.channel;
  $('updates-manifest').textContent = data.manifest_url;
  fillVersions(data.versions);
}

if (card) {
  $('updates-channel-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const box = $('updates-channel-result');
    try {
      const data = await call('/api/app/update_channel', { channel: $('updates-channel').value });
      $('updates-manifest').textContent = data.manifest_url;
      fillVersions(data.versions);
      show(box, 'success', text('saved'));
      check(false, true);
    } catch (e) {
      show(box, 'danger', e.message);
    }
  });
  $('updates-check').addEventListener('click', () => check(true));
  $('updates-apply').addEventListener('click', () => start({}, null));
  $('updates-rollback-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    const version = $('updates-version').value;
    if (!version) return;
    if (olderThan(version, $('updates-current').textContent) && !$('updates-allow-older').checked) {
      show($('updates-rollback-result'), 'warning', text('confirm-older'));
      return;
    }
    start({ target_version: version, allow_downgrade: $('updates-allow-older').checked }, $('updates-rollback-result'));
  });
  loadChannel().catch((e) => show($('updates-channel-result'), 'danger', e.message));
  check(false);
}
