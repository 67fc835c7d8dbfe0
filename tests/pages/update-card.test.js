// The About pane's update card and the sidebar's update chip: checks on a
// click and from the tray, the background check's event, installation with its
// progress, and failures.
import { test } from "node:test";
import assert from "node:assert/strict";
import { fail, fixtures, hold, modelsWith, pageSuite, sequence } from "./harness.js";
import { onboarded, openSettingsPane, signedIn, toast } from "./settings-support.js";

const pages = pageSuite();

const offer = { version: "0.3.0", notes: "Faster start." };
const readyAnswers = {
  get_settings: onboarded({ stt_provider: "local", local_model: "base" }),
  local_models: modelsWith("base"),
  auth_status: signedIn,
};
const openAbout = (t, answers = {}) => openSettingsPane(pages, t, "about", { ...readyAnswers, ...answers });

// What the card and the chip show.
const card = (page) =>
  page.evaluate(() => {
    const button = document.getElementById("update-btn");
    const bar = document.getElementById("update-progress");
    const chip = document.getElementById("update-chip");
    return {
      status: document.getElementById("update-status").textContent,
      sub: document.getElementById("update-sub").textContent,
      button: button.textContent,
      disabled: button.disabled,
      black: button.classList.contains("btn-black"),
      bar: bar.hidden ? null : bar.value,
      chip: chip.hidden ? null : document.getElementById("update-chip-text").textContent,
    };
  });
const until = (page, status) =>
  page.waitForFunction((s) => document.getElementById("update-status").textContent === s, status, { polling: 20 });

test("before the start has the version the card is up to date; then it names the version", async (t) => {
  const { page, bridge } = await pages.open(t, "/index.html", {
    sources: true,
    paused: true,
    answers: { ...readyAnswers, app_info: hold({ version: "0.2.4", data_dir: fixtures.dataDir }) },
  });
  await page.waitForFunction(() => globalThis.__bridgeStub.heldCount("app_info") === 1);
  assert.equal(await page.$eval("#update-status", (el) => el.textContent), "Quillora is up to date");
  await bridge.release("app_info");
  await until(page, "Quillora 0.2.4");
  assert.equal(await page.$eval("#update-sub", (el) => el.textContent), "Quillora checks for updates automatically.");
});

test("a click checks: checking, then available, latest or the error with its text", async (t) => {
  const outcomes = [
    [offer, { status: "Quillora 0.3.0 is available", sub: "Faster start.", button: "Install & Restart", disabled: false, black: true, bar: null, chip: "Update available: 0.3.0" }],
    [null, { status: "Quillora is up to date", sub: "Version 0.2.4", button: "Check for Updates", disabled: false, black: false, bar: null, chip: null }],
    [
      fail("Updates aren't set up in this build."),
      {
        status: "Couldn't check for updates",
        sub: "Check your internet connection, then try again. (Updates aren't set up in this build.)",
        button: "Try Again",
        disabled: false,
        black: false,
        bar: null,
        chip: null,
      },
    ],
  ];
  for (const [answer, expected] of outcomes) {
    const { page, bridge } = await openAbout(t, { check_update: hold(answer) });
    assert.equal((await card(page)).status, "Quillora 0.2.4");
    await page.click("#update-btn");
    assert.deepEqual(await card(page), {
      status: "Checking for updates\u2026",
      sub: "",
      button: "Checking\u2026",
      disabled: true,
      black: false,
      bar: null,
      chip: null,
    });
    // A second check, asked for by the tray while one runs, is ignored.
    await bridge.emit("check-updates");
    assert.equal(await bridge.heldCount("check_update"), 1);
    await bridge.release("check_update");
    await until(page, expected.status);
    assert.deepEqual(await card(page), expected);
    assert.equal((await bridge.callsOf("check_update")).length, 1);
  }
});

