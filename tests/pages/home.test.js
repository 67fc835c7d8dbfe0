// The Dictation page and the Insights page, drawn from the history the stub
// bridge answers; the script runs from its modules (`sources`) so tests can
// read UiState. The clock stands at Monday 5 January 2026, 14:30 New York.
import { test } from "node:test";
import assert from "node:assert/strict";
import { fail, fixtures, hold, modelsWith, pageSuite, sequence } from "./harness.js";

const pages = pageSuite();

const NOW = Date.parse(fixtures.now);
const MINUTE = 60_000;

// Onboarded, signed in, dictating on the device with "base" downloaded.
const readyAnswers = {
  get_settings: { ...fixtures.settings, onboarded: true, stt_provider: "local", local_model: "base", hotkey: "right_option" },
  local_models: modelsWith("base"),
  auth_status: { configured: true, user: fixtures.user },
};

function dictation(minutesAgo, fields = {}) {
  return {
    at: NOW - minutesAgo * MINUTE,
    words: 12,
    audio_secs: 6,
    latency_ms: 420,
    app: "Notes",
    provider: "local",
    polished: false,
    dictionary_fixes: 0,
    text: `Note ${minutesAgo}`,
    ...fields,
  };
}

// n dictations a minute apart, oldest first, the newest one minute ago.
const manyDictations = (n, fields = {}) => Array.from({ length: n }, (_, i) => dictation(n - i, fields));

async function openHome(t, history, answers = {}, options = {}) {
  const opened = await pages.open(t, "/index.html", {
    sources: true,
    paused: true,
    answers: { ...readyAnswers, get_history: history, ...answers },
    ...options,
  });
  await opened.page.waitForFunction(() => !document.getElementById("app").hidden, null, { polling: 20 });
  return opened;
}

const text = (page, selector) => page.$eval(selector, (el) => el.textContent);
const isHidden = (page, selector) => page.$eval(selector, (el) => el.hidden);
const uiState = (page, field) => page.evaluate(async (f) => (await import("/src/main/state.js")).UiState[f], field);
const setUiState = (page, field, value) =>
  page.evaluate(async ([f, v]) => void ((await import("/src/main/state.js")).UiState[f] = v), [field, value]);
const entryTexts = (page) => page.$$eval("#history-groups .entry-text", (els) => els.map((e) => e.textContent));
const toast = (page) =>
  page.$eval("#toast", (el) => (el.hidden ? null : { text: el.textContent, error: el.classList.contains("error") }));

async function search(page, query) {
  await page.fill("#history-search", query);
}

// Waits until the bridge has seen `count` calls of `cmd`, then for the redraw
// that follows the last answer.
async function settled(page, bridge, cmd, count) {
  await page.waitForFunction(
    ([c, n]) => globalThis.__bridgeStub.calls().filter((x) => x.cmd === c).length >= n,
    [cmd, count],
    { polling: 20 },
  );
  await afterPendingWork(page);
}

// A message is a task of its own, after every answer already given has been
// handled (the paused clock holds timers back, not messages).
function afterPendingWork(page) {
  return page.evaluate(
    () =>
      new Promise((resolve) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve();
        channel.port2.postMessage(null);
      }),
  );
}

test("an empty history: the empty states, no search bar, Clear all or pager, and zeros", async (t) => {
  const { page } = await openHome(t, []);
  assert.equal(await isHidden(page, "#history-empty"), false);
  assert.equal(await isHidden(page, "#history-bar"), true);
  assert.equal(await isHidden(page, "#history-pager"), true);
  assert.equal(await page.$eval("#history-groups", (el) => el.innerHTML), "");
  assert.deepEqual(
    [await text(page, "#home-words"), await text(page, "#home-wpm"), await text(page, "#home-streak")],
    ["0", "0", "0"],
  );
  assert.equal(await text(page, "#greet-name"), "there");
  for (const id of ["#greet-key", "#home-key-tip", "#empty-key"]) assert.equal(await text(page, id), "Right Alt", id);

  await page.click(".nav-item[data-page=insights]");
  assert.equal(await isHidden(page, "#insights-empty"), false);
  assert.equal(await isHidden(page, "#insights-body"), true);
  assert.equal(await page.$eval("#insights-empty", (el) => el.offsetHeight > 0), true);
  assert.equal(await page.$eval("#insights-body", (el) => el.offsetHeight), 0);
});

