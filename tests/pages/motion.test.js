// The main window's moving parts, screen by screen: every running animation
// and transition (document.getAnimations()) moves only transform and opacity,
// and only where the user can see it: on the screen shown, inside the visible
// part of its page, while the window is not hidden. The slogans of the model
// step stop turning while the window is hidden.
import { test } from "node:test";
import assert from "node:assert/strict";
import { call, fixtures, hold, modelsWith, pageSuite, rendered } from "./harness.js";
import { historyEntry } from "./lib/entries.js";

const pages = pageSuite();

const ONB = "/src/main/screens/onboarding.js";
const NOW = Date.parse(fixtures.now);
const signedIn = { configured: true, user: fixtures.user };
const ready = {
  get_settings: { ...fixtures.settings, onboarded: true, stt_provider: "local", local_model: "base" },
  local_models: modelsWith("base"),
  auth_status: signedIn,
};
// Forty dictations a minute apart: two pages of history, more than one window high.
const history = Array.from({ length: 40 }, (_, i) =>
  historyEntry(new Date(NOW - (40 - i) * 60_000).toISOString(), { text: `Note ${i}`, app: "Notes" }),
);

const until = (page, condition, arg = null) => page.waitForFunction(condition, arg, { polling: 20 });

async function openMain(t, answers, options = {}) {
  const opened = await pages.open(t, "/index.html", { sources: true, answers, ...options });
  const started = () => !document.getElementById("app").hidden || !document.getElementById("onboarding").hidden;
  await until(opened.page, started);
  return opened;
}

// Runs `act` (a function of the page, or nothing) on the screen as drawn and,
// in the same task, lists every animation and transition that runs or is
// about to: what it animates, its element, and whether that element lies in
// the visible part of the page.
function moving(page, act = null) {
  return page.evaluate(async (actSource) => {
    document.documentElement.getBoundingClientRect(); // the styles as drawn, for transitions to start from
    if (actSource) new Function(actSource)();
    const running = document.getAnimations().filter((a) => a.playState === "running");
    const inView = (el) =>
      new Promise((resolve) => {
        const watcher = new IntersectionObserver(([entry]) => {
          watcher.disconnect();
          resolve(entry.isIntersecting);
        });
        watcher.observe(el);
      });
    const described = [];
    for (const a of running) {
      const { target, pseudoElement } = a.effect;
      const properties =
        a instanceof CSSTransition
          ? [a.transitionProperty]
          : [...new Set(a.effect.getKeyframes().flatMap((k) => Object.keys(k)))].filter(
              (p) => !["offset", "computedOffset", "easing", "composite"].includes(p),
            );
      const name = target.id ? `#${target.id}` : target.className ? `.${target.className}` : target.localName;
      const where = name + (pseudoElement ?? "");
      described.push({
        what: `${a.animationName ?? a.transitionProperty} on ${where}`,
        properties,
        visible: await inView(target),
      });
    }
    return described;
  }, act ? `(${act})()` : null);
}

// Fails for an animation that moves anything but transform and opacity, or
// that runs out of sight; answers the names of those that run. It looks once
// the page has drawn the last change: a looping part just shown, scrolled or
// unhidden moves or rests from the rendering step that sees it there on.
async function check(page, screen, act = null) {
  await rendered(page);
  const list = await moving(page, act);
  for (const m of list) {
    assert.deepEqual(
      m.properties.filter((p) => p !== "transform" && p !== "opacity"),
      [],
      `${screen}: ${m.what} animates ${m.properties.join(", ")}`,
    );
    assert.ok(m.visible, `${screen}: ${m.what} runs out of sight`);
  }
  return list.map((m) => m.what);
}

const count = (list, what) => list.filter((w) => w.startsWith(what)).length;

test("the app shell's pages: only transform and opacity move, and only what shows", async (t) => {
  const { page, bridge } = await openMain(t, {
    ...ready,
    get_history: history,
    download_model: hold(null),
    start_test_recording: null,
    set_launch_at_login: null,
  });

  // The Dictation page: the hero's nine bars, each with its filling.
  let list = await check(page, "Dictation");
  assert.equal(count(list, "wave on"), 9, list.join("; "));
  assert.equal(count(list, "wave-fill on"), 9, list.join("; "));

  // Scrolled down to the history's end, the hero is out of sight and still;
  // scrolled back, it moves again.
  const heroMoves = (moves) =>
    until(
      page,
      (m) => m === document.getAnimations().some((a) => a.playState === "running" && a.effect.target.closest(".hero")),
      moves,
    );
  await page.$eval("#content", (el) => el.scrollTo(0, el.scrollHeight));
  await heroMoves(false);
  assert.deepEqual(await check(page, "Dictation scrolled down"), []);
  await page.$eval("#content", (el) => el.scrollTo(0, 0));
  await heroMoves(true);
  assert.equal(count(await check(page, "Dictation scrolled back"), "wave"), 18);

  const screens = [
    ["Insights", () => document.querySelector('.nav-item[data-page="insights"]').click()],
    ["Dictionary", () => document.querySelector('.nav-item[data-page="dictionary"]').click()],
    ["Snippets", () => document.querySelector('.nav-item[data-page="snippets"]').click()],
    ["Settings, General", () => document.querySelector('.nav-item[data-page="settings"]').click()],
    // A switch switched: its knob slides and the colour of its track fades in.
    ["Settings, the launch switch switched", () => document.getElementById("gen-login").click()],
    ["Settings, Account", () => document.querySelector('[data-stab="account"]').click()],
    ["Settings, Privacy", () => document.querySelector('[data-stab="privacy"]').click()],
    ["Settings, About", () => document.querySelector('[data-stab="about"]').click()],
    ["Models", () => document.querySelector('[data-goto="models:local"]').click()],
    ["Models, Cloud", () => document.querySelector('[data-tab="cloud"]').click()],
  ];
  for (const [screen, act] of screens) {
    list = await check(page, screen, act);
    assert.equal(count(list, "wave"), 0, `${screen}: ${list.join("; ")}`);
    if (screen.endsWith("switched")) {
      const track = list.filter((w) => w.includes("span::")).sort();
      assert.deepEqual(track, ["opacity on span::before", "transform on span::after"]);
    }
  }

  // The Models page with a download and a test recording: its timer's dot blinks.
  await call(page, "/src/main/shell.js", "showPage", "models", "local");
  await page.click('[data-download="base"], [data-download="small"]');
  await page.click("#try-btn");
  await until(page, () => !document.getElementById("try-timer").hidden);
  list = await check(page, "Models, downloading and recording");
  assert.equal(count(list, "blink on #try-timer::before"), 1, list.join("; "));
  assert.equal((await bridge.callsOf("download_model")).length, 1);
});

