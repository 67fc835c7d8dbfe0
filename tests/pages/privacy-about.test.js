// Settings > Privacy (the facts, the history switch and count) and About (the
// version, the data folder and the how-to line).
import { test } from "node:test";
import assert from "node:assert/strict";
import { call, fail, fixtures, pageSuite, sequence } from "./harness.js";
import { onboarded, openSettingsPane, toast } from "./settings-support.js";

const pages = pageSuite();
const usage = (available) => ({
  window_used_secs: available ? 0 : 1800,
  window_limit_secs: 1800,
  period_used_secs: 1800,
  period_limit_secs: 36000,
  available,
  available_at: available ? null : Date.parse(fixtures.now) + 3_600_000,
});

// n dictations a minute apart, oldest first.
function dictations(n) {
  const last = Date.parse(fixtures.now);
  return Array.from({ length: n }, (_, i) => ({
    at: last - (n - 1 - i) * 60_000,
    words: 12,
    audio_secs: 4.2,
    latency_ms: 800,
    app: "Text Editor",
    provider: "local",
    polished: false,
    dictionary_fixes: 0,
    text: "Hello there",
  }));
}

const openPane = (t, pane, answers) => openSettingsPane(pages, t, pane, answers);

const text = (page, selector) => page.$eval(selector, (el) => el.textContent);
const facts = (page) => page.$$eval("#privacy-facts li", (items) => items.map((li) => li.textContent));
const boldFacts = (page) => page.$$eval("#privacy-facts strong", (items) => items.map((b) => b.textContent));

const ON_DEVICE = [
  "Audio never leaves this computer. Speech is transcribed on-device.",
  "Dictation text is saved on this computer for your history and Insights.",
  "No analytics or usage data is sent anywhere.",
];

// Lays the fields over UiState and redraws every screen.
const redrawWith = (page, fields) =>
  page.evaluate(async (f) => {
    const { UiState } = await import("/src/main/state.js");
    Object.assign(UiState, f);
    (await import("/src/main/shell.js")).renderAll();
  }, fields);

test("where the words go, by the engine in effect", async (t) => {
  const { page } = await openPane(t, "privacy", { get_settings: onboarded({ stt_provider: "local" }) });
  const cloud = onboarded({ stt_provider: "sarvam" });
  const cases = [
    ["on the device", {}, ON_DEVICE],
    [
      "the cloud engine in effect",
      { settings: cloud, cloudUsage: usage(true) },
      [
        "Audio is sent to Quillora Ultra to be transcribed. This app keeps no recordings.",
        "Dictation text is saved on this computer for your history and Insights.",
        "No analytics are sent. Only the length of cloud audio is counted on Quillora's server.",
      ],
    ],
    ["the cloud chosen, its allowance used up", { cloudUsage: usage(false) }, ON_DEVICE],
    ["the cloud chosen, nobody signed in", { cloudUsage: null, auth: { configured: true, user: null } }, ON_DEVICE],
    // A session kept from a build that had one: this build still dictates on the device.
    ["the cloud chosen, no account backend", { cloudUsage: usage(true), auth: { configured: false, user: fixtures.user } }, ON_DEVICE],
  ];
  for (const [what, fields, expected] of cases) {
    await redrawWith(page, fields);
    assert.deepEqual(await facts(page), expected, what);
    assert.equal((await boldFacts(page)).length, 1, what);
  }
});

test("the history switch saves save_history and the facts follow it", async (t) => {
  const { page, bridge } = await openPane(t, "privacy", { get_settings: onboarded({ stt_provider: "local" }) });
  assert.equal(await page.$eval("#privacy-history", (c) => c.checked), true);
  await page.click(".switch-row strong"); // the whole row is the switch's label
  await page.waitForFunction(() => document.getElementById("toast").textContent === "Saved");
  assert.equal(await page.$eval("#privacy-history", (c) => c.checked), false);
  const saves = await bridge.callsOf("save_settings");
  assert.equal(saves.length, 1);
  assert.equal(saves[0].settings.save_history, false);
  assert.equal((await facts(page))[1], "Only word counts and timings are saved; the text isn't stored.");
});

