// Line icons on a 24-unit grid, drawn in the current text colour.
const NS = "http://www.w3.org/2000/svg";

export type IconName = "chevron" | "cross" | "bubble" | "upload" | "thumbUp" | "thumbDown";

const THUMB = "M7 10v11M7 10l4-8a3 3 0 0 1 3 3v4h5.4a2 2 0 0 1 2 2.3l-1.3 8a2 2 0 0 1-2 1.7H7M7 21H4a1 1 0 0 1-1-1v-9a1 1 0 0 1 1-1h3";

const ICONS: Record<IconName, { size: number; width: number; paths: string[]; flip?: boolean }> = {
  chevron: { size: 15, width: 2.2, paths: ["M6 9l6 6 6-6"] },
  cross: { size: 14, width: 2.2, paths: ["M6 6l12 12", "M18 6L6 18"] },
  bubble: {
    size: 15,
    width: 2,
    paths: ["M12 3.5c4.97 0 9 3.58 9 8s-4.03 8-9 8a9.9 9.9 0 0 1-3.6-.67L3.5 20.5l1.4-4.1A7.5 7.5 0 0 1 3 11.5c0-4.42 4.03-8 9-8z"],
  },
  upload: { size: 15, width: 2, paths: ["M4 14v4a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2v-4", "M12 15V3.5", "M7 8l5-5 5 5"] },
  thumbUp: { size: 18, width: 2, paths: [THUMB] },
  thumbDown: { size: 18, width: 2, paths: [THUMB], flip: true },
};

/** An inline SVG drawing of the named icon. */
export function icon(name: IconName): SVGSVGElement {
  const spec = ICONS[name];
  const svg = document.createElementNS(NS, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("width", String(spec.size));
  svg.setAttribute("height", String(spec.size));
  svg.setAttribute("stroke-width", String(spec.width));
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("class", "ic");
  const parent = spec.flip ? document.createElementNS(NS, "g") : svg;
  if (spec.flip) {
    parent.setAttribute("transform", "matrix(1 0 0 -1 0 24)");
    svg.append(parent);
  }
  for (const d of spec.paths) {
    const p = document.createElementNS(NS, "path");
    p.setAttribute("d", d);
    parent.append(p);
  }
  return svg;
}
