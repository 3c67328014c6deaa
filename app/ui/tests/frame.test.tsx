import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { App } from '../src/App';
import { filterKey, installKeyFilter } from '../src/keyFilter';
import { useVpnStore } from '../src/store';
import { deferred, idleNative, native, refuse } from './fakeNative';
import { resetInterface, settle } from './interface';

// A stand-in for the operating system's colour preference.
function installColourScheme(dark: boolean) {
  let prefersDark = dark;
  const listeners = new Set<(event: { matches: boolean }) => void>();
  const query = {
    media: '(prefers-color-scheme: dark)',
    get matches() {
      return prefersDark;
    },
    addEventListener: (_type: string, listener: (event: { matches: boolean }) => void) => listeners.add(listener),
    removeEventListener: (_type: string, listener: (event: { matches: boolean }) => void) => listeners.delete(listener),
  };
  window.matchMedia = vi.fn((media: string) => {
    expect(media).toBe('(prefers-color-scheme: dark)');
    return query as unknown as MediaQueryList;
  });
  return {
    set(next: boolean) {
      prefersDark = next;
      act(() => listeners.forEach((listener) => listener({ matches: next })));
    },
    listeners: () => listeners.size,
  };
}

const rootClasses = () => [...document.documentElement.classList].filter((c) => c === 'light' || c === 'dark');

async function renderAt(path: string) {
  window.history.replaceState(null, '', path);
  const view = render(<App />);
  await settle();
  return view;
}

beforeEach(() => {
  vi.useFakeTimers();
  resetInterface();
  native.reset(idleNative);
  document.documentElement.className = '';
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
});

describe('theme on the document element', () => {
  it('follows the system while "system" is chosen', async () => {
    const scheme = installColourScheme(true);
    await renderAt('/');
    expect(rootClasses()).toEqual(['dark']);
    scheme.set(false);
    expect(rootClasses()).toEqual(['light']);
    scheme.set(true);
    expect(rootClasses()).toEqual(['dark']);
  });

  it('ignores the system while "light" or "dark" is chosen, and picks it up again on "system"', async () => {
    const scheme = installColourScheme(true);
    await renderAt('/');
    act(() => useVpnStore.getState().setTheme('dark'));
    expect(rootClasses()).toEqual(['dark']);
    expect(scheme.listeners()).toBe(0);
    scheme.set(false);
    expect(rootClasses()).toEqual(['dark']);
    act(() => useVpnStore.getState().setTheme('light'));
    expect(rootClasses()).toEqual(['light']);
    act(() => useVpnStore.getState().setTheme('system'));
    expect(rootClasses()).toEqual(['light']);
    expect(scheme.listeners()).toBe(1);
  });

  it('replaces a stale class instead of adding a second one', async () => {
    installColourScheme(false);
    document.documentElement.classList.add('dark', 'light', 'keep-me');
    await renderAt('/');
    expect(rootClasses()).toEqual(['light']);
    expect(document.documentElement.classList.contains('keep-me')).toBe(true);
  });

  it('stops listening when the frame goes away', async () => {
    const scheme = installColourScheme(false);
    const view = await renderAt('/');
    expect(scheme.listeners()).toBe(1);
    view.unmount();
    expect(scheme.listeners()).toBe(0);
  });

  it('starts with "system" on every start of the interface', async () => {
    installColourScheme(true);
    useVpnStore.getState().setTheme('light');
    resetInterface();
    await renderAt('/settings');
    expect(useVpnStore.getState().theme).toBe('system');
    expect(rootClasses()).toEqual(['dark']);
  });
});

describe('routes', () => {
  beforeEach(() => {
    installColourScheme(false);
  });

  it.each([
    ['/', 'Connect securely'],
    ['/peers', 'VPN Disconnected'],
    ['/settings', 'Reset to Defaults'],
  ])('%s shows its page', async (path, text) => {
    await renderAt(path);
    expect(window.location.pathname).toBe(path);
    expect(screen.getByText(text)).toBeTruthy();
  });

  it.each(['/index.html', '/x', '/peers/extra', '/Settings', '/dashboard'])(
    '%s is replaced by "/" without a history entry of its own',
    async (path) => {
      window.history.replaceState(null, '', path);
      const entries = window.history.length;
      render(<App />);
      await settle();
      expect(window.location.pathname).toBe('/');
      expect(window.history.length).toBe(entries);
      expect(screen.getByText('Connect securely')).toBeTruthy();
    },
  );

  it('a click on an entry moves to its page in place', async () => {
    const user = userEvent.setup({ delay: null });
    await renderAt('/');
    const entries = window.history.length;
    await user.click(screen.getByRole('link', { name: 'Peers' }));
    await settle();
    expect(window.location.pathname).toBe('/peers');
    expect(window.history.length).toBe(entries + 1);
    expect(screen.getByText('VPN Disconnected')).toBeTruthy();
    await user.click(screen.getByRole('link', { name: 'Settings' }));
    await settle();
    expect(screen.getByText('Reset to Defaults')).toBeTruthy();
  });
});

