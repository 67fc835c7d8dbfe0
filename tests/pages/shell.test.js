// The main window's frame: the start sequence and the view it chooses, saving
// the settings, toasts, the confirmation dialog, navigation and the refresh on
// focus. The script runs from its modules (`sources`), so tests can call them.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { call, fail, fixtures, hold, modelsWith, pageSuite, sequence } from "./harness.js";

const pages = pageSuite();

const START_COMMANDS = [
  "platform_name",
  "get_settings",
  "local_models",
  "machine_info",
  "get_history",
  "cloud_usage",
  "get_permissions",
  "get_launch_at_login",
  "app_info",
  "auth_status",
];

const signedIn = { configured: true, user: fixtures.user };
// Onboarded, signed in, dictating on the device with "base" downloaded.
const readyAnswers = {
  get_settings: { ...fixtures.settings, onboarded: true, stt_provider: "local", local_model: "base", hotkey: "right_control" },
  local_models: modelsWith("base"),
  auth_status: signedIn,
};

async function openMain(t, answers = {}, options = {}) {
  const opened = await pages.open(t, "/index.html", { sources: true, paused: true, answers, ...options });
  const { page } = opened;
  // The start is over when a view was chosen, or when it failed.
  await page.waitForFunction(
    () =>
      !document.getElementById("app").hidden ||
      !document.getElementById("onboarding").hidden ||
      !document.getElementById("start-error").hidden,
    null,
    { polling: 20 },
  );
  return opened;
}

const text = (page, selector) => page.$eval(selector, (el) => el.textContent);
const isHidden = (page, selector) => page.$eval(selector, (el) => el.hidden);
const uiState = (page, field) => page.evaluate(async (f) => (await import("/src/main/state.js")).UiState[f], field);
const activePage = (page) => page.$eval(".page.active", (el) => el.id);
const activeNav = (page) => page.$$eval(".nav-item.active", (items) => items.map((i) => i.dataset.page));
const toast = (page) =>
  page.$eval("#toast", (el) => (el.hidden ? null : { text: el.textContent, error: el.classList.contains("error") }));

test("the ten start commands go out in order, each after the last answered", async (t) => {
  const { bridge } = await openMain(t);
  const calls = await bridge.calls();
  assert.deepEqual(calls.map((c) => c.cmd), START_COMMANDS);
  for (const c of calls) assert.deepEqual(c.args, {}, c.cmd);
});

test("the view chosen at start", async (t) => {
  const cases = [
    ["not onboarded", {}, { app: false, onboarding: true, signInOnly: false }],
    [
      "onboarded, signed out",
      { get_settings: { ...fixtures.settings, onboarded: true } },
      { app: false, onboarding: true, signInOnly: true },
    ],
    [
      "onboarded, a build without an account backend",
      { get_settings: { ...fixtures.settings, onboarded: true }, auth_status: { configured: false, user: null } },
      { app: true, onboarding: false, signInOnly: false },
    ],
    ["signed in and ready", readyAnswers, { app: true, onboarding: false, signInOnly: false }],
  ];
  for (const [what, answers, expected] of cases) {
    const { page } = await openMain(t, answers);
    const got = {
      app: !(await isHidden(page, "#app")),
      onboarding: !(await isHidden(page, "#onboarding")),
      signInOnly: await uiState(page, "signInOnly"),
    };
    assert.deepEqual(got, expected, what);
  }

  const { page } = await openMain(t, readyAnswers);
  assert.equal(await activePage(page), "page-home");
  assert.equal(await text(page, "#status-title"), "Ready to dictate");
  assert.equal(await text(page, "#status-sub"), "Hold Right Ctrl \u00b7 Quillora Lite");
  assert.equal(await text(page, "#status-btn"), "Try it");
  assert.equal(await page.$eval("#status-dot", (d) => d.classList.contains("warn")), false);
});

test("signed in with the chosen model missing: the Models page, on this computer", async (t) => {
  const { page } = await openMain(t, { ...readyAnswers, get_settings: { ...readyAnswers.get_settings, local_model: "small" } });
  assert.equal(await activePage(page), "page-models");
  assert.deepEqual(await activeNav(page), []);
  assert.equal(await page.$eval(".tab.active[data-tab]", (el) => el.textContent), "On this computer");
  assert.equal(await isHidden(page, "#models-local"), false);
  assert.equal(await isHidden(page, "#models-cloud"), true);
  assert.equal(await text(page, "#status-title"), "Setup needed");
  assert.equal(await text(page, "#status-sub"), "Download a speech model to start.");
  assert.equal(await text(page, "#status-btn"), "Finish setup");
  assert.equal(await page.$eval("#status-dot", (d) => d.classList.contains("warn")), true);

  // Finish setup leads back to the same tab from anywhere.
  await page.click("[data-tab=cloud]");
  assert.equal(await isHidden(page, "#models-local"), true);
  await page.click(".nav-item[data-page=insights]");
  await page.click("#status-btn");
  assert.equal(await activePage(page), "page-models");
  assert.equal(await isHidden(page, "#models-local"), false);
});

