// Settings > General: the engine, model, provider and language choices, the
// name, launch at login, the permission list, and the Shortcuts dialog.
import { test } from "node:test";
import assert from "node:assert/strict";
import { call, fail, pageSuite } from "./harness.js";
import { onboarded, openSettingsPane, toast } from "./settings-support.js";

const pages = pageSuite();

// A build without an account backend: the app shell, and nobody signed in.
const nobody = { configured: false, user: null };
const openSettings = (t, answers) => openSettingsPane(pages, t, "general", answers);

const text = (page, selector) => page.$eval(selector, (el) => el.textContent);
const isHidden = (page, selector) => page.$eval(selector, (el) => el.hidden);
const settingsOf = (page) => page.evaluate(async () => (await import("/src/main/state.js")).UiState.settings);
const options = (page, selector) =>
  page.$eval(selector, (s) => [...s.options].map((o) => ({ value: o.value, label: o.textContent, selected: o.selected })));
const summary = (page) =>
  page.$$eval("#shortcut-summary .summary-row", (rows) => rows.map((r) => r.textContent));
const redraw = (page) => call(page, "/src/main/shell.js", "renderAll");

test("the default key fn shows as Right Ctrl in the summary, the dialog's select and its key cap", async (t) => {
  const { page } = await openSettings(t);
  assert.deepEqual(await summary(page), ["Push to talkRight Ctrl", "Hands-freeDouble-tap Right Ctrl", "Maximum recording20 min"]);
  assert.equal(await isHidden(page, "#shortcuts-modal"), true);
  await page.click("#open-shortcuts");
  assert.equal(await isHidden(page, "#shortcuts-modal"), false);
  assert.deepEqual(await options(page, "#sc-hotkey"), [
    { value: "right_control", label: "Right Ctrl", selected: true },
    { value: "right_option", label: "Right Alt", selected: false },
    { value: "right_command", label: "Right Windows key", selected: false },
  ]);
  assert.equal(await text(page, "#sc-double"), "Right Ctrl");
  assert.equal(await page.$eval("#sc-max", (s) => s.value), "20");
});

test("the dialog's controls save at once; ✕, Done and the backdrop close it", async (t) => {
  const { page, bridge } = await openSettings(t);
  await page.click("#open-shortcuts");
  await page.selectOption("#sc-hotkey", "right_command");
  await page.waitForFunction(() => document.getElementById("sc-double").textContent === "Right Win");
  await page.selectOption("#sc-max", "5");
  await page.waitForFunction(() => document.getElementById("shortcut-summary").textContent.includes("5 min"));
  const saves = await bridge.callsOf("save_settings");
  assert.equal(saves.length, 2);
  assert.equal(saves[0].settings.hotkey, "right_command");
  assert.equal(saves[1].settings.hotkey, "right_command");
  assert.equal(saves[1].settings.max_recording_mins, 5); // a number: the program refuses "5"
  assert.deepEqual(await toast(page), { text: "Saved", error: false });
  assert.match(await text(page, "#shortcut-summary"), /Double-tap Right Win/);
  assert.match(await text(page, "#status-sub"), /^Hold Right Win/);

  // Clicks inside the box leave it open; each of the three ways out closes it.
  await page.click("#shortcuts-modal .modal-head h2");
  assert.equal(await isHidden(page, "#shortcuts-modal"), false);
  for (const close of [
    () => page.click("#shortcuts-close"),
    () => page.click("#sc-done"),
    () => page.mouse.click(10, 10),
  ]) {
    if (await isHidden(page, "#shortcuts-modal")) await page.click("#open-shortcuts");
    await close();
    assert.equal(await isHidden(page, "#shortcuts-modal"), true);
  }
  assert.equal((await bridge.callsOf("save_settings")).length, 2); // closing saves nothing
});

