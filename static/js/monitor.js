// The live monitor strip: polls /status and shows the running job, its progress and its last log lines.
const POLL_MS = 3000;
const IDLE_POLL_MS = 10000;
const LOG_LINES = 10;
// After a page starts a job the monitor asks at once and then every second for a while, so even
// a run of a few seconds shows up.
const BURST_POLL_MS = 1000;
const BURST_POLLS = 8;

function texts(strip) {
  const t = strip.querySelector('#monitor-texts');
  return {
    running: t?.dataset.running ?? 'Running',
    idle: t?.dataset.idle ?? 'Idle',
    error: t?.dataset.error ?? 'Error',
    stopped: t?.dataset.stopped ?? 'Stopped',
    jobs: t?.dataset.jobs ?? 'Active jobs',
    stopConfirm: t?.dataset.stopConfirm ?? 'Stop the running operation?',
    noLog: t?.dataset.noLog ?? 'No log entries yet.',
    starting: t?.dataset.starting ?? 'Starting…',
    lateStop: t?.dataset.lateStop ?? 'Nothing was stopped: the operation had already ended.',
  };
}

function clampProgress(value) {
  const n = Number(value);
  if (!Number.isFinite(n)) return 0;
  return Math.max(0, Math.min(100, Math.round(n)));
}

// `starting`: a job was just asked for and the status does not show it yet.
export function render(strip, status, labels, starting = false) {
  const jobs = Array.isArray(status.jobs) ? status.jobs : [];
  // A job that gave its outcome and only records it has ended for the user: its outcome shows at once.
  const live = jobs.filter((j) => !j.ended);
  const running = live.length > 0 || (Boolean(status.running) && jobs.length === 0);
  const job = live[0] || jobs[0] || null;
  const ended = Boolean(job && job.ended && !running);
  // Figure and line come from one source: a job that has written neither shows the shared status.
  const fromJob = Boolean(job && (job.message || Number(job.progress) > 0));
  let progress = clampProgress(fromJob ? job.progress : status.progress);
  let message = String((fromJob && job.message) || status.message || '');
  if (job && job.label && !message.includes(job.label)) message = `${job.label}: ${message}`;
  const failed = ended ? Boolean(job.ended_error) : Boolean(status.error);
  // A job stopped on request is no error: say "Stopped", under its own label, with its log.
  const last = !running && !ended && Array.isArray(status.recent_jobs) ? status.recent_jobs[0] : null;
  const stopped = ended
    ? String(job.message || '').startsWith('\u26D4')
    : Boolean(last && /^cancel/i.test(String(last.status || '')));
  if (stopped && last && last.label && !message.includes(last.label)) message = `${last.label}: ${message}`;

  const state = strip.querySelector('#monitor-state');
  const waiting = starting && !running;
  // The line of a job that ended before the press says nothing of the one asked for.
  if (waiting) message = '';
  state.textContent = waiting
    ? labels.starting
    : stopped
      ? labels.stopped
      : failed
        ? labels.error
        : running
          ? labels.running
          : labels.idle;
  state.className =
    'badge ' +
    (waiting || running
      ? 'text-bg-primary'
      : stopped
        ? 'text-bg-warning'
        : failed
          ? 'text-bg-danger'
          : 'text-bg-secondary');
  if (live.length > 1) state.textContent += ` · ${labels.jobs}: ${live.length}`;

  // A stage that says its own percentage (the compression's or the load's bytes, rate and time
  // left) keeps it alone, and the bar shows that same figure.
  const said = running ? message.match(/(\d+(?:[.,]\d+)?)\s?%/) : null;
  if (said) progress = clampProgress(said[1].replace(',', '.'));
  strip.querySelector('#monitor-message').textContent = running && !said ? `${message} · ${progress}%` : message;
  const bar = strip.querySelector('#monitor-progress-bar');
  bar.style.width = `${progress}%`;
  bar.classList.toggle('progress-bar-striped', running);
  bar.classList.toggle('progress-bar-animated', running);
  bar.classList.toggle('bg-danger', failed && !stopped);
  strip.querySelector('#monitor-progress').setAttribute('aria-valuenow', String(progress));

  let lines = Array.isArray(job && job.log && job.log.length ? job.log : status.log)
    ? (job && job.log && job.log.length ? job.log : status.log)
    : [];
  // The stop line alone says little: the stopped job's own log keeps what came before it.
  if (stopped && last && Array.isArray(last.log) && last.log.length > lines.length) lines = last.log;
  const logPanel = strip.querySelector('#monitor-log');
  const shown = lines.slice(-LOG_LINES).map(String).filter((l) => l.trim() !== '');
  // An empty panel reads as broken: say that there is nothing yet.
  logPanel.textContent = shown.length ? shown.join('\n') : labels.noLog;
  logPanel.classList.toggle('monitor-log-empty', shown.length === 0);
  const stop = strip.querySelector('#monitor-stop');
  if (stop) {
    stop.hidden = !running || Boolean(status.cancel_requested);
    stop.dataset.jobIds = JSON.stringify(live.map((j) => j.id).filter(Boolean));
    if (!running) stop.disabled = false;
  }
  strip.hidden = false;
  return running;
}

