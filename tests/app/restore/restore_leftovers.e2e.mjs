// The Backup / restore page offers an old content that a killed restore put aside back to the
// administrator: the card names it, the button asks first, and after the answer the database holds
// its earlier rows again while what it held is kept aside in its turn. English and Polish.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import test from 'node:test';

import { requireChromium, screenshotBothWidths, withE2E, testPanel } from '../../e2e/harness.mjs';
import { psqlFor } from '../../e2e/servers.mjs';

const panelOptions = testPanel('manual', { env: { KELTO_SKIP_BACKGROUND: '1' }, timeoutMs: 60000 });
requireChromium();

const psql = psqlFor({
  host: process.env.BRENMOOR_TEST_PG_HOST,
  port: process.env.BRENMOOR_TEST_PG_PORT || '5432',
  user: process.env.BRENMOOR_TEST_PG_USER || 'postgres',
  password: process.env.BRENMOOR_TEST_PG_PASSWORD || '',
});
const suffix = () => crypto.randomBytes(6).toString('hex');

const texts = {
  en: {
    title: 'Put-aside databases',
    unrecorded: 'Not recorded by this panel',
    button: 'Put back',
    done: /holds its earlier content again/,
  },
  pl: {
    title: 'Odłożone bazy',
    unrecorded: 'Bez zapisu w tym panelu',
    button: 'Przywróć',
    done: /ma znów swoją wcześniejszą zawartość/,
  },
};

// What no record of the panel names is listed under its own heading, never among the put-aside
// databases: the item there, and none of its name in the put-aside list.
const unrecordedItem = async (page, name, lang) => {
  const item = page.locator(`#leftovers-unrecorded-list li[data-name="${name}"]`);
  await item.waitFor({ state: 'visible' });
  assert.equal(await page.locator(`#leftovers-list li[data-name="${name}"]`).count(), 0);
  assert.equal((await page.locator('#leftovers-unrecorded-title').innerText()).trim(), texts[lang].unrecorded);
  return item;
};

const dropAll = (names) => {
  for (const name of names) {
    try {
      psql('postgres', `DROP DATABASE IF EXISTS "${name}" WITH (FORCE)`);
    } catch (err) {
      // already gone
    }
  }
};

// Accepts the question the item's put-back button asks (typing `typed` when it asks for text) and
// waits for the answer; the question's text.
const putBack = async (page, item, lang, typed) => {
  let question = '';
  page.once('dialog', (d) => {
    question = d.message();
    d.accept(typed);
  });
  await item.getByRole('button', { name: texts[lang].button }).click();
  await page.locator('#leftovers-result').filter({ hasText: texts[lang].done }).waitFor({ timeout: 20000 });
  return question;
};

// What a put-back kept aside of `target` (it holds `table`): kept and marked, never dropped.
const keptAside = (target, table) => {
  const kept = psql(
    'postgres',
    `SELECT datname FROM pg_database WHERE shobj_description(oid, 'pg_database') = 'brenmoor:restore-aside:${target}'`,
  );
  assert.ok(kept.startsWith('brenmoor_aside_'), kept);
  assert.equal(psql(kept, `SELECT count(*) FROM pg_tables WHERE tablename = '${table}'`), '1');
  return kept;
};

test('an administrator puts a put-aside database back from the restore page', async () => {
  const made = [];
  const drop = () => dropAll(made);
  // As a killed restore leaves it: the target with the new content, its old content aside (the
  // panel's journal names it).
  const leave = async (panel, lang) => {
    const target = `crm_${lang}_${suffix()}`;
    made.push(target);
    psql('postgres', `CREATE DATABASE "${target}"`);
    psql(target, 'CREATE TABLE customers (id int); INSERT INTO customers SELECT generate_series(1, 7)');
    const res = await fetch(`${panel.url}/_test/put_aside?${new URLSearchParams({ target })}`);
    const { aside } = await res.json();
    made.push(aside);
    return { target, aside };
  };
  try {
    await withE2E(
      { name: 'restore-leftovers', panel: panelOptions },
      async ({ page, panel, watch }) => {
        for (const lang of ['en', 'pl']) {
          const { target, aside } = await leave(panel, lang);
          await page.goto(`${panel.url}/_test/sign_in?lang=${lang}&next=/multi_ui`, { waitUntil: 'networkidle' });
          const card = page.locator('#leftovers-card');
          await card.waitFor({ state: 'visible' });
          assert.match(await card.innerText(), new RegExp(texts[lang].title));
          const item = page.locator(`#leftovers-list li[data-name="${aside}"]`);
          assert.match(await item.innerText(), new RegExp(target));
          assert.equal(await page.locator(`#leftovers-unrecorded-list li[data-name="${aside}"]`).count(), 0);
          await screenshotBothWidths(page, `restore-leftovers-${lang}`);

          // Dismissing the question changes nothing.
          page.once('dialog', (d) => d.dismiss());
          await item.getByRole('button', { name: texts[lang].button }).click();
          await page.waitForTimeout(300);
          assert.equal(psql(target, "SELECT count(*) FROM pg_tables WHERE tablename = 'new_content'"), '1');

          const question = await putBack(page, item, lang);
          assert.ok(question.includes(aside) && question.includes(target), question);
          assert.equal(psql(target, 'SELECT count(*) FROM customers'), '7');
          // What the target held is kept aside and listed, never dropped.
          const kept = keptAside(target, 'new_content');
          made.push(kept);
          await page.locator(`#leftovers-list li[data-name="${kept}"]`).waitFor({ state: 'visible' });
          await screenshotBothWidths(page, `restore-leftovers-done-${lang}`);
          // Put back its own aside so the next language starts clean.
          psql('postgres', `DROP DATABASE "${kept}" WITH (FORCE)`);
        }
        watch.assertClean();
      },
    );
  } finally {
    drop();
  }
});

