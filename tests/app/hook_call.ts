// A raw loopback HTTP client for the hook listener, as the agents' hooks reach it.
import { connect } from "node:net";

export const HOOK_REPLY = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";

/** Sends `request` as it stands to 127.0.0.1:`port` and resolves with everything the listener answered. */
export function rawCall(port: number, request: string, timeoutMs = 3000): Promise<string> {
  return new Promise((resolve, reject) => {
    const socket = connect({ host: "127.0.0.1", port });
    let reply = "";
    const timer = setTimeout(() => {
      socket.destroy();
      reject(new Error(`no full reply from port ${port} within ${timeoutMs} ms`));
    }, timeoutMs);
    socket.setNoDelay(true);
    socket.on("connect", () => socket.write(request));
    socket.on("data", (d) => (reply += d.toString("latin1")));
    socket.on("error", (e) => {
      clearTimeout(timer);
      reject(e);
    });
    socket.on("close", () => {
      clearTimeout(timer);
      resolve(reply);
    });
  });
}

/** The request an installed hook sends: POST /agent/{state}?src=…&tag=ambly-games&k=… */
export function hookRequest(opts: { state: string; src: string; token: string; host?: string; method?: string }): string {
  const host = opts.host ?? "127.0.0.1:47821";
  return (
    `${opts.method ?? "POST"} /agent/${opts.state}?src=${opts.src}&tag=ambly-games&k=${opts.token} HTTP/1.1\r\n` +
    `Host: ${host}\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n`
  );
}
