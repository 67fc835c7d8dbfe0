// Settings > Privacy and Settings > About (data-spane "privacy" and "about").

export function renderPrivacyPane() {}

// #about-version and #about-folder-path from the app_info answer at start.
export function showAppInfo(info) {}

// The how-to line #about-howto, redrawn with every renderAll.
export function renderAboutHowto() {}

export function wirePrivacyAbout() {}
