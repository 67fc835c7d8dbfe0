// Formatting helpers shared by the main window's screens. No DOM, no bridge:
// the locale is an argument (undefined means the webview's default) and local
// dates follow the runtime's time zone.

const HTML_ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

// Every text from the user, the history or the backend passes through this
// before it is put into markup.
export function escapeHtml(text) {
  return String(text ?? "").replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}

// One decimal with a final ".0" dropped: 12.3, 1000, 1.3.
function oneDecimal(value) {
  return value.toFixed(1).replace(/\.0$/, "");
}

export function formatCount(count, locale) {
  if (count >= 1_000_000) return `${oneDecimal(count / 1_000_000)}M`;
  if (count >= 10_000) return `${oneDecimal(count / 1_000)}K`;
  return count.toLocaleString(locale);
}

export function formatMinutes(minutes) {
  if (minutes < 1) return `${Math.round(minutes * 60)}s`;
  let hours = Math.floor(minutes / 60);
  let rest = Math.round(minutes - hours * 60);
  if (hours >= 1 && rest === 60) {
    hours += 1;
    rest = 0;
  }
  return hours >= 1 ? `${hours}h ${rest}m` : `${rest}m`;
}

export function formatSize(megabytes) {
  return megabytes >= 1000 ? `~${(megabytes / 1000).toFixed(2)} GB` : `~${megabytes} MB`;
}

// Seconds as "m:ss", the minutes unpadded; fractions of a second dropped.
export function formatClock(seconds) {
  const whole = Math.max(0, Math.floor(seconds));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}

// The local calendar day of a time in ms, month counted from 0; only for
// comparing and grouping days.
export function dayKey(ms) {
  const d = new Date(ms);
  return `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;
}