test("the stat card, the greeting and the list of one day", async (t) => {
  const history = [
    dictation(60 * 24 + 30, { words: 300, audio_secs: 60 }), // yesterday 14:00
    dictation(90, { words: 1, audio_secs: 0, app: "", polished: true, latency_ms: 95, text: "Hi" }), // 13:00
    dictation(23, { words: 9699, audio_secs: 3000, text: "line one\n  line two" }), // 14:07
  ];
  const { page } = await openHome(t, history, {
    get_settings: { ...readyAnswers.get_settings, user_name: "Ada" },
  });
  assert.equal(await text(page, "#greet-name"), "Ada");
  assert.equal(await text(page, "#home-words"), "10K");
  assert.equal(await text(page, "#home-wpm"), "196"); // 10,000 words in 51 minutes
  assert.equal(await text(page, "#home-streak"), "2");
  assert.equal(await text(page, "#home-streak-unit"), "day streak");

  const groups = await page.$$eval("#history-groups .day-label", (els) => els.map((e) => [e.textContent, getComputedStyle(e).textTransform]));
  assert.deepEqual(groups, [
    ["Today", "uppercase"],
    ["Yesterday", "uppercase"],
  ]);
  const rows = await page.$$eval("#history-groups .entry", (els) =>
    els.map((e) => ({
      time: e.querySelector(".entry-time").textContent,
      text: e.querySelector(".entry-text").textContent,
      meta: e.querySelector(".entry-meta").textContent,
      buttons: [...e.querySelectorAll("button")].map((b) => `${b.title}:${b.getAttribute("aria-label") ?? ""}`),
    })),
  );
  assert.deepEqual(rows, [
    { time: "2:07pm", text: "line one\n  line two", meta: "Notes \u00b7 9699 words \u00b7 420 ms", buttons: ["Copy:", "Delete:Delete this dictation"] },
    { time: "1:00pm", text: "Hi", meta: "1 words \u00b7 95 ms \u00b7 polished", buttons: ["Copy:", "Delete:Delete this dictation"] },
    { time: "2:00pm", text: "Note 1470", meta: "Notes \u00b7 300 words \u00b7 420 ms", buttons: ["Copy:", "Delete:Delete this dictation"] },
  ]);
  // Line breaks and runs of spaces stay visible.
  assert.equal(await page.$eval(".entry-text", (el) => getComputedStyle(el).whiteSpace), "pre-wrap");
});

test("twenty matches fit one page; twenty-one make two", async (t) => {
  const history = [...manyDictations(21, { app: "Mail" })];
  history[0] = { ...history[0], app: "Slack" }; // the oldest, so "mail" finds the newest 20
  const { page } = await openHome(t, history);
  assert.equal(await isHidden(page, "#history-pager"), false);
  assert.equal(await text(page, ".pager-info"), "1\u201320 of 21");
  assert.equal((await entryTexts(page)).length, 20);
  const buttons = await page.$$eval("#history-pager button", (els) =>
    els.map((b) => [b.textContent, b.disabled, b.classList.contains("current"), b.getAttribute("aria-current")]),
  );
  assert.deepEqual(buttons, [
    ["\u2039 Prev", true, false, null],
    ["1", false, true, "page"],
    ["2", false, false, null],
    ["Next \u203a", false, false, null],
  ]);

  await page.click("#history-pager button:has-text('Next')");
  assert.equal(await text(page, ".pager-info"), "21\u201321 of 21");
  assert.deepEqual(await entryTexts(page), ["Note 21"]);

  // A search starts again on the first page; twenty matches need no pager.
  await search(page, "  MAIL ");
  assert.equal(await isHidden(page, "#history-pager"), true);
  assert.equal((await entryTexts(page)).length, 20);
  assert.equal((await entryTexts(page))[0], "Note 1");
});

