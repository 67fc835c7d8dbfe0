// The Models page (page-models): on-device models in #models-local, with their
// downloads and a test recording, and the cloud engine card with its usage
// meter in #models-cloud; the tabs themselves belong to the shell.
import { invoke, listen } from "../../bridge.js";
import { hasAccountBackend } from "../../lib/account.js";
import { cloudProviders, effectiveLocalModel } from "../../lib/engine.js";
import { escapeHtml, formatSize } from "../../lib/format.js";
import {
  downloadingText,
  modelFit,
  transcriptionMeta,
  tryTimerText,
  usageNote,
  usageRows,
} from "../../lib/models.js";
import { modelName } from "../../lib/names.js";
import { confirmDialog } from "../confirm.js";
import { patchSettings, redrawOn, renderAll, stateChanged } from "../shell.js";
import { UiState } from "../state.js";
import { showToast } from "../toast.js";

const TRY_TICK_MS = 250;

// The test recording: a test runs exactly while tryTimer is set. Its start
// is on the monotonic clock, so a change of the wall clock cannot stop it
// early or late. tryFinishing covers the transcription after the stop, while
// the button belongs to the test too.
let tryTimer = null;
let tryStartedAt = 0;
let tryFinishing = false;

const byId = (id) => document.getElementById(id);

// ---- On this computer ----

function adviceMarkup() {
  const ram = `<strong>This computer has ${Math.round(UiState.ramGb)} GB of RAM.</strong>`;
  const chosen = UiState.settings.local_model;
  if (chosen === "auto") {
    return `${ram} Automatic is on: ${escapeHtml(modelName(UiState, effectiveLocalModel(UiState)))} is used.`;
  }
  return (
    `${ram} You picked ${escapeHtml(modelName(UiState, chosen))}. ` +
    `<button type="button" id="use-auto" class="text-link">Let the app choose</button>`
  );
}

function actionsMarkup(model, inUse) {
  const id = escapeHtml(model.id);
  const progress = UiState.downloads.get(model.id);
  if (progress !== undefined) {
    return (
      `<progress max="1" value="${progress}" data-progress="${id}"></progress>` +
      `<span class="hint">${downloadingText(progress)}</span>`
    );
  }
  const deleteButton = `<button type="button" class="link-btn" data-delete="${id}">Delete</button>`;
  if (model.downloaded && inUse) {
    const automatic = UiState.settings.local_model === "auto" ? " (automatic)" : "";
    return `<span class="model-status">In use${automatic}</span>${deleteButton}`;
  }
  if (model.downloaded) {
    return `<button type="button" class="btn-soft small" data-use="${id}">Use</button>${deleteButton}`;
  }
  return (
    `<button type="button" class="btn-black small" data-download="${id}">Download</button>` +
    `<span class="hint">${escapeHtml(formatSize(model.size_mb))}, one time</span>`
  );
}

function modelCardMarkup(model, inUseId) {
  const fit = modelFit(model, UiState.ramGb);
  const size = formatSize(model.size_mb) + (model.downloaded ? " \u00b7 downloaded" : "");
  return `<div class="card model-card">
    <div class="model-text">
      <h2>${escapeHtml(model.name)}</h2>
      <p class="model-size">${escapeHtml(size)}</p>
      <p>${escapeHtml(model.description)}</p>
      <p class="${fit.warn ? "model-fit warn" : "model-fit"}">${escapeHtml(fit.text)}</p>
    </div>
    <div class="model-actions">${actionsMarkup(model, model.id === inUseId)}</div>
  </div>`;
}

function renderTryModelSelect() {
  const select = byId("try-model");
  const remembered = select.value || effectiveLocalModel(UiState);
  const downloaded = UiState.models.filter((m) => m.downloaded);
  select.innerHTML = downloaded.length
    ? downloaded.map((m) => `<option value="${escapeHtml(m.id)}">${escapeHtml(m.name)}</option>`).join("")
    : `<option value="">Download a model first</option>`;
  select.value = downloaded.some((m) => m.id === remembered) ? remembered : select.options[0].value;
  if (tryTimer === null && !tryFinishing) byId("try-btn").disabled = downloaded.length === 0;
}

export function renderModelsPage() {
  byId("model-advice").innerHTML = adviceMarkup();
  const inUse = effectiveLocalModel(UiState);
  byId("model-list").innerHTML = UiState.models.map((m) => modelCardMarkup(m, inUse)).join("");
  renderTryModelSelect();
}

// Also serves the onboarding model step, which hears the download as a
// change. Settles after the download ended, its outcome was shown and the
// model list was reloaded.
export async function startModelDownload(id) {
  UiState.downloads.set(id, 0);
  renderModelsPage();
  stateChanged("downloads");
  try {
    await invoke("download_model", { id });
    showToast("Model downloaded");
  } catch (e) {
    // The program's text is the cause (offline: only the transport's words).
    showToast(`Couldn't download ${modelName(UiState, id)}: ${String(e)}`, true);
  }
  UiState.downloads.delete(id);
  await reloadModels();
}

export async function reloadModels() {
  UiState.models = await invoke("local_models");
  renderAll();
}

// Moves the bar and the percentage in place. Redrawing the cards instead
// would replace the buttons under the pointer, losing any click whose press
// and release straddle an event; they are redrawn only when the card does not
// show the download yet.
function showDownloadProgress(id, fraction) {
  const bar = byId("model-list").querySelector(`progress[data-progress="${CSS.escape(id)}"]`);
  if (!bar) {
    renderModelsPage();
    return;
  }
  bar.value = fraction;
  bar.nextElementSibling.textContent = downloadingText(fraction); // the hint beside it
}

