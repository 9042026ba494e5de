// Where a benchmark runs the real application: offscreen (no X server), or on a private X display
// with a compositor, the way a person's desktop runs it (Xvfb + picom, a private session bus with a
// tray watcher, as scripts/screenshot.ts does). Every process started here is ended by its pid.
//   const desk = await Desktop.start("xvfb");  const app = await startApp({ dirs, ...desk.options() });
import { spawn, type ChildProcess } from "node:child_process";
import { Dirs, TrayHost, startSessionBus, startXvfb, type StartOptions } from "../tests/app/harness.ts";

export type Mode = "offscreen" | "xvfb";

/** The modes named on the command line (--offscreen, --xvfb; both when neither is given). */
export function modesFrom(args: string[]): Mode[] {
  const named = (["offscreen", "xvfb"] as const).filter((m) => args.includes(`--${m}`));
  return named.length ? [...named] : ["offscreen", "xvfb"];
}

/** A number option `--name N` or its default. */
export function numberOption(args: string[], name: string, fallback: number): number {
  const i = args.indexOf(`--${name}`);
  const v = i >= 0 ? Number(args[i + 1]) : NaN;
  return Number.isFinite(v) ? v : fallback;
}

export class Desktop {
  private constructor(
    readonly mode: Mode,
    private stops: (() => Promise<void>)[],
    private display?: string,
    private busAddress?: string,
  ) {}

  static async start(mode: Mode, dirs: Dirs): Promise<Desktop> {
    if (mode === "offscreen") return new Desktop(mode, []);
    const stops: (() => Promise<void>)[] = [];
    try {
      const xvfb = await startXvfb("1280x720x24");
      stops.unshift(xvfb.stop);
      const bus = await startSessionBus(dirs.root);
      stops.unshift(bus.stop);
      const tray = await TrayHost.start(bus.address);
      stops.unshift(() => tray.stop());
      const picom: ChildProcess = spawn("picom", ["--config", "/dev/null", "--backend", "xrender"], {
        env: { ...process.env, DISPLAY: xvfb.display },
        stdio: "ignore",
      });
      const gone = new Promise<void>((r) => picom.once("exit", () => r()));
      stops.unshift(async () => {
        try { process.kill(picom.pid!, "SIGTERM"); } catch { /* gone */ }
        await gone;
      });
      return new Desktop(mode, stops, xvfb.display, bus.address);
    } catch (e) {
      for (const stop of stops) await stop();
      throw e;
    }
  }

  /** Options for startApp: the display and the session bus (offscreen: none). */
  options(): Pick<StartOptions, "display" | "env"> {
    if (this.mode === "offscreen") return {};
    return { display: this.display, env: { DBUS_SESSION_BUS_ADDRESS: this.busAddress } };
  }

  async stop(): Promise<void> {
    for (const stop of this.stops) await stop();
    this.stops = [];
  }
}
