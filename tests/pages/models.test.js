// The Models page: model cards and their downloads, choosing and deleting a
// model, the test recording, and the cloud card with its usage meter. The
// script runs from its modules (`sources`), so tests can call them.
import { test } from "node:test";
import assert from "node:assert/strict";
import { call, fail, fixtures, hold, modelsWith, pageSuite, sequence } from "./harness.js";

const pages = pageSuite();

const signedIn = { configured: true, user: fixtures.user };
const settings = (fields = {}) => ({ ...fixtures.settings, onboarded: true, stt_provider: "local", ...fields });

// Onboarded and signed in, on the Models page.
async function openModels(t, answers = {}, tab = "local") {
  const opened = await pages.open(t, "/index.html", {
    sources: true,
    paused: true,
    answers: { get_settings: settings(), local_models: modelsWith("base"), auth_status: signedIn, ...answers },
  });
  const { page } = opened;
  await page.waitForFunction(() => !document.getElementById("app").hidden, null, { polling: 20 });
  await call(page, "/src/main/shell.js", "showPage", "models", tab);
  return opened;
}

const text = (page, selector) => page.$eval(selector, (el) => el.textContent);
const toast = (page) =>
  page.$eval("#toast", (el) => (el.hidden ? null : { text: el.textContent, error: el.classList.contains("error") }));
const downloads = (page) =>
  page.evaluate(async () => Object.fromEntries((await import("/src/main/state.js")).UiState.downloads));

// Each card as the user sees it: its texts, and its action column as a list
// of "what: text" items.
const cards = (page) =>
  page.$$eval("#model-list .model-card", (list) =>
    list.map((card) => ({
      name: card.querySelector("h2").textContent,
      size: card.querySelector(".model-size").textContent,
      fit: (card.querySelector(".model-fit.warn") ? "warn: " : "") + card.querySelector(".model-fit").textContent,
      actions: [...card.querySelector(".model-actions").children].map((el) => {
        if (el.tagName === "PROGRESS") return `progress ${el.value}`;
        const data = Object.entries(el.dataset).map(([k, v]) => `${k}=${v}`);
        return `${el.tagName === "BUTTON" ? `button ${el.className} ${data}` : el.className}: ${el.textContent}`;
      }),
    })),
  );

test("each card in its state, the advice notice and the fit line", async (t) => {
  const lite = {
    name: "Quillora Lite",
    size: "~142 MB \u00b7 downloaded",
    fit: "Runs well with 4 GB+ RAM.",
    actions: ["model-status: In use (automatic)", "button link-btn delete=base: Delete"],
  };
  const pro = {
    name: "Quillora Pro",
    size: "~466 MB",
    fit: "warn: Needs 8 GB+ RAM. On this computer it may be slow or fail to load; Quillora Lite is used if it does.",
    actions: ["button btn-black small download=small: Download", "hint: ~466 MB, one time"],
  };
  // 7.4 GB, automatic: the automatic model is Lite, Pro warns (7.9 is below 8).
  const { page, bridge } = await openModels(t, { machine_info: { ram_gb: 7.4 } });
  assert.deepEqual(await cards(page), [lite, pro]);
  assert.equal(await text(page, "#model-advice"), "This computer has 7 GB of RAM. Automatic is on: Quillora Lite is used.");
  assert.equal(await page.$eval("#model-advice strong", (el) => el.textContent), "This computer has 7 GB of RAM.");

  // Pro chosen and both downloaded, 7.6 GB: Pro in use, Lite offered.
  const chosen = await openModels(t, {
    machine_info: { ram_gb: 7.6 },
    get_settings: settings({ local_model: "small" }),
    local_models: modelsWith("base", "small"),
  });
  assert.deepEqual(await cards(chosen.page), [
    { ...lite, actions: ["button btn-soft small use=base: Use", "button link-btn delete=base: Delete"] },
    {
      ...pro,
      size: "~466 MB \u00b7 downloaded",
      fit: "Runs well with 8 GB+ RAM.",
      actions: ["model-status: In use", "button link-btn delete=small: Delete"],
    },
  ]);
  assert.equal(await text(chosen.page, "#model-advice"), "This computer has 8 GB of RAM. You picked Quillora Pro. Let the app choose");
  await chosen.page.click("#use-auto");
  const saves = await chosen.bridge.callsOf("save_settings");
  assert.equal(saves.length, 1);
  assert.equal(saves[0].settings.local_model, "auto");
  assert.deepEqual(await toast(chosen.page), { text: "Saved", error: false });
  // Automatic now picks Pro, which is downloaded.
  assert.equal(await text(chosen.page, "#model-advice"), "This computer has 8 GB of RAM. Automatic is on: Quillora Pro is used.");
  assert.equal((await cards(chosen.page))[1].actions[0], "model-status: In use (automatic)");
  assert.equal((await bridge.callsOf("save_settings")).length, 0);
});

