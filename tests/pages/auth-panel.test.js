// The sign-in panel (the onboarding's last step and the sign-in-only mode)
// and Settings > Account, against the stub bridge.
import { test } from "node:test";
import assert from "node:assert/strict";
import { call, fail, fixtures, hold, pageSuite } from "./harness.js";

const pages = pageSuite();

const signedOut = { configured: true, user: null };
const signedIn = { configured: true, user: fixtures.user };
const needsCode = { configured: true, user: null, needs_code: true };
const onboarded = { ...fixtures.settings, onboarded: true };

async function openMain(t, answers = {}) {
  const opened = await pages.open(t, "/index.html", { sources: true, paused: true, answers });
  await until(opened.page, () => !document.getElementById("app").hidden || !document.getElementById("onboarding").hidden);
  return opened;
}

// Waits for a condition in the page (polled: the paused clock holds animation frames back).
const until = (page, condition) => page.waitForFunction(condition, null, { polling: 20 });
const text = (page, selector) => page.$eval(selector, (el) => el.textContent);
const isHidden = (page, selector) => page.$eval(selector, (el) => el.hidden || !!el.closest("[hidden]"));
const value = (page, selector) => page.$eval(selector, (el) => el.value);
const focused = (page) => page.evaluate(() => document.activeElement?.id ?? null);
const toast = (page) => page.$eval("#toast", (el) => (el.hidden ? null : el.textContent));
const uiState = (page, field) => page.evaluate(async (f) => (await import("/src/main/state.js")).UiState[f], field);
// Lets the zero-delay focus timer and pending answers run.
const settle = async (page) => {
  await page.clock.runFor(1);
  await page.evaluate(() => new Promise((r) => queueMicrotask(r)));
};
const panel = async (page) => ({
  title: await text(page, "#auth-title"),
  sub: await text(page, "#auth-sub"),
  submit: await text(page, "#auth-submit"),
  back: !(await isHidden(page, "#signin-back")),
  error: (await isHidden(page, "#signin-error")) ? null : await text(page, "#signin-error"),
});
const visibleFields = (page) =>
  page.$$eval("#auth-form input", (inputs) => inputs.filter((i) => !i.closest("[hidden]")).map((i) => i.id));

test("the onboarding shows the panel in signup, the welcome name prefilled, the focus in the first empty field", async (t) => {
  const { page, bridge } = await openMain(t);
  await page.fill("#onb-name", "Ada");
  await page.press("#onb-name", "Enter");
  await until(page, () => document.querySelector(".onb-step.active")?.dataset.step === "model");
  assert.equal((await bridge.callsOf("save_settings")).at(-1).settings.user_name, "Ada");
  assert.equal(await toast(page), null); // saved quietly

  await call(page, "/src/main/screens/onboarding.js", "goToStep", "signin");
  await settle(page);
  assert.deepEqual(await panel(page), {
    title: "Create your account",
    sub: "It's free: continue with Google, or use your email.",
    submit: "Create account",
    back: true,
    error: null,
  });
  assert.equal(await value(page, "#auth-name"), "Ada");
  assert.deepEqual(await visibleFields(page), ["auth-name", "auth-email", "auth-password"]);
  assert.equal(await focused(page), "auth-email");
  assert.equal(await page.$eval("#auth-password", (el) => el.autocomplete), "new-password");
  assert.equal(await isHidden(page, "#signin-google"), false);
  assert.equal(await text(page, "#pp-name"), "Ada");
  assert.equal(await text(page, "#pp-avatar"), "A");

  // "Sign in" switches the mode; Back leads to the savings step.
  await page.click("[data-show=signup] [data-mode=signin]");
  assert.equal((await panel(page)).title, "Welcome back");
  assert.equal(await page.$eval("#auth-password", (el) => el.autocomplete), "current-password");
  await page.click("#signin-back");
  assert.equal(await uiState(page, "onboardingStep"), "savings");
});