test("no match: the lower-cased query in quotes, no pager, no empty state", async (t) => {
  const { page } = await openHome(t, manyDictations(25));
  await search(page, " Zebra ");
  assert.equal(await page.$eval("#history-groups", (el) => el.innerHTML), '<p class="hint">Nothing matches \u201czebra\u201d.</p>');
  assert.equal(await isHidden(page, "#history-pager"), true);
  assert.equal(await isHidden(page, "#history-empty"), true);
  assert.equal(await isHidden(page, "#history-bar"), false);
});

test("an entry without its transcript", async (t) => {
  const history = [dictation(5, { text: "", app: "Terminal" }), dictation(3, { text: "terminal velocity", app: "Notes" })];
  const { page } = await openHome(t, history);
  const row = await page.$eval("#history-groups .entry:last-child", (e) => ({
    text: e.querySelector(".entry-text").textContent,
    missing: e.querySelector(".entry-text").classList.contains("missing"),
    copy: e.querySelector("[data-copy-at]") !== null,
    remove: e.querySelector("[data-delete-at]").dataset.deleteAt,
  }));
  assert.deepEqual(row, { text: "Transcript not saved", missing: true, copy: false, remove: String(NOW - 5 * MINUTE) });

  await search(page, "termin");
  assert.deepEqual(await entryTexts(page), ["terminal velocity", "Transcript not saved"]);
  await search(page, "velocity");
  assert.deepEqual(await entryTexts(page), ["terminal velocity"]);
  await search(page, "not saved");
  assert.match(await text(page, "#history-groups"), /Nothing matches/);
});

test("deleting: the question, the command, the toast and the reload; the last page moves back", async (t) => {
  const history = manyDictations(21);
  history[0] = { ...history[0], text: `${"a".repeat(80)}b` }; // 81 characters, alone on page 2
  const { page, bridge } = await openHome(t, history, {
    get_history: sequence(history, history.slice(1)),
    delete_dictation: null,
  });
  await page.click("#history-pager button:has-text('2')");
  assert.equal(await text(page, ".pager-info"), "21\u201321 of 21");

  // Cancelled: nothing happens.
  await page.click("[data-delete-at]");
  assert.equal(await isHidden(page, "#confirm-modal"), false);
  assert.equal(await text(page, "#confirm-title"), "Delete this dictation?");
  assert.equal(await text(page, "#confirm-message"), `\u201c${"a".repeat(80)}\u2026\u201d will be removed from your history and Insights.`);
  assert.equal(await text(page, "#confirm-ok"), "Delete");
  await page.click("#confirm-cancel");
  assert.deepEqual(await bridge.callsOf("delete_dictation"), []);

  await page.click("[data-delete-at]");
  await page.click("#confirm-ok");
  await settled(page, bridge, "cloud_usage", 2);
  assert.deepEqual(await bridge.callsOf("delete_dictation"), [{ at: history[0].at }]);
  assert.deepEqual(await toast(page), { text: "Deleted", error: false });
  // The twenty left fit on one page.
  assert.equal(await isHidden(page, "#history-pager"), true);
  assert.equal((await entryTexts(page)).length, 20);
});

test("a failed delete or clear shows the backend's text and reloads anyway", async (t) => {
  const history = manyDictations(3);
  const { page, bridge } = await openHome(t, history, {
    get_history: sequence(history, history.slice(1), []),
    delete_dictation: fail("That dictation was already deleted"),
    clear_history: fail("Permission denied (os error 13)"),
  });
  await page.click("[data-delete-at]");
  await page.click("#confirm-ok");
  await settled(page, bridge, "cloud_usage", 2);
  assert.deepEqual(await toast(page), { text: "That dictation was already deleted", error: true });
  assert.equal((await entryTexts(page)).length, 2);

  await page.click("#history-clear");
  assert.equal(await text(page, "#confirm-title"), "Delete all dictation history?");
  assert.equal(await text(page, "#confirm-message"), "Your dictations and Insights will start over. This can't be undone.");
  assert.equal(await text(page, "#confirm-ok"), "Delete history");
  await page.click("#confirm-ok");
  await settled(page, bridge, "cloud_usage", 3);
  assert.deepEqual(await bridge.callsOf("clear_history"), [{}]);
  assert.deepEqual(await toast(page), { text: "Permission denied (os error 13)", error: true });
  // The backend emptied its list before the write failed.
  assert.equal(await isHidden(page, "#history-empty"), false);
  assert.equal(await isHidden(page, "#history-bar"), true);
});

