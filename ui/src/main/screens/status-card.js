// The sidebar's status card: ready or not, the key and the engine, and a
// button to try dictating or to finish the setup. The sidebar's page buttons
// belong to the shell's navigation, its chips to the screens whose state they
// show (auth-panel.js, update-card.js) and the Setup guide to onboarding.js.
import { currentHotkey, effectiveProvider, isReadyToDictate } from "../../lib/engine.js";
import { engineName } from "../../lib/names.js";
import { redrawOn, showPage, takeJobs } from "../shell.js";
import { UiState } from "../state.js";

let jobs = null; // of other screens, handed over when this one is wired

export function renderStatusCard() {
  const provider = effectiveProvider(UiState);
  const ready = isReadyToDictate(UiState);
  document.getElementById("status-dot").classList.toggle("warn", !ready);
  document.getElementById("status-title").textContent = ready ? "Ready to dictate" : "Setup needed";
  document.getElementById("status-sub").textContent = ready
    ? `Hold ${currentHotkey(UiState).short} \u00b7 ${engineName(UiState, provider)}`
    : "Download a speech model to start.";
  const button = document.getElementById("status-btn");
  button.textContent = ready ? "Try it" : "Finish setup";
  button.onclick = ready
    ? () => jobs.openTryIt()
    : () => showPage("models", provider === "local" ? "local" : "cloud");
}

// Readiness follows the settings and the models, the usage (which can turn
// the cloud off) and the permissions.
export function wireStatusCard(handed) {
  jobs = takeJobs("the status card", handed, ["openTryIt"]);
  redrawOn(["all", "usage", "permissions"], renderStatusCard);
}
