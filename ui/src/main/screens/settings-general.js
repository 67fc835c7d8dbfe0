// Settings > General (data-spane "general") and the Shortcuts dialog, which
// the onboarding's shortcut step opens too.
import { invoke } from "../../bridge.js";
import { hasAccountBackend } from "../../lib/account.js";
import {
  automaticModel,
  chosenProvider,
  cloudProviders,
  currentHotkey,
  effectiveLocalModel,
  hotkeyTable,
  isModelDownloaded,
  languageTable,
  usableCloudProviders,
} from "../../lib/engine.js";
import { escapeHtml } from "../../lib/format.js";
import { modelName } from "../../lib/names.js";
import { onBackdropClick } from "../backdrop.js";
import { patchSettings, redrawOn, refreshPermissions } from "../shell.js";
import { UiState } from "../state.js";
import { showToast } from "../toast.js";

const DEFAULT_HOTKEY = "right_control";
const DEFAULT_MAX_RECORDING_MINS = 20;
const PERMISSION_RECHECK_MS = 1500;

const byId = (id) => document.getElementById(id);

function keyCap(short) {
  return `<kbd class="kbd">${escapeHtml(short)}</kbd>`;
}

// Replaces a select's options; labels and values go in as text.
function fillOptions(select, options) {
  select.replaceChildren(...options.map(({ value, label }) => new Option(label, value)));
}

export function renderGeneralPane() {
  const settings = UiState.settings;
  if (!settings) return;
  // The choice shown is the one the program follows; without an account
  // backend the cloud cannot be chosen at all, so it is left out.
  const local = chosenProvider(UiState) === "local";
  for (const choice of document.querySelectorAll("[data-engine]")) {
    choice.classList.toggle("selected", (choice.dataset.engine === "local") === local);
  }
  document.querySelector('[data-engine="cloud"]').hidden = !hasAccountBackend(UiState.auth);

  const providers = usableCloudProviders(UiState);
  byId("engine-local").hidden = !local;
  byId("engine-cloud").hidden = local || providers.length === 0;
  byId("engine-cloud-empty").hidden = local || providers.length > 0;

  const modelSelect = byId("gen-local-model");
  fillOptions(modelSelect, [
    { value: "auto", label: `Automatic (${modelName(UiState, automaticModel(UiState))})` },
    ...UiState.models.map((m) => ({ value: m.id, label: m.downloaded ? m.name : `${m.name} \u00b7 not downloaded` })),
  ]);
  modelSelect.value = settings.local_model;

  const effective = effectiveLocalModel(UiState);
  const name = escapeHtml(modelName(UiState, effective));
  byId("gen-local-hint").innerHTML = isModelDownloaded(UiState, effective)
    ? `${name} is downloaded and ready. Runs entirely on this computer.`
    : `${name} isn't downloaded yet. <a href="#" data-goto="models:local">Download it in Models</a>.`;

  const providerSelect = byId("gen-cloud-provider");
  fillOptions(
    providerSelect,
    providers.map((id) => ({ value: id, label: cloudProviders.find((p) => p.id === id)?.name ?? id })),
  );
  if (!local) providerSelect.value = settings.stt_provider;
  byId("gen-cloud-hint").textContent = cloudProviders.find((p) => p.id === settings.stt_provider)?.blurb ?? "";

  renderLanguageSelect(settings.stt_language ?? "");

  const nameField = byId("gen-name");
  if (document.activeElement !== nameField) nameField.value = settings.user_name ?? "";

  const short = currentHotkey(UiState).short;
  byId("shortcut-summary").innerHTML =
    `<div class="summary-row"><span class="summary-text">Push to talk</span>${keyCap(short)}</div>` +
    `<div class="summary-row"><span class="summary-text">Hands-free</span>` +
    `<span><span class="summary-text">Double-tap </span>${keyCap(short)}</span></div>` +
    `<div class="summary-row"><span class="summary-text">Maximum recording</span>` +
    `<strong>${escapeHtml(settings.max_recording_mins)} min</strong></div>`;
}

// The list is built once and afterwards only grows: a language code that the
// table lacks (settings.json can be edited by hand) becomes one more choice.
function renderLanguageSelect(language) {
  const select = byId("gen-language");
  if (select.options.length === 0) fillOptions(select, languageTable);
  const known = [...select.options].some((o) => o.value === language);
  if (language !== "" && !known) select.add(new Option(language, language));
  select.value = language;
}

// ---- Launch at login ----

export function showLaunchAtLogin(enabled) {
  byId("gen-login").checked = enabled === true;
}

