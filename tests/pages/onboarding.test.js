// The onboarding flow against the stub bridge: the steps and their skips, the
// microphone probe, the model step, the keycap, practice, nice job, savings
// and the finish.
import { test } from "node:test";
import assert from "node:assert/strict";
import { call, fail, fixtures, hold, modelsWith, pageSuite } from "./harness.js";

const pages = pageSuite();

const ONB = "/src/main/screens/onboarding.js";
const signedIn = { configured: true, user: fixtures.user };

const until = (page, condition, arg = null) => page.waitForFunction(condition, arg, { polling: 20 });
const text = (page, selector) => page.$eval(selector, (el) => el.textContent);
const isHidden = (page, selector) => page.$eval(selector, (el) => el.hidden || !!el.closest("[hidden]"));
const disabled = (page, selector) => page.$eval(selector, (el) => el.disabled);
const uiState = (page, field) => page.evaluate(async (f) => (await import("/src/main/state.js")).UiState[f], field);
const setState = (page, fields) =>
  page.evaluate(async (f) => Object.assign((await import("/src/main/state.js")).UiState, f), fields);
const step = (page) => page.$eval(".onb-step.active", (el) => el.dataset.step);
const untilStep = (page, name) => until(page, (n) => document.querySelector(".onb-step.active")?.dataset.step === n, name);
const activeClick = (page, selector) => page.click(`.onb-step.active ${selector}`);
const crumbs = (page) =>
  page.$$eval("[data-crumb]", (els) => els.map((e) => `${e.dataset.crumb}:${e.className}`).join(" "));

async function openMain(t, answers = {}, options = {}) {
  const opened = await pages.open(t, "/index.html", { sources: true, paused: true, answers, ...options });
  await until(opened.page, () => !document.getElementById("app").hidden || !document.getElementById("onboarding").hidden);
  return opened;
}

test("a first start with a working microphone goes from Get started to the model step", async (t) => {
  const { page, bridge } = await openMain(t);
  assert.equal(await step(page), "welcome");
  assert.equal(await crumbs(page), "permissions: setup: learn: personalize: account:");
  assert.equal(await page.$eval("#onb-bar", (el) => el.style.transform), "scaleX(0)");
  await activeClick(page, "[data-next]");
  await untilStep(page, "model");
  assert.equal(await page.$eval("#onb-bar", (el) => el.style.transform), "scaleX(0.28)");
  assert.equal(await crumbs(page), "permissions:done setup:current learn: personalize: account:");
  assert.deepEqual((await bridge.commands()).slice(-2), ["get_permissions", "request_microphone"]);
  assert.equal((await bridge.callsOf("save_settings")).length, 0); // the empty name stayed empty

  // Back shows the permissions step with the granted card; a replay skips it
  // again without probing.
  await activeClick(page, "[data-back]");
  assert.equal(await step(page), "permissions");
  assert.equal(await text(page, "#onb-perms strong"), "Can use your microphone");
  assert.equal(await text(page, "#onb-perms .ok"), "✓");
  assert.equal(await text(page, "#onb-perm-note"), "");
  await activeClick(page, "[data-back]");
  await bridge.clearCalls();
  await activeClick(page, "[data-next]");
  await untilStep(page, "model");
  assert.deepEqual(await bridge.commands(), ["get_permissions"]);
});

test("a failing probe: Use your microphone, Try again and the note; Continue still goes on", async (t) => {
  const { page, bridge } = await openMain(t, { request_microphone: fail("no microphone found") });
  await activeClick(page, "[data-next]");
  await untilStep(page, "permissions");
  assert.equal(await page.$eval("#onb-bar", (el) => el.style.transform), "scaleX(0.16)");
  assert.equal(await crumbs(page), "permissions:current setup: learn: personalize: account:");
  assert.equal(await text(page, "#onb-perms strong"), "Use your microphone");
  assert.equal(await text(page, "#onb-perms .why"), "Only while you hold the key.");
  assert.equal(await text(page, "[data-onb-perm=microphone]"), "Try again");
  assert.equal(
    await text(page, "#onb-perm-note"),
    "No sound reached the app. Allow the microphone in Settings → Privacy & security → Microphone, then try again.",
  );

  // The poll reads the permissions every 1.5 s while the step shows.
  await bridge.clearCalls();
  await page.clock.runFor(3000);
  assert.deepEqual(await bridge.commands(), ["get_permissions", "get_permissions"]);

  // Try again: Listening… while it probes (a poll meanwhile keeps it so).
  await bridge.answer("request_microphone", hold(true));
  await page.click("[data-onb-perm=microphone]");
  await page.clock.runFor(1500);
  assert.equal(await text(page, "[data-onb-perm=microphone]"), "Listening…");
  assert.equal(await disabled(page, "[data-onb-perm=microphone]"), true);
  await bridge.release("request_microphone", false);
  await until(page, () => document.querySelector("[data-onb-perm]")?.textContent === "Try again");

  await activeClick(page, "[data-next]");
  await untilStep(page, "model");
  await bridge.clearCalls();
  await page.clock.runFor(3000);
  assert.deepEqual(await bridge.commands(), []); // the poll stopped with the step
});