test("a failing start command shows its text, as text, and stops the start", async (t) => {
  const message = "Could not read <b>history.json</b>";
  const { page, bridge } = await openMain(t, { get_history: fail(message) });
  assert.equal(await text(page, "#start-error"), message);
  assert.equal(await page.$eval("#start-error", (el) => el.children.length), 0);
  assert.equal(await isHidden(page, "#app"), true);
  assert.equal(await isHidden(page, "#onboarding"), true);
  assert.deepEqual(await bridge.commands(), START_COMMANDS.slice(0, 5));
});

// main.js hands each screen the jobs of other screens that it calls. One left
// out, or handed over under another name, stops the script as it loads and
// says which, before anything is asked of the program; not at the click that
// would need it.
test("a screen wired without a job it calls stops the load, naming the job", async (t) => {
  const main = await readFile(new URL("../../ui/src/main/main.js", import.meta.url), "utf8");
  const cases = [
    ["wireStatusCard({ openTryIt });", "wireStatusCard({});", "the status card is wired without openTryIt"],
    [
      "wireOnboarding({ prepareSignInStep,",
      "wireOnboarding({ prepareSigninStep: prepareSignInStep,",
      "the onboarding is wired without prepareSignInStep",
    ],
  ];
  for (const [wiring, wrong, failure] of cases) {
    assert.ok(main.includes(wiring), wiring);
    const { page, bridge } = await pages.open(t, "/index.html", {
      sources: true,
      paused: true,
      allowPageErrors: true,
      files: { "/src/main/main.js": { body: main.replace(wiring, wrong) } },
      init: () => {
        window.loadErrors = [];
        window.addEventListener("error", (e) => window.loadErrors.push(String(e.error?.message ?? e.message)));
      },
    });
    await page.waitForFunction(() => window.loadErrors.length > 0, null, { polling: 20 });
    assert.deepEqual(await page.evaluate(() => window.loadErrors), [failure]);
    assert.deepEqual(await bridge.calls(), []);
  }
});

test("a delayed snippet save and a settings change within 500 ms go out as one save", async (t) => {
  const { page, bridge } = await openMain(t, readyAnswers);
  await page.evaluate(async () => {
    const { UiState } = await import("/src/main/state.js");
    UiState.settings.replacements = [{ from: "brb", to: "be right back" }];
    (await import("/src/main/shell.js")).persistSettings({ quiet: true, debounce: true });
  });
  await page.clock.runFor(400);
  await call(page, "/src/main/shell.js", "patchSettings", { user_name: "Ada" });
  await page.clock.runFor(1000);
  const saves = await bridge.callsOf("save_settings");
  assert.equal(saves.length, 1);
  assert.equal(saves[0].settings.user_name, "Ada");
  assert.deepEqual(saves[0].settings.replacements, [{ from: "brb", to: "be right back" }]);
  assert.deepEqual(Object.keys(saves[0].settings), Object.keys(fixtures.settings));
});

test("a failed save keeps the value, shows the text for 4 s, and the next save sends it again", async (t) => {
  const { page, bridge } = await openMain(t, {
    ...readyAnswers,
    save_settings: sequence(fail("Could not write settings.json: No space left on device"), null),
  });
  await call(page, "/src/main/shell.js", "patchSettings", { user_name: "Bo" });
  assert.deepEqual(await toast(page), { text: "Could not write settings.json: No space left on device", error: true });
  assert.equal((await uiState(page, "settings")).user_name, "Bo");
  await page.clock.runFor(3999);
  assert.notEqual(await toast(page), null);
  await page.clock.runFor(1);
  assert.equal(await toast(page), null);

  await call(page, "/src/main/shell.js", "patchSettings", { hotkey: "right_option" });
  const saves = await bridge.callsOf("save_settings");
  assert.equal(saves.length, 2);
  assert.equal(saves[1].settings.user_name, "Bo");
  assert.equal(saves[1].settings.hotkey, "right_option");
  assert.deepEqual(await toast(page), { text: "Saved", error: false });
  // The redraw showed the new key at once.
  assert.equal(await text(page, "#status-sub"), "Hold Right Alt \u00b7 Quillora Lite");
});