test("clearing: cancelled does nothing, confirmed says History cleared", async (t) => {
  const history = manyDictations(2);
  const { page, bridge } = await openHome(t, history, { get_history: sequence(history, []), clear_history: null });
  await page.click("#history-clear");
  await page.keyboard.press("Escape");
  assert.deepEqual(await bridge.callsOf("clear_history"), []);
  await page.click("#history-clear");
  await page.click("#confirm-ok");
  await settled(page, bridge, "cloud_usage", 2);
  assert.deepEqual(await toast(page), { text: "History cleared", error: false });
  assert.equal(await isHidden(page, "#history-empty"), false);
});

test("history-changed redraws the Dictation page, Insights, the cloud card, the status card and the Privacy pane", async (t) => {
  const first = [dictation(60 * 24 * 3)];
  const second = [...first, dictation(2, { text: "fresh words", app: "Editor", words: 40, dictionary_fixes: 1 })];
  const { page, bridge } = await openHome(t, first, {
    // Dictating in the cloud, which the new snapshot no longer allows; no model is downloaded.
    get_settings: { ...readyAnswers.get_settings, stt_provider: "sarvam" },
    local_models: modelsWith(),
    get_history: sequence(first, second),
    cloud_usage: sequence(null, { window_used_secs: 600, window_limit_secs: 600, period_used_secs: 600, period_limit_secs: 6000, available: false, available_at: NOW + 3_600_000 }),
  });
  assert.equal(await text(page, "#status-title"), "Ready to dictate");
  assert.equal(await text(page, "#home-streak"), "0");
  assert.equal(await text(page, "#ins-dict-fixes"), "0 dictionary fixes");
  const usageMeters = () => page.$$eval("#provider-list .usage-meter", (els) => els.length);
  assert.equal(await usageMeters(), 0);
  assert.equal(await text(page, "#privacy-count"), "1 dictation stored on this computer.");
  await bridge.clearCalls();

  await bridge.emit("history-changed", null);
  await settled(page, bridge, "cloud_usage", 1);
  assert.deepEqual(await bridge.commands(), ["get_history", "cloud_usage"]);
  assert.deepEqual(await entryTexts(page), ["fresh words", "Note 4320"]);
  assert.equal(await text(page, "#home-streak"), "1");
  assert.equal(await text(page, "#ins-dict-fixes"), "1 dictionary fix");
  assert.equal(await text(page, "#ins-apps-count"), "Apps used | 2");
  assert.equal(await text(page, "#status-title"), "Setup needed");
  assert.equal(await usageMeters(), 1); // the cloud card shows the new snapshot
  assert.equal((await uiState(page, "cloudUsage")).available, false);
  assert.equal(await text(page, "#privacy-count"), "2 dictations stored on this computer.");
});

test("on the practice step a reload measures the speed of a long enough new dictation", async (t) => {
  const history = [dictation(60)];
  const { page, bridge } = await openHome(t, history);
  await setUiState(page, "onboardingStep", "practice");
  let reloads = 1;
  const reloadWith = async (added) => {
    if (added) history.push(added);
    await bridge.answer("get_history", [...history]);
    await bridge.emit("history-changed", null);
    await settled(page, bridge, "cloud_usage", ++reloads);
    return uiState(page, "practiceWpm");
  };
  assert.equal(await reloadWith(dictation(5, { words: 30, audio_secs: 1.4 })), null, "1.4 s");
  assert.equal(await reloadWith(dictation(4, { words: 2, audio_secs: 10 })), null, "two words");
  assert.equal(await reloadWith(dictation(3, { words: 25, audio_secs: 10 })), 150, "25 words in 10 s");
  assert.equal(await reloadWith(dictation(2, { words: 2, audio_secs: 1 })), 150, "a short one keeps the last speed");
  history[history.length - 1] = dictation(2, { words: 100, audio_secs: 10 });
  assert.equal(await reloadWith(null), 150, "no new entry");
  await setUiState(page, "onboardingStep", null);
  assert.equal(await reloadWith(dictation(1, { words: 100, audio_secs: 10 })), 150, "outside the practice step");
});

