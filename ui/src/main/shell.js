// The frame of the main window: the start sequence, the redraw of every
// screen, saving the settings, navigation, and the refresh on focus.
import { invoke } from "../bridge.js";
import { needsSignIn } from "../lib/account.js";
import { effectiveProvider, isModelDownloaded, isReadyToDictate } from "../lib/engine.js";
import { renderAccount } from "./screens/auth-panel.js";
import { renderDictionary } from "./screens/dictionary.js";
import { renderHome } from "./screens/home.js";
import { renderInsights } from "./screens/insights.js";
import { renderCloudCard, renderModelsPage } from "./screens/models.js";
import { renderModelStep, renderPermissionCards, renderShortcutStep, showSignInOnly, startOnboarding } from "./screens/onboarding.js";
import { renderAboutHowto, renderPrivacyPane, showAppInfo } from "./screens/privacy-about.js";
import { renderGeneralPane, renderPermissionList, showLaunchAtLogin } from "./screens/settings-general.js";
import { renderSnippets } from "./screens/snippets.js";
import { renderUpdateCard } from "./screens/update-card.js";
import { renderAccountChip, renderStatusCard } from "./sidebar.js";
import { UiState } from "./state.js";
import { showToast } from "./toast.js";

const SAVE_DELAY_MS = 500;
const AUTH_REFRESH_SPACING_MS = 30_000;

let saveTimer = null;
let lastAuthRefresh = null; // performance.now() when the last refreshAuth began

export async function startUi() {
  try {
    UiState.platform = await invoke("platform_name");
    UiState.settings = await invoke("get_settings");
    UiState.models = await invoke("local_models");
    UiState.ramGb = (await invoke("machine_info")).ram_gb;
    UiState.history = await invoke("get_history");
    UiState.cloudUsage = await invoke("cloud_usage");
    UiState.permissions = await invoke("get_permissions");
    showLaunchAtLogin(await invoke("get_launch_at_login"));
    const info = await invoke("app_info");
    UiState.appVersion = info.version;
    UiState.updatesConfigured = info.updates_configured !== false;
    showAppInfo(info);
    renderUpdateCard();
    UiState.auth = await invoke("auth_status");
    renderAll();
    chooseView();
  } catch (e) {
    // Nothing to show without the state: say why instead of staying blank.
    const failure = document.getElementById("start-error");
    failure.textContent = String(e);
    failure.hidden = false;
  }
}

function chooseView() {
  if (!UiState.settings.onboarded) {
    startOnboarding();
  } else if (needsSignIn(UiState.auth)) {
    showSignInOnly();
  } else {
    showAppShell();
    if (!isReadyToDictate(UiState)) showPage("models", effectiveProvider(UiState) === "local" ? "local" : "cloud");
  }
}

export function showAppShell() {
  document.getElementById("onboarding").hidden = true;
  document.getElementById("app").hidden = false;
}

export function appShellShown() {
  return !document.getElementById("app").hidden;
}

export function showOnboardingContainer() {
  document.getElementById("app").hidden = true;
  document.getElementById("onboarding").hidden = false;
}

export function renderAll() {
  renderStatusCard();
  renderHome();
  renderInsights();
  renderGeneralPane();
  renderModelsPage();
  renderCloudCard();
  renderDictionary();
  renderSnippets();
  renderPrivacyPane();
  renderAccount();
  renderAccountChip();
  renderAboutHowto();
  if (UiState.onboardingStep === "shortcut") renderShortcutStep();
  else if (UiState.onboardingStep === "model") renderModelStep();
}

export async function patchSettings(partial, options = {}) {
  UiState.settings = { ...UiState.settings, ...partial };
  renderAll();
  await persistSettings(options);
}

// Sends the whole settings object as it stands when the send runs, so a
// cancelled delayed send goes out with the later one.
async function sendSettings(quiet) {
  try {
    await invoke("save_settings", { settings: UiState.settings });
    if (!quiet) showToast("Saved");
  } catch (e) {
    showToast(String(e), true);
  }
}

