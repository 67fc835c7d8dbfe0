// The sign-in panel (#auth-panel, the onboarding step "signin") and
// Settings > Account (data-spane "account").

export function renderAccount() {}

export function wireAuthPanel() {}