test("two toasts 1 s apart: the second replaces the first and stays its own time", async (t) => {
  const { page } = await openMain(t, readyAnswers);
  await call(page, "/src/main/toast.js", "showToast", "First");
  await page.clock.runFor(1000);
  await call(page, "/src/main/toast.js", "showToast", "Second");
  assert.deepEqual(await toast(page), { text: "Second", error: false });
  await page.clock.runFor(1399); // past the first toast's 1,400 ms
  assert.deepEqual(await toast(page), { text: "Second", error: false });
  await page.clock.runFor(1);
  assert.equal(await toast(page), null);
});

test("the confirmation dialog", async (t) => {
  const { page } = await openMain(t, readyAnswers);
  const ask = () =>
    page.evaluate(async () => {
      const { confirmDialog } = await import("/src/main/confirm.js");
      globalThis.answer = confirmDialog("<b>Delete</b> this?", "It's gone <i>for good</i>.", "Delete");
    });
  const answer = () => page.evaluate(() => globalThis.answer);
  const open = () => page.$eval("#confirm-modal", (m) => !m.hidden);

  await ask();
  assert.equal(await text(page, "#confirm-title"), "<b>Delete</b> this?");
  assert.equal(await text(page, "#confirm-message"), "It's gone <i>for good</i>.");
  assert.equal(await text(page, "#confirm-ok"), "Delete");
  assert.equal(await page.$eval(".confirm-modal", (m) => m.querySelectorAll("b, i").length), 0);
  assert.equal(await page.evaluate(() => document.activeElement.id), "confirm-cancel");
  await page.keyboard.press("Enter");
  assert.equal(await answer(), false);
  assert.equal(await open(), false);

  await ask();
  await page.keyboard.press("Escape");
  assert.equal(await answer(), false);

  await ask();
  await page.mouse.click(5, 5); // the backdrop, outside the box
  assert.equal(await answer(), false);

  await ask();
  await page.click("#confirm-title");
  await page.click("#confirm-message");
  assert.equal(await open(), true);
  await page.click("#confirm-ok");
  assert.equal(await answer(), true);
  assert.equal(await open(), false);
});

test("a dialog closes from its backdrop only when the press and the release are both on it", async (t) => {
  const { page } = await openMain(t, readyAnswers);
  const centre = (selector) =>
    page.$eval(selector, (el) => {
      const r = el.getBoundingClientRect();
      return [r.x + r.width / 2, r.y + r.height / 2];
    });
  // A drag that starts inside a selection would move the selected text
  // instead, so each one starts with none.
  const drag = async (from, to) => {
    await page.evaluate(() => getSelection().removeAllRanges());
    await page.mouse.move(...from);
    await page.mouse.down();
    await page.mouse.move(...to, { steps: 5 });
    await page.mouse.up();
  };
  const backdrop = [5, 5];
  const dialogs = [
    {
      open: () =>
        page.evaluate(async () => {
          globalThis.answered = "none yet";
          const { confirmDialog } = await import("/src/main/confirm.js");
          confirmDialog("Delete this dictation?", "A message long enough to select some of it.", "Delete").then((a) => {
            globalThis.answered = a;
          });
        }),
      modal: "#confirm-modal",
      inside: "#confirm-message",
    },
    {
      open: () => call(page, "/src/main/screens/settings-general.js", "openShortcutsDialog"),
      modal: "#shortcuts-modal",
      inside: "#shortcuts-modal .modal-head h2",
    },
  ];
  for (const dialog of dialogs) {
    await dialog.open();
    // Selecting text in the box and letting go outside it, and the reverse.
    await drag(await centre(dialog.inside), backdrop);
    assert.equal(await isHidden(page, dialog.modal), false, dialog.modal);
    await drag(backdrop, await centre(dialog.inside));
    assert.equal(await isHidden(page, dialog.modal), false, dialog.modal);
    await drag(backdrop, [12, 12]);
    assert.equal(await isHidden(page, dialog.modal), true, dialog.modal);
  }
  assert.equal(await page.evaluate(() => globalThis.answered), false);
});

