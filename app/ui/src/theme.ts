import { useLayoutEffect } from 'react';
import type { Theme } from './store';

const darkQuery = '(prefers-color-scheme: dark)';

// Puts exactly one of "light" and "dark" on the element, never both.
function applyThemeClass(root: HTMLElement, dark: boolean): void {
  root.classList.remove('light', 'dark');
  root.classList.add(dark ? 'dark' : 'light');
}

// Keeps the document element's theme class in line with the chosen theme. While "system" is
// chosen it follows the operating system's colour preference; otherwise a change of that
// preference has no effect.
export function useDocumentTheme(theme: Theme): void {
  useLayoutEffect(() => {
    const root = document.documentElement;
    if (theme !== 'system') {
      applyThemeClass(root, theme === 'dark');
      return;
    }
    const query = window.matchMedia(darkQuery);
    applyThemeClass(root, query.matches);
    const follow = () => applyThemeClass(root, query.matches);
    query.addEventListener('change', follow);
    return () => query.removeEventListener('change', follow);
  }, [theme]);
}
