// Onboarding (#onboarding): the guided first run in eight steps, ending with
// the sign-in panel, and the sign-in-only mode that shows that last step
// alone. The panel itself, the model download and the Shortcuts dialog are
// other screens' jobs, handed over by main.js when this screen is wired.
import { invoke, listen } from "../../bridge.js";
import { hasAccountBackend, needsSignIn } from "../../lib/account.js";
import { currentHotkey, effectiveLocalModel } from "../../lib/engine.js";
import { escapeHtml, formatSize } from "../../lib/format.js";
import {
  crumbOrder,
  modelStepSlogans,
  niceJobFigures,
  savingsFigures,
  stepAfter,
  stepBefore,
  stepCrumb,
  stepProgress,
  typingWpm,
} from "../../lib/onboarding.js";
import { onWindowVisibility, windowVisible } from "../motion.js";
import {
  patchSettings,
  redrawOn,
  showAppShell,
  showOnboardingContainer,
  showPage,
  takeJobs,
} from "../shell.js";
import { UiState } from "../state.js";

const PERMISSION_POLL_MS = 1500;
const SLOGAN_MS = 3800;
const SLOGAN_WORD_DELAY_MS = 110;

const $ = (id) => document.getElementById(id);

let permissionTimer = null;
let sloganTimer = null;
let slogansShown = false;
let sloganCounter = 0; // never reset: a replay goes on with the next slogan
let probing = false; // a microphone probe started from the card is running
let jobs = null; // of other screens, handed over when this one is wired

// ---- Entering and leaving ----

export function startOnboarding() {
  showOnboardingContainer();
  UiState.signInOnly = false;
  // Without an account backend the flow ends before the sign-in step.
  $("onb-signin-promise").hidden = !hasAccountBackend(UiState.auth);
  $("onb-name").value = UiState.settings.user_name ?? "";
  UiState.practiceWpm = null;
  goToStep("welcome");
}

export function showSignInOnly() {
  showOnboardingContainer();
  UiState.signInOnly = true;
  goToStep("signin");
}

export async function finishOnboarding() {
  if (!UiState.settings.onboarded) await patchSettings({ onboarded: true }, { quiet: true });
  stopPermissionPoll();
  UiState.onboardingStep = null;
  UiState.signInOnly = false;
  showAppShell();
  showPage("home");
}

// ---- Moving between steps ----

export function goToStep(step) {
  UiState.onboardingStep = step;
  for (const section of document.querySelectorAll("#onboarding .onb-step")) {
    section.classList.toggle("active", section.dataset.step === step);
  }
  // The bar is as wide as the track and scaled: its growth moves a transform.
  $("onb-bar").style.transform = `scaleX(${stepProgress[step] / 100})`;
  const current = crumbOrder.indexOf(stepCrumb[step]);
  for (const crumb of document.querySelectorAll("#onboarding [data-crumb]")) {
    const k = crumbOrder.indexOf(crumb.dataset.crumb);
    crumb.classList.toggle("done", k < current);
    crumb.classList.toggle("current", k === current);
  }
  stopPermissionPoll();
  if (step !== "model") showSlogans(false);
  switch (step) {
    case "permissions":
      renderPermissionCards();
      startPermissionPoll();
      break;
    case "model":
      renderModelStep();
      break;
    case "shortcut":
      renderShortcutStep();
      break;
    case "practice":
      $("onb-practice").focus();
      updatePracticeContinue();
      break;
    case "nicejob":
      renderNiceJob();
      break;
    case "savings":
      renderSavings();
      break;
    case "signin":
      jobs.prepareSignInStep();
      break;
  }
}

export async function nextStep() {
  goToStep(await stepAfter(UiState.onboardingStep, { practiceWpm: UiState.practiceWpm, permissionsGranted }));
}

export function previousStep() {
  goToStep(stepBefore(UiState.onboardingStep, { practiceWpm: UiState.practiceWpm }));
}

// ---- Permissions ----

// The microphone probe listens briefly; a failure to start it counts as no.
async function probeMicrophone() {
  try {
    return (await invoke("request_microphone")) === true;
  } catch {
    return false;
  }
}

export async function permissionsGranted() {
  UiState.permissions = await invoke("get_permissions");
  if (UiState.micProbe !== true) UiState.micProbe = await probeMicrophone();
  return UiState.micProbe;
}