async function changeLaunchAtLogin(checkbox) {
  const enabled = checkbox.checked;
  try {
    await invoke("set_launch_at_login", { enabled });
    showToast(enabled ? "Will start at login" : "Won't start at login");
  } catch (e) {
    checkbox.checked = !enabled;
    showToast(String(e), true);
  }
}

// ---- Permissions ----

export function renderPermissionList() {
  const probe = UiState.micProbe;
  const state =
    probe === true
      ? `<span class="badge">Granted</span>`
      : `<button type="button" class="btn-soft small" data-perm="microphone">${probe === null ? "Check" : "Grant"}</button>`;
  byId("perm-list").innerHTML = `<li><span>Microphone <span class="why">\u2014 audio recording</span></span>${state}</li>`;
  byId("perm-hint").textContent = "";
}

async function checkMicrophone() {
  try {
    UiState.micProbe = (await invoke("request_microphone")) === true;
  } catch {
    UiState.micProbe = false; // a probe that fails counts as no microphone
  }
  try {
    // Opens the system's sound settings, where a microphone can be chosen.
    if (!UiState.micProbe) await invoke("request_permission", { kind: "microphone" });
  } catch (e) {
    showToast(String(e), true);
  }
  setTimeout(() => refreshPermissions().catch(() => {}), PERMISSION_RECHECK_MS);
}

// ---- Engine choice ----

function chooseEngine(engine) {
  if (engine === "local") {
    patchSettings({ stt_provider: "local" });
    return;
  }
  const providers = usableCloudProviders(UiState);
  const current = UiState.settings.stt_provider;
  const provider = current !== "local" && providers.includes(current) ? current : (providers[0] ?? "sarvam");
  // Nobody can use the cloud yet: the choice is kept, and the pane says why.
  patchSettings({ stt_provider: provider }, { quiet: providers.length === 0 });
}

// ---- The Shortcuts dialog ----

function hotkeyRows() {
  return hotkeyTable[UiState.platform] ?? hotkeyTable.windows;
}

export function openShortcutsDialog() {
  const key = currentHotkey(UiState);
  const select = byId("sc-hotkey");
  fillOptions(select, hotkeyRows().map((row) => ({ value: row.id, label: row.label })));
  select.value = key.id;
  byId("sc-max").value = String(UiState.settings?.max_recording_mins);
  byId("sc-double").textContent = key.short;
  byId("shortcuts-modal").hidden = false;
}

export function closeShortcutsDialog() {
  byId("shortcuts-modal").hidden = true;
}

async function resetShortcuts() {
  await patchSettings({ hotkey: DEFAULT_HOTKEY, max_recording_mins: DEFAULT_MAX_RECORDING_MINS });
  openShortcutsDialog();
}

// ---- Wiring, once at load ----

export function wireGeneralPane() {
  redrawOn(["all"], renderGeneralPane);
  redrawOn(["permissions"], renderPermissionList);
  for (const choice of document.querySelectorAll("[data-engine]")) {
    choice.addEventListener("click", () => chooseEngine(choice.dataset.engine));
  }
  byId("gen-local-model").addEventListener("change", (e) => patchSettings({ local_model: e.target.value }));
  byId("gen-cloud-provider").addEventListener("change", (e) => patchSettings({ stt_provider: e.target.value }));
  byId("gen-language").addEventListener("change", (e) => patchSettings({ stt_language: e.target.value }));
  // "change" fires when the field is committed (Enter or leaving it), not per keystroke.
  byId("gen-name").addEventListener("change", (e) => patchSettings({ user_name: e.target.value.trim() }));
  byId("gen-login").addEventListener("change", (e) => changeLaunchAtLogin(e.target));
  byId("perm-list").addEventListener("click", (e) => {
    if (e.target instanceof Element && e.target.closest("[data-perm]")) checkMicrophone();
  });

  byId("open-shortcuts").addEventListener("click", () => openShortcutsDialog());
  byId("shortcuts-close").addEventListener("click", () => closeShortcutsDialog());
  byId("sc-done").addEventListener("click", () => closeShortcutsDialog());
  onBackdropClick(byId("shortcuts-modal"), closeShortcutsDialog);
  byId("sc-hotkey").addEventListener("change", async (e) => {
    await patchSettings({ hotkey: e.target.value });
    byId("sc-double").textContent = currentHotkey(UiState).short;
  });
  byId("sc-max").addEventListener("change", (e) => patchSettings({ max_recording_mins: Number(e.target.value) }));
  byId("sc-reset").addEventListener("click", () => resetShortcuts());
}
