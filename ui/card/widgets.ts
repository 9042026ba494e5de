// Small pieces the card's screens share: the move timer bar, the confetti burst, the search plan and
// the rule that turns a drag on the card into a drag of the popup window.
import type { Host } from "../host.ts";
import { realTimers, type Timers } from "../core/timers.ts";
import { h, prefersReducedMotion } from "./dom.ts";

/** What the move timer bar reads from a match session. */
export interface TimedSession {
  readonly moveMs: number | null | undefined;
  readonly elapsedMs: number;
  readonly humanToMove: boolean;
}

/** The per-move timer: a draining bar while the user may move under a limit, else the bare track. */
export function moveTimerBar(session: TimedSession): HTMLElement {
  const el = h("div", { class: "mtimer" });
  if (session.moveMs && session.humanToMove) {
    const bar = h("i");
    // A negative delay starts a redrawn bar where the move already stands.
    const duration = `${session.moveMs}ms`;
    const delay = `${-Math.max(0, session.elapsedMs)}ms`;
    bar.style.animationDuration = duration;
    bar.style.animationDelay = delay;
    // The same times again for the reduced-motion rule, which keeps this bar's countdown.
    bar.style.setProperty("--move-ms", duration);
    bar.style.setProperty("--move-delay", delay);
    el.append(bar);
  }
  return el;
}

const CONFETTI_COLOURS = ["#ffffff", "#e4e4e7", "#a1a1aa", "#7ee2a0", "#bbf7d0"];

/** A burst of confetti over the container that removes itself after 2600 ms; none with reduced motion. */
export function launchConfetti(
  container: HTMLElement,
  count = 46,
  rng: () => number = Math.random,
  timers: Timers = realTimers,
): void {
  if (prefersReducedMotion()) return;
  const burst = h("div", { class: "confetti", attrs: { "aria-hidden": "true" } });
  for (let k = 0; k < count; k++) {
    const dir = -Math.PI / 2 + (rng() - 0.5) * Math.PI * 1.15;
    const dist = 90 + rng() * 150;
    const fall = Math.round(230 + rng() * 120);
    const rot = Math.round((rng() - 0.5) * 900);
    const delay = Math.round(rng() * 140);
    const dur = (1.5 + rng() * 0.7).toFixed(2);
    const piece = h("i", k % 3 === 0 ? { class: "dot" } : {});
    const s = piece.style;
    s.setProperty("--dx", `${Math.round(Math.cos(dir) * dist)}px`);
    s.setProperty("--dy", `${Math.round(Math.sin(dir) * dist)}px`);
    s.setProperty("--fall", `${fall}px`);
    s.setProperty("--rot", `${rot}deg`);
    s.setProperty("--c", CONFETTI_COLOURS[k % 5]!);
    s.animationDelay = `${delay}ms`;
    s.animationDuration = `${dur}s`;
    burst.append(piece);
  }
  container.append(burst);
  timers.setTimeout(() => burst.remove(), 2600);
}

/** How long an opponent search may take, and how long its progress bar runs. */
export function searchPlan(rng: () => number = Math.random): { total: number } {
  return { total: 350 + rng() * 150 };
}

const DRAG_THRESHOLD = 4;

/** A press that moves 4 px or more, and that did not start on a button, drags the popup window. */
export function makeDraggable(el: HTMLElement, host: Host): void {
  el.addEventListener("pointerdown", (down) => {
    if (down.button !== 0) return;
    if (down.target instanceof Element && down.target.closest("button")) return;
    const x0 = down.clientX;
    const y0 = down.clientY;
    const stop = () => {
      window.removeEventListener("pointermove", move, true);
      window.removeEventListener("pointerup", stop, true);
      window.removeEventListener("pointercancel", stop, true);
    };
    const move = (ev: PointerEvent) => {
      if (Math.hypot(ev.clientX - x0, ev.clientY - y0) < DRAG_THRESHOLD) return;
      stop();
      host.invoke("begin_drag").then(
        () => host.startDrag(),
        () => {},
      );
    };
    window.addEventListener("pointermove", move, true);
    window.addEventListener("pointerup", stop, true);
    window.addEventListener("pointercancel", stop, true);
  });
}
