// The sign-in panel (#auth-panel, the onboarding step "signin"), Settings >
// Account (data-spane "account") and the sidebar's account chip. Every error
// text of the account commands is shown as it comes, as text; passwords and
// codes are read from their fields when sent and live nowhere else.
import { invoke } from "../../bridge.js";
import { avatarMarkup, hasAccountBackend, needsSignIn } from "../../lib/account.js";
import { authModes, firstWord, memberSince, resendCooldownSecs, signedOutInvitation } from "../../lib/signin.js";
import { confirmDialog } from "../confirm.js";
import { openSettingsPane, patchSettings, redrawOn, renderAll, takeJobs } from "../shell.js";
import { UiState } from "../state.js";
import { showToast } from "../toast.js";

const $ = (id) => document.getElementById(id);

let authMode = "signup";
let pendingEmail = ""; // trimmed and lower-cased: where the last code went
let resendSecondsLeft = 0;
let resendTimer = null;
let busy = false;
let jobs = null; // of other screens, handed over when this one is wired

// The two members of an AuthStatus that UiState keeps.
const authStatus = (answer) => ({ configured: answer.configured, user: answer.user ?? null });

// ---- The panel ----

export function prepareSignInStep() {
  $("signin-back").hidden = UiState.signInOnly;
  const name = UiState.settings.user_name ?? "";
  $("pp-name").textContent = name || "Your name";
  $("pp-avatar").textContent = name ? [...name][0].toUpperCase() : "Q";
  if ($("auth-name").value === "") $("auth-name").value = name;
  setAuthMode(UiState.signInOnly ? "signin" : "signup");
}

export function setAuthMode(mode) {
  authMode = mode;
  for (const el of $("auth-panel").querySelectorAll("[data-show]")) {
    el.hidden = !el.dataset.show.split(" ").includes(mode);
  }
  const texts = authModes[mode];
  $("auth-title").textContent = texts.title;
  $("auth-sub").textContent = texts.subtitle(pendingEmail);
  $("auth-submit").textContent = texts.submit;
  $("auth-password").autocomplete = mode === "signup" ? "new-password" : "current-password";
  if (mode === "code" || mode === "reset") $("auth-code").value = "";
  hideAuthError();
  renderResendLink();
  setTimeout(() => {
    const fields = [...$("auth-form").querySelectorAll("input")].filter((input) => !input.closest("[data-show][hidden]"));
    // When every field is filled the focus stays where it is, unless the mode
    // change hid what had it (the link that was clicked): then Enter must
    // still reach the form.
    const target = fields.find((input) => input.value === "") ?? (focusLost() ? fields[0] : null);
    target?.focus();
  }, 0);
}

function focusLost() {
  const active = document.activeElement;
  return active === null || active === document.body || active.closest("[hidden]") !== null;
}

export function showAuthError(text) {
  const line = $("signin-error");
  line.textContent = text;
  line.hidden = false;
}

export function hideAuthError() {
  const line = $("signin-error");
  line.textContent = "";
  line.hidden = true;
}

export function setAuthBusy(on) {
  busy = on;
  for (const el of $("auth-panel").querySelectorAll("input, button")) el.disabled = on;
  if (on) {
    $("auth-submit").textContent = "Please wait…";
  } else {
    $("auth-submit").textContent = authModes[authMode].submit;
    renderResendLink();
  }
}

export async function submitAuthForm(e) {
  e?.preventDefault();
  hideAuthError();
  const email = $("auth-email").value.trim();
  setAuthBusy(true);
  try {
    switch (authMode) {
      case "signin":
        await handleAuthAnswer(await invoke("sign_in", { email, password: $("auth-password").value }), email);
        break;
      case "signup":
        await handleAuthAnswer(
          await invoke("sign_up", { email, password: $("auth-password").value, name: $("auth-name").value.trim() }),
          email,
        );
        break;
      case "code":
        UiState.auth = authStatus(await invoke("confirm_email", { email: pendingEmail, code: $("auth-code").value }));
        await completeSignIn("Email confirmed. Welcome to Quillora!");
        break;
      case "forgot":
        await invoke("forgot_password", { email });
        pendingEmail = email.toLowerCase();
        startResendCooldown();
        setAuthMode("reset");
        break;
      case "reset":
        UiState.auth = authStatus(
          await invoke("reset_password", {
            email: pendingEmail,
            code: $("auth-code").value,
            password: $("auth-new-password").value,
          }),
        );
        await completeSignIn("Password changed. You're signed in.");
        break;
    }
  } catch (err) {
    showAuthError(String(err));
  }
  setAuthBusy(false);
}

export async function handleAuthAnswer(answer, email) {
  if (answer.needs_code === true) {
    pendingEmail = email.toLowerCase();
    startResendCooldown();
    setAuthMode("code");
    return;
  }
  UiState.auth = authStatus(answer);
  await completeSignIn();
}

