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
  en: { title: 'Put-aside databases', button: 'Put back', done: /holds its earlier content again/ },
  pl: { title: 'Odłożone bazy', button: 'Przywróć', done: /ma znów swoją wcześniejszą zawartość/ },
};

test('an administrator puts a put-aside database back from the restore page', async () => {
  const made = [];
  const drop = () => {
    for (const name of made) {
      try {
        psql('postgres', `DROP DATABASE IF EXISTS "${name}" WITH (FORCE)`);
      } catch (err) {
        // already gone
      }
    }
  };
  // As a killed restore leaves it: the target with the new content, its old content aside.
  const leave = (lang) => {
    const target = `crm_${lang}_${suffix()}`;
    const aside = `brenmoor_aside_${suffix()}`;
    made.push(target, aside);
    psql('postgres', `CREATE DATABASE "${target}"`);
    psql(target, 'CREATE TABLE new_content (v int)');
    psql('postgres', `CREATE DATABASE "${aside}"`);
    psql(aside, 'CREATE TABLE customers (id int); INSERT INTO customers SELECT generate_series(1, 7)');
    psql('postgres', `COMMENT ON DATABASE "${aside}" IS 'brenmoor:restore-aside:${target}'`);
    return { target, aside };
  };
  try {
    await withE2E(
      { name: 'restore-leftovers', panel: panelOptions },
      async ({ page, panel, watch }) => {
        for (const lang of ['en', 'pl']) {
          const { target, aside } = leave(lang);
          await page.goto(`${panel.url}/_test/sign_in?lang=${lang}&next=/multi_ui`, { waitUntil: 'networkidle' });
          const card = page.locator('#leftovers-card');
          await card.waitFor({ state: 'visible' });
          assert.match(await card.innerText(), new RegExp(texts[lang].title));
          const item = page.locator(`#leftovers-list li[data-name="${aside}"]`);
          assert.match(await item.innerText(), new RegExp(target));
          await screenshotBothWidths(page, `restore-leftovers-${lang}`);

          // Dismissing the question changes nothing.
          page.once('dialog', (d) => d.dismiss());
          await item.getByRole('button', { name: texts[lang].button }).click();
          await page.waitForTimeout(300);
          assert.equal(psql(target, "SELECT count(*) FROM pg_tables WHERE tablename = 'new_content'"), '1');

          let question = '';
          page.once('dialog', (d) => {
            question = d.message();
            d.accept();
          });
          await item.getByRole('button', { name: texts[lang].button }).click();
          const result = page.locator('#leftovers-result');
          await result.filter({ hasText: texts[lang].done }).waitFor({ timeout: 20000 });
          assert.ok(question.includes(aside) && question.includes(target), question);
          assert.equal(psql(target, 'SELECT count(*) FROM customers'), '7');
          // What the target held is kept aside and listed, never dropped.
          const kept = psql(
            'postgres',
            `SELECT datname FROM pg_database WHERE shobj_description(oid, 'pg_database') = 'brenmoor:restore-aside:${target}'`,
          );
          assert.ok(kept.startsWith('brenmoor_aside_'), kept);
          made.push(kept);
          assert.equal(psql(kept, "SELECT count(*) FROM pg_tables WHERE tablename = 'new_content'"), '1');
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