// A marked database no journal row names goes back as the database its mark names only when the
// administrator types its name into a question that names the risk; dismissing it changes nothing.
test('an administrator puts an unrecorded leftover back by typing its name', async () => {
  const made = [];
  const risk = { en: /the server's mark/, pl: /oznaczenie na serwerze/ };
  try {
    await withE2E(
      { name: 'restore-leftovers-unrecorded', panel: panelOptions },
      async ({ page, panel, watch }) => {
        for (const lang of ['en', 'pl']) {
          const target = `crm_${lang}_${suffix()}`;
          const planted = `brenmoor_aside_${suffix()}`;
          made.push(target, planted);
          psql('postgres', `CREATE DATABASE "${target}"`);
          psql(target, 'CREATE TABLE now_content (id int)');
          psql('postgres', `CREATE DATABASE "${planted}"`);
          psql('postgres', `COMMENT ON DATABASE "${planted}" IS 'brenmoor:restore-aside:${target}'`);
          psql(planted, 'CREATE TABLE customers (id int); INSERT INTO customers SELECT generate_series(1, 4)');
          await page.goto(`${panel.url}/_test/sign_in?lang=${lang}&next=/multi_ui`, { waitUntil: 'networkidle' });
          const item = await unrecordedItem(page, planted, lang);
          assert.match(await item.innerText(), new RegExp(target));
          // Who owns it is said: a put-back hands the target to that owner.
          assert.match(await item.innerText(), /owner postgres/);

          page.once('dialog', (d) => d.dismiss());
          await item.getByRole('button', { name: texts[lang].button }).click();
          await page.waitForTimeout(300);
          assert.equal(psql(target, "SELECT count(*) FROM pg_tables WHERE tablename = 'now_content'"), '1');

          const question = await putBack(page, item, lang, planted);
          assert.match(question, risk[lang]);
          assert.ok(question.includes(planted) && question.includes(target), question);
          assert.equal(psql(target, 'SELECT count(*) FROM customers'), '4');
          made.push(keptAside(target, 'now_content'));
          await screenshotBothWidths(page, `restore-leftovers-unrecorded-${lang}`);
        }
        watch.assertClean();
      },
    );
  } finally {
    dropAll(made);
  }
});

// A role that merely carries the panel's name (made by hand) is listed beside the unrecorded
// databases, with what it can do and owns, and offers no button: the panel never acts on it.
test('a role of the panel\'s name that no record names is shown and offered nothing', async () => {
  const roles = [];
  const said = { en: /carries the panel's name, but no record of this panel names it/, pl: /nosi nazwę panelu, ale żaden zapis/ };
  try {
    await withE2E({ name: 'restore-leftovers-logins', panel: panelOptions }, async ({ page, panel, watch }) => {
      for (const lang of ['en', 'pl']) {
        const role = `brenmoor_load_${suffix()}`;
        roles.push(role);
        psql('postgres', `CREATE ROLE "${role}" LOGIN`);
        await page.goto(`${panel.url}/_test/sign_in?lang=${lang}&next=/multi_ui`, { waitUntil: 'networkidle' });
        const item = await unrecordedItem(page, role, lang);
        assert.match(await item.innerText(), said[lang]);
        assert.match(await item.innerText(), /can log in/);
        assert.equal(await item.getByRole('button').count(), 0);
        await screenshotBothWidths(page, `restore-leftovers-logins-${lang}`);
        assert.equal(psql('postgres', `SELECT count(*) FROM pg_roles WHERE rolname = '${role}'`), '1');
      }
      watch.assertClean();
    });
  } finally {
    for (const role of roles) {
      try {
        psql('postgres', `DROP ROLE IF EXISTS "${role}"`);
      } catch (err) {
        // already gone
      }
    }
  }
});

test('a hand-made database of the panel prefix without a mark is said to carry none', async () => {
  const made = [];
  const said = {
    en: { is: /carries no mark of the panel/, not: /Its name and mark look like/ },
    pl: { is: /nie ma oznaczenia panelu/, not: /Jej nazwa i oznaczenie/ },
  };
  try {
    await withE2E(
      { name: 'restore-leftovers-unmarked', panel: panelOptions },
      async ({ page, panel, watch }) => {
        for (const lang of ['en', 'pl']) {
          const planted = `brenmoor_scratch_${suffix()}`;
          made.push(planted);
          psql('postgres', `CREATE DATABASE "${planted}"`);
          await page.goto(`${panel.url}/_test/sign_in?lang=${lang}&next=/multi_ui`, { waitUntil: 'networkidle' });
          const item = await unrecordedItem(page, planted, lang);
          const text = await item.innerText();
          assert.match(text, said[lang].is);
          assert.doesNotMatch(text, said[lang].not);
          await screenshotBothWidths(page, `restore-leftovers-unmarked-${lang}`);
        }
        watch.assertClean();
      },
    );
  } finally {
    dropAll(made);
  }
});
