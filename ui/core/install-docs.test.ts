import { test } from "node:test";
import assert from "node:assert/strict";
import { installDocs, noRelayLine, parseInstallDocs } from "./install-docs.ts";

test("the host's reply is taken only when both fields are text", () => {
  assert.deepEqual(parseInstallDocs({ readme: "/r/README.md", config: "" }), { readme: "/r/README.md", config: "" });
  for (const bad of [null, "x", { readme: "/r" }, { readme: 1, config: "" }, []]) assert.equal(parseInstallDocs(bad), null, JSON.stringify(bad));
});

test("the no-relay line names the file and the guide this install has; a failed command names neither path", async () => {
  const docs = await installDocs(async () => ({ readme: "/opt/ambly/share/doc/ambly/README.md", config: "/home/a/.config/x/ambly.conf" }));
  assert.equal(
    noRelayLine("Nearby play", docs),
    "Nearby play needs a relay: add the line relay = wss://HOST to /home/a/.config/x/ambly.conf, then start Ambly again. The guide: /opt/ambly/share/doc/ambly/README.md",
  );
  const none = await installDocs(async () => {
    throw "unknown command install_docs";
  });
  assert.equal(none, null);
  assert.equal(noRelayLine("Offices", none), "Offices need a relay: add the line relay = wss://HOST to ambly.conf, then start Ambly again.");
});