test("with the history full, a new dictation on the practice step is measured all the same", async (t) => {
  // 5,000 entries: the new one pushes the oldest out, so the length stays.
  const full = manyDictations(5000, { words: 5, audio_secs: 10 });
  const { page, bridge } = await openHome(t, full);
  await setUiState(page, "onboardingStep", "practice");
  const next = [...full.slice(1), dictation(0, { words: 25, audio_secs: 10 })];
  assert.equal(next.length, 5000);
  await bridge.answer("get_history", next);
  await bridge.emit("history-changed", null);
  await settled(page, bridge, "cloud_usage", 2);
  assert.equal(await uiState(page, "practiceWpm"), 150);
});

test("a reload draws what the history gives at once and what the usage decides when it answers", async (t) => {
  const first = [dictation(60)];
  const limited = { window_used_secs: 600, window_limit_secs: 600, period_used_secs: 600, period_limit_secs: 6000, available: false, available_at: NOW + 3_600_000 };
  const { page, bridge } = await openHome(t, first, {
    // The cloud engine, ready until a snapshot says its allowance is used up.
    get_settings: { ...readyAnswers.get_settings, stt_provider: "sarvam" },
    local_models: modelsWith(),
  });
  await bridge.answer("get_history", [...first, dictation(1, { text: "fresh words" })]);
  await bridge.answer("cloud_usage", hold(limited)); // a slow network request
  await bridge.emit("history-changed", null);
  await page.waitForFunction(() => document.querySelectorAll("#history-groups .entry").length === 2, null, { polling: 20 });
  assert.deepEqual(await entryTexts(page), ["fresh words", "Note 60"]);
  assert.equal(await text(page, "#ins-words"), "24");
  assert.equal(await text(page, "#privacy-count"), "2 dictations stored on this computer.");
  assert.equal(await text(page, "#status-title"), "Ready to dictate");
  assert.equal(await page.$$eval("#provider-list .usage-meter", (els) => els.length), 0);

  await bridge.release("cloud_usage");
  await page.waitForFunction(() => document.getElementById("status-title").textContent === "Setup needed", null, { polling: 20 });
  assert.equal(await page.$$eval("#provider-list .usage-meter", (els) => els.length), 1);
  assert.match(await text(page, "#privacy-facts"), /^Audio never leaves this computer\./);
});

test("a redraw of Insights under the pointer leaves no tip of a cell that is gone", async (t) => {
  const { page, bridge } = await openHome(t, [dictation(60)]);
  await page.click(".nav-item[data-page=insights]");
  await page.locator(".heat-grid i").nth(19 * 7 + 1).hover(); // today: Monday of the last week
  assert.equal(await isHidden(page, "#heat-tip"), false);
  assert.equal(await text(page, "#heat-tip"), "Mon, Jan 5 \u00b7 12 words");
  await bridge.answer("get_history", [dictation(60), dictation(1)]);
  await bridge.emit("history-changed", null);
  await settled(page, bridge, "cloud_usage", 2);
  assert.equal(await text(page, "#ins-words"), "24");
  // The browser may hover the new cell under the resting pointer at any
  // moment after the redraw; the tip then tells that cell's figure. What must
  // never show is the figure of the cell that is gone.
  const tip = await page.$eval("#heat-tip", (el) => (el.hidden ? null : el.textContent));
  assert.ok(tip === null || tip === "Mon, Jan 5 \u00b7 24 words", `the tip shows ${tip}`);
});

