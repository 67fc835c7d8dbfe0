// The Insights page (page-insights): speaking statistics, top applications,
// streaks and the activity heat map.

export function renderInsights() {}

export function wireInsights() {}