function startPermissionPoll() {
  permissionTimer = setInterval(async () => {
    const timer = permissionTimer;
    try {
      const permissions = await invoke("get_permissions");
      if (timer !== permissionTimer) return; // stopped while it was asked
      UiState.permissions = permissions;
      renderPermissionCards();
    } catch {
      // The next round asks again; the cards keep what they show.
    }
  }, PERMISSION_POLL_MS);
}

function stopPermissionPoll() {
  clearInterval(permissionTimer);
  permissionTimer = null;
}

export function renderPermissionCards() {
  const granted = UiState.micProbe;
  let action;
  if (granted === true) action = '<span class="ok">✓</span>';
  else if (probing) action = '<button type="button" class="btn-black small" data-onb-perm="microphone" disabled>Listening…</button>';
  else {
    const label = granted === false ? "Try again" : "Allow";
    action = `<button type="button" class="btn-black small" data-onb-perm="microphone">${label}</button>`;
  }
  $("onb-perms").innerHTML = `<div class="perm-card">
      <div class="perm-text">
        <strong>${granted === true ? "Can use your microphone" : "Use your microphone"}</strong>
        <span class="why">Only while you hold the key.</span>
      </div>
      ${action}
    </div>`;
  $("onb-perm-note").textContent =
    granted === false
      ? "No sound reached the app. Allow the microphone in Settings → Privacy & security → Microphone, then try again."
      : "";
}

async function retryMicrophone() {
  probing = true;
  renderPermissionCards();
  try {
    UiState.micProbe = await probeMicrophone();
  } finally {
    probing = false;
  }
  renderPermissionCards();
}

// ---- The model step ----

export function renderModelStep() {
  const id = effectiveLocalModel(UiState);
  const model = UiState.models.find((m) => m.id === id);
  if (!model) return;
  const fraction = UiState.downloads.get(id);
  const downloading = fraction !== undefined && !model.downloaded;

  $("onb-model-name").textContent = model.name;
  $("onb-model-desc").textContent = `${model.description} ${formatSize(model.size_mb)}, downloaded once.`;
  showSlogans(downloading);
  $("onb-flow-pct").textContent = downloading ? `Downloading ${model.name}… ${Math.round(fraction * 100)}%` : "";

  const action = $("onb-model-action");
  action.hidden = downloading;
  if (!downloading) {
    action.innerHTML = model.downloaded
      ? '<span class="ok">✓</span> <strong>Downloaded and ready.</strong>'
      : `<button type="button" id="onb-model-download" class="btn-black">Download ${escapeHtml(model.name)} (${formatSize(model.size_mb)})</button>`;
  }
  $("onb-model-next").disabled = !model.downloaded;
  $("onb-model-skip").hidden = model.downloaded;
}

export function showSlogans(on) {
  $("onb-flow").hidden = !on;
  slogansShown = on;
  turnSlogans();
}

// The slogans turn while they show and the window can be seen; shown again,
// they go on with the next one at once.
function turnSlogans() {
  const turning = slogansShown && windowVisible();
  if (turning && sloganTimer === null) {
    showNextSlogan();
    sloganTimer = setInterval(showNextSlogan, SLOGAN_MS);
  } else if (!turning && sloganTimer !== null) {
    clearInterval(sloganTimer);
    sloganTimer = null;
  }
}

export function showNextSlogan() {
  const slogan = modelStepSlogans[sloganCounter % modelStepSlogans.length];
  sloganCounter += 1;
  $("onb-flow-line").innerHTML = slogan
    .split(" ")
    .map((word, n) => {
      const text = escapeHtml(word);
      // data-word: the blurred copy the word comes into focus from.
      const delay = `animation-delay: ${n * SLOGAN_WORD_DELAY_MS}ms`;
      return `<span data-word="${text}" style="${delay}"><span>${text}</span></span>`;
    })
    .join(" ");
}

// ---- The shortcut and practice steps ----

export function renderShortcutStep() {
  const key = currentHotkey(UiState);
  $("onb-keycap-sym").textContent = key.sym;
  $("onb-keycap-name").textContent = key.name;
  $("onb-key-inline").textContent = key.short;
  $("onb-key-inline2").textContent = key.short;
}