test("the Insights card heads: heading and note each on one line at every window width", async (t) => {
  const apps = ["Firefox", "Text Editor", "Slack", "Thunderbird", "Terminal", "LibreOffice Writer", "Visual Studio Code"];
  const history = Array.from({ length: 13 }, (_, d) => dictation(60 * 24 * (12 - d), { app: apps[d % apps.length] }));
  for (const width of [1180, 1101, 1100, 940]) {
    const { page } = await openHome(t, history, {}, { viewport: { width, height: 820 } });
    await page.click(".nav-item[data-page=insights]");
    const lines = await page.$$eval(".ins-head > *", (parts) =>
      parts.map((part) => {
        const range = document.createRange();
        range.selectNodeContents(part);
        return `${part.textContent}: ${new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size}`;
      }),
    );
    assert.deepEqual(lines, ["Where you dictate: 1", "Apps used | 7: 1", "13 day streak: 1", "Longest streak | 13 days: 1"], `${width} px`);
  }
});

test("markup in a transcript, an app name and a search stays text everywhere", async (t) => {
  const evil = '<img src=x onerror="window.hacked=1">"it\'s"</b>';
  const history = [dictation(3, { text: evil, app: evil, words: 3 })];
  const { page } = await openHome(t, history, {
    get_settings: { ...readyAnswers.get_settings, user_name: evil },
  });
  assert.equal(await text(page, "#greet-name"), evil);
  assert.deepEqual(await entryTexts(page), [evil]);
  assert.equal(await text(page, ".entry-meta"), `${evil} \u00b7 3 words \u00b7 420 ms`);

  await page.click("[data-delete-at]");
  assert.equal(await text(page, "#confirm-message"), `\u201c${evil}\u201d will be removed from your history and Insights.`);
  await page.click("#confirm-cancel");

  await search(page, evil.toUpperCase());
  assert.deepEqual(await entryTexts(page), [evil]);
  await search(page, `${evil}?`);
  assert.equal(await text(page, "#history-groups .hint"), `Nothing matches \u201c${evil.toLowerCase()}?\u201d.`);

  await page.click(".nav-item[data-page=insights]");
  assert.equal(await text(page, ".app-name"), evil);
  assert.equal(await page.$eval(".app-row", (el) => el.title), `${evil}: 3 words`);
  assert.equal(await page.$$eval("#page-home img, #page-insights img", (els) => els.length), 0);
  assert.equal(await page.evaluate(() => window.hacked), undefined);
});