test("focus: auth_status at most once per 30 s while signed in, never while signed out", async (t) => {
  const focus = (page) => page.evaluate(() => window.dispatchEvent(new Event("focus")));
  const authCalls = async (bridge) => (await bridge.callsOf("auth_status")).length;

  const out = await openMain(t, { get_settings: { ...fixtures.settings, onboarded: true }, auth_status: { configured: false, user: null } });
  await focus(out.page);
  await out.page.clock.runFor(10_000);
  await focus(out.page);
  assert.equal(await authCalls(out.bridge), 1); // the start's own

  const { page, bridge } = await openMain(t, readyAnswers);
  await focus(page);
  await page.clock.runFor(10_000);
  await focus(page);
  assert.equal(await authCalls(bridge), 2);
  await page.clock.runFor(20_000);
  await focus(page);
  assert.equal(await authCalls(bridge), 3);
  // Each focus re-reads the permissions and the models.
  assert.equal((await bridge.callsOf("get_permissions")).length, 4);
  assert.equal((await bridge.callsOf("local_models")).length, 4);

  // Focus events while an answer is awaited start no second call.
  await page.clock.runFor(30_000);
  await bridge.answer("auth_status", hold(signedIn));
  await focus(page);
  await focus(page);
  assert.equal(await bridge.heldCount("auth_status"), 1);
  await bridge.release("auth_status");
  assert.equal(await authCalls(bridge), 4);
});

test("focus: a model file deleted outside is noticed and every screen redrawn", async (t) => {
  const { page, bridge } = await openMain(t, readyAnswers);
  assert.equal(await text(page, "#status-title"), "Ready to dictate");
  await bridge.answer("local_models", modelsWith());
  // The account chip is redrawn only by a full redraw.
  await page.$eval("#account-name", (el) => (el.textContent = ""));
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await page.waitForFunction(() => document.getElementById("status-title").textContent === "Setup needed", null, {
    polling: 20,
  });
  assert.equal(await text(page, "#account-name"), "Ada Lovelace");
  assert.deepEqual((await uiState(page, "models")).map((m) => m.downloaded), [false, false]);
});

test("a signed-out answer on focus redraws: the account chip goes", async (t) => {
  const { page, bridge } = await openMain(t, readyAnswers);
  assert.equal(await isHidden(page, "#account-chip"), false);
  await bridge.answer("auth_status", { configured: true, user: null });
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await page.waitForFunction(() => document.getElementById("account-chip").hidden, null, { polling: 20 });
  assert.equal(await isHidden(page, "#app"), false); // the app shell stays
});

test("navigation: nav items, data-goto links, Settings tabs and the chips", async (t) => {
  const { page, bridge } = await openMain(t, readyAnswers);
  await page.click(".nav-item[data-page=insights]");
  assert.equal(await activePage(page), "page-insights");
  assert.deepEqual(await activeNav(page), ["insights"]);

  // A data-goto link deep in a scrolled page.
  await page.evaluate(() => {
    const home = document.getElementById("page-home");
    home.style.height = "3000px";
    home.insertAdjacentHTML("beforeend", '<a href="#" id="goto" data-goto="models:local:extra"><span>Manage models</span></a>');
  });
  await page.$eval("[data-tab=cloud]", (tab) => tab.click()); // the Models page is not on screen
  await page.click(".nav-item[data-page=home]");
  await page.$eval("#content", (c) => (c.scrollTop = 2000));
  await page.click("#goto span");
  assert.equal(await activePage(page), "page-models");
  assert.deepEqual(await activeNav(page), []);
  assert.equal(await page.$eval("[data-tab].active", (el) => el.dataset.tab), "local");
  assert.equal(await isHidden(page, "#models-cloud"), true);
  assert.equal(await page.$eval("#content", (c) => c.scrollTop), 0);
  assert.equal(await page.evaluate(() => location.hash), "");

  // Settings: the pane last chosen stays; showing the page re-reads the permissions.
  const permissionReads = (await bridge.callsOf("get_permissions")).length;
  await page.click(".nav-item[data-page=settings]");
  assert.equal((await bridge.callsOf("get_permissions")).length, permissionReads + 1);
  const panes = () => page.$$eval("[data-spane]", (ps) => ps.filter((p) => !p.hidden).map((p) => p.dataset.spane));
  assert.deepEqual(await panes(), ["general"]);
  await page.click("[data-stab=privacy]");
  assert.deepEqual(await panes(), ["privacy"]);
  await page.click(".nav-item[data-page=home]");
  await page.click(".nav-item[data-page=settings]");
  assert.deepEqual(await panes(), ["privacy"]);

  await page.click(".nav-item[data-page=home]");
  await page.click("#account-chip");
  assert.equal(await activePage(page), "page-settings");
  assert.deepEqual(await panes(), ["account"]);
  assert.equal(await page.$eval("[data-stab].active", (el) => el.dataset.stab), "account");

  assert.equal(await isHidden(page, "#update-chip"), true);
  await page.evaluate(async () => {
    const { UiState } = await import("/src/main/state.js");
    UiState.updateState = "available";
    UiState.updateInfo = { version: "0.3.0", notes: "" };
    (await import("/src/main/screens/update-card.js")).renderUpdateCard();
  });
  assert.equal(await text(page, "#update-chip-text"), "Update available: 0.3.0");
  await page.click(".nav-item[data-page=home]");
  await page.click("#update-chip");
  assert.equal(await activePage(page), "page-settings");
  assert.deepEqual(await panes(), ["about"]);

  // The Setup guide switches to the onboarding container.
  await page.click("#replay-setup");
  assert.equal(await isHidden(page, "#app"), true);
  assert.equal(await isHidden(page, "#onboarding"), false);
});