export async function persistSettings({ quiet = false, debounce = false } = {}) {
  clearTimeout(saveTimer);
  saveTimer = null;
  if (debounce) {
    saveTimer = setTimeout(() => {
      saveTimer = null;
      sendSettings(quiet);
    }, SAVE_DELAY_MS);
    return;
  }
  await sendSettings(quiet);
}

// ---- Navigation ----

export function showPage(name, tab) {
  for (const item of document.querySelectorAll(".nav-item[data-page]")) {
    item.classList.toggle("active", item.dataset.page === name);
  }
  for (const page of document.querySelectorAll(".page")) page.classList.toggle("active", page.id === `page-${name}`);
  if (tab) selectModelsTab(tab);
  document.getElementById("content").scrollTop = 0;
  if (name === "settings") refreshPermissions().catch(() => {});
}

export function selectModelsTab(tab) {
  for (const el of document.querySelectorAll("[data-tab]")) el.classList.toggle("active", el.dataset.tab === tab);
  document.getElementById("models-local").hidden = tab !== "local";
  document.getElementById("models-cloud").hidden = tab !== "cloud";
}

function selectSettingsPane(tab) {
  document.querySelector(`[data-stab="${tab}"]`)?.click();
}

export function openAboutPane() {
  showPage("settings");
  selectSettingsPane("about");
}

// ---- Refresh on focus ----

export async function refreshPermissions() {
  UiState.permissions = await invoke("get_permissions");
  renderPermissionList();
  renderStatusCard();
}

export async function refreshModels() {
  const models = await invoke("local_models");
  if (models.some((m) => m.downloaded !== isModelDownloaded(UiState, m.id))) {
    UiState.models = models;
    renderAll();
  }
}

export async function refreshAuth() {
  if (UiState.auth?.user == null) return;
  const now = performance.now();
  if (lastAuthRefresh !== null && now - lastAuthRefresh < AUTH_REFRESH_SPACING_MS) return;
  lastAuthRefresh = now; // before the await: focus events meanwhile start no second call
  UiState.auth = await invoke("auth_status");
  if (UiState.auth?.user == null) renderAll();
}

function refreshOnFocus() {
  const quietly = () => {};
  refreshPermissions().catch(quietly);
  if (UiState.onboardingStep === "permissions") renderPermissionCards();
  refreshModels().catch(quietly);
  refreshAuth().catch(quietly);
}

// ---- Wiring, once at load ----

export function wireShell() {
  document.addEventListener("click", (e) => {
    const target = e.target instanceof Element ? e.target : null;
    if (!target) return;
    const goto = target.closest("[data-goto]");
    if (goto) {
      e.preventDefault();
      const [page, tab] = goto.dataset.goto.split(":");
      showPage(page, tab);
      return;
    }
    const navItem = target.closest(".nav-item[data-page]");
    if (navItem) {
      showPage(navItem.dataset.page);
      return;
    }
    const modelsTab = target.closest("[data-tab]");
    if (modelsTab) {
      selectModelsTab(modelsTab.dataset.tab);
      return;
    }
    const settingsTab = target.closest("[data-stab]");
    if (settingsTab) {
      const pane = settingsTab.dataset.stab;
      for (const el of document.querySelectorAll("[data-stab]")) el.classList.toggle("active", el === settingsTab);
      for (const el of document.querySelectorAll("[data-spane]")) el.hidden = el.dataset.spane !== pane;
    }
  });
  document.getElementById("replay-setup").addEventListener("click", () => startOnboarding());
  document.getElementById("update-chip").addEventListener("click", () => openAboutPane());
  document.getElementById("account-chip").addEventListener("click", () => {
    showPage("settings");
    selectSettingsPane("account");
  });
  window.addEventListener("focus", refreshOnFocus);
}
