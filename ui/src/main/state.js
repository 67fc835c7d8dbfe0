// UiState: the main window's one client state, filled by startUi and read by
// every screen. Settings live here from the start on and are never read back
// from the program after a save.
export const UiState = {
  platform: null,
  settings: null,
  models: [],
  ramGb: 0,
  history: [],
  cloudUsage: null,
  permissions: { accessibility: false, input_monitoring: false, microphone: false },
  auth: { configured: false, user: null },
  downloads: new Map(), // model id -> fraction downloaded, while a download runs
  micProbe: null, // null: never probed; true or false: the last probe
  onboardingStep: null,
  signInOnly: false,
  practiceWpm: null,
  updateState: "idle",
  updateInfo: null,
  updateProgress: 0,
  updateError: "",
  appVersion: "",
  updatesConfigured: true, // false when app_info says this build cannot update itself
};
