// Small element builders. Text always goes in through textContent, so a name that came from
// another player can never become markup.

export type Child = Node | string | null | undefined | false;

export interface Props {
  class?: string;
  text?: string;
  title?: string;
  attrs?: Record<string, string>;
  onClick?: (ev: MouseEvent) => void;
  disabled?: boolean;
}

/** Makes an element with classes, text, attributes, a click handler and children. */
export function h<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  props: Props = {},
  ...children: Child[]
): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  if (props.class) el.className = props.class;
  if (props.text !== undefined) el.textContent = props.text;
  if (props.title !== undefined) {
    el.title = props.title;
    el.setAttribute("aria-label", props.title);
  }
  if (props.attrs) for (const [k, v] of Object.entries(props.attrs)) el.setAttribute(k, v);
  if (props.disabled !== undefined && "disabled" in el) (el as HTMLButtonElement).disabled = props.disabled;
  if (props.onClick) el.addEventListener("click", props.onClick as EventListener);
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    el.append(typeof c === "string" ? document.createTextNode(c) : c);
  }
  return el;
}

/** A button of the given classes that is not a form submit. */
export function button(cls: string, text: string, onClick?: (ev: MouseEvent) => void, disabled = false): HTMLButtonElement {
  const b = h("button", { class: cls, text, disabled, ...(onClick ? { onClick } : {}) });
  b.type = "button";
  return b;
}

/** True when the user asks for reduced motion. */
export function prefersReducedMotion(): boolean {
  return typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
}