test("sign-in only: mode signin without Back, the account crumb current at 96 %", async (t) => {
  const { page } = await openMain(t, { get_settings: onboarded });
  await settle(page);
  const p = await panel(page);
  assert.equal(p.title, "Welcome back");
  assert.equal(p.sub, "Sign in to your Quillora account.");
  assert.equal(p.submit, "Sign in");
  assert.equal(p.back, false);
  assert.deepEqual(await visibleFields(page), ["auth-email", "auth-password"]);
  assert.equal(await focused(page), "auth-email");
  assert.equal(await text(page, "#pp-name"), "Your name");
  assert.equal(await text(page, "#pp-avatar"), "Q");
  assert.equal(await page.$eval("#onb-bar", (el) => el.style.transform), "scaleX(0.96)");
  assert.deepEqual(
    await page.$$eval("[data-crumb]", (els) => els.map((e) => `${e.dataset.crumb}:${e.className}`)),
    ["permissions:done", "setup:done", "learn:done", "personalize:done", "account:current"],
  );
});

test("a sign-up that needs a code: Check your email, the cooldown, resend, Back to sign in, then the code", async (t) => {
  const { page, bridge } = await openMain(t, { sign_up: needsCode });
  await call(page, "/src/main/screens/onboarding.js", "goToStep", "signin");
  await page.fill("#auth-name", "  Ada Lovelace ");
  await page.fill("#auth-email", "  Ada@Example.COM ");
  await page.fill("#auth-password", " pass word ");
  await page.press("#auth-password", "Enter");
  await until(page, () => document.getElementById("auth-title").textContent === "Check your email");
  assert.deepEqual(await bridge.callsOf("sign_up"), [{ email: "Ada@Example.COM", password: " pass word ", name: "Ada Lovelace" }]);
  assert.equal(await text(page, "#auth-sub"), "We sent a code to ada@example.com. Enter it to confirm your account.");
  assert.equal(await text(page, "#auth-submit"), "Confirm");
  assert.deepEqual(await visibleFields(page), ["auth-code"]);
  await settle(page);
  assert.equal(await focused(page), "auth-code");
  const resend = () => page.$eval("#auth-resend", (el) => ({ text: el.textContent, disabled: el.disabled }));
  assert.deepEqual(await resend(), { text: "send a new code (60s)", disabled: true });
  await page.clock.runFor(1000);
  assert.deepEqual(await resend(), { text: "send a new code (59s)", disabled: true });
  await page.clock.runFor(59_000);
  assert.deepEqual(await resend(), { text: "send a new code", disabled: false });

  // A resend that fails shows its text and leaves the link usable; one that
  // succeeds restarts the cooldown.
  await bridge.answer("resend_code", fail("Can't reach Quillora's sign-in server. Check your internet connection."));
  await page.click("#auth-resend");
  await until(page, () => !document.getElementById("signin-error").hidden);
  assert.equal((await panel(page)).error, "Can't reach Quillora's sign-in server. Check your internet connection.");
  assert.deepEqual(await resend(), { text: "send a new code", disabled: false });
  await bridge.answer("resend_code", null);
  await page.click("#auth-resend");
  await until(page, () => document.getElementById("auth-resend").disabled);
  assert.equal(await toast(page), "New code sent to ada@example.com");
  assert.equal((await panel(page)).error, null);
  assert.deepEqual((await bridge.callsOf("resend_code")).at(-1), { email: "ada@example.com" });

  // Back to sign in fills an emptied address with the one the code went to,
  // and "Create an account" leads back; the code mode is entered again by a
  // sign-in of the unconfirmed account.
  await page.$eval("#auth-email", (el) => (el.value = ""));
  await page.click("[data-show='code forgot reset'] [data-mode=signin]");
  assert.equal((await panel(page)).title, "Welcome back");
  assert.equal(await value(page, "#auth-email"), "ada@example.com");
  await bridge.answer("sign_in", needsCode);
  await page.fill("#auth-password", "pass word");
  await page.click("#auth-submit");
  await until(page, () => document.getElementById("auth-title").textContent === "Check your email");
  assert.deepEqual(await resend(), { text: "send a new code (60s)", disabled: true });

  // A wrong code: the backend's sentence word for word, the code kept.
  const expired = "That code is wrong or has expired. Check the latest email, or send a new code.";
  await bridge.answer("confirm_email", fail(expired));
  await page.fill("#auth-code", "123 456");
  await page.click("#auth-submit");
  await until(page, () => !document.getElementById("signin-error").hidden);
  assert.equal((await panel(page)).error, expired);
  assert.equal(await value(page, "#auth-code"), "123 456");
  assert.deepEqual((await bridge.callsOf("confirm_email")).at(-1), { email: "ada@example.com", code: "123 456" });

  await bridge.answer("confirm_email", signedIn);
  await page.fill("#auth-code", "123-456");
  await page.click("#auth-submit");
  await until(page, () => !document.getElementById("app").hidden);
  assert.equal(await toast(page), "Email confirmed. Welcome to Quillora!");
  assert.equal(await value(page, "#auth-code"), "");
  assert.equal(await value(page, "#auth-password"), "");
  assert.equal(await page.$eval(".page.active", (el) => el.id), "page-home");
  assert.deepEqual(await uiState(page, "auth"), signedIn);
  const saved = (await bridge.callsOf("save_settings")).map((c) => c.settings);
  assert.equal(saved.at(-1).onboarded, true);
  assert.equal(saved.at(-1).user_name, "Ada");
});

