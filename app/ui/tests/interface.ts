import { act } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { vi } from 'vitest';
import { initialVpnState, useVpnStore } from '../src/store';
import { dashboardRun } from '../src/pages/autoConnect';
import { idleNative, native } from './fakeNative';

// Puts the store and the Dashboard's run-wide state back to a fresh start of the interface.
export function resetInterface(): void {
  useVpnStore.setState({ ...initialVpnState, peers: [] });
  dashboardRun.autoConnectAttempted = false;
  dashboardRun.joinInFlight = false;
}

// Lets every pending command answer and every effect run (fake timers stay where they are).
export async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) {
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
  }
}

// Moves the fake clock on, running the timers that fall due and what their calls answer.
export async function elapse(ms: number): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
  await settle();
}

// The start of every page test: fake timers, a fresh interface over an idle native side, a light
// system theme, a quiet console, and a user whose typing runs on the fake clock.
export function preparePageTest(): ReturnType<typeof userEvent.setup> {
  vi.useFakeTimers();
  resetInterface();
  native.reset(idleNative);
  window.matchMedia = vi.fn(() => ({ matches: false, addEventListener() {}, removeEventListener() {} }) as unknown as MediaQueryList);
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  return userEvent.setup({ delay: null });
}