test("names and descriptions from the program stay text", async (t) => {
  const models = modelsWith("base").map((m, i) =>
    i === 0 ? { ...m, name: '<img src=x onerror="globalThis.ran=1">Lite', description: "<b>fast</b> & small" } : m,
  );
  const { page } = await openModels(t, { local_models: models });
  const card = (await cards(page))[0];
  assert.equal(card.name, '<img src=x onerror="globalThis.ran=1">Lite');
  assert.equal(await page.$eval("#model-list .model-card p:nth-of-type(2)", (el) => el.textContent), "<b>fast</b> & small");
  assert.equal(await page.$eval("#try-model", (el) => el.options[0].textContent), '<img src=x onerror="globalThis.ran=1">Lite');
  assert.equal(await page.$$eval("#models-local img, #models-local b", (els) => els.length), 0);
  assert.equal(await page.evaluate(() => globalThis.ran), undefined);
});

test("a download: progress events, the end, a second download refused, a failure", async (t) => {
  const { page, bridge } = await openModels(t, {
    local_models: modelsWith(),
    download_model: sequence(hold(null), fail("A download is already in progress"), hold(null)),
  });
  await page.click("[data-download=small]");
  assert.deepEqual(await bridge.callsOf("download_model"), [{ id: "small" }]);
  assert.deepEqual((await cards(page))[1].actions, ["progress 0", "hint: Downloading\u2026 0%"]);

  // Another model's event and one without a length move nothing.
  await bridge.emit("model-download", { id: "base", downloaded: 2_097_153, total: 4_194_304 });
  await bridge.emit("model-download", { id: "small", downloaded: 2_097_153, total: 0 });
  assert.deepEqual(await downloads(page), { small: 0 });
  await bridge.emit("model-download", { id: "small", downloaded: 233_000_000, total: 466_000_000 });
  assert.deepEqual((await cards(page))[1].actions, ["progress 0.5", "hint: Downloading\u2026 50%"]);

  // A second download while one runs: refused, and its entry gone at once.
  await page.click("[data-download=base]");
  await page.waitForFunction(() => document.querySelector("[data-download=base]"), null, { polling: 20 });
  assert.deepEqual(await toast(page), {
    text: "Couldn't download Quillora Lite: A download is already in progress",
    error: true,
  });
  assert.deepEqual(await downloads(page), { small: 0.5 });
  assert.equal((await bridge.callsOf("local_models")).length, 2); // the start's and the reload
  assert.deepEqual((await cards(page))[1].actions, ["progress 0.5", "hint: Downloading\u2026 50%"]);

  // The last event fills the bar just before the answer removes the entry.
  await bridge.emit("model-download", { id: "small", downloaded: 466_000_000, total: 466_000_000 });
  assert.deepEqual((await cards(page))[1].actions, ["progress 1", "hint: Downloading\u2026 100%"]);
  await bridge.answer("local_models", modelsWith("small"));
  await bridge.release("download_model");
  await page.waitForFunction(() => document.querySelector("#model-list .model-status"), null, { polling: 20 });
  assert.deepEqual(await toast(page), { text: "Model downloaded", error: false });
  assert.deepEqual(await downloads(page), {});
  assert.equal((await bridge.callsOf("local_models")).length, 3);
  assert.deepEqual((await cards(page))[1].actions, ["model-status: In use (automatic)", "button link-btn delete=small: Delete"]);
  // The try select lists the new model.
  assert.deepEqual(await page.$$eval("#try-model option", (os) => os.map((o) => o.value)), ["small"]);

  // A failure leaves "Download", and the list is reloaded all the same.
  await page.click("[data-download=base]");
  await bridge.emit("model-download", { id: "base", downloaded: 3_000_000, total: 0 });
  await bridge.release("download_model", fail("Download was incomplete (3 MB received); please try again"));
  await page.waitForFunction(() => document.querySelector("[data-download=base]"), null, { polling: 20 });
  assert.deepEqual(await toast(page), {
    text: "Couldn't download Quillora Lite: Download was incomplete (3 MB received); please try again",
    error: true,
  });
  assert.deepEqual(await downloads(page), {});
  assert.equal((await bridge.callsOf("local_models")).length, 4);
});