test("the model step: a downloaded model, then a download with its slogans to the end", async (t) => {
  const { page, bridge } = await openMain(t, { local_models: modelsWith("small") });
  await call(page, ONB, "goToStep", "model");
  assert.equal(await text(page, "#onb-model-name"), "Quillora Pro");
  assert.equal(
    await text(page, "#onb-model-desc"),
    "Better accuracy, especially for Hindi and other non-English speech. About 2× slower than Lite. ~466 MB, downloaded once.",
  );
  assert.equal(await text(page, "#onb-model-action"), "✓ Downloaded and ready.");
  assert.equal(await isHidden(page, "#onb-model-skip"), true);
  assert.equal(await disabled(page, "#onb-model-next"), false);
  assert.equal(await isHidden(page, "#onb-flow"), true);

  // 4 GB: the automatic model is "base", not downloaded.
  await setState(page, { ramGb: 4, models: modelsWith() });
  await call(page, ONB, "renderModelStep");
  assert.equal(await text(page, "#onb-model-download"), "Download Quillora Lite (~142 MB)");
  assert.equal(await disabled(page, "#onb-model-next"), true);
  assert.equal(await isHidden(page, "#onb-model-skip"), false);

  await bridge.answer("download_model", hold(null));
  await page.click("#onb-model-download");
  assert.deepEqual(await bridge.callsOf("download_model"), [{ id: "base" }]);
  assert.equal(await isHidden(page, "#onb-model-action"), true);
  assert.equal(await isHidden(page, "#onb-flow"), false);
  assert.equal(await text(page, "#onb-flow-pct"), "Downloading Quillora Lite… 0%");
  await bridge.emit("model-download", { id: "base", downloaded: 59_072_000, total: 142_000_000 });
  assert.equal(await text(page, "#onb-flow-pct"), "Downloading Quillora Lite… 42%");
  assert.equal(await text(page, "#onb-flow-line"), "Your voice is four times faster than your fingers.");
  assert.deepEqual(
    await page.$$eval("#onb-flow-line > span", (s) => s.slice(0, 3).map((w) => w.style.animationDelay)),
    ["0ms", "110ms", "220ms"],
  );
  assert.equal(await page.$eval("#onb-flow-line", (el) => el.getAttribute("aria-live")), "polite");
  // Progress redraws keep the one timer: the next slogan comes at 3.8 s.
  await page.clock.runFor(3000);
  await bridge.emit("model-download", { id: "base", downloaded: 71_000_000, total: 142_000_000 });
  await page.clock.runFor(799);
  assert.equal(await text(page, "#onb-flow-line"), "Your voice is four times faster than your fingers.");
  await page.clock.runFor(1);
  assert.equal(await text(page, "#onb-flow-line"), "Bolo, likho mat. Speak it, don't type it.");
  await page.clock.runFor(3800);
  assert.equal(await text(page, "#onb-flow-line"), "Ideas move at the speed of speech.");

  // Leaving the step stops them; the download goes on, and coming back shows
  // it with the next slogan.
  await call(page, ONB, "goToStep", "shortcut");
  assert.equal(await isHidden(page, "#onb-flow"), true);
  await page.clock.runFor(10_000);
  await call(page, ONB, "goToStep", "model");
  assert.equal(await text(page, "#onb-flow-line"), "Less typing. More thinking.");
  assert.equal(await text(page, "#onb-flow-pct"), "Downloading Quillora Lite… 50%");

  await bridge.answer("local_models", modelsWith("base"));
  await bridge.release("download_model");
  await until(page, () => document.getElementById("onb-model-action").textContent === "✓ Downloaded and ready.");
  assert.equal(await isHidden(page, "#onb-flow"), true);
  assert.equal(await isHidden(page, "#onb-model-action"), false);
  assert.equal(await disabled(page, "#onb-model-next"), false);
  assert.equal(await isHidden(page, "#onb-model-skip"), true);
  await page.click("#onb-model-next");
  await untilStep(page, "shortcut");
});

