// The Dictionary and Snippets pages: adding and removing words, editing,
// adding and removing snippet rows, and how each change is saved.
import { test } from "node:test";
import assert from "node:assert/strict";
import { fail, fixtures, modelsWith, pageSuite } from "./harness.js";

const pages = pageSuite();

const settings = (fields = {}) => ({ ...fixtures.settings, onboarded: true, stt_provider: "local", ...fields });

async function openPage(t, name, fields = {}) {
  const opened = await pages.open(t, "/index.html", {
    paused: true,
    answers: {
      get_settings: settings(fields),
      local_models: modelsWith("base"),
      auth_status: { configured: true, user: fixtures.user },
    },
  });
  const { page } = opened;
  await page.waitForFunction(() => !document.getElementById("app").hidden, null, { polling: 20 });
  await page.click(`.nav-item[data-page=${name}]`);
  return opened;
}

const toast = (page) =>
  page.$eval("#toast", (el) => (el.hidden ? null : { text: el.textContent, error: el.classList.contains("error") }));
const fields = (page) =>
  page.evaluate(() => ["dict-word", "dict-hint", "dict-category"].map((id) => document.getElementById(id).value));
// Each row as [word, badge or null, hint text, Remove's index].
const rows = (page) =>
  page.$$eval("#dict-list li", (items) =>
    items.map((li) => [
      li.querySelector(".dict-word").textContent,
      li.querySelector(".badge")?.textContent ?? null,
      li.querySelector(".dict-hint").textContent,
      li.querySelector("[data-dict-remove]").dataset.dictRemove,
    ]),
  );
const savedDictionaries = async (bridge) => (await bridge.callsOf("save_settings")).map((a) => a.settings.dictionary);

test("adding words: the entries, the save, the fields", async (t) => {
  const { page, bridge } = await openPage(t, "dictionary");
  assert.equal(await page.$eval("#dict-empty", (el) => el.hidden), false);

  await page.fill("#dict-word", "Kubectl, k8s");
  await page.fill("#dict-hint", "cube cuddle");
  await page.selectOption("#dict-category", "Jargon");
  await page.click("#dict-form button[type=submit]");
  assert.deepEqual(await savedDictionaries(bridge), [
    [
      { word: "Kubectl", hint: "", category: "Jargon" },
      { word: "k8s", hint: "", category: "Jargon" },
    ],
  ]);
  assert.deepEqual(await toast(page), { text: "Saved", error: false });
  assert.deepEqual(await fields(page), ["", "", "Jargon"]);
  assert.equal(await page.$eval("#dict-empty", (el) => el.hidden), true);

  // Enter in the hint field adds too; one word keeps its hint.
  await page.fill("#dict-word", "Priya");
  await page.fill("#dict-hint", "pria");
  await page.selectOption("#dict-category", "");
  await page.press("#dict-hint", "Enter");
  assert.deepEqual(await rows(page), [
    ["Kubectl", "Jargon", "", "0"],
    ["k8s", "Jargon", "", "1"],
    ["Priya", null, "heard as \u201cpria\u201d", "2"],
  ]);

  // All known already: a plain toast, nothing saved, both fields kept.
  await page.fill("#dict-word", "PRIYA, K8S");
  await page.fill("#dict-hint", "x");
  await page.press("#dict-word", "Enter");
  assert.deepEqual(await toast(page), { text: "Already in your dictionary", error: false });
  assert.deepEqual(await fields(page), ["PRIYA, K8S", "x", ""]);
  assert.equal((await bridge.callsOf("save_settings")).length, 2);

  // Commas only: nothing at all.
  await page.clock.runFor(2000);
  await page.fill("#dict-word", ", ,");
  await page.press("#dict-word", "Enter");
  assert.equal(await toast(page), null);
  assert.equal((await bridge.callsOf("save_settings")).length, 2);
});

test("Remove saves at once; words, hints and categories stay text", async (t) => {
  const dictionary = [
    { word: "ASAP", hint: "", category: "" },
    { word: "<b>Zed</b>", hint: '"zee" <i>', category: "<u>Name</u>" },
    { word: "Ada", hint: "ayda", category: "Name" },
  ];
  const { page, bridge } = await openPage(t, "dictionary", { dictionary });
  assert.deepEqual(await rows(page), [
    ["ASAP", null, "", "0"],
    ["<b>Zed</b>", "<u>Name</u>", "heard as \u201c\"zee\" <i>\u201d", "1"],
    ["Ada", "Name", "heard as \u201cayda\u201d", "2"],
  ]);
  assert.equal(await page.$$eval("#dict-list b, #dict-list i, #dict-list u", (els) => els.length), 0);

  await page.click("[data-dict-remove='1']");
  assert.deepEqual(await savedDictionaries(bridge), [[dictionary[0], dictionary[2]]]);
  assert.deepEqual(await toast(page), { text: "Saved", error: false });
  assert.deepEqual((await rows(page)).map((r) => r[0]), ["ASAP", "Ada"]);
  assert.equal(await page.$eval("#confirm-modal", (el) => el.hidden), true);
});