test("the count of stored dictations, and Clear history only with something to clear", async (t) => {
  const { page } = await openPane(t, "privacy", { get_history: dictations(1) });
  const cases = [
    [1, "1 dictation stored on this computer.", false],
    [0, "Nothing stored yet.", true],
    [1204, "1,204 dictations stored on this computer.", false],
  ];
  for (const [n, expected, disabled] of cases) {
    if (n !== 1) await redrawWith(page, { history: dictations(n) });
    assert.equal(await text(page, "#privacy-count"), expected);
    assert.equal(await page.$eval("#clear-history", (b) => b.disabled), disabled, `${n}`);
    // Disabled, it looks it: the theme's faded look and no pointer.
    const look = await page.$eval("#clear-history", (b) => [getComputedStyle(b).opacity, getComputedStyle(b).cursor]);
    assert.deepEqual(look, disabled ? ["0.4", "default"] : ["1", "pointer"], `${n}`);
  }
});

test("Clear history asks first, clears, and the pane shows the history reloaded", async (t) => {
  const { page, bridge } = await openPane(t, "privacy", {
    get_history: sequence(dictations(2), []),
    clear_history: sequence(fail("Could not write history.json: Read-only file system"), null),
  });
  const dialog = () => page.$eval("#confirm-modal", (m) => (m.hidden ? null : document.getElementById("confirm-title").textContent));
  await page.click("#clear-history");
  assert.equal(await dialog(), "Delete all dictation history?");
  await page.click("#confirm-cancel");
  assert.deepEqual(await bridge.callsOf("clear_history"), []);

  // A failed clear shows its text and reloads anyway.
  await page.click("#clear-history");
  await page.click("#confirm-ok");
  await page.waitForFunction(() => document.getElementById("toast").classList.contains("error"));
  assert.deepEqual(await toast(page), { text: "Could not write history.json: Read-only file system", error: true });
  await page.waitForFunction(() => document.getElementById("privacy-count").textContent === "Nothing stored yet.");

  await redrawWith(page, { history: dictations(2) });
  await page.click("#clear-history");
  await page.click("#confirm-ok");
  await page.waitForFunction(() => document.getElementById("toast").textContent === "History cleared");
  await page.waitForFunction(() => document.getElementById("clear-history").disabled);
  assert.equal(await text(page, "#privacy-count"), "Nothing stored yet.");
  assert.equal((await bridge.callsOf("clear_history")).length, 2);
});

test("About: the version, the data folder as text, which opens on a click, and the how-to line", async (t) => {
  const folder = "/home/ada/<b>notes</b> & more";
  const { page, bridge } = await openPane(t, "about", {
    app_info: { version: "0.2.4", data_dir: folder },
    get_settings: onboarded({ hotkey: "right_command" }),
    reveal_data_folder: null,
  });
  assert.equal(await text(page, "#about-version"), "Quillora v0.2.4");
  assert.equal(await text(page, "#about-folder-path"), folder);
  assert.equal(await page.$eval("#about-folder-path", (el) => el.children.length), 0);
  assert.equal(await text(page, "#about-howto"), "Hold Right Win and speak; double-tap for hands-free.");
  assert.equal(await page.$eval("#about-howto kbd.kbd", (k) => k.textContent), "Right Win");

  await page.click("#about-folder");
  await page.waitForFunction(() => globalThis.__bridgeStub.calls().some((c) => c.cmd === "reveal_data_folder"));
  assert.deepEqual(await bridge.callsOf("reveal_data_folder"), [{}]);

  // The how-to line follows the key.
  await call(page, "/src/main/shell.js", "patchSettings", { hotkey: "right_option" });
  assert.equal(await text(page, "#about-howto"), "Hold Right Alt and speak; double-tap for hands-free.");
});