describe('sidebar', () => {
  beforeEach(() => {
    installColourScheme(false);
  });

  it.each([
    ['/', 'Dashboard'],
    ['/peers', 'Peers'],
    ['/settings', 'Settings'],
  ])('at %s only "%s" is highlighted', async (path, label) => {
    await renderAt(path);
    for (const link of screen.getAllByRole('link')) {
      const active = link.textContent === label;
      expect(link.getAttribute('aria-current')).toBe(active ? 'page' : null);
      expect(link.className.includes('bg-indigo-500/10 text-indigo-600 dark:text-indigo-400 font-medium')).toBe(active);
    }
  });

  it('lists the three entries in order with their paths', async () => {
    await renderAt('/');
    const links = screen.getAllByRole('link');
    expect(links.map((link) => [link.textContent, link.getAttribute('href')])).toEqual([
      ['Dashboard', '/'],
      ['Peers', '/peers'],
      ['Settings', '/settings'],
    ]);
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('VIZARA VEZ');
  });

  it('shows "Version 1.0.0" until the version arrives, then the version', async () => {
    const version = deferred<string>();
    native.on({ get_app_version: () => version.promise });
    await renderAt('/');
    expect(screen.getByText('Version 1.0.0')).toBeTruthy();
    await act(async () => version.resolve('1.0.28'));
    expect(screen.getByText('Version 1.0.28')).toBeTruthy();
    expect(native.callsOf('get_app_version')).toEqual([{ name: 'get_app_version', args: {} }]);
  });

  it.each([
    ['a refusal', () => refuse('no such command'), true],
    ['an empty answer', () => '', false],
    ['no value', () => null, false],
  ])('keeps "Version 1.0.0" after %s', async (_name, handler, logged) => {
    native.on({ get_app_version: handler });
    await renderAt('/');
    expect(screen.getByText('Version 1.0.0')).toBeTruthy();
    if (logged) expect(console.error).toHaveBeenCalledWith('Failed to get app version:', 'no such command');
  });

  it('asks for the version once, however often the page changes', async () => {
    const user = userEvent.setup({ delay: null });
    await renderAt('/');
    await user.click(screen.getByRole('link', { name: 'Peers' }));
    await user.click(screen.getByRole('link', { name: 'Settings' }));
    await user.click(screen.getByRole('link', { name: 'Dashboard' }));
    await settle();
    expect(native.callsOf('get_app_version')).toHaveLength(1);
  });
});

describe('key filter', () => {
  beforeAll(() => installKeyFilter(window));
  afterAll(() => window.removeEventListener('keydown', filterKey));

  it.each([
    ['F11', { key: 'F11' }, true],
    ['Alt+Enter', { key: 'Enter', altKey: true }, true],
    ['Ctrl+Alt+Enter', { key: 'Enter', altKey: true, ctrlKey: true }, true],
    ['Shift+Alt+Enter', { key: 'Enter', altKey: true, shiftKey: true }, true],
    ['Alt+F11', { key: 'F11', altKey: true }, true],
    ['Enter', { key: 'Enter' }, false],
    ['Ctrl+Enter', { key: 'Enter', ctrlKey: true }, false],
    ['F5', { key: 'F5' }, false],
    ['Alt+F4', { key: 'F4', altKey: true }, false],
  ])('%s: default prevented as the table says, and the event still propagates', (_name, init, prevented) => {
    const seen = vi.fn();
    window.addEventListener('keydown', seen);
    const target = document.createElement('input');
    document.body.append(target);
    const notCancelled = fireEvent.keyDown(target, init);
    window.removeEventListener('keydown', seen);
    target.remove();
    expect(notCancelled).toBe(!prevented);
    expect(seen).toHaveBeenCalledTimes(1);
  });
});