test("a limit that is not on the list selects nothing; Reset puts back Right Ctrl and 20 minutes in one save", async (t) => {
  const { page, bridge } = await openSettings(t, {
    get_settings: onboarded({ hotkey: "right_option", max_recording_mins: 7 }),
  });
  assert.deepEqual(await summary(page), ["Push to talkRight Alt", "Hands-freeDouble-tap Right Alt", "Maximum recording7 min"]);
  await page.click("#open-shortcuts");
  assert.equal(await page.$eval("#sc-max", (s) => s.selectedIndex), -1);
  assert.equal(await text(page, "#sc-double"), "Right Alt");

  await page.click("#sc-reset");
  await page.waitForFunction(() => document.getElementById("sc-double").textContent === "Right Ctrl");
  assert.equal(await isHidden(page, "#shortcuts-modal"), false);
  assert.equal(await page.$eval("#sc-hotkey", (s) => s.selectedOptions[0].textContent), "Right Ctrl");
  assert.equal(await page.$eval("#sc-max", (s) => s.selectedOptions[0].textContent), "20 minutes");
  const saves = await bridge.callsOf("save_settings");
  assert.equal(saves.length, 1);
  assert.equal(saves[0].settings.hotkey, "right_control");
  assert.equal(saves[0].settings.max_recording_mins, 20);
  assert.match(await text(page, "#shortcut-summary"), /20 min$/);
});

test("the engine choices: on the device, in the cloud signed in, and in the cloud with nobody signed in", async (t) => {
  {
    const { page, bridge } = await openSettings(t, { get_settings: onboarded({ stt_provider: "local", local_model: "small" }) });
    const selected = () => page.$$eval(".choice.selected", (cs) => cs.map((c) => c.dataset.engine));
    assert.deepEqual(await selected(), ["local"]);
    assert.deepEqual(
      [await isHidden(page, "#engine-local"), await isHidden(page, "#engine-cloud"), await isHidden(page, "#engine-cloud-empty")],
      [false, true, true],
    );
    assert.deepEqual(await options(page, "#gen-local-model"), [
      { value: "auto", label: "Automatic (Quillora Pro)", selected: false },
      { value: "base", label: "Quillora Lite", selected: false },
      { value: "small", label: "Quillora Pro \u00b7 not downloaded", selected: true },
    ]);
    assert.equal(await text(page, "#gen-local-hint"), "Quillora Pro isn't downloaded yet. Download it in Models.");
    await page.selectOption("#gen-local-model", "base");
    await page.waitForFunction(() => document.getElementById("gen-local-hint").textContent.startsWith("Quillora Lite is"));
    assert.equal(await text(page, "#gen-local-hint"), "Quillora Lite is downloaded and ready. Runs entirely on this computer.");
    assert.equal((await settingsOf(page)).local_model, "base");

    // Signed in, the cloud choice keeps the provider and says "Saved".
    await page.click("[data-engine=cloud]");
    await page.waitForFunction(() => !document.getElementById("engine-cloud").hidden);
    assert.deepEqual(await selected(), ["cloud"]);
    assert.equal(await isHidden(page, "#engine-local"), true);
    assert.equal(await isHidden(page, "#engine-cloud-empty"), true);
    assert.deepEqual(await options(page, "#gen-cloud-provider"), [{ value: "sarvam", label: "Quillora Ultra", selected: true }]);
    assert.match(await text(page, "#gen-cloud-hint"), /^Multilingual cloud speech: Hindi/);
    assert.equal((await bridge.callsOf("save_settings")).at(-1).settings.stt_provider, "sarvam");
    assert.deepEqual(await toast(page), { text: "Saved", error: false });
  }
  {
    // Signed out by a renewal the backend refused: the app shell stays.
    const { page, bridge } = await openSettings(t, { get_settings: onboarded({ stt_provider: "local" }) });
    await page.evaluate(async () => {
      (await import("/src/main/state.js")).UiState.auth = { configured: true, user: null };
      (await import("/src/main/shell.js")).renderAll();
    });
    await page.click("[data-engine=cloud]");
    await page.waitForFunction(() => !document.getElementById("engine-cloud-empty").hidden);
    assert.equal(await text(page, "#engine-cloud-empty"), "Sign in to use Quillora Ultra.");
    assert.equal(await page.$eval("#engine-cloud-empty strong", (s) => s.textContent), "Sign in to use Quillora Ultra.");
    assert.equal(await isHidden(page, "#engine-cloud"), true);
    assert.equal(await isHidden(page, "#engine-local"), true);
    const saves = await bridge.callsOf("save_settings");
    assert.equal(saves.length, 1);
    assert.equal(saves[0].settings.stt_provider, "sarvam");
    assert.equal(await toast(page), null); // quiet: no "Saved"

    await page.click("[data-engine=local]");
    await page.waitForFunction(() => !document.getElementById("engine-local").hidden);
    assert.deepEqual(await toast(page), { text: "Saved", error: false });
  }
});