test("release notes and error texts stay text", async (t) => {
  const notes = "<img src=x onerror=\"globalThis.hit=1\">New\n<b>bold</b>";
  const { page, bridge } = await openAbout(t, { check_update: sequence({ version: "<i>9</i>", notes }, fail("<b>502</b>")) });
  await page.click("#update-btn");
  await until(page, "Quillora <i>9</i> is available");
  assert.equal((await card(page)).sub, notes);
  assert.equal((await card(page)).chip, "Update available: <i>9</i>");
  await bridge.emit("check-updates");
  await until(page, "Couldn't check for updates");
  assert.match((await card(page)).sub, /\(<b>502<\/b>\)$/);
  assert.equal(await page.$$eval(".update-card *, #update-chip *", (els) => els.filter((e) => ["IMG", "B", "I"].includes(e.tagName)).length), 0);
  assert.equal(await page.evaluate(() => globalThis.hit), undefined);
});

test("the background check's event offers the update and shows the chip on every page", async (t) => {
  const { page, bridge } = await openAbout(t);
  await bridge.emit("update-available", { version: "0.3.0", notes: "" });
  assert.deepEqual(await card(page), {
    status: "Quillora 0.3.0 is available",
    sub: "You have version 0.2.4.",
    button: "Install & Restart",
    disabled: false,
    black: true,
    bar: null,
    chip: "Update available: 0.3.0",
  });
  for (const name of ["home", "insights", "dictionary", "snippets", "settings"]) {
    await page.click(`.nav-item[data-page=${name}]`);
    assert.equal(await page.isVisible("#update-chip"), true, name);
  }
  await page.click(".nav-item[data-page=home]");
  await page.click("#update-chip");
  assert.equal(await page.isVisible("#update-btn"), true); // the chip opens About
});

test("the tray's Check for Updates opens About from any page and checks", async (t) => {
  const { page, bridge } = await openAbout(t, { check_update: null });
  await page.click("[data-stab=general]");
  await page.click(".nav-item[data-page=insights]");
  await bridge.emit("check-updates");
  await until(page, "Quillora is up to date");
  assert.equal(await page.$eval(".page.active", (p) => p.id), "page-settings");
  assert.equal(await page.isVisible("#update-btn"), true);
  assert.equal((await bridge.callsOf("check_update")).length, 1);

  // From the state available, too.
  await bridge.emit("update-available", offer);
  await bridge.answer("check_update", offer);
  await bridge.emit("check-updates");
  await page.waitForFunction(() => globalThis.__bridgeStub.calls().filter((c) => c.cmd === "check_update").length === 2);
});

test("installing: progress redraws the card, the chip goes, a late offer is ignored, a failure goes back to available", async (t) => {
  const { page, bridge } = await openAbout(t, { install_update: hold(fail("Download request failed with status: 503")) });
  await bridge.emit("update-available", offer);
  await bridge.emit("update-progress", 0.7); // before the installation: reset when it starts
  await page.click("#update-btn");
  const installing = {
    status: "Installing Quillora 0.3.0\u2026",
    button: "Installing\u2026",
    disabled: true,
    black: false,
    chip: null,
  };
  assert.deepEqual(await card(page), { ...installing, sub: "Downloading\u2026 0%", bar: 0 });
  assert.deepEqual(await bridge.callsOf("install_update"), [{}]);

  await bridge.emit("update-progress", 0.426);
  assert.deepEqual(await card(page), { ...installing, sub: "Downloading\u2026 43%", bar: 0.426 });
  await bridge.emit("update-progress", null);
  assert.deepEqual(await card(page), { ...installing, sub: "Downloading\u2026 0%", bar: 0 });
  await bridge.emit("update-available", { version: "0.4.0", notes: "" });
  assert.deepEqual(await card(page), { ...installing, sub: "Downloading\u2026 0%", bar: 0 });
  await bridge.emit("update-progress", 1);
  assert.deepEqual(await card(page), { ...installing, sub: "Restarting\u2026", bar: 1 });

  await bridge.release("install_update");
  await until(page, "Quillora 0.3.0 is available");
  assert.deepEqual(await toast(page), { text: "Update failed: Download request failed with status: 503", error: true });
  assert.equal((await card(page)).chip, "Update available: 0.3.0");
  await page.clock.runFor(4000);
  assert.equal(await toast(page), null);

  // Install & Restart again starts over from 0.
  await bridge.answer("install_update", hold());
  await page.click("#update-btn");
  assert.equal((await card(page)).sub, "Downloading\u2026 0%");
  assert.equal((await bridge.callsOf("install_update")).length, 2);
});