export async function completeSignIn(message) {
  const user = UiState.auth?.user ?? null;
  const first = firstWord(user?.name);
  // A name the user already gave is never replaced.
  if (first !== "" && !UiState.settings.user_name) await patchSettings({ user_name: first }, { quiet: true });
  $("auth-password").value = "";
  $("auth-new-password").value = "";
  $("auth-code").value = "";
  renderAll();
  showToast(message || `Signed in as ${user?.email ?? ""}`);
  if (UiState.onboardingStep === "signin") await jobs.finishOnboarding();
}

// ---- The resend link and its cooldown ----

async function resendCode() {
  hideAuthError();
  try {
    if (authMode === "reset") await invoke("forgot_password", { email: pendingEmail });
    else await invoke("resend_code", { email: pendingEmail });
    showToast(`New code sent to ${pendingEmail}`);
    startResendCooldown();
  } catch (err) {
    showAuthError(String(err));
  }
}

export function startResendCooldown() {
  resendSecondsLeft = resendCooldownSecs;
  clearInterval(resendTimer);
  resendTimer = setInterval(() => {
    resendSecondsLeft -= 1;
    if (resendSecondsLeft <= 0) {
      clearInterval(resendTimer);
      resendTimer = null;
    }
    renderResendLink();
  }, 1000);
  renderResendLink();
}

export function renderResendLink() {
  const link = $("auth-resend");
  const cooling = resendSecondsLeft > 0;
  link.disabled = cooling || busy;
  link.textContent = cooling ? `send a new code (${resendSecondsLeft}s)` : "send a new code";
}

// ---- Google ----

export async function signInWithGoogle() {
  hideAuthError();
  setAuthBusy(true);
  $("signin-wait").hidden = false;
  $("signin-cancel").disabled = false; // the one control left usable while it waits
  try {
    UiState.auth = authStatus(await invoke("sign_in_google"));
    await completeSignIn();
  } catch (err) {
    const text = String(err);
    // The user's own Cancel: nothing to report.
    if (!text.includes("cancelled")) showAuthError(text);
  }
  $("signin-wait").hidden = true;
  setAuthBusy(false);
}

// ---- Settings > Account and the account chip ----

// The picture gives way to the initial as plain text when it cannot be loaded.
function fillAvatar(element, user) {
  element.innerHTML = avatarMarkup(user);
  const picture = element.querySelector("img");
  picture?.addEventListener("error", () => picture.replaceWith(picture.dataset.initial ?? "?"), { once: true });
}

export function renderAccount() {
  const user = UiState.auth?.user ?? null;
  $("acct-in").hidden = user === null;
  $("acct-out").hidden = user !== null;
  if (user === null) {
    // Without an account backend nobody can sign in: no invitation to.
    const backend = hasAccountBackend(UiState.auth);
    $("acct-out-desc").textContent = backend ? signedOutInvitation : "Accounts aren't set up in this build.";
    $("acct-signin").hidden = !backend;
  } else {
    fillAvatar($("acct-avatar"), user);
    $("acct-name").textContent = user.name || "Your account";
    $("acct-email").textContent = user.email;
    $("acct-since").textContent = memberSince(user.created_at);
  }
  $("account-chip").hidden = user === null;
  if (user === null) return;
  fillAvatar($("account-avatar"), user);
  $("account-name").textContent = user.name || user.email;
}

async function signOut() {
  const sure = await confirmDialog(
    "Sign out of Quillora?",
    "Your dictation history and settings stay on this computer.",
    "Sign out",
  );
  if (!sure) return;
  try {
    UiState.auth = authStatus(await invoke("sign_out"));
  } catch (err) {
    showToast(String(err), true);
    return;
  }
  renderAll();
  // A build without an account backend keeps the app shell: nobody could
  // sign in there.
  if (needsSignIn(UiState.auth)) jobs.showSignInOnly();
}

// ---- Wiring, once at load ----

export function wireAuthPanel(handed) {
  jobs = takeJobs("the sign-in panel", handed, ["finishOnboarding", "showSignInOnly"]);
  redrawOn(["all"], renderAccount);
  $("signin-google").addEventListener("click", () => signInWithGoogle());
  $("signin-cancel").addEventListener("click", () => {
    invoke("cancel_google_sign_in").catch(() => {}); // the pending sign-in reports the outcome
  });
  $("auth-form").addEventListener("submit", (e) => submitAuthForm(e));
  $("auth-panel").addEventListener("click", (e) => {
    const link = e.target instanceof Element ? e.target.closest("[data-mode]") : null;
    if (!link) return;
    if (pendingEmail !== "" && $("auth-email").value === "") $("auth-email").value = pendingEmail;
    setAuthMode(link.dataset.mode);
  });
  $("auth-resend").addEventListener("click", () => resendCode());
  $("acct-signin").addEventListener("click", () => jobs.showSignInOnly());
  $("account-chip").addEventListener("click", () => openSettingsPane("account"));
  $("acct-signout").addEventListener("click", () => signOut());
}
