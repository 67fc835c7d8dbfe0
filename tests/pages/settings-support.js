// Shared by the Settings tests: the main window of an onboarded, signed-in
// user with "base" downloaded, opened on a Settings pane.
import { fixtures, modelsWith } from "./harness.js";

export const signedIn = Object.freeze({ configured: true, user: fixtures.user });
export const onboarded = (more = {}) => ({ ...fixtures.settings, onboarded: true, ...more });

// pages: a pageSuite(); answers are laid over the signed-in defaults.
export async function openSettingsPane(pages, t, pane, answers = {}) {
  const opened = await pages.open(t, "/index.html", {
    sources: true,
    paused: true,
    answers: { get_settings: onboarded(), auth_status: signedIn, local_models: modelsWith("base"), ...answers },
  });
  const { page } = opened;
  await page.waitForFunction(() => !document.getElementById("app").hidden, null, { polling: 20 });
  await page.click(".nav-item[data-page=settings]");
  await page.click(`[data-stab=${pane}]`);
  return opened;
}

export const toast = (page) =>
  page.$eval("#toast", (el) => (el.hidden ? null : { text: el.textContent, error: el.classList.contains("error") }));
