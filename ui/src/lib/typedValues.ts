// What a form saves is what its fields hold at the moment of the click. The engine hands a page
// its key presses one at a time, each after the page has handled the one before, but a click
// goes on its own way: while the page is busy re-rendering after each key, a click made just
// after fast typing reaches the page before the last keys have, and its press would move the
// focus to the button, so those keys would land there. So a save button pressed while keys are
// still arriving keeps the focus in the field (`holdFocusWhileTyping`), the save lets the keys
// arrive (a short quiet after the last one, waited for only when a key came just before), and
// then reads its text fields from the document, not from the view's state.

/** How long after the last key press the keys are taken to have all arrived. */
export const KEYS_QUIET_MS = 250;
/** The longest a save waits for keys that keep coming. */
export const KEYS_WAIT_LIMIT_MS = 3_000;

let lastKeyAt = Number.NEGATIVE_INFINITY;
if (typeof document !== "undefined") {
  document.addEventListener(
    "keydown",
    () => {
      lastKeyAt = performance.now();
    },
    true,
  );
}

function typingNow(): boolean {
  return performance.now() - lastKeyAt < KEYS_QUIET_MS;
}

/** For a save button's mouse press: while keys are still arriving, the focus stays where they go. */
export function holdFocusWhileTyping(event: { preventDefault(): void }): void {
  if (typingNow()) event.preventDefault();
}

/** Settles once no key has been pressed for `KEYS_QUIET_MS` (at once when none was just now). */
export function keysSettled(quietMs = KEYS_QUIET_MS, limitMs = KEYS_WAIT_LIMIT_MS): Promise<void> {
  const started = performance.now();
  return new Promise((resolve) => {
    const check = () => {
      const now = performance.now();
      const quiet = now - lastKeyAt;
      if (quiet >= quietMs || now - started >= limitMs) resolve();
      else window.setTimeout(check, Math.max(1, quietMs - quiet));
    };
    check();
  });
}

/** The current text of every input under `root` that carries a `data-field` name, by that name. */
export function typedValues(root: ParentNode | null | undefined): Map<string, string> {
  const values = new Map<string, string>();
  if (!root) return values;
  for (const input of root.querySelectorAll<HTMLInputElement>("input[data-field]")) {
    values.set(input.dataset.field!, input.value);
  }
  return values;
}
