// The onboarding flow without the DOM: its steps and where Next and Back lead,
// and the figures of the "nice job" and savings steps.

// Average typing speed in words per minute; speaking is measured against it.
export const typingWpm = 40;

// Speaking speed assumed when none was measured, or when the measured one is
// no faster than typing.
const TYPICAL_SPEAKING_WPM = 130;

export const onboardingSteps = Object.freeze([
  "welcome",
  "permissions",
  "model",
  "shortcut",
  "practice",
  "nicejob",
  "savings",
  "signin",
]);

// The crumb each step marks as current (none on the welcome step).
export const stepCrumb = Object.freeze({
  welcome: null,
  permissions: "permissions",
  model: "setup",
  shortcut: "setup",
  practice: "learn",
  nicejob: "learn",
  savings: "personalize",
  signin: "account",
});

// The width of the progress bar on each step, in percent.
export const stepProgress = Object.freeze({
  welcome: 0,
  permissions: 16,
  model: 28,
  shortcut: 40,
  practice: 60,
  nicejob: 70,
  savings: 82,
  signin: 96,
});

export const crumbOrder = Object.freeze(["permissions", "setup", "learn", "personalize", "account"]);

export const modelStepSlogans = Object.freeze([
  "Your voice is four times faster than your fingers.",
  "Bolo, likho mat. Speak it, don't type it.",
  "Ideas move at the speed of speech.",
  "Less typing. More thinking.",
  "Hindi, Hinglish or English: just talk.",
  "Give your keyboard the day off.",
  "Say it once. Quillora writes it down.",
]);

// Where Next leads from `step` (null counts as the welcome step). The step
// after practice is skipped without a measured speed; the permissions step is
// skipped when `permissionsGranted` (async, asked only then) answers true.
export async function stepAfter(step, { practiceWpm, permissionsGranted }) {
  const i = Math.max(0, onboardingSteps.indexOf(step ?? "welcome"));
  let next = onboardingSteps[Math.min(i + 1, onboardingSteps.length - 1)];
  if (next === "nicejob" && practiceWpm == null) next = "savings";
  if (next === "permissions" && (await permissionsGranted()) === true) next = "model";
  return next;
}

// Where Back leads from `step`. Only the speed step is skipped, never the
// permissions step.
export function stepBefore(step, { practiceWpm }) {
  const i = onboardingSteps.indexOf(step);
  let prev = onboardingSteps[Math.max(0, i - 1)];
  if (prev === "nicejob" && practiceWpm == null) prev = "practice";
  return prev;
}

// A ratio of at most one decimal, with a final ".0" dropped; from 10 on a
// whole number. Counted in tenths from the integer speed, so that halves
// round up exactly (v / 4 is exact in binary).
function timesFaster(wpm) {
  if (wpm >= 10 * typingWpm) return `${Math.round(wpm / typingWpm)}`;
  const tenths = Math.round((wpm * 10) / typingWpm);
  return tenths % 10 === 0 ? `${tenths / 10}` : `${Math.floor(tenths / 10)}.${tenths % 10}`;
}

// The "nice job" step: the speaking speed as a whole number, the two bar
// widths in percent and the "×" figure.
export function niceJobFigures(practiceWpm) {
  const voiceWpm = Math.round(practiceWpm ?? 0);
  const top = Math.max(voiceWpm, typingWpm);
  return {
    voiceWpm,
    voiceWidth: Math.max(30, (voiceWpm / top) * 92),
    typingWidth: Math.max(22, (typingWpm / top) * 92),
    times: `${timesFaster(voiceWpm)}\u00d7`,
  };
}

// The savings step for `hoursPerDay` of typing: hours saved a week, the
// slider's label and the line that says which speed the figure rests on.
export function savingsFigures(hoursPerDay, practiceWpm) {
  const speaking = practiceWpm != null && practiceWpm > typingWpm ? practiceWpm : TYPICAL_SPEAKING_WPM;
  const saved = hoursPerDay * 7 * (1 - typingWpm / speaking);
  return {
    hours: String(Math.max(1, Math.round(saved))),
    hoursLabel: hoursPerDay === 1 ? "1 hour" : `${hoursPerDay} hours`,
    basis:
      practiceWpm != null
        ? `Based on your ${Math.round(practiceWpm)} words/min against typing at ${typingWpm}.`
        : `Based on speaking at a typical ${TYPICAL_SPEAKING_WPM} words/min against typing at ${typingWpm}.`,
  };
}