test("the onboarding steps: only transform and opacity move, and only on the step shown", async (t) => {
  const { page, bridge } = await openMain(t, { download_model: hold(null), sign_in_google: hold(null) });

  // Welcome: the caret and the pill's seven bars, each with its filling.
  let list = await check(page, "welcome");
  assert.equal(count(list, "blink on .mock-caret"), 1, list.join("; "));
  assert.equal(count(list, "wave on"), 7, list.join("; "));
  assert.equal(count(list, "wave-fill on"), 7, list.join("; "));

  for (const name of ["permissions", "model", "shortcut", "practice", "nicejob", "savings", "signin"]) {
    await call(page, ONB, "goToStep", name);
    list = await check(page, name);
    assert.equal(count(list, "wave"), 0, `${name}: ${list.join("; ")}`);
    assert.equal(count(list, "blink"), 0, `${name}: ${list.join("; ")}`);
  }
  // Back to the savings step: the progress bar shrinks.
  list = await check(page, "the bar", () => document.getElementById("signin-back").click());
  assert.equal(count(list, "transform on #onb-bar"), 1, list.join("; "));

  // The model step while its model downloads: the words of the slogan come in.
  await call(page, ONB, "goToStep", "model");
  await page.click("#onb-model-download");
  await until(page, () => !document.getElementById("onb-flow").hidden);
  list = await check(page, "model, downloading");
  assert.ok(count(list, "word-in on span"), list.join("; "));
  assert.ok(count(list, "word-focus on span"), list.join("; "));
  assert.ok(count(list, "word-blur on span::before"), list.join("; "));
  assert.equal((await bridge.callsOf("download_model")).length, 1);

  // The keycap going down and up.
  await call(page, ONB, "goToStep", "shortcut");
  const keycap = (list) => list.filter((w) => w.includes("onb-keycap")).sort();
  const pressed = ["opacity on #onb-keycap::after", "opacity on #onb-keycap::before", "transform on #onb-keycap"];
  list = await check(page, "the keycap pressed", () => document.getElementById("onb-keycap").classList.add("down"));
  assert.deepEqual(keycap(list), pressed);
  list = await check(page, "the keycap released", () => document.getElementById("onb-keycap").classList.remove("down"));
  assert.deepEqual(keycap(list), pressed);

  // The sign-in step waiting for Google: its spinner turns.
  await call(page, ONB, "goToStep", "signin");
  await page.click("#signin-google");
  await until(page, () => !document.getElementById("signin-wait").hidden);
  list = await check(page, "signin, waiting for Google");
  assert.equal(count(list, "spin on .spinner"), 1, list.join("; "));
});

test("a hidden window moves nothing: the animations stand still and the slogans stop turning", async (t) => {
  const { page } = await openMain(t, { download_model: hold(null) }, { paused: true });
  const hide = (hidden) =>
    page.evaluate((h) => {
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (h ? "hidden" : "visible") });
      document.dispatchEvent(new Event("visibilitychange"));
    }, hidden);
  const slogan = () => page.$eval("#onb-flow-line", (el) => el.textContent);

  assert.equal(count(await check(page, "welcome"), "wave"), 14);
  await hide(true);
  assert.deepEqual(await check(page, "welcome, hidden"), []);
  await hide(false);
  assert.equal(count(await check(page, "welcome, shown again"), "wave"), 14);

  // The slogans turn every 3.8 s while the model step shows a download.
  await call(page, ONB, "goToStep", "model");
  await page.click("#onb-model-download");
  await until(page, () => !document.getElementById("onb-flow").hidden);
  assert.equal(await slogan(), "Your voice is four times faster than your fingers.");
  await page.clock.runFor(3800);
  assert.equal(await slogan(), "Bolo, likho mat. Speak it, don't type it.");
  await hide(true);
  await page.clock.runFor(3800 * 3);
  assert.equal(await slogan(), "Bolo, likho mat. Speak it, don't type it.");
  // Seen again, the next one comes at once and the rotation goes on.
  await hide(false);
  assert.equal(await slogan(), "Ideas move at the speed of speech.");
  await page.clock.runFor(3800);
  assert.equal(await slogan(), "Less typing. More thinking.");
});