export function updatePracticeContinue() {
  $("onb-practice-next").disabled = $("onb-practice").value.trim() === "";
}

// ---- Nice job and savings ----

export function renderNiceJob() {
  const f = niceJobFigures(UiState.practiceWpm);
  const name = UiState.settings.user_name ?? "";
  $("onb-voice-label").textContent = name ? `${name}'s voice` : "Your voice";
  const voice = $("onb-voice-bar");
  voice.textContent = `${f.voiceWpm} words/min`;
  voice.style.width = `${f.voiceWidth}%`;
  const typing = $("onb-typing-bar");
  typing.textContent = `${typingWpm} words/min`;
  typing.style.width = `${f.typingWidth}%`;
  $("onb-times").textContent = f.times;
}

export function renderSavings() {
  const hours = Number($("onb-typing-hours").value);
  const f = savingsFigures(hours, UiState.practiceWpm);
  $("onb-hours").textContent = f.hours;
  $("onb-typing-hours-label").textContent = f.hoursLabel;
  $("onb-finish").textContent = needsSignIn(UiState.auth) ? "Continue" : "Start dictating";
  $("onb-save-basis").textContent = f.basis;
}

// ---- Wiring, once at load ----

// A redraw for the step named only, while it is on screen.
const whileOn = (step, redraw) => () => {
  if (UiState.onboardingStep === step) redraw();
};

async function takeNameAndGoOn() {
  if (UiState.onboardingStep === "welcome") {
    const name = $("onb-name").value.trim();
    if (name !== (UiState.settings.user_name ?? "")) await patchSettings({ user_name: name }, { quiet: true });
  }
  await nextStep();
}

export function wireOnboarding(handed) {
  jobs = takeJobs("the onboarding", handed, ["prepareSignInStep", "startModelDownload", "openShortcutsDialog"]);
  // The keycap shows the dictation key, the model step the models and the
  // download; the Continue of practice waits for the dictated text.
  redrawOn(["all"], whileOn("shortcut", renderShortcutStep));
  redrawOn(["all", "downloads"], whileOn("model", renderModelStep));
  redrawOn(["practice"], updatePracticeContinue);
  window.addEventListener("focus", whileOn("permissions", renderPermissionCards));
  $("replay-setup").addEventListener("click", () => startOnboarding());
  const onboarding = $("onboarding");
  onboarding.addEventListener("click", (e) => {
    const target = e.target instanceof Element ? e.target : null;
    if (!target) return;
    if (target.closest("[data-next]")) takeNameAndGoOn();
    else if (target.closest("[data-back]")) previousStep();
    else if (target.closest("[data-skip-practice]")) goToStep("savings");
    else if (target.closest("[data-onb-perm]")) retryMicrophone();
  });
  $("onb-name").addEventListener("keydown", (e) => {
    if (e.key === "Enter" && !e.isComposing) {
      e.preventDefault();
      takeNameAndGoOn();
    }
  });
  $("onb-model-action").addEventListener("click", (e) => {
    if (e.target instanceof Element && e.target.closest("#onb-model-download")) {
      jobs.startModelDownload(effectiveLocalModel(UiState));
    }
  });
  $("onb-model-skip").addEventListener("click", () => nextStep());
  $("onb-model-next").addEventListener("click", () => nextStep());
  $("onb-edit-shortcut").addEventListener("click", () => jobs.openShortcutsDialog());
  $("onb-key-no").addEventListener("click", () => {
    $("onb-key-help").hidden = false;
  });
  $("onb-practice").addEventListener("input", updatePracticeContinue);
  $("onb-try-again").addEventListener("click", () => {
    $("onb-practice").value = "";
    UiState.practiceWpm = null;
    updatePracticeContinue();
    $("onb-practice").focus();
  });
  $("onb-practice-next").addEventListener("click", () => nextStep());
  $("onb-typing-hours").addEventListener("input", renderSavings);
  $("onb-finish").addEventListener("click", () => {
    if (needsSignIn(UiState.auth)) goToStep("signin");
    else finishOnboarding();
  });
  listen("hotkey-state", ({ payload }) => {
    $("onb-keycap").classList.toggle("down", payload === true);
  });
  onWindowVisibility(turnSlogans);
}
