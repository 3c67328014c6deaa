import { cleanup } from '@testing-library/react';
import { afterEach, vi } from 'vitest';
import { native } from './fakeNative';

// Every command call of the page goes to the scripted native side of the test.
vi.mock('../src/native', async (importOriginal) => {
  const actual = await importOriginal<typeof import('../src/native')>();
  return { ...actual, invoke: (name: string, args?: Record<string, unknown>) => native.invoke(name, args) };
});

// Testing Library advances fake timers only through a global `jest`; give it Vitest's clock so
// that its waits (and user-event's) move on under vi.useFakeTimers().
(globalThis as { jest?: unknown }).jest = {
  advanceTimersByTime: (ms: number) => vi.advanceTimersByTime(ms),
};

afterEach(() => {
  cleanup();
});