test("without an account backend the pane shows the device, as the program uses it, and no cloud choice", async (t) => {
  const engineView = (page) =>
    page.evaluate(() => ({
      selected: [...document.querySelectorAll(".choice.selected")].map((c) => c.dataset.engine),
      cloudChoice: !document.querySelector("[data-engine=cloud]").hidden,
      local: !document.getElementById("engine-local").hidden,
      manageModels: !document.querySelector("#engine-local [data-goto]").closest("[hidden]"),
      cloudNotice: !document.getElementById("engine-cloud-empty").hidden,
    }));
  // The stored choice is the cloud; with an account backend and nobody
  // signed in it stays chosen (the notice asks for a sign-in).
  const cloud = onboarded({ stt_provider: "sarvam" });
  const withBackend = await openSettings(t, { get_settings: cloud });
  await withBackend.page.evaluate(async () => {
    (await import("/src/main/state.js")).UiState.auth = { configured: true, user: null };
    (await import("/src/main/shell.js")).renderAll();
  });
  assert.deepEqual(await engineView(withBackend.page), {
    selected: ["cloud"],
    cloudChoice: true,
    local: false,
    manageModels: false,
    cloudNotice: true,
  });

  const { page, bridge } = await openSettings(t, { get_settings: cloud, auth_status: nobody });
  assert.deepEqual(await engineView(page), {
    selected: ["local"],
    cloudChoice: false,
    local: true,
    manageModels: true,
    cloudNotice: false,
  });
  assert.equal(await text(page, "#status-sub"), "Hold Right Ctrl · Quillora Lite");
  // Shown, not rewritten: the stored setting is left alone.
  assert.equal((await settingsOf(page)).stt_provider, "sarvam");
  assert.equal((await bridge.callsOf("save_settings")).length, 0);
});

test("the language list: built once, a stored code outside the table listed once and kept selected", async (t) => {
  const { page, bridge } = await openSettings(t, { get_settings: onboarded({ stt_language: "sa" }) });
  const list = await options(page, "#gen-language");
  assert.equal(list.length, 25);
  assert.deepEqual(list[0], { value: "", label: "Auto-detect", selected: false });
  assert.deepEqual(list[24], { value: "sa", label: "sa", selected: true });
  await redraw(page);
  await redraw(page);
  assert.deepEqual(await options(page, "#gen-language"), list);

  // A code with markup stays text, in the value and the label.
  await call(page, "/src/main/shell.js", "patchSettings", { stt_language: "<b>x</b>" });
  const last = (await options(page, "#gen-language")).at(-1);
  assert.deepEqual(last, { value: "<b>x</b>", label: "<b>x</b>", selected: true });
  assert.equal(await page.$eval("#gen-language", (s) => s.querySelectorAll("b").length), 0);

  await page.selectOption("#gen-language", "hi");
  await page.waitForFunction(() => document.getElementById("toast").textContent === "Saved");
  assert.equal((await bridge.callsOf("save_settings")).at(-1).settings.stt_language, "hi");
  assert.equal((await options(page, "#gen-language")).length, 26); // listed choices stay
});

