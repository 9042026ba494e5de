// Contrast of the card's texts over the worst wallpaper behind the translucent card (the browser
// tests' legibility check; it runs inside the page).

export interface Low {
  text: string;
  ratio: number;
  needs: number;
  behind: string;
}

/**
 * Runs in the page: for each text in the card, composites the layers under it (the wallpaper, the
 * card's colour and the brightest stop of its sheen, then every ancestor's own background, each
 * dimmed by the opacities above it) and the text colour over them, and returns the texts whose
 * contrast falls short.
 */
export function lowContrast(root: Element): Low[] {
  type RGBA = [number, number, number, number];
  const parse = (c: string): RGBA | null => {
    const m = /rgba?\(([^)]+)\)/.exec(c);
    if (!m) return null;
    const p = m[1]!.split(/[ ,/]+/).filter(Boolean).map(Number);
    return [p[0]!, p[1]!, p[2]!, p[3] ?? 1];
  };
  const over = (top: RGBA, under: [number, number, number], alpha = 1): [number, number, number] => {
    const a = top[3] * alpha;
    return [0, 1, 2].map((k) => top[k]! * a + under[k]! * (1 - a)) as [number, number, number];
  };
  const lum = (c: [number, number, number]) => {
    const ch = c.map((v) => {
      const s = v / 255;
      return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * ch[0]! + 0.7152 * ch[1]! + 0.0722 * ch[2]!;
  };
  const ratio = (a: [number, number, number], b: [number, number, number]) => {
    const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
    return (x! + 0.05) / (y! + 0.05);
  };
  /** White sheen layers of a background image (its gradient's stops), brightest first. */
  const sheen = (img: string): RGBA[] =>
    [...img.matchAll(/rgba?\([^)]+\)/g)]
      .map((m) => parse(m[0])!)
      .filter((c) => c[0] > 200 && c[1] > 200 && c[2] > 200)
      .sort((a, b) => b[3] - a[3])
      .slice(0, 1);
  const card = root.querySelector(".card")!;
  const out: Low[] = [];
  const check = (el: Element, colour: string, text: string) => {
    const style = getComputedStyle(el);
    const size = parseFloat(style.fontSize);
    const bold = Number(style.fontWeight) >= 700;
    const needs = size >= 24 || (size >= 18.66 && bold) ? 3 : 4.5;
    const fg = parse(colour)!;
    // Light text fares worst over white, dark text over black.
    const wallpaper: [number, number, number] = lum([fg[0], fg[1], fg[2]]) > 0.2 ? [255, 255, 255] : [0, 0, 0];
    const chain: Element[] = [];
    for (let e: Element | null = el; e && e !== card.parentElement; e = e.parentElement) chain.unshift(e);
    let bg = wallpaper;
    let opacity = 1;
    for (const e of chain) {
      const s = getComputedStyle(e);
      opacity *= Number(s.opacity);
      const own = parse(s.backgroundColor);
      if (own) bg = over(own, bg, opacity);
      for (const layer of sheen(s.backgroundImage)) bg = over(layer, bg, opacity);
    }
    const shown = over(fg, bg, opacity);
    const r = ratio(shown, bg);
    if (r < needs) out.push({ text, ratio: Math.round(r * 100) / 100, needs, behind: wallpaper[0] ? "white" : "black" });
  };
  const walker = document.createTreeWalker(card, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const el = n.parentElement!;
    const text = (n.textContent ?? "").trim();
    if (!text || el.closest("[aria-hidden=true], .pw, .pb")) continue;
    if (el.closest("button:disabled, textarea:disabled")) continue;
    const box = el.getBoundingClientRect();
    if (box.width === 0 || box.height === 0) continue;
    check(el, getComputedStyle(el).color, text);
  }
  for (const input of Array.from(card.querySelectorAll("textarea"))) {
    check(input, getComputedStyle(input, "::placeholder").color, `placeholder of ${input.className}`);
  }
  return out;
}