export function startMonitor(strip) {
  const labels = texts(strip);
  const url = strip.dataset.statusUrl || '/status';
  const log = strip.querySelector('#monitor-log');
  const toggle = strip.querySelector('#monitor-log-toggle');
  toggle.addEventListener('click', () => {
    log.hidden = !log.hidden;
    toggle.setAttribute('aria-expanded', log.hidden ? 'false' : 'true');
  });

  let timer = null;
  let burst = 0;
  // A start asked for on this page or on the one before it (a form that reloads the page), with
  // the newest finished job then known: until the status shows the job, the monitor says
  // "Starting…", never "Idle".
  const STARTED_KEY = 'brenmoor-job-started';
  let lastStatus = null;
  let starting = null;
  try {
    const saved = JSON.parse(window.sessionStorage.getItem(STARTED_KEY) || 'null');
    window.sessionStorage.removeItem(STARTED_KEY);
    if (saved && Date.now() - saved.at < 30000) {
      starting = saved;
      burst = BURST_POLLS;
    }
  } catch {
    // no session storage: the monitor only polls
  }
  const newestJob = (status) => (status && Array.isArray(status.recent_jobs) && status.recent_jobs[0]?.id) || null;
  // A Stop that came after its job ended: which jobs it named, until the status tells how they ended.
  let lateStop = null;
  const notice = strip.querySelector('#monitor-notice');
  const showNotice = (text) => {
    if (!notice) return;
    notice.textContent = text;
    notice.hidden = !text;
  };
  const tellLateStop = (status) => {
    if (!lateStop || !status || !Array.isArray(status.recent_jobs)) return;
    const ended = lateStop.ids.length
      ? status.recent_jobs.find((j) => lateStop.ids.includes(j.id))
      : status.recent_jobs[0];
    const result = ended ? String(ended.message || ended.status || '') : String(lateStop.message || '');
    showNotice(result ? `${labels.lateStop} ${result}` : labels.lateStop);
    lateStop = null;
  };
  const markStarting = () => {
    showNotice('');
    starting = { at: Date.now(), newest: newestJob(lastStatus) };
    try {
      window.sessionStorage.setItem(STARTED_KEY, JSON.stringify(starting));
    } catch {
      // the next page simply polls
    }
    if (lastStatus) render(strip, lastStatus, labels, true);
  };
  const stillStarting = (status) => {
    if (!starting) return false;
    const shown = Boolean(status.running) || (Array.isArray(status.jobs) && status.jobs.length > 0);
    // The job shows, or it already ended (a newer finished job), or the start never came.
    if (shown || newestJob(status) !== starting.newest || Date.now() - starting.at > 30000) starting = null;
    return Boolean(starting);
  };
  document.addEventListener('submit', (event) => {
    if (!event.defaultPrevented && event.target.matches?.('form[data-starts-job]')) markStarting();
  });
  const stop = strip.querySelector('#monitor-stop');
  if (stop) {
    stop.addEventListener('click', async () => {
      if (!window.confirm(labels.stopConfirm)) return;
      stop.disabled = true;
      // The jobs shown; none named stops every job.
      const ids = JSON.parse(stop.dataset.jobIds || '[]');
      try {
        const res = await fetch(strip.dataset.cancelUrl || '/cancel', {
          method: 'POST',
          credentials: 'same-origin',
          headers: { Accept: 'application/json', 'Content-Type': 'application/json', 'X-Requested-With': 'XMLHttpRequest' },
          body: JSON.stringify({ job_ids: ids }),
        });
        const answer = await res.json().catch(() => null);
        // Nothing was stopped: the job had ended before the press. Its own result is what happened.
        if (answer && answer.cancelled !== true && !(answer.finishing || []).length)
          lateStop = { ids, message: answer.message };
      } catch (err) {
        stop.disabled = false;
      }
      if (timer !== null) window.clearTimeout(timer);
      poll();
    });
  }
  const poll = async () => {
    timer = null;
    let delay = IDLE_POLL_MS;
    try {
      const res = await fetch(url, {
        credentials: 'same-origin',
        headers: { Accept: 'application/json', 'X-Requested-With': 'XMLHttpRequest' },
      });
      if (res.status === 401 || res.status === 403 || res.status === 404) {
        strip.hidden = true;
        return; // no monitor for this user (or none on this installation)
      }
      if (res.ok) {
        lastStatus = await res.json();
        tellLateStop(lastStatus);
        const waiting = stillStarting(lastStatus);
        const running = render(strip, lastStatus, labels, waiting);
        if (running) delay = POLL_MS;
        if (waiting) delay = Math.min(delay, BURST_POLL_MS);
      }
      if (burst > 0) {
        burst -= 1;
        delay = Math.min(delay, BURST_POLL_MS);
      }
    } catch (err) {
      // Network hiccup: try again later.
    }
    if (!document.hidden) timer = window.setTimeout(poll, delay);
  };
  document.addEventListener('brenmoor:job-started', () => {
    markStarting();
    if (timer !== null) window.clearTimeout(timer);
    burst = BURST_POLLS;
    poll();
  });
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden && timer === null) poll();
    if (document.hidden && timer !== null) {
      window.clearTimeout(timer);
      timer = null;
    }
  });
  poll();
}
