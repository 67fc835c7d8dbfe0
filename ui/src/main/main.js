// The main window's script, above every screen: it wires the core and each
// screen once, handing a screen the jobs of the others that it asks for, then
// the start sequence fills the state and chooses what to show. Screens
// register their redraws as they are wired, so the wiring order below is the
// order in which renderAll redraws them.
import { invoke } from "../bridge.js";
import { needsSignIn } from "../lib/account.js";
import { effectiveProvider, isReadyToDictate } from "../lib/engine.js";
import { wireMotion } from "./motion.js";
import { prepareSignInStep, wireAuthPanel } from "./screens/auth-panel.js";
import { wireDictionary } from "./screens/dictionary.js";
import { confirmClearHistory, openTryIt, wireHome } from "./screens/home.js";
import { wireInsights } from "./screens/insights.js";
import { startModelDownload, wireModels } from "./screens/models.js";
import { finishOnboarding, showSignInOnly, startOnboarding, wireOnboarding } from "./screens/onboarding.js";
import { showAppInfo, wireAboutPane, wirePrivacyPane } from "./screens/privacy-about.js";
import { openShortcutsDialog, showLaunchAtLogin, wireGeneralPane } from "./screens/settings-general.js";
import { wireSnippets } from "./screens/snippets.js";
import { wireStatusCard } from "./screens/status-card.js";
import { renderUpdateCard, wireUpdateCard } from "./screens/update-card.js";
import { renderAll, showAppShell, showPage, wireShell } from "./shell.js";
import { UiState } from "./state.js";

async function startUi() {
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

wireShell();
wireMotion();
wireStatusCard({ openTryIt });
wireHome();
wireInsights();
wireGeneralPane();
wireModels();
wireDictionary();
wireSnippets();
wirePrivacyPane({ confirmClearHistory });
wireAuthPanel({ finishOnboarding, showSignInOnly });
wireAboutPane();
wireUpdateCard();
wireOnboarding({ prepareSignInStep, startModelDownload, openShortcutsDialog });
startUi();
