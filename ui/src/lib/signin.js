// The sign-in panel's texts and the account pane's figures, without the DOM.

export const resendCooldownSecs = 60;

// Title, subtitle (given the address the last code went to) and submit label
// of each mode of the panel.
export const authModes = Object.freeze({
  signin: {
    title: "Welcome back",
    subtitle: () => "Sign in to your Quillora account.",
    submit: "Sign in",
  },
  signup: {
    title: "Create your account",
    subtitle: () => "It's free: continue with Google, or use your email.",
    submit: "Create account",
  },
  code: {
    title: "Check your email",
    subtitle: (email) => `We sent a code to ${email}. Enter it to confirm your account.`,
    submit: "Confirm",
  },
  forgot: {
    title: "Forgot your password?",
    subtitle: () => "Enter your email and we'll send you a code to choose a new one.",
    submit: "Send code",
  },
  reset: {
    title: "Choose a new password",
    subtitle: (email) => `Enter the code we sent to ${email}, and your new password.`,
    submit: "Save password and sign in",
  },
});

export const signedOutInvitation = "Sign in with Google or your email, or create a free account.";

// The text of a name before its first space ("" for no name).
export function firstWord(name) {
  return (name ?? "").split(" ")[0];
}

// "Member since March 2025" in the locale (undefined: the default) and the
// local time zone, or "" when `createdAt` is empty or not a date. Fractions of
// a second past milliseconds are dropped first: the backend writes
// microseconds, which not every engine's date reader takes.
export function memberSince(createdAt, locale) {
  const text = String(createdAt ?? "").replace(/(\.\d{3})\d+/, "$1");
  const ms = text === "" ? NaN : Date.parse(text);
  if (Number.isNaN(ms)) return "";
  return `Member since ${new Date(ms).toLocaleDateString(locale, { month: "long", year: "numeric" })}`;
}