test("clicks land while progress events redraw the download: the bar and the percentage move in place", async (t) => {
  const centre = (page, selector) =>
    page.$eval(selector, (el) => {
      const r = el.getBoundingClientRect();
      return [r.x + r.width / 2, r.y + r.height / 2];
    });
  let downloaded = 0;
  const progress = (bridge) => {
    downloaded += 10_000_000;
    return bridge.emit("model-download", { id: "small", downloaded, total: 466_000_000 });
  };
  // A press and its release with progress events in between, the worst case
  // of events every 40 ms.
  const straddledClick = async (page, bridge, selector) => {
    await page.mouse.move(...(await centre(page, selector)));
    await page.mouse.down();
    await progress(bridge);
    await progress(bridge);
    await page.mouse.up();
  };
  const lastSave = async (bridge) => (await bridge.callsOf("save_settings")).at(-1)?.settings.local_model;
  // "small" chosen and downloading; "base" downloaded offers Delete and Use,
  // not downloaded its Download. Each click is checked by what it did.
  const runs = [
    [
      ["base"],
      [
        ["[data-delete=base]", async (page) => !(await page.$eval("#confirm-modal", (m) => m.hidden))],
        ["#confirm-cancel", async (page) => await page.$eval("#confirm-modal", (m) => m.hidden)],
        ["[data-use=base]", async (page, bridge) => (await lastSave(bridge)) === "base"],
        ["#use-auto", async (page, bridge) => (await lastSave(bridge)) === "auto"],
      ],
    ],
    [[], [["[data-download=base]", async (page, bridge) => (await bridge.callsOf("download_model")).length === 2]]],
  ];
  for (const [present, clicks] of runs) {
    downloaded = 0;
    const { page, bridge } = await openModels(t, {
      get_settings: settings({ local_model: "small" }),
      local_models: modelsWith(...present),
      download_model: sequence(hold(null), fail("A download is already in progress")),
    });
    await page.click("[data-download=small]");
    const bar = await page.$("progress[data-progress=small]");
    await progress(bridge);
    assert.deepEqual(await bar.evaluate((el) => [el.isConnected, el.value, el.nextElementSibling.textContent]), [
      true,
      10 / 466,
      "Downloading\u2026 2%",
    ]);
    for (const [button, landed] of clicks) {
      await straddledClick(page, bridge, button);
      assert.equal(await landed(page, bridge), true, button);
    }
  }
});

test("Use saves the model and the on-device engine in one save", async (t) => {
  const { page, bridge } = await openModels(t, {
    get_settings: settings({ stt_provider: "sarvam", local_model: "small" }),
    local_models: modelsWith("base", "small"),
  });
  await page.click("[data-use=base]");
  const saves = await bridge.callsOf("save_settings");
  assert.equal(saves.length, 1);
  assert.equal(saves[0].settings.local_model, "base");
  assert.equal(saves[0].settings.stt_provider, "local");
  assert.deepEqual(await toast(page), { text: "Saved", error: false });
  assert.equal((await cards(page))[0].actions[0], "model-status: In use");
});

test("Delete: cancelled, confirmed, failed", async (t) => {
  const { page, bridge } = await openModels(t, {
    local_models: sequence(modelsWith("base", "small"), modelsWith("small")),
    delete_model: sequence(null, fail("Permission denied (os error 13)")),
  });
  await page.click("[data-delete=base]");
  assert.equal(await text(page, "#confirm-title"), "Delete Quillora Lite?");
  assert.equal(await text(page, "#confirm-message"), "This frees ~142 MB on this computer. You can download it again any time.");
  assert.equal(await text(page, "#confirm-ok"), "Delete");
  await page.click("#confirm-cancel");
  assert.deepEqual(await bridge.callsOf("delete_model"), []);

  await page.click("[data-delete=base]");
  await page.click("#confirm-ok");
  await page.waitForFunction(() => document.querySelector("[data-download=base]"), null, { polling: 20 });
  assert.deepEqual(await bridge.callsOf("delete_model"), [{ id: "base" }]);
  assert.deepEqual(await toast(page), { text: "Deleted", error: false });
  assert.equal((await bridge.callsOf("local_models")).length, 2);

  await page.click("[data-delete=small]");
  await page.click("#confirm-ok");
  await page.waitForFunction(() => document.getElementById("toast").classList.contains("error"), null, { polling: 20 });
  assert.deepEqual(await toast(page), { text: "Permission denied (os error 13)", error: true });
  assert.equal((await bridge.callsOf("local_models")).length, 2); // no reload
  assert.equal((await cards(page))[1].size, "~466 MB \u00b7 downloaded");
});

