// The redraw after "history-changed" with a full history of 5,000 entries
// against the same redraw with 20: the reload (get_history and cloud_usage
// through the test harness's stub bridge, which copies each answer through
// JSON as the shell does), the Dictation page, Insights, the status card, and
// the layout that follows. Both histories end with the same 20 dictations, so
// the rows drawn are the same; the ratio is the cost of the passes over the
// whole history (statistics, search filter, day totals, app totals).
//
// Run by hand after a build (the page's style sheet comes from the build tree):
//   node bench/pages/history_redraw_bench.mjs [samples] [reloads per sample]
import { fixtures, launchBrowser, modelsWith, openPage } from "../../tests/pages/harness.js";

const samples = Number(process.argv[2] ?? 15);
const reloadsPerSample = Number(process.argv[3] ?? 20);
const FULL = 5000;
const SHORT = 20;

const now = Date.parse(fixtures.now);
const apps = ["Slack", "Mail", "Notes", "Visual Studio Code", "Firefox", "Terminal", "Signal", ""];
const words = "the quick brown fox jumps over a lazy dog while we talk about plans for the week".split(" ");

// One dictation about every two hours over the past year, the newest a minute ago.
function makeHistory(count) {
  const history = [];
  for (let i = 0; i < count; i += 1) {
    const n = 5 + ((i * 7) % 40);
    history.push({
      at: now - (count - i) * 6_300_000 + 60_000,
      words: n,
      audio_secs: n / 2.4,
      latency_ms: 300 + (i % 500),
      app: apps[i % apps.length],
      provider: "local",
      polished: i % 3 === 0,
      dictionary_fixes: i % 4 === 0 ? 1 : 0,
      text: Array.from({ length: n }, (_, k) => words[(i + k) % words.length]).join(" "),
    });
  }
  return history;
}

const full = makeHistory(FULL);
const answersFor = (history) => ({
  get_settings: { ...fixtures.settings, onboarded: true, stt_provider: "local", local_model: "base" },
  local_models: modelsWith("base"),
  auth_status: { configured: true, user: fixtures.user },
  get_history: history,
});

async function open(browser, history) {
  const opened = await openPage(browser, "/index.html", { sources: true, answers: answersFor(history) });
  await opened.page.waitForFunction(() => !document.getElementById("app").hidden, null, { polling: 20 });
  if (opened.errors.length) throw new Error(opened.errors.join("; "));
  return opened;
}

// Milliseconds per reload over one sample, timed outside the page (the page's
// clock is the harness's fake one).
async function sample(page, reloads) {
  const start = process.hrtime.bigint();
  await page.evaluate(async (n) => {
    const { reloadHistory } = await import("/src/main/screens/home.js");
    for (let i = 0; i < n; i += 1) {
      await reloadHistory();
      void document.documentElement.offsetHeight; // the layout of the new markup
    }
  }, reloads);
  return Number(process.hrtime.bigint() - start) / 1e6 / reloads;
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

const browser = await launchBrowser();
try {
  const short = await open(browser, full.slice(-SHORT));
  const long = await open(browser, full);
  const drawn = (page) => page.$$eval("#history-groups .entry-text", (els) => els.map((e) => e.textContent).join("\n"));
  if ((await drawn(short.page)) !== (await drawn(long.page))) throw new Error("the two pages draw different rows");

  for (let i = 0; i < 3; i += 1) {
    await sample(short.page, reloadsPerSample);
    await sample(long.page, reloadsPerSample);
  }
  const times = { short: [], long: [] };
  for (let i = 0; i < samples; i += 1) {
    times.short.push(await sample(short.page, reloadsPerSample));
    times.long.push(await sample(long.page, reloadsPerSample));
  }
  const a = median(times.short);
  const b = median(times.long);
  console.log(`redraw after history-changed, median of ${samples} samples of ${reloadsPerSample} reloads:`);
  console.log(`  ${SHORT} entries: ${a.toFixed(2)} ms`);
  console.log(`  ${FULL.toLocaleString("en-US")} entries: ${b.toFixed(2)} ms`);
  console.log(`  ratio ${(b / a).toFixed(2)}`);
  await short.context.close();
  await long.context.close();
} finally {
  await browser.close();
}