test("a first run offline: the failed download says so with its cause, then offers it again and Skip", async (t) => {
  const offline = "Could not resolve host: huggingface.co";
  for (const configured of [true, false]) {
    const { page, bridge } = await openMain(t, {
      download_model: hold(fail(offline)),
      auth_status: { configured, user: null },
    });
    await call(page, ONB, "goToStep", "model");
    await page.click("#onb-model-download");
    assert.equal(await isHidden(page, "#onb-flow"), false);
    await bridge.release("download_model");
    await until(page, () => document.getElementById("onb-model-download") !== null);
    assert.equal(await text(page, "#toast"), `Couldn't download Quillora Pro: ${offline}`, `configured ${configured}`);
    assert.equal(await page.$eval("#toast", (el) => el.classList.contains("error")), true);
    assert.equal(await isHidden(page, "#onb-flow"), true);
    assert.equal(await text(page, "#onb-model-download"), "Download Quillora Pro (~466 MB)");
    assert.equal(await disabled(page, "#onb-model-next"), true);
    await page.click("#onb-model-skip");
    await untilStep(page, "shortcut");
  }
});

test("the slogan words appear at once under reduced motion", async (t) => {
  for (const [reducedMotion, animated] of [
    ["reduce", false],
    ["no-preference", true],
  ]) {
    const { page } = await openMain(t, {}, { reducedMotion });
    await page.evaluate(async () => (await import("/src/main/state.js")).UiState.downloads.set("small", 0.1));
    await call(page, ONB, "goToStep", "model");
    const word = await page.$eval("#onb-flow-line > span", (el) => ({
      animation: getComputedStyle(el).animationName,
      opacity: getComputedStyle(el.firstElementChild).opacity, // the word itself, sharp
    }));
    assert.equal(word.animation === "word-in", animated, reducedMotion);
    if (!animated) assert.equal(word.opacity, "1");
  }
});

test("the shortcut step: key names, the keycap following hotkey-state, the help", async (t) => {
  const { page, bridge } = await openMain(t);
  await call(page, ONB, "goToStep", "shortcut");
  const names = async () => [
    await text(page, "#onb-keycap-sym"),
    await text(page, "#onb-keycap-name"),
    await text(page, "#onb-key-inline"),
    await text(page, "#onb-key-inline2"),
  ];
  assert.deepEqual(await names(), ["Ctrl", "right ctrl", "Right Ctrl", "Right Ctrl"]);
  // A key chosen in the shortcuts dialog opened from the step shows at once.
  await page.click("#onb-edit-shortcut");
  assert.equal(await isHidden(page, "#shortcuts-modal"), false);
  await page.selectOption("#sc-hotkey", "right_command");
  await until(page, () => document.getElementById("onb-keycap-name").textContent === "windows");
  assert.deepEqual(await names(), ["⊞", "windows", "Right Win", "Right Win"]);
  assert.equal((await bridge.callsOf("save_settings")).at(-1).settings.hotkey, "right_command");
  await page.click("#sc-done");
  assert.equal(await step(page), "shortcut");

  const down = () => page.$eval("#onb-keycap", (el) => el.classList.contains("down"));
  // A tap, then a double press that locks hands-free and the press that ends it.
  const seen = [];
  for (const held of [true, false, true, false, true, true, false]) {
    await bridge.emit("hotkey-state", held);
    seen.push(await down());
  }
  assert.deepEqual(seen, [true, false, true, false, true, true, false]);

  assert.equal(await isHidden(page, "#onb-key-help"), true);
  await page.click("#onb-key-no");
  assert.equal(await isHidden(page, "#onb-key-help"), false);
  assert.match(await text(page, "#onb-key-help"), /^If nothing happens, grant Input Monitoring in System Settings/);
  await activeClick(page, "[data-next]");
  await untilStep(page, "practice");
});

test("practice: Continue needs text, Try again clears it, Skip goes to savings and Back to practice", async (t) => {
  const { page } = await openMain(t);
  await call(page, ONB, "goToStep", "practice");
  assert.equal(await page.evaluate(() => document.activeElement.id), "onb-practice");
  assert.equal(await disabled(page, "#onb-practice-next"), true);
  await page.fill("#onb-practice", "   ");
  assert.equal(await disabled(page, "#onb-practice-next"), true);
  await page.fill("#onb-practice", "Hi Maya");
  assert.equal(await disabled(page, "#onb-practice-next"), false);
  await setState(page, { practiceWpm: 120 });
  await page.click("#onb-try-again");
  assert.equal(await page.$eval("#onb-practice", (el) => el.value), "");
  assert.equal(await uiState(page, "practiceWpm"), null);
  assert.equal(await disabled(page, "#onb-practice-next"), true);
  await page.click("[data-skip-practice]");
  assert.equal(await step(page), "savings");
  await activeClick(page, "[data-back]");
  assert.equal(await step(page), "practice");
});