test("a check that answers while an install runs leaves the card installing", async (t) => {
  for (const answer of [null, offer, fail("Couldn't reach the update server")]) {
    const { page, bridge } = await openAbout(t, { check_update: hold(answer), install_update: hold() });
    await page.click("#update-btn");
    // The background check's offer comes in during the check; the user installs it.
    await bridge.emit("update-available", offer);
    await page.click("#update-btn");
    await bridge.emit("update-progress", 0.25);
    // The answer is handled in the microtasks that follow the release, before
    // the next look at the page.
    await bridge.release("check_update");
    assert.deepEqual(await card(page), {
      status: "Installing Quillora 0.3.0\u2026",
      sub: "Downloading\u2026 25%",
      button: "Installing\u2026",
      disabled: true,
      black: false,
      bar: 0.25,
      chip: null,
    });
  }
});

test("the tray's check during onboarding or the sign-in step tells its outcome in a toast, and About keeps it", async (t) => {
  const cases = [
    ["onboarding", { get_settings: fixtures.settings, check_update: null }, { text: "Quillora is up to date", error: false }],
    ["sign-in only", { get_settings: onboarded(), auth_status: { configured: true, user: null }, check_update: offer }, { text: "Quillora 0.3.0 is available", error: false }],
    [
      "offline",
      { get_settings: fixtures.settings, check_update: fail("Could not resolve host: updates.example") },
      { text: "Couldn't check for updates: Could not resolve host: updates.example", error: true },
    ],
  ];
  for (const [what, answers, shown] of cases) {
    const { page, bridge } = await pages.open(t, "/index.html", { sources: true, paused: true, answers });
    await page.waitForFunction(() => !document.getElementById("onboarding").hidden, null, { polling: 20 });
    await bridge.emit("check-updates");
    await page.waitForFunction(() => !document.getElementById("toast").hidden, null, { polling: 20 });
    assert.deepEqual(await toast(page), shown, what);
    assert.equal(await page.isVisible("#app"), false, what);
    if (what !== "offline") continue;
    // Once the app shell shows, the About pane has the outcome.
    await page.evaluate(async () => (await import("/src/main/screens/onboarding.js")).finishOnboarding());
    await page.click(".nav-item[data-page=settings]");
    await page.click("[data-stab=about]");
    assert.equal((await card(page)).status, "Couldn't check for updates");
  }
});

test("a build that cannot update itself offers no check; one that can keeps Try Again", async (t) => {
  const notSetUp = { version: "0.2.4", data_dir: fixtures.dataDir, updates_configured: false };
  const { page, bridge } = await openAbout(t, { app_info: notSetUp, check_update: fail("Updates aren't set up in this build.") });
  const { status, sub, bar, chip } = await card(page);
  assert.deepEqual({ status, sub, bar, chip }, { status: "Quillora 0.2.4", sub: "Updates aren't set up in this build.", bar: null, chip: null });
  assert.equal(await page.isVisible("#update-btn"), false);
  // The tray's item opens the pane, which says so; nothing is asked.
  await page.click("[data-stab=general]");
  await bridge.emit("check-updates");
  assert.equal(await page.isVisible("#update-status"), true);
  assert.equal((await card(page)).sub, "Updates aren't set up in this build.");
  // During onboarding the same is told in a toast.
  const onboarding = await pages.open(t, "/index.html", { sources: true, paused: true, answers: { app_info: notSetUp } });
  await onboarding.page.waitForFunction(() => !document.getElementById("onboarding").hidden, null, { polling: 20 });
  await onboarding.bridge.emit("check-updates");
  assert.deepEqual(await toast(onboarding.page), { text: "Updates aren't set up in this build.", error: false });
  assert.equal((await bridge.callsOf("check_update")).length + (await onboarding.bridge.callsOf("check_update")).length, 0);

  // With updates set up a failed check offers Try Again.
  const setUp = await openAbout(t, { check_update: fail("Couldn't reach the update server") });
  await setUp.page.click("#update-btn");
  await until(setUp.page, "Couldn't check for updates");
  assert.equal((await card(setUp.page)).button, "Try Again");
  assert.equal(await setUp.page.isVisible("#update-btn"), true);
});
