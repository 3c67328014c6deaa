import { afterEach, describe, expect, it, vi } from 'vitest';

// The real bridge module, not the scripted stand-in of the other tests.
const { invoke } = await vi.importActual<typeof import('../src/native')>('../src/native');

afterEach(() => {
  delete window.__VEZ_NATIVE__;
});

describe('invoke', () => {
  it('passes the name and the JSON text of the arguments, and fulfils with the result', async () => {
    const bridge = vi.fn(async () => ({ natType: 'Cone', isCgnat: false }));
    window.__VEZ_NATIVE__ = { invoke: bridge };
    await expect(invoke('join_network', { networkName: 'lab', password: 'p"w' })).resolves.toEqual({ natType: 'Cone', isCgnat: false });
    expect(bridge).toHaveBeenCalledWith('join_network', '{"networkName":"lab","password":"p\\"w"}');
  });

  it('sends "{}" for a command without arguments', async () => {
    const bridge = vi.fn(async () => true);
    window.__VEZ_NATIVE__ = { invoke: bridge };
    await expect(invoke('get_status')).resolves.toBe(true);
    expect(bridge).toHaveBeenCalledWith('get_status', '{}');
  });

  it.each([
    ['a text', 'Saved device name'],
    ['null', null],
    ['false', false],
    ['a list', [{ isSelf: true }]],
  ])('fulfils with %s unchanged', async (_name, value) => {
    window.__VEZ_NATIVE__ = { invoke: async () => value };
    await expect(invoke('x')).resolves.toEqual(value);
  });

  it.each([
    ['an error text unchanged', 'Connection is not active!', 'Connection is not active!'],
    ['the message of an Error', new Error('command sync_peers missing key'), 'command sync_peers missing key'],
    ['another value as text', 42, '42'],
  ])('rejects with %s', async (_name, reason, text) => {
    window.__VEZ_NATIVE__ = { invoke: async () => Promise.reject(reason) };
    await expect(invoke('stop_vpn')).rejects.toBe(text);
  });

  it('rejects with a text when no bridge is installed, and finds one installed later', async () => {
    await expect(invoke('get_status')).rejects.toBe('The native command bridge is not available.');
    window.__VEZ_NATIVE__ = { invoke: async () => false };
    await expect(invoke('get_status')).resolves.toBe(false);
  });
});