// Each snippet row as [from, to].
const snippetRows = (page) =>
  page.$$eval("#snippets .snippet-row", (list) => list.map((row) => [...row.querySelectorAll("input")].map((f) => f.value)));

test("typing in a snippet field: one quiet save 500 ms after the last key, the focus kept", async (t) => {
  const replacements = [{ from: "my email", to: "ada@example.com" }, { from: "<b>sig</b>", to: "Ada <i>x</i>" }];
  const { page, bridge } = await openPage(t, "snippets", { replacements });
  assert.deepEqual(await snippetRows(page), [["my email", "ada@example.com"], ["<b>sig</b>", "Ada <i>x</i>"]]);
  assert.equal(await page.$$eval("#snippets b, #snippets i", (els) => els.length), 0);
  assert.equal(await page.$eval("#snippets-empty", (el) => el.hidden), true);

  const field = "#snippets .snippet-row:nth-child(1) input:nth-child(2)";
  await page.click(field);
  await page.keyboard.press("End");
  for (const key of ["x", "y", "z"]) {
    await page.keyboard.type(key);
    await page.clock.runFor(300);
  }
  assert.equal((await bridge.callsOf("save_settings")).length, 0);
  await page.clock.runFor(199); // 499 ms after the last key
  assert.equal((await bridge.callsOf("save_settings")).length, 0);
  await page.clock.runFor(1);
  const saves = await bridge.callsOf("save_settings");
  assert.equal(saves.length, 1);
  assert.deepEqual(saves[0].settings.replacements, [{ from: "my email", to: "ada@example.comxyz" }, replacements[1]]);
  assert.equal(await toast(page), null);
  assert.equal(await page.evaluate(() => document.activeElement.value), "ada@example.comxyz");

  // Remove: at once, with "Saved".
  await page.click("#snippets .snippet-row:nth-child(2) button");
  const after = await bridge.callsOf("save_settings");
  assert.equal(after.length, 2);
  assert.deepEqual(after[1].settings.replacements, [{ from: "my email", to: "ada@example.comxyz" }]);
  assert.deepEqual(await toast(page), { text: "Saved", error: false });
  assert.deepEqual(await snippetRows(page), [["my email", "ada@example.comxyz"]]);
});

test("a snippet too large to save: the refusal as an error toast, the text kept and sent with the next save", async (t) => {
  const refusal = "The settings are too large to save (over 1 MB); shorten the dictionary, the snippets or the name.";
  const { page, bridge } = await openPage(t, "snippets", { replacements: [{ from: "sig", to: "" }] });
  await bridge.answer("save_settings", fail(refusal));
  const field = "#snippets .snippet-row input:nth-child(2)";
  const long = "A very long signature. ".repeat(400);
  await page.fill(field, long);
  await page.clock.runFor(500);
  assert.deepEqual(await toast(page), { text: refusal, error: true });
  assert.equal(await page.$eval(field, (el) => el.value), long);

  // Once saving works again, the next save carries the text.
  await bridge.answer("save_settings", null);
  await page.click(".nav-item[data-page=dictionary]");
  await page.fill("#dict-word", "Quillora");
  await page.press("#dict-word", "Enter");
  const saves = await bridge.callsOf("save_settings");
  assert.equal(saves.length, 2);
  assert.deepEqual(saves[1].settings.replacements, [{ from: "sig", to: long }]);
});

test("Add snippet twice: two unsaved rows, the focus in the second one's first field", async (t) => {
  const { page, bridge } = await openPage(t, "snippets");
  assert.equal(await page.$eval("#snippets-empty", (el) => el.hidden), false);
  await page.click("#add-snippet");
  await page.click("#add-snippet");
  assert.deepEqual(await snippetRows(page), [["", ""], ["", ""]]);
  assert.equal(await page.$eval("#snippets-empty", (el) => el.hidden), true);
  const focused = await page.evaluate(() => {
    const rows = document.querySelectorAll("#snippets .snippet-row");
    return [rows[1].querySelector("input") === document.activeElement, document.activeElement.placeholder];
  });
  assert.deepEqual(focused, [true, "When I say\u2026"]);
  assert.equal(await page.$eval("#snippets .snippet-row input:nth-child(2)", (f) => f.placeholder), "\u2026type this");
  await page.clock.runFor(2000);
  assert.equal((await bridge.callsOf("save_settings")).length, 0);

  // The first edit saves both rows.
  await page.keyboard.type("brb");
  await page.clock.runFor(500);
  const saves = await bridge.callsOf("save_settings");
  assert.equal(saves.length, 1);
  assert.deepEqual(saves[0].settings.replacements, [{ from: "", to: "" }, { from: "brb", to: "" }]);
});