// Each page drawn ahead, as the rendering would see it: which page was laid
// out under the cover, and what the page shown and the panel were meanwhile.
async function watchPreparation(page) {
  await page.evaluate(() => {
    globalThis.prepared = [];
    const panel = document.getElementById("content");
    new MutationObserver((changes) => {
      for (const c of changes) {
        if (!c.target.classList.contains("page") || !c.target.classList.contains("preparing")) continue;
        const style = getComputedStyle(c.target);
        const cover = getComputedStyle(panel, "::after");
        globalThis.prepared.push({
          id: c.target.id,
          display: style.display,
          under: style.zIndex === "-1" && cover.zIndex === "-1" && cover.backgroundColor === getComputedStyle(panel).backgroundColor,
          scrolls: panel.scrollHeight > panel.clientHeight,
          scrollbar: getComputedStyle(panel).scrollbarWidth,
          shown: document.querySelector(".page.active").id,
        });
      }
    }).observe(document.getElementById("content"), { subtree: true, attributeFilter: ["class"] });
  });
  return () => page.evaluate(() => globalThis.prepared.splice(0));
}

const preparing = (page) => page.$$eval(".preparing", (els) => els.map((el) => el.id));

test("once the app shell shows, each page not yet seen is drawn once beneath it, out of sight", async (t) => {
  const { page } = await openMain(t, readyAnswers);
  const prepared = await watchPreparation(page);
  await page.clock.runFor(2000);
  const drawn = await prepared();
  assert.deepEqual(
    drawn.map((d) => d.id),
    ["page-insights", "page-dictionary", "page-snippets", "page-models", "page-settings"],
  );
  for (const d of drawn) {
    assert.deepEqual(d, { id: d.id, display: "block", under: true, scrolls: true, scrollbar: "none", shown: "page-home" });
  }
  assert.deepEqual(await preparing(page), []);
  assert.equal(await activePage(page), "page-home");
  assert.equal(await page.$eval("#page-settings", (p) => getComputedStyle(p).display), "none");
  assert.equal(await page.$eval("#content", (c) => c.scrollHeight > c.clientHeight), false);
  // Once is enough: going elsewhere draws nothing more ahead.
  await page.click(".nav-item[data-page=settings]");
  await page.clock.runFor(2000);
  assert.deepEqual(await prepared(), []);
});

test("going to a page stops the drawing ahead at once; it goes on with the pages left", async (t) => {
  const { page } = await openMain(t, readyAnswers);
  const prepared = await watchPreparation(page);
  // Step by frames until the dictionary page is being drawn ahead.
  for (let i = 0; i < 100 && !(await preparing(page)).includes("page-dictionary"); i++) await page.clock.runFor(8);
  assert.deepEqual(await preparing(page), ["content", "page-dictionary"]);
  await page.click(".nav-item[data-page=dictionary]");
  assert.deepEqual(await preparing(page), []);
  assert.equal(await activePage(page), "page-dictionary");
  assert.equal(await page.$eval("#page-dictionary", (p) => getComputedStyle(p).position), "static");
  await page.clock.runFor(2000);
  assert.deepEqual(
    (await prepared()).map((d) => d.id),
    ["page-insights", "page-dictionary", "page-snippets", "page-models", "page-settings"],
  );
  assert.deepEqual(await preparing(page), []);
  assert.equal(await activePage(page), "page-dictionary");
});

test("the account chip: the picture gives way to the initial as plain text", async (t) => {
  const user = { ...fixtures.user, name: "<b>Ada</b>", avatar_url: "https://quillora.test/missing.png" };
  const { page } = await openMain(t, { ...readyAnswers, auth_status: { configured: true, user } });
  await page.waitForFunction(() => !document.querySelector("#account-avatar img"), null, { polling: 20 });
  assert.equal(await text(page, "#account-avatar"), "<");
  assert.equal(await text(page, "#account-name"), "<b>Ada</b>");
  assert.equal(await page.$eval("#account-chip", (c) => c.querySelectorAll("b").length), 0);
});