test("forgot, reset with a new code, then Password changed", async (t) => {
  const { page, bridge } = await openMain(t, {
    get_settings: onboarded,
    forgot_password: null,
    reset_password: signedIn,
  });
  await page.fill("#auth-email", " Ada@Example.com");
  await page.click("[data-mode=forgot]");
  let p = await panel(page);
  assert.equal(p.title, "Forgot your password?");
  assert.equal(p.sub, "Enter your email and we'll send you a code to choose a new one.");
  assert.equal(p.submit, "Send code");
  assert.deepEqual(await visibleFields(page), ["auth-email"]);
  await page.click("#auth-submit");
  await until(page, () => document.getElementById("auth-title").textContent === "Choose a new password");
  assert.deepEqual(await bridge.callsOf("forgot_password"), [{ email: "Ada@Example.com" }]);
  p = await panel(page);
  assert.equal(p.sub, "Enter the code we sent to ada@example.com, and your new password.");
  assert.equal(p.submit, "Save password and sign in");
  assert.deepEqual(await visibleFields(page), ["auth-code", "auth-new-password"]);

  // The new code of the reset mode comes from forgot_password again.
  await page.clock.runFor(60_000);
  await page.click("#auth-resend");
  await until(page, () => document.getElementById("auth-resend").disabled);
  assert.deepEqual((await bridge.callsOf("forgot_password")).at(-1), { email: "ada@example.com" });
  assert.equal((await bridge.callsOf("resend_code")).length, 0);

  await page.fill("#auth-code", "654321");
  await page.fill("#auth-new-password", "new secret 1");
  await page.press("#auth-new-password", "Enter");
  await until(page, () => !document.getElementById("app").hidden);
  assert.deepEqual(await bridge.callsOf("reset_password"), [
    { email: "ada@example.com", code: "654321", password: "new secret 1" },
  ]);
  assert.equal(await toast(page), "Password changed. You're signed in.");
  assert.equal(await value(page, "#auth-new-password"), "");
  assert.equal(await value(page, "#auth-code"), "");
  assert.equal(await value(page, "#auth-email"), "Ada@Example.com");
});

test("a password sign-in takes the first name only when none is set, without Saved", async (t) => {
  for (const [name, expectedName, saves] of [
    ["", "Ada", 1],
    ["Bo", "Bo", 0],
  ]) {
    const { page, bridge } = await openMain(t, { get_settings: { ...onboarded, user_name: name }, sign_in: { ...signedIn, needs_code: false } });
    await page.fill("#auth-email", "ada@example.com");
    await page.fill("#auth-password", "correct horse");
    await page.click("#auth-submit");
    await until(page, () => !document.getElementById("app").hidden);
    assert.deepEqual(await bridge.callsOf("sign_in"), [{ email: "ada@example.com", password: "correct horse" }]);
    const saved = await bridge.callsOf("save_settings");
    assert.equal(saved.length, saves, name);
    assert.equal((await uiState(page, "settings")).user_name, expectedName);
    assert.equal(await toast(page), "Signed in as ada@example.com");
    assert.deepEqual(await uiState(page, "auth"), signedIn); // needs_code is not kept
    assert.equal(await uiState(page, "signInOnly"), false);
    assert.equal(await uiState(page, "onboardingStep"), null);
    assert.equal(await value(page, "#auth-password"), "");
  }
});

