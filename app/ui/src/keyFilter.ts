// The window is not a browser: F11 (full screen) and Alt+Enter do nothing. Only the default action
// is cancelled; the event still propagates, and every other key passes.
export function filterKey(event: KeyboardEvent): void {
  if (event.key === 'F11' || (event.key === 'Enter' && event.altKey)) {
    event.preventDefault();
  }
}

export function installKeyFilter(target: Window): void {
  target.addEventListener('keydown', filterKey);
}