const tryState = (page) =>
  page.evaluate(() => {
    const box = document.getElementById("try-result");
    const button = document.getElementById("try-btn");
    const timer = document.getElementById("try-timer");
    return {
      button: `${button.textContent}${button.disabled ? " (disabled)" : ""}`,
      timer: timer.hidden ? null : timer.textContent,
      box: box.hidden ? null : `${box.classList.contains("error") ? "error: " : ""}${box.textContent}`,
    };
  });

test("test recording: a start error, a stop by click, the stop at the limit", async (t) => {
  const { page, bridge } = await openModels(t, {
    get_settings: settings({ max_recording_mins: 1 }),
    start_test_recording: sequence(fail("Microphone error: no microphone found"), null),
    stop_test_recording: sequence(
      { text: "Hello <b>there</b>", audio_secs: 7.2, transcribe_ms: 1250 },
      { text: "", audio_secs: 60, transcribe_ms: 840 },
    ),
  });
  assert.deepEqual(await tryState(page), { button: "Start recording", timer: null, box: null });

  await page.click("#try-btn");
  assert.deepEqual(await tryState(page), {
    button: "Start recording",
    timer: null,
    box: "error: Microphone error: no microphone found",
  });
  await page.clock.runFor(61_000); // no timer left running
  assert.deepEqual(await bridge.callsOf("stop_test_recording"), []);

  await page.click("#try-btn");
  assert.deepEqual(await tryState(page), {
    button: "Stop + transcribe",
    timer: "0:00 / 1:00",
    box: "Listening\u2026 speak now, then click Stop.",
  });
  await page.clock.runFor(7_000);
  assert.equal((await tryState(page)).timer, "0:07 / 1:00");
  await page.click("#try-btn");
  assert.deepEqual(await bridge.callsOf("stop_test_recording"), [{ model: "base" }]);
  assert.deepEqual(await tryState(page), {
    button: "Start recording",
    timer: null,
    box: "Hello <b>there</b>0:07 of audio \u2192 transcribed in 1.3 s",
  });
  assert.equal(await page.$eval("#try-result", (el) => el.querySelector(".meta").textContent), "0:07 of audio \u2192 transcribed in 1.3 s");
  assert.equal(await page.$$eval("#try-result b", (els) => els.length), 0);

  // Left alone, the test stops at the limit, once.
  await page.click("#try-btn");
  await page.clock.runFor(59_750);
  assert.equal((await tryState(page)).timer, "0:59 / 1:00");
  assert.equal((await bridge.callsOf("stop_test_recording")).length, 1);
  await page.clock.runFor(250);
  await page.clock.runFor(5_000);
  assert.equal((await bridge.callsOf("stop_test_recording")).length, 2);
  assert.deepEqual(await tryState(page), {
    button: "Start recording",
    timer: null,
    box: "(no speech detected)1:00 of audio \u2192 transcribed in 0.8 s",
  });
});

test("test recording: nothing downloaded, a model deleted during the test, a redraw while transcribing", async (t) => {
  const none = await openModels(t, { local_models: modelsWith() });
  assert.deepEqual(await tryState(none.page), { button: "Start recording (disabled)", timer: null, box: null });
  assert.deepEqual(await none.page.$$eval("#try-model option", (os) => os.map((o) => [o.value, o.textContent])), [
    ["", "Download a model first"],
  ]);

  const { page, bridge } = await openModels(t, {
    local_models: sequence(modelsWith("base"), modelsWith()),
    delete_model: null,
    start_test_recording: null,
    stop_test_recording: hold({ text: "ok", audio_secs: 3, transcribe_ms: 100 }),
  });
  await page.click("#try-btn");
  await page.click("[data-delete=base]");
  await page.click("#confirm-ok");
  await page.waitForFunction(() => document.querySelector("[data-download=base]"), null, { polling: 20 });
  // The button still stops the running test.
  assert.equal((await tryState(page)).button, "Stop + transcribe");
  await page.click("#try-btn");
  assert.deepEqual(await bridge.callsOf("stop_test_recording"), [{ model: null }]);
  assert.deepEqual(await tryState(page), { button: "Transcribing\u2026 (disabled)", timer: null, box: "Transcribing\u2026" });
  // A redraw meanwhile leaves the button to the test.
  await bridge.answer("local_models", modelsWith("base"));
  await call(page, "/src/main/screens/models.js", "reloadModels");
  assert.equal((await tryState(page)).button, "Transcribing\u2026 (disabled)");
  await bridge.release("stop_test_recording");
  await page.waitForFunction(() => !document.getElementById("try-btn").disabled, null, { polling: 20 });
  assert.deepEqual(await tryState(page), { button: "Start recording", timer: null, box: "ok0:03 of audio \u2192 transcribed in 0.1 s" });
});