test("busy: Please wait…, the panel locked but Back, the resend link locked again after", async (t) => {
  const { page, bridge } = await openMain(t, {
    sign_up: needsCode,
    resend_code: null,
    confirm_email: hold(fail("Enter the code from the email.")),
  });
  await call(page, "/src/main/screens/onboarding.js", "goToStep", "signin");
  await page.fill("#auth-email", "ada@example.com");
  await page.fill("#auth-password", "longenough");
  await page.click("#auth-submit");
  await until(page, () => document.getElementById("auth-title").textContent === "Check your email");
  await page.click("#auth-submit");
  await until(page, () => document.getElementById("auth-submit").textContent === "Please wait…");
  const controls = () =>
    page.$$eval("#auth-panel input, #auth-panel button", (els) => els.filter((e) => !e.disabled).map((e) => e.id || e.textContent));
  assert.deepEqual(await controls(), []);
  assert.equal(await page.$eval("#signin-back", (el) => el.disabled), false);
  // The cooldown runs out meanwhile; the link stays locked while busy.
  await page.clock.runFor(60_000);
  assert.equal(await page.$eval("#auth-resend", (el) => el.disabled), true);
  await bridge.release("confirm_email");
  await until(page, () => document.getElementById("auth-submit").textContent === "Confirm");
  assert.equal((await panel(page)).error, "Enter the code from the email.");
  assert.equal(await page.$eval("#auth-resend", (el) => el.disabled), false);

  // With the cooldown still running, unlocking leaves the link locked.
  await page.click("#auth-resend");
  await until(page, () => document.getElementById("auth-resend").disabled);
  await bridge.answer("confirm_email", hold(fail("Enter the code from the email.")));
  await page.click("#auth-submit");
  await until(page, () => document.getElementById("auth-submit").textContent === "Please wait…");
  await bridge.release("confirm_email");
  await until(page, () => document.getElementById("auth-submit").textContent === "Confirm");
  assert.equal(await page.$eval("#auth-resend", (el) => el.disabled), true);
  assert.equal(await page.$eval("#auth-code", (el) => el.disabled), false);
});

test("Google: the waiting box with a usable Cancel; Cancel shows nothing, a failure shows its text as text", async (t) => {
  const { page, bridge } = await openMain(t, {
    get_settings: onboarded,
    sign_in_google: hold(fail("Sign-in cancelled.")),
    cancel_google_sign_in: null,
  });
  await page.click("#signin-google");
  await until(page, () => !document.getElementById("signin-wait").hidden);
  assert.equal(await page.$eval("#signin-google", (el) => el.disabled), true);
  assert.equal(await page.$eval("#auth-email", (el) => el.disabled), true);
  assert.equal(await page.$eval("#signin-cancel", (el) => el.disabled), false);
  await page.click("#signin-cancel");
  assert.equal((await bridge.commands()).filter((c) => c === "cancel_google_sign_in").length, 1);
  await bridge.release("sign_in_google");
  await until(page, () => document.getElementById("signin-wait").hidden);
  assert.equal((await panel(page)).error, null);
  assert.equal(await page.$eval("#signin-google", (el) => el.disabled), false);
  assert.equal(await text(page, "#auth-submit"), "Sign in");

  const failure = 'Google sign-in failed: <img src=x onerror="window.__hit=1">access_denied';
  await bridge.answer("sign_in_google", fail(failure));
  await page.click("#signin-google");
  await until(page, () => !document.getElementById("signin-error").hidden);
  assert.equal((await panel(page)).error, failure);
  assert.equal(await page.$eval("#signin-error", (el) => el.children.length), 0);
  assert.equal(await page.evaluate(() => window.__hit ?? null), null);
  assert.equal(await isHidden(page, "#signin-wait"), true);

  await bridge.answer("sign_in_google", signedIn);
  await page.click("#signin-google");
  await until(page, () => !document.getElementById("app").hidden);
  assert.equal(await toast(page), "Signed in as ada@example.com");
  assert.equal(await isHidden(page, "#signin-wait"), true);
});

async function openAccountPane(page) {
  await page.click("#account-chip");
  assert.equal(await page.$eval("[data-spane=account]", (el) => el.hidden), false);
}

