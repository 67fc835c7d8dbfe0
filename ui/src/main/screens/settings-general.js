// Settings > General (data-spane "general") and the Shortcuts dialog.

export function renderGeneralPane() {}

// The launch-at-login switch #gen-login, from get_launch_at_login at start.
export function showLaunchAtLogin(enabled) {}

// The permission list #perm-list and #perm-hint, redrawn by refreshPermissions.
export function renderPermissionList() {}

export function wireGeneralPane() {}