function onDownloadProgress({ payload }) {
  const { id, downloaded, total } = payload ?? {};
  // Only downloads this window started, and only with a known length.
  if (!UiState.downloads.has(id) || !total) return;
  UiState.downloads.set(id, downloaded / total);
  showDownloadProgress(id, downloaded / total);
  stateChanged("downloads");
}

async function deleteModel(id) {
  const model = UiState.models.find((m) => m.id === id);
  if (!model) return;
  const confirmed = await confirmDialog(
    `Delete ${model.name}?`,
    `This frees ${formatSize(model.size_mb)} on this computer. You can download it again any time.`,
    "Delete",
  );
  if (!confirmed) return;
  try {
    await invoke("delete_model", { id });
    await reloadModels();
    showToast("Deleted");
  } catch (e) {
    showToast(String(e), true);
  }
}

// ---- Test recording ----

export async function startTryRecording() {
  const limitSecs = UiState.settings.max_recording_mins * 60;
  const box = byId("try-result");
  box.hidden = false;
  box.classList.remove("error");
  try {
    await invoke("start_test_recording");
  } catch (e) {
    box.classList.add("error");
    box.textContent = String(e);
    return;
  }
  // A second click while the first start was on its way: the program kept
  // the one recording, and the first start runs its timer.
  if (tryTimer !== null) return;
  tryStartedAt = performance.now();
  box.textContent = "Listening\u2026 speak now, then click Stop.";
  byId("try-btn").textContent = "Stop + transcribe";
  const timer = byId("try-timer");
  timer.hidden = false;
  const tick = () => {
    const elapsed = (performance.now() - tryStartedAt) / 1000;
    timer.textContent = tryTimerText(elapsed, limitSecs);
    if (elapsed >= limitSecs) finishTryRecording();
  };
  tryTimer = setInterval(tick, TRY_TICK_MS);
  tick();
}

export async function finishTryRecording() {
  // Cleared before the stop is sent, so the limit and a click cannot both stop it.
  clearInterval(tryTimer);
  tryTimer = null;
  tryFinishing = true;
  const box = byId("try-result");
  const button = byId("try-btn");
  byId("try-timer").hidden = true;
  button.disabled = true;
  button.textContent = "Transcribing\u2026";
  box.textContent = "Transcribing\u2026";
  try {
    const result = await invoke("stop_test_recording", { model: byId("try-model").value || null });
    box.innerHTML =
      escapeHtml(result.text || "(no speech detected)") + `<span class="meta">${escapeHtml(transcriptionMeta(result))}</span>`;
  } catch (e) {
    box.classList.add("error");
    box.textContent = String(e);
  }
  tryFinishing = false;
  button.disabled = false;
  button.textContent = "Start recording";
}

// ---- Cloud ----

export function renderUsageMeter() {
  const status = UiState.cloudUsage;
  if (status == null) return "";
  const rows = usageRows(status)
    .map(
      (row) =>
        `<div class="usage-row"><span>${row.label}</span><span class="usage-figures">${escapeHtml(row.figures)}</span></div>` +
        `<progress max="1" value="${row.value}"></progress>`,
    )
    .join("");
  return `<div class="usage-meter">${rows}<p class="usage-note hint">${escapeHtml(usageNote(status))}</p></div>`;
}

export function renderCloudCard() {
  // Without an account backend the cloud engine cannot be used: no tab for it.
  document.querySelector('[data-tab="cloud"]').hidden = !hasAccountBackend(UiState.auth);
  const [provider] = cloudProviders;
  let body;
  if (UiState.auth?.user != null) {
    const used = UiState.settings.stt_provider === "sarvam";
    const left = used ? `<span class="hint">\u00b7 used for dictation</span>` : "";
    const right = used
      ? ""
      : `<button type="button" class="btn-soft small" data-use-stt="${escapeHtml(provider.id)}">Use for dictation</button>`;
    body = `<div class="provider-connected"><span>${left}</span><span>${right}</span></div>${renderUsageMeter()}`;
  } else {
    body = `<p class="hint">Sign in to use it.</p>`;
  }
  byId("provider-list").innerHTML = `<div class="card provider-card">
    <div class="provider-head"><h2>${escapeHtml(provider.name)}</h2></div>
    <p class="desc">${escapeHtml(provider.blurb)}</p>
    ${body}
  </div>`;
}

// ---- Wiring, once at load ----

// Subscribes to "model-download" and wires the page's controls; the cloud
// card, with its usage meter, also follows the usage.
export function wireModels() {
  redrawOn(["all"], renderModelsPage);
  redrawOn(["all", "usage"], renderCloudCard);
  listen("model-download", onDownloadProgress);
  byId("model-list").addEventListener("click", (e) => {
    const button = e.target instanceof Element ? e.target.closest("button") : null;
    if (!button) return;
    if (button.dataset.download !== undefined) startModelDownload(button.dataset.download);
    else if (button.dataset.use !== undefined) patchSettings({ local_model: button.dataset.use, stt_provider: "local" });
    else if (button.dataset.delete !== undefined) deleteModel(button.dataset.delete);
  });
  byId("model-advice").addEventListener("click", (e) => {
    if (e.target instanceof Element && e.target.closest("#use-auto")) patchSettings({ local_model: "auto" });
  });
  byId("try-btn").addEventListener("click", () => {
    if (tryTimer !== null) finishTryRecording();
    else startTryRecording();
  });
  byId("provider-list").addEventListener("click", (e) => {
    const button = e.target instanceof Element ? e.target.closest("[data-use-stt]") : null;
    if (button) patchSettings({ stt_provider: button.dataset.useStt });
  });
}