test("practice: a dictation of 1.4 s or of two words measures nothing; a measured one leads to nice job", async (t) => {
  const entry = (at, audio_secs, words) => ({
    at,
    words,
    audio_secs,
    latency_ms: 400,
    app: "quillora",
    provider: "local",
    polished: false,
    dictionary_fixes: 0,
    text: "Hi Maya are you free",
  });
  const { page, bridge } = await openMain(t);
  await call(page, ONB, "goToStep", "practice");
  const history = [];
  // The dictation pastes into the focused box without an input event of its
  // own reaching the page first; the check 50 ms after the reload sees it.
  const dictate = async (audioSecs, words) => {
    history.push(entry(Date.parse(fixtures.now) + history.length, audioSecs, words));
    await bridge.answer("get_history", history);
    await page.$eval("#onb-practice", (el) => (el.value = "Hi Maya are you free"));
    await bridge.emit("history-changed", null);
    await until(page, (n) => globalThis.__bridgeStub.calls().filter((c) => c.cmd === "cloud_usage").length >= n, history.length + 1);
    await page.clock.runFor(49);
    const early = await disabled(page, "#onb-practice-next");
    await page.clock.runFor(1);
    return early;
  };

  for (const [secs, words] of [
    [1.4, 5],
    [5, 2],
  ]) {
    await page.click("#onb-try-again");
    assert.equal(await dictate(secs, words), true, `${secs} s, ${words} words`);
    assert.equal(await disabled(page, "#onb-practice-next"), false);
    assert.equal(await uiState(page, "practiceWpm"), null);
    await page.click("#onb-practice-next");
    await untilStep(page, "savings");
    assert.equal(await text(page, "#onb-save-basis"), "Based on speaking at a typical 130 words/min against typing at 40.");
    await activeClick(page, "[data-back]");
    assert.equal(await step(page), "practice");
  }

  await dictate(10, 25);
  assert.equal(await uiState(page, "practiceWpm"), 150);
  await page.click("#onb-practice-next");
  await untilStep(page, "nicejob");
  assert.equal(await text(page, "#onb-voice-bar"), "150 words/min");
  assert.equal(await text(page, "#onb-times"), "3.8×");
});

test("nice job: the bars and the figure, named after the user", async (t) => {
  const { page } = await openMain(t, { get_settings: { ...fixtures.settings, user_name: "Ada" } });
  await setState(page, { practiceWpm: 130.4 });
  await call(page, ONB, "goToStep", "nicejob");
  assert.equal(await text(page, "#onb-voice-label"), "Ada's voice");
  assert.equal(await text(page, "#onb-voice-bar"), "130 words/min");
  assert.equal(await text(page, "#onb-typing-bar"), "40 words/min");
  assert.equal(await page.$eval("#onb-voice-bar", (el) => el.style.width), "92%");
  assert.equal(await page.$eval("#onb-typing-bar", (el) => parseFloat(el.style.width).toFixed(1)), "28.3");
  assert.equal(await text(page, "#onb-times"), "3.3×");
  assert.equal(await crumbs(page), "permissions:done setup:done learn:current personalize: account:");
  await activeClick(page, "[data-next]");
  await untilStep(page, "savings");
  await activeClick(page, "[data-back]");
  assert.equal(await step(page), "nicejob");
});

test("savings: the slider, the basis, and where the button leads", async (t) => {
  const cases = [
    // [what, answers, button, where it leads]
    ["signed out", {}, "Continue", "signin"],
    ["signed in", { auth_status: signedIn }, "Start dictating", "app"],
    ["no account backend", { auth_status: { configured: false, user: null } }, "Start dictating", "app"],
  ];
  for (const [what, answers, button, leads] of cases) {
    const { page, bridge } = await openMain(t, answers);
    await call(page, ONB, "goToStep", "savings");
    assert.equal(await text(page, "#onb-hours"), "19", what);
    assert.equal(await text(page, "#onb-typing-hours-label"), "4 hours");
    assert.equal(await text(page, "#onb-save-basis"), "Based on speaking at a typical 130 words/min against typing at 40.");
    assert.equal(await text(page, "#onb-finish"), button, what);
    if (leads === "signin") {
      await setState(page, { practiceWpm: 130 });
      await page.fill("#onb-typing-hours", "1");
      assert.equal(await text(page, "#onb-hours"), "5");
      assert.equal(await text(page, "#onb-typing-hours-label"), "1 hour");
      assert.equal(await text(page, "#onb-save-basis"), "Based on your 130 words/min against typing at 40.");
      await page.click("#onb-finish");
      assert.equal(await step(page), "signin", what);
      continue;
    }
    await page.click("#onb-finish");
    await until(page, () => !document.getElementById("app").hidden);
    assert.equal(await isHidden(page, "#onboarding"), true);
    assert.equal(await page.$eval(".page.active", (el) => el.id), "page-home");
    assert.equal(await uiState(page, "onboardingStep"), null);
    const saves = await bridge.callsOf("save_settings");
    assert.equal(saves.length, 1, what);
    assert.equal(saves[0].settings.onboarded, true);
    assert.equal(await isHidden(page, "#toast"), true, "saved quietly");
  }
});