test("Insights: figures, gauge, apps and a heatmap tip over its cell", async (t) => {
  const history = [
    dictation(60 * 24 + 10, { words: 100, audio_secs: 60, app: "Mail", dictionary_fixes: 2 }),
    dictation(30, { words: 300, audio_secs: 120, app: "", dictionary_fixes: 1 }),
  ];
  const { page } = await openHome(t, history);
  await page.click(".nav-item[data-page=insights]");
  assert.equal(await isHidden(page, "#insights-empty"), true);
  const figures = {};
  for (const id of ["ins-wpm", "ins-fixes", "ins-dict-fixes", "ins-words", "ins-today", "ins-saved", "ins-streak-title", "ins-longest", "ins-apps-count"]) {
    figures[id] = await text(page, `#${id}`);
  }
  assert.deepEqual(figures, {
    "ins-wpm": "133",
    "ins-fixes": "3",
    "ins-dict-fixes": "3 dictionary fixes",
    "ins-words": "400",
    "ins-today": "300 words",
    "ins-saved": "7m",
    "ins-streak-title": "2 day streak",
    "ins-longest": "Longest streak | 2 days",
    "ins-apps-count": "Apps used | 2",
  });
  const gauge = await page.$eval("#ins-gauge svg", (svg) => ({
    label: svg.getAttribute("aria-label"),
    arc: svg.querySelector(".gauge-arc")?.getAttribute("d"),
    title: svg.querySelector(".gauge-arc title")?.textContent,
    ratio: svg.querySelector(".gauge-ratio").textContent,
  }));
  assert.equal(gauge.label, "3.3 times typing speed");
  assert.match(gauge.arc, /^M20 86 A70 70 0 0 1 \d+\.\d \d+\.\d$/);
  assert.equal(gauge.title, "133 wpm, 3.3\u00d7 typing at 40 wpm");
  assert.equal(gauge.ratio, "3.3\u00d7");
  assert.deepEqual(
    await page.$$eval(".app-row", (rows) =>
      rows.map((r) => [
        r.querySelector(".app-name").textContent,
        Math.round(parseFloat(r.querySelector(".app-fill").style.width) * 100) / 100,
        r.querySelector(".app-val").textContent,
      ]),
    ),
    [
      ["Unknown app", 100, "75%"],
      ["Mail", 33.33, "25%"],
    ],
  );

  // Monday 5 January: today is the second cell of the last column.
  const cells = await page.$$eval(".heat-grid i", (els) => els.map((e) => [e.className, e.dataset.tip ?? null]));
  assert.equal(cells.length, 140);
  assert.deepEqual(cells[19 * 7 + 1], ["h4", "Mon, Jan 5 \u00b7 300 words"]);
  assert.deepEqual(cells[19 * 7], ["h2", "Sun, Jan 4 \u00b7 100 words"]);
  assert.deepEqual(cells[19 * 7 + 2], ["future", null]);

  const today = page.locator(".heat-grid i").nth(19 * 7 + 1);
  await today.hover();
  const box = await today.boundingBox();
  const tip = await page.$eval("#heat-tip", (el) => {
    const r = el.getBoundingClientRect();
    return { hidden: el.hidden, text: el.textContent, centre: r.left + r.width / 2, bottom: r.bottom };
  });
  assert.equal(tip.hidden, false);
  assert.equal(tip.text, "Mon, Jan 5 \u00b7 300 words");
  assert.ok(Math.abs(tip.centre - (box.x + box.width / 2)) < 1, `tip centred over its cell: ${tip.centre} vs ${box.x + box.width / 2}`);
  assert.ok(Math.abs(tip.bottom - (box.y - 8)) < 1, `tip 8 px above its cell: ${tip.bottom} vs ${box.y}`);
  await page.mouse.move(5, 5);
  assert.equal(await isHidden(page, "#heat-tip"), true);
  // A future cell has no tip.
  await page.locator(".heat-grid i").nth(139).hover();
  assert.equal(await isHidden(page, "#heat-tip"), true);
});

test("Copy writes the transcript to the clipboard and says Copied", async (t) => {
  const history = [dictation(3, { text: "first" }), dictation(2, { text: "second  line\nwith <b>tags</b>" })];
  const { page, context } = await openHome(t, history);
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: "https://quillora.test" });
  await page.hover("#history-groups .entry:first-child");
  await page.click("#history-groups .entry:first-child [data-copy-at]");
  await page.waitForFunction(() => !document.getElementById("toast").hidden, null, { polling: 20 });
  assert.deepEqual(await toast(page), { text: "Copied", error: false });
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "second  line\nwith <b>tags</b>");

  // A failed write shows nothing.
  await page.clock.runFor(1400);
  assert.equal(await toast(page), null);
  await page.evaluate(() => {
    navigator.clipboard.writeText = () => Promise.reject(new DOMException("Write permission denied.", "NotAllowedError"));
  });
  await page.click("#history-groups .entry:last-child [data-copy-at]");
  await afterPendingWork(page);
  assert.equal(await toast(page), null);
});

test("Try it here and the status card open the try-it box with the focus in it", async (t) => {
  const { page } = await openHome(t, manyDictations(1));
  assert.equal(await isHidden(page, "#scratch"), true);
  await page.click(".nav-item[data-page=insights]");
  await page.click("#status-btn");
  assert.equal(await page.$eval(".page.active", (el) => el.id), "page-home");
  assert.equal(await isHidden(page, "#scratch"), false);
  assert.equal(await page.evaluate(() => document.activeElement.id), "scratch-text");
  assert.equal(await page.$eval("#scratch-text", (el) => el.placeholder), "Click here, hold the key and speak. Your words appear in this box.");

  await page.click("#history-search");
  await page.click("#hero-try");
  assert.equal(await page.evaluate(() => document.activeElement.id), "scratch-text");
});
