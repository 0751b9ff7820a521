// What a form saves is what its fields hold at the moment of the click. The page's own state
// may still lag behind the last keys typed (the engine can deliver a burst of keys and the click
// before the page has rendered them all), so a save reads its text fields from the document.

/** The current text of every input under `root` that carries a `data-field` name, by that name. */
export function typedValues(root: ParentNode | null | undefined): Map<string, string> {
  const values = new Map<string, string>();
  if (!root) return values;
  for (const input of root.querySelectorAll<HTMLInputElement>("input[data-field]")) {
    values.set(input.dataset.field!, input.value);
  }
  return values;
}