const cloudCard = (page) =>
  page.$eval("#provider-list", (list) => ({
    text: list.querySelector(".provider-card").innerText.replace(/\s*\n\s*/g, " | "),
    buttons: [...list.querySelectorAll("button")].map((b) => `${b.dataset.useStt}: ${b.textContent}`),
    bars: [...list.querySelectorAll("progress")].map((p) => p.value),
  }));

const blurb =
  "Multilingual cloud speech: Hindi, Marathi, Tamil, Telugu, Bengali, Gujarati, Kannada, Malayalam, Punjabi, Odia, Urdu, Assamese and English, including mixed speech like Hinglish.";

test("the cloud card signed out, and signed in with and without the cloud engine", async (t) => {
  // Signed out by a renewal the backend refused: the app shell stays.
  const out = await openModels(t, { get_settings: settings({ stt_provider: "sarvam" }) }, "cloud");
  await out.page.evaluate(async () => {
    (await import("/src/main/state.js")).UiState.auth = { configured: true, user: null };
    (await import("/src/main/shell.js")).renderAll();
  });
  assert.deepEqual(await cloudCard(out.page), { text: `Quillora Ultra | ${blurb} | Sign in to use it.`, buttons: [], bars: [] });

  const usage = {
    window_used_secs: 720,
    window_limit_secs: 1800,
    period_used_secs: 5400,
    period_limit_secs: 36000,
    available: true,
    available_at: null,
  };
  const chosen = await openModels(t, { get_settings: settings({ stt_provider: "sarvam" }), cloud_usage: usage }, "cloud");
  assert.deepEqual(await cloudCard(chosen.page), {
    text:
      `Quillora Ultra | ${blurb} | \u00b7 used for dictation | Last 3 hours | 12 min / 30 min | Last 30 days | 1.5 h / 10.0 h | ` +
      "When a limit is reached, your on-device model takes over automatically.",
    buttons: [],
    bars: [0.4, 0.15],
  });

  // On the device, no usage known yet: the button and no meter.
  const { page, bridge } = await openModels(t, {}, "cloud");
  assert.deepEqual(await cloudCard(page), { text: `Quillora Ultra | ${blurb} | Use for dictation`, buttons: ["sarvam: Use for dictation"], bars: [] });
  await page.click("[data-use-stt]");
  const saves = await bridge.callsOf("save_settings");
  assert.equal(saves.length, 1);
  assert.equal(saves[0].settings.stt_provider, "sarvam");
  assert.equal((await cloudCard(page)).text, `Quillora Ultra | ${blurb} | \u00b7 used for dictation`);
});

test("the Cloud tab only where the build has an account backend", async (t) => {
  for (const configured of [true, false]) {
    const { page } = await openModels(t, {
      get_settings: settings({ stt_provider: "sarvam" }),
      auth_status: { configured, user: configured ? fixtures.user : null },
    });
    const tabs = await page.$$eval(".tab[data-tab]", (els) => els.filter((e) => !e.hidden).map((e) => e.textContent));
    assert.deepEqual(tabs, configured ? ["On this computer", "Cloud"] : ["On this computer"], `configured ${configured}`);
  }
});

test("the usage meter: limit reached, and a limit of 0", async (t) => {
  const usage = {
    window_used_secs: 1830,
    window_limit_secs: 1800,
    period_used_secs: 0,
    period_limit_secs: 0,
    available: false,
    available_at: Date.parse("2026-01-05T17:05:00-05:00"),
  };
  const { page } = await openModels(t, { get_settings: settings({ stt_provider: "sarvam" }), cloud_usage: usage }, "cloud");
  const card = await cloudCard(page);
  assert.deepEqual(card.bars, [1, 0]);
  assert.match(card.text, /\| Last 3 hours \| 31 min \/ 30 min \| Last 30 days \| 0\.0 h \/ 0\.0 h \| /);
  assert.ok(card.text.endsWith("| Limit reached: your on-device model is used until Mon 5:05 PM."), card.text);
});
