// Page entry point. For now it only connects to the host; `connectHost` marks the page ready
// (`window.amblyHostReadyAt`), which the real-application tests and the start-up benchmark wait for.
import { connectHost } from "./host.ts";

void connectHost();