test("the Account pane: picture, name, address, member since; a failing picture shows the initial", async (t) => {
  const user = { ...fixtures.user, created_at: "2025-03-14T09:30:00Z", avatar_url: "https://quillora.test/missing.png" };
  const { page } = await openMain(t, { get_settings: onboarded, auth_status: { configured: true, user } });
  await openAccountPane(page);
  assert.equal(await isHidden(page, "#acct-in"), false);
  assert.equal(await isHidden(page, "#acct-out"), true);
  assert.equal(await text(page, "#acct-name"), "Ada Lovelace");
  assert.equal(await text(page, "#acct-email"), "ada@example.com");
  assert.equal(await text(page, "#acct-since"), "Member since March 2025");
  await until(page, () => document.getElementById("acct-avatar").textContent === "A");
  assert.equal(await page.$eval("#acct-avatar", (el) => el.querySelector("img")), null);

  // No name, no date; markup in the name stays text.
  await page.evaluate(async () => {
    const { UiState } = await import("/src/main/state.js");
    UiState.auth = { configured: true, user: { ...UiState.auth.user, name: "", created_at: "", avatar_url: "" } };
    (await import("/src/main/shell.js")).renderAll();
  });
  assert.equal(await text(page, "#acct-name"), "Your account");
  assert.equal(await text(page, "#account-name"), "ada@example.com");
  assert.equal(await text(page, "#acct-since"), "");
  await page.evaluate(async () => {
    const { UiState } = await import("/src/main/state.js");
    UiState.auth = { configured: true, user: { ...UiState.auth.user, name: "<b>Bo</b>" } };
    (await import("/src/main/shell.js")).renderAll();
  });
  assert.equal(await text(page, "#acct-name"), "<b>Bo</b>");
  assert.equal(await page.$eval("#acct-name", (el) => el.children.length), 0);
});

test("sign-out: confirmed, to sign-in only with the address kept and the focus on the password", async (t) => {
  const { page, bridge } = await openMain(t, {
    get_settings: onboarded,
    sign_in: signedIn,
    sign_out: signedOut,
  });
  await page.fill("#auth-email", "ada@example.com");
  await page.fill("#auth-password", "correct horse");
  await page.click("#auth-submit");
  await until(page, () => !document.getElementById("app").hidden);
  await openAccountPane(page);

  await page.click("#acct-signout");
  assert.equal(await text(page, "#confirm-title"), "Sign out of Quillora?");
  assert.equal(await text(page, "#confirm-message"), "Your dictation history and settings stay on this computer.");
  assert.equal(await text(page, "#confirm-ok"), "Sign out");
  await page.click("#confirm-cancel");
  assert.equal((await bridge.callsOf("sign_out")).length, 0);

  await page.click("#acct-signout");
  await page.click("#confirm-ok");
  await until(page, () => !document.getElementById("onboarding").hidden);
  await settle(page);
  assert.equal(await isHidden(page, "#app"), true);
  assert.equal(await uiState(page, "signInOnly"), true);
  const p = await panel(page);
  assert.equal(p.title, "Welcome back");
  assert.equal(p.back, false);
  assert.equal(await value(page, "#auth-email"), "ada@example.com");
  assert.equal(await focused(page), "auth-password");
  assert.equal(await isHidden(page, "#account-chip"), true);
});

test("a failed sign-out stays signed in with an error toast", async (t) => {
  const { page } = await openMain(t, {
    get_settings: onboarded,
    auth_status: signedIn,
    sign_out: fail("Could not remove auth.json: Permission denied"),
  });
  await openAccountPane(page);
  await page.click("#acct-signout");
  await page.click("#confirm-ok");
  await until(page, () => !document.getElementById("toast").hidden);
  assert.equal(await toast(page), "Could not remove auth.json: Permission denied");
  assert.equal(await page.$eval("#toast", (el) => el.classList.contains("error")), true);
  assert.equal(await isHidden(page, "#app"), false);
  assert.equal(await isHidden(page, "#acct-in"), false);
  assert.deepEqual(await uiState(page, "auth"), signedIn);
});

