// Motion in steps. Every frame a composited page draws costs the compositing
// of its whole view, whatever moved and however little; drawn in software,
// that cost is most of what the overlay spends. Paced, the page draws at most
// `rate` frames a second: its animations and transitions are paused as they
// start and all moved on together at each step, each to the time it has run
// (or finished once past its end), and frequent changes wait for the step.
//
// hold(): call after a change that may start an animation (a class, a style,
// a state); what started is held where it is until the next step.
// atNextStep(job): runs job at the next step, before the animations move on.
// catchUp(): runs the jobs still waiting now, for a change that must come
// after them.
// slowTo(share): steps at that share of the rate from now on (1: all of it),
// for motion slow enough to look the same in fewer steps.
// Without a rate the page moves at the display's own rate: hold() does
// nothing and a job runs at once.
export function pacedMotion(rate) {
  if (!rate) return { hold() {}, atNextStep: (job) => job(), catchUp() {}, slowTo() {} };
  const origins = new WeakMap(); // animation -> the page time its run began
  const jobs = [];
  let timer = null;
  // Whole milliseconds, as timers count them.
  let period = Math.round(1000 / rate);

  // Takes the animations that started since; answers whether any did.
  function take(now) {
    let taken = false;
    for (const animation of document.getAnimations()) {
      if (origins.has(animation) || animation.playState !== "running") continue;
      origins.set(animation, now - (animation.currentTime ?? 0));
      animation.pause();
      taken = true;
    }
    return taken;
  }

  function catchUp() {
    for (const job of jobs.splice(0)) job();
  }

  function step() {
    const now = performance.now();
    catchUp();
    let moving = take(now);
    for (const animation of document.getAnimations()) {
      if (!origins.has(animation) || animation.playState !== "paused") continue;
      const time = now - origins.get(animation);
      if (time >= animation.effect.getComputedTiming().endTime) {
        animation.finish();
      } else {
        animation.currentTime = time;
        moving = true;
      }
    }
    // Nothing left to move: no timer wakes the page until something starts.
    if (!moving) {
      clearInterval(timer);
      timer = null;
    }
  }

  const run = () => {
    timer ??= setInterval(step, period);
  };

  return {
    hold() {
      if (take(performance.now())) run();
    },
    atNextStep(job) {
      jobs.push(job);
      run();
    },
    catchUp,
    slowTo(share) {
      const next = Math.round(1000 / (rate * share));
      if (next === period) return;
      period = next;
      if (timer === null) return;
      clearInterval(timer);
      timer = null;
      run();
    },
  };
}
