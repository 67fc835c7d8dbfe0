// Texts and figures of the Models page: the memory fit of a model, the cloud
// usage meter, the test recording's timer and result line. No DOM; the locale
// is an argument (undefined means the webview's default).
import { formatClock } from "./format.js";

// Half a gigabyte of slack: a machine sold with 8 GB reports a little less.
const FIT_SLACK_GB = 0.5;

// The fit line of a model card. A memory size of 0 (unknown) never warns.
export function modelFit(model, ramGb) {
  if (ramGb > 0 && ramGb + FIT_SLACK_GB < model.min_ram_gb) {
    return {
      warn: true,
      text: `Needs ${model.min_ram_gb} GB+ RAM. On this computer it may be slow or fail to load; Quillora Lite is used if it does.`,
    };
  }
  return { warn: false, text: `Runs well with ${model.min_ram_gb} GB+ RAM.` };
}

// The hint under a download's progress bar.
export function downloadingText(fraction) {
  return `Downloading\u2026 ${Math.round(fraction * 100)}%`;
}

// A bar's value, 0 to 1. A limit of 0 is full once anything was used and
// empty before; the progress element refuses a value that is not finite.
export function usageFraction(used, limit) {
  const fraction = Math.min(1, used / limit);
  return Number.isFinite(fraction) ? Math.max(0, fraction) : 0;
}

// amount / unit with one decimal, halves up (scaled first, so 1250 ms is 1.3 s).
function tenths(amount, unit) {
  return (Math.round((amount * 10) / unit) / 10).toFixed(1);
}

// The two rows of the usage meter: the short window in minutes, the long
// period in hours with one decimal.
export function usageRows(status) {
  return [
    {
      label: "Last 3 hours",
      figures: `${Math.round(status.window_used_secs / 60)} min / ${Math.round(status.window_limit_secs / 60)} min`,
      value: usageFraction(status.window_used_secs, status.window_limit_secs),
    },
    {
      label: "Last 30 days",
      figures: `${tenths(status.period_used_secs, 3600)} h / ${tenths(status.period_limit_secs, 3600)} h`,
      value: usageFraction(status.period_used_secs, status.period_limit_secs),
    },
  ];
}

// The note under the meter; the time the limit lifts in the locale's short
// weekday, hour and two-digit minute.
export function usageNote(status, locale) {
  if (status.available_at == null) return "When a limit is reached, your on-device model takes over automatically.";
  const time = new Intl.DateTimeFormat(locale, { weekday: "short", hour: "numeric", minute: "2-digit" }).format(
    status.available_at,
  );
  return `Limit reached: your on-device model is used until ${time}.`;
}

// The test recording's timer, "elapsed / limit".
export function tryTimerText(elapsedSecs, limitSecs) {
  return `${formatClock(elapsedSecs)} / ${formatClock(limitSecs)}`;
}

// The line under a test transcription.
export function transcriptionMeta(result) {
  return `${formatClock(result.audio_secs ?? 0)} of audio \u2192 transcribed in ${tenths(result.transcribe_ms, 1000)} s`;
}