test("a replay from the Setup guide starts at welcome and does not save onboarded again", async (t) => {
  const { page, bridge } = await openMain(t, {
    get_settings: { ...fixtures.settings, onboarded: true, user_name: "Ada" },
    auth_status: signedIn,
  });
  await setState(page, { practiceWpm: 150 });
  await page.click("#replay-setup");
  assert.equal(await step(page), "welcome");
  assert.equal(await page.$eval("#onb-name", (el) => el.value), "Ada");
  assert.equal(await uiState(page, "practiceWpm"), null);
  await call(page, ONB, "goToStep", "savings");
  await page.click("#onb-finish");
  await until(page, () => !document.getElementById("app").hidden);
  assert.equal((await bridge.callsOf("save_settings")).length, 0);
});

test("the name on the welcome step: an empty one clears a set name, and stays unsaved when none was set", async (t) => {
  const cases = [
    ["Bo", "", [""]],
    ["", "", []],
    ["", "  Ada ", ["Ada"]],
    ["Ada", "Ada", []],
  ];
  for (const [stored, typed, saved] of cases) {
    const { page, bridge } = await openMain(t, { get_settings: { ...fixtures.settings, user_name: stored } });
    assert.equal(await page.$eval("#onb-name", (el) => el.value), stored);
    await page.fill("#onb-name", typed);
    await activeClick(page, "[data-next]");
    await untilStep(page, "model");
    const saves = (await bridge.callsOf("save_settings")).map((c) => c.settings.user_name);
    assert.deepEqual(saves, saved, `${JSON.stringify(stored)} → ${JSON.stringify(typed)}`);
    assert.equal(await isHidden(page, "#toast"), true);
  }
});

test("a toast over the bottom buttons of nice job and savings lets their clicks through", async (t) => {
  const { page } = await openMain(t, { auth_status: signedIn });
  await setState(page, { practiceWpm: 130 });
  for (const [stepName, button, next] of [
    ["nicejob", ".onb-step.active [data-next]", () => untilStep(page, "savings")],
    ["savings", "#onb-finish", () => until(page, () => !document.getElementById("app").hidden)],
  ]) {
    await call(page, ONB, "goToStep", stepName);
    await call(page, "/src/main/toast.js", "showToast", `Signed in as ${fixtures.user.email}`);
    const [toastBox, buttonBox] = [await page.locator("#toast").boundingBox(), await page.locator(button).boundingBox()];
    const overlap = {
      x: Math.max(toastBox.x, buttonBox.x),
      y: Math.max(toastBox.y, buttonBox.y),
      right: Math.min(toastBox.x + toastBox.width, buttonBox.x + buttonBox.width),
      bottom: Math.min(toastBox.y + toastBox.height, buttonBox.y + buttonBox.height),
    };
    assert.ok(overlap.right > overlap.x && overlap.bottom > overlap.y, `${stepName}: the toast lies over the button`);
    await page.mouse.click((overlap.x + overlap.right) / 2, (overlap.y + overlap.bottom) / 2);
    await next();
    assert.equal(await isHidden(page, "#toast"), false, "the toast is still up");
  }
});

test("the welcome step promises a sign-in only where the build has an account backend", async (t) => {
  for (const [configured, fine] of [
    [true, "Free and private. You'll sign in with Google at the end."],
    [false, "Free and private."],
  ]) {
    const { page } = await openMain(t, { auth_status: { configured, user: null } });
    assert.equal(await step(page), "welcome");
    const shown = await page.$eval(".onb-welcome .fine", (p) =>
      [...p.childNodes].filter((n) => !(n instanceof Element && n.hidden)).map((n) => n.textContent).join(""),
    );
    assert.equal(shown, fine, `configured ${configured}`);
  }
});
