// A picture of the popup as a person sees it: a private Xvfb with a striped wallpaper and the picom
// compositor, Ambly started with its full page, the popup hidden (picture OUT-hidden.png), then
// "Play a game now" chosen from the tray and the popup shown (picture OUT).
//   node --import tsx scripts/screenshot.ts out.png
import { spawn } from "node:child_process";
import { resolve } from "node:path";
import { Dirs, TrayHost, run, sleep, startApp, startSessionBus, startXvfb } from "../tests/app/harness.ts";

const out = resolve(process.argv[2] ?? "ambly-popup.png");
const here = resolve(import.meta.dirname ?? ".", ".");
const xvfb = await startXvfb("1280x720x24");
const dirs = new Dirs();
const bus = await startSessionBus(dirs.root);
const tray = await TrayHost.start(bus.address);
const xenv = { ...process.env, DISPLAY: xvfb.display };
const wall = await run("python3", [resolve(here, "x11-desktop.py"), "wallpaper", xvfb.display], xenv);
if (wall.code !== 0) throw new Error(`wallpaper: ${wall.stderr}`);
const picom = spawn("picom", ["--config", "/dev/null", "--backend", "xrender"], { env: xenv, stdio: "ignore" });
const app = await startApp({ dirs, display: xvfb.display, startUp: true, env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
try {
  const page = await app.page(30_000);
  // A first run with no agents connected ends its start-up by showing the agent setup. Let it get
  // there, then hide the card, so the first picture is of the hidden popup and the second of it
  // shown again.
  await page.waitFor("document.visibilityState === 'visible'", 15_000);
  await page.invoke("hide_popup");
  await page.waitFor("document.visibilityState === 'hidden'");
  await sleep(800);
  const hiddenShot = out.replace(/\.png$/, "") + "-hidden.png";
  const before = await run("python3", [resolve(here, "x11-desktop.py"), "grab", xvfb.display, hiddenShot], xenv);
  if (before.code !== 0) throw new Error(`grab: ${before.stderr}`);
  const hidden = await page.evaluate("document.visibilityState");
  if (hidden !== "hidden") throw new Error("the popup showed itself again before the hidden picture was taken");
  await tray.click("Play a game now");
  await sleep(1500);
  if ((await page.evaluate("document.visibilityState")) !== "visible") await page.invoke("show_popup");
  await sleep(1500);
  const where = await page.evaluate("[window.screenX, window.screenY, window.innerWidth, window.innerHeight]");
  const grab = await run("python3", [resolve(here, "x11-desktop.py"), "grab", xvfb.display, out], xenv);
  if (grab.code !== 0) throw new Error(`grab: ${grab.stderr}`);
  console.log(`popup was ${hidden} at start; shown at x,y,w,h = ${JSON.stringify(where)}`);
  console.log(`saved ${hiddenShot} (hidden) and ${out} (shown)`);
} finally {
  await app.stop();
  if (picom.pid) process.kill(picom.pid, "SIGTERM");
  await tray.stop();
  await bus.stop();
  await xvfb.stop();
  dirs.remove();
}