test("without an account backend, sign-out keeps the app shell, and the Account pane invites no sign-in", async (t) => {
  const { page } = await openMain(t, {
    get_settings: onboarded,
    auth_status: { configured: false, user: fixtures.user },
    sign_out: { configured: false, user: null },
  });
  await openAccountPane(page);
  await page.click("#acct-signout");
  await page.click("#confirm-ok");
  await until(page, () => !document.getElementById("acct-out").hidden);
  assert.equal(await isHidden(page, "#app"), false);
  assert.equal(await isHidden(page, "#onboarding"), true);
  assert.equal(await isHidden(page, "#acct-in"), true);
  assert.equal(await isHidden(page, "#account-chip"), true);
  // No sign-in can succeed in such a build, so none is offered.
  assert.equal(await text(page, "#acct-out-desc"), "Accounts aren't set up in this build.");
  assert.equal(await isHidden(page, "#acct-signin"), true);
});

test("with an account backend, the Account pane's Sign in shows sign-in only", async (t) => {
  const { page } = await openMain(t, { get_settings: onboarded, auth_status: signedIn });
  // A renewal refused on focus: the app shell stays, the pane offers Sign in.
  await page.evaluate(async () => {
    const { UiState } = await import("/src/main/state.js");
    UiState.auth = { configured: true, user: null };
    (await import("/src/main/shell.js")).renderAll();
  });
  await page.click(".nav-item[data-page=settings]");
  await page.click("[data-stab=account]");
  assert.equal(await text(page, "#acct-out-desc"), "Sign in with Google or your email, or create a free account.");
  await page.click("#acct-signin");
  assert.equal(await uiState(page, "signInOnly"), true);
  assert.equal((await panel(page)).back, false);
  assert.equal((await panel(page)).title, "Welcome back");
});

test("Forgot password? with the address filled puts the focus in it, so Enter sends the code", async (t) => {
  const { page, bridge } = await openMain(t, { get_settings: onboarded, forgot_password: null });
  await page.fill("#auth-email", "ada@example.com");
  await page.click("[data-mode=forgot]"); // the link that had the focus is hidden in this mode
  await settle(page);
  assert.equal(await focused(page), "auth-email");
  await page.keyboard.press("Enter");
  await until(page, () => document.getElementById("auth-title").textContent === "Choose a new password");
  assert.deepEqual(await bridge.callsOf("forgot_password"), [{ email: "ada@example.com" }]);
  await settle(page);
  assert.equal(await focused(page), "auth-code");
});

test("the logo and the title can be scrolled to at the smallest and the default window size", async (t) => {
  for (const viewport of [
    { width: 940, height: 640 },
    { width: 1180, height: 820 },
  ]) {
    const opened = await pages.open(t, "/index.html", {
      sources: true,
      paused: true,
      viewport,
      answers: { auth_status: signedOut, sign_in_google: hold(signedIn) },
    });
    const { page } = opened;
    await until(page, () => !document.getElementById("onboarding").hidden);
    // The onboarding's sign-in step in "Create your account", waiting for Google.
    await call(page, "/src/main/screens/onboarding.js", "goToStep", "signin");
    await page.click("#signin-google");
    await until(page, () => !document.getElementById("signin-wait").hidden);
    const place = await page.evaluate(() => {
      const column = document.querySelector(".onb-step.active .onb-left");
      const top = (el) => el.getBoundingClientRect().top - column.getBoundingClientRect().top;
      column.scrollTop = 0;
      const atTop = { logo: top(column.querySelector("#auth-panel .logo")), title: top(document.getElementById("auth-title")) };
      column.scrollTop = column.scrollHeight;
      const last = column.querySelector("#auth-panel > :last-child").getBoundingClientRect().bottom;
      return { ...atTop, endBelow: last - column.getBoundingClientRect().bottom, overflows: column.scrollHeight > column.clientHeight };
    });
    const size = `${viewport.width}×${viewport.height}`;
    assert.ok(place.logo >= 0, `${size}: the logo is ${-place.logo} px above the column`);
    assert.ok(place.title >= 0, `${size}: the title is cut`);
    assert.ok(place.endBelow <= 0, `${size}: the fine print is out of reach`);
    if (viewport.height === 640) assert.equal(place.overflows, true, "the small window must scroll");
  }
});
