// Onboarding (#onboarding) and its sign-in-only mode. Until the flow is built,
// starting it only switches the containers.
import { showOnboardingContainer } from "../shell.js";
import { UiState } from "../state.js";

export function startOnboarding() {
  UiState.signInOnly = false;
  showOnboardingContainer();
}

export function showSignInOnly() {
  UiState.signInOnly = true;
  showOnboardingContainer();
}

export function renderShortcutStep() {}

export function renderModelStep() {}

export function renderPermissionCards() {}

// Subscribes to "hotkey-state" and wires the flow's controls; once, at load.
export function wireOnboarding() {}