test("the name: a redraw never replaces what is being typed; a commit saves it trimmed", async (t) => {
  const { page, bridge } = await openSettings(t, { get_settings: onboarded({ user_name: "Ada" }) });
  assert.equal(await page.inputValue("#gen-name"), "Ada");
  await page.fill("#gen-name", "  Grace Hop");
  await redraw(page);
  assert.equal(await page.inputValue("#gen-name"), "  Grace Hop");
  assert.equal((await bridge.callsOf("save_settings")).length, 0); // typing saves nothing
  await page.press("#gen-name", "Enter");
  await page.waitForFunction(() => document.getElementById("toast").textContent === "Saved");
  assert.equal((await bridge.callsOf("save_settings"))[0].settings.user_name, "Grace Hop");
  await page.click("#open-shortcuts"); // the field loses the focus; the next redraw fills it
  await redraw(page);
  assert.equal(await page.inputValue("#gen-name"), "Grace Hop");
});

test("launch at login: the start answer, the two toasts, and the switch put back on failure", async (t) => {
  const { page, bridge } = await openSettings(t, { get_launch_at_login: true, set_launch_at_login: null });
  const checked = () => page.$eval("#gen-login", (c) => c.checked);
  assert.equal(await checked(), true);
  await page.click(".row-card .switch");
  await page.waitForFunction(() => !document.getElementById("toast").hidden);
  assert.deepEqual(await toast(page), { text: "Won't start at login", error: false });
  await page.click(".row-card .switch");
  await page.waitForFunction(() => document.getElementById("toast").textContent === "Will start at login");
  assert.deepEqual(await bridge.callsOf("set_launch_at_login"), [{ enabled: false }, { enabled: true }]);

  await bridge.answer("set_launch_at_login", fail("Could not update the startup setting"));
  await page.click(".row-card .switch");
  await page.waitForFunction(() => document.getElementById("toast").classList.contains("error"));
  assert.deepEqual(await toast(page), { text: "Could not update the startup setting", error: true });
  assert.equal(await checked(), true);
});

test("Manage models and the download link open the Models page on its device tab", async (t) => {
  const { page } = await openSettings(t, { get_settings: onboarded({ stt_provider: "local", local_model: "small" }) });
  for (const link of ["text=Manage models", "#gen-local-hint a"]) {
    await call(page, "/src/main/shell.js", "selectModelsTab", "cloud");
    await page.click(".nav-item[data-page=settings]");
    await page.click(link);
    assert.equal(await page.$eval(".page.active", (p) => p.id), "page-models");
    assert.equal(await isHidden(page, "#models-local"), false);
  }
});

test("the permission list: Check, the probe, Grant opening the settings, Granted", async (t) => {
  const { page, bridge } = await openSettings(t, {
    request_microphone: fail("No input device"),
    request_permission: null,
  });
  const row = () => page.$eval("#perm-list", (l) => [...l.children].map((li) => li.textContent));
  assert.deepEqual(await row(), ["Microphone \u2014 audio recordingCheck"]);
  await page.click("[data-perm=microphone]");
  await page.waitForFunction(async () => (await import("/src/main/state.js")).UiState.micProbe === false);
  assert.deepEqual(await bridge.callsOf("request_permission"), [{ kind: "microphone" }]);
  assert.deepEqual(await row(), ["Microphone \u2014 audio recordingCheck"]); // redrawn 1.5 s later
  await page.clock.runFor(1500);
  await page.waitForFunction(() => document.getElementById("perm-list").textContent.endsWith("Grant"));

  await bridge.answer("request_microphone", true);
  await page.click("[data-perm=microphone]");
  await page.clock.runFor(1500);
  await page.waitForFunction(() => document.querySelector("#perm-list .badge")?.textContent === "Granted");
  assert.equal((await bridge.callsOf("request_permission")).length, 1);
  assert.equal(await text(page, "#perm-hint"), "");
});
