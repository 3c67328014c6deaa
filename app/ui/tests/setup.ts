import { cleanup } from '@testing-library/react';
import { afterEach, vi } from 'vitest';
import { native } from './fakeNative';

// Every command call of the page goes to the scripted native side of the test.
vi.mock('../src/native', async (importOriginal) => {
  const actual = await importOriginal<typeof import('../src/native')>();
  return { ...actual, invoke: (name: string, args?: Record<string, unknown>) => native.invoke(name, args) };
});

afterEach(() => {
  cleanup();
});
