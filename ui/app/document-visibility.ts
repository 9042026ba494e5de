// The popup window's visibility as the page sees it (hidden while the popup is), for the relay
// client, which ui/core keeps free of the DOM.
import type { Visibility } from "../core/relay.ts";

export function documentVisibility(doc: Document = document): Visibility {
  return {
    hidden: () => doc.visibilityState === "hidden",
    onVisible: (cb) => {
      const listener = () => {
        if (doc.visibilityState === "visible") cb();
      };
      doc.addEventListener("visibilitychange", listener);
      return () => doc.removeEventListener("visibilitychange", listener);
    },
  };
}
