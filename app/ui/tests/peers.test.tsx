import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Profiler } from 'react';
import { act, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { App } from '../src/App';
import { sortPeers } from '../src/pages/PeersPage';
import { useVpnStore } from '../src/store';
import type { PeerEntry } from '../src/types';
import { deferred, native, refuse } from './fakeNative';
import { elapse, preparePageTest, settle } from './interface';

const self: PeerEntry = { isSelf: true, deviceName: 'my-pc', vpnIp: '10.8.0.2', connectionType: 'Local', endpoint: '1.1.1.1:1', id: 'id-self', publicKey: 'S0VZ', status: 'online' };
const deviceA: PeerEntry = { isSelf: false, deviceName: 'alpha', vpnIp: '10.8.0.3', connectionType: 'Direct', endpoint: '198.51.100.3:4000', id: 'id-a', publicKey: 'QUFB', status: 'online' };
const deviceB: PeerEntry = { isSelf: false, deviceName: 'bravo', vpnIp: '10.8.0.4', connectionType: 'Relay', endpoint: '198.51.100.4:4000', id: 'id-b', publicKey: 'QkJC', status: 'online' };

let user: ReturnType<typeof userEvent.setup>;
const syncCount = () => native.callsOf('sync_peers').length;
const cards = () => screen.queryAllByRole('listitem');
const refreshButton = () => screen.getByRole('button', { name: 'Refresh Devices' }) as HTMLButtonElement;

// Opens the interface at /peers with the store in the given state, and the native side in the
// same state.
async function openPeers(state: Partial<ReturnType<typeof useVpnStore.getState>>, peers: PeerEntry[] = [deviceA, self, deviceB]) {
  native.on({ sync_peers: () => peers, get_status: () => state.isRunning === true });
  useVpnStore.setState(state);
  window.history.replaceState(null, '', '/peers');
  render(<App />);
  await settle();
}

beforeEach(() => {
  user = preparePageTest();
});

afterEach(() => {
  vi.useRealTimers();
});

describe('order of the list', () => {
  it.each([
    ['own entry in the middle', [deviceA, self, deviceB], [self, deviceA, deviceB]],
    ['own entry last', [deviceB, deviceA, self], [self, deviceB, deviceA]],
    ['no own entry', [deviceB, deviceA], [deviceB, deviceA]],
    ['only the own entry', [self], [self]],
    ['empty', [], []],
  ])('%s', (_name, input, expected) => {
    const copy = [...input];
    expect(sortPeers(input)).toEqual(expected);
    expect(input).toEqual(copy);
  });

  it('keeps the answer order of many other devices (stable)', () => {
    const others = Array.from({ length: 40 }, (_, i) => ({ isSelf: false, vpnIp: `10.8.1.${i}` }));
    const mixed = [...others.slice(0, 20), self, ...others.slice(20)];
    expect(sortPeers(mixed)).toEqual([self, ...others]);
  });
});

describe('refresh timer', () => {
  it('refreshes at once when shown while connected, then every 2,000 ms', async () => {
    await openPeers({ isRunning: true });
    expect(syncCount()).toBe(1);
    await elapse(1999);
    expect(syncCount()).toBe(1);
    await elapse(1);
    expect(syncCount()).toBe(2);
    await elapse(6000);
    expect(syncCount()).toBe(5);
  });

  it('calls nothing while disconnected and shows "VPN Disconnected" with the button disabled', async () => {
    await openPeers({ isRunning: false, peers: [deviceA, self] });
    await elapse(10000);
    expect(syncCount()).toBe(0);
    expect(screen.getByText('VPN Disconnected')).toBeTruthy();
    expect(screen.getByText('Connect to a network to discover connected devices.')).toBeTruthy();
    expect(cards()).toHaveLength(0);
    expect(refreshButton().disabled).toBe(true);
    await user.click(refreshButton());
    expect(syncCount()).toBe(0);
  });

  it('stops at once when isRunning turns false, and restarts when it turns true', async () => {
    await openPeers({ isRunning: true });
    expect(cards()).toHaveLength(3);
    act(() => useVpnStore.setState({ isRunning: false }));
    expect(screen.getByText('VPN Disconnected')).toBeTruthy();
    await elapse(8000);
    expect(syncCount()).toBe(1);
    act(() => useVpnStore.setState({ isRunning: true }));
    await settle();
    expect(syncCount()).toBe(2);
    await elapse(2000);
    expect(syncCount()).toBe(3);
  });

  it('stops when the page is left and starts afresh on return', async () => {
    await openPeers({ isRunning: true });
    await user.click(screen.getByRole('link', { name: 'Settings' }));
    await settle();
    const whenLeft = syncCount();
    await elapse(10000);
    expect(syncCount()).toBe(whenLeft);
    await user.click(screen.getByRole('link', { name: 'Peers' }));
    await settle();
    expect(syncCount()).toBe(whenLeft + 1);
    await elapse(2000);
    expect(syncCount()).toBe(whenLeft + 2);
  });

  it('never waits for an earlier call and is not shifted by the button', async () => {
    const answers: ReturnType<typeof deferred<PeerEntry[]>>[] = [];
    await openPeers({ isRunning: true });
    native.on({
      sync_peers: () => {
        const answer = deferred<PeerEntry[]>();
        answers.push(answer);
        return answer.promise;
      },
    });
    await elapse(1000);
    await user.click(refreshButton());
    await user.click(refreshButton());
    await elapse(1000); // tick at 2,000 ms from the start, although two calls are still open
    await elapse(2000);
    expect(answers).toHaveLength(4);
    expect(syncCount()).toBe(5);
  });

  it('keeps the cards when a refresh fails', async () => {
    await openPeers({ isRunning: true });
    native.on({ sync_peers: () => refuse('A server error occurred. Please try again later.') });
    await elapse(2000);
    expect(syncCount()).toBe(2);
    expect(cards()).toHaveLength(3);
    expect(console.error).toHaveBeenCalledWith('Failed to sync peers:', 'A server error occurred. Please try again later.');
  });

  it('takes "Connection is not active!" as a stop: the panel at once and no more calls', async () => {
    await openPeers({ isRunning: true });
    native.on({ sync_peers: () => refuse('Connection is not active!') });
    await elapse(2000);
    expect(syncCount()).toBe(2);
    expect(screen.getByText('VPN Disconnected')).toBeTruthy();
    expect(cards()).toHaveLength(0);
    expect(refreshButton().disabled).toBe(true);
    await elapse(10000);
    expect(syncCount()).toBe(2);
  });

  it('a refresh that changes nothing draws nothing; one that changes an entry draws it', async () => {
    // Equal answers in new objects, as every answer of the native side comes.
    native.on({ sync_peers: () => [{ ...deviceA }, { ...self }, { ...deviceB }], get_status: () => true });
    useVpnStore.setState({ isRunning: true });
    window.history.replaceState(null, '', '/peers');
    let commits = 0;
    render(
      <Profiler id="interface" onRender={() => (commits += 1)}>
        <App />
      </Profiler>,
    );
    await settle();
    expect(cards()).toHaveLength(3);
    const drawn = commits;
    await elapse(6000);
    expect(syncCount()).toBe(4);
    expect(commits).toBe(drawn);

    native.on({ sync_peers: () => [{ ...deviceA }, { ...self }, { ...deviceB, connectionType: 'Direct' }] });
    await elapse(2000);
    expect(commits).toBeGreaterThan(drawn);
    expect(within(cards()[2]).getByText('Direct Connection')).toBeTruthy();
  });

  it('shows the list of the last answer to arrive', async () => {
    const slow = deferred<PeerEntry[]>();
    const fast = deferred<PeerEntry[]>();
    const queue = [slow, fast];
    await openPeers({ isRunning: true });
    native.on({ sync_peers: () => queue.shift()!.promise });
    await elapse(2000);
    await elapse(2000);
    await act(async () => fast.resolve([self]));
    await act(async () => slow.resolve([self, deviceA]));
    expect(cards()).toHaveLength(2);
  });
});

describe('what the page shows', () => {
  it('shows the own entry first, then the others in answer order', async () => {
    await openPeers({ isRunning: true });
    const titles = cards().map((card) => card.querySelector('.font-medium')!.textContent);
    expect(titles).toEqual(['my-pc', 'alpha', 'bravo']);
    expect(useVpnStore.getState().peers.map((peer) => peer.deviceName)).toEqual(['alpha', 'my-pc', 'bravo']);
  });

  it.each([
    ['own entry', self, { mark: 'You', line: 'This Device', word: 'Online', colour: 'emerald' }],
    ['direct device', deviceA, { mark: 'Direct', line: 'Direct Connection', word: 'Direct', colour: 'emerald' }],
    ['relayed device', deviceB, { mark: 'Relay', line: 'Relay Connection', word: 'Relay', colour: 'amber' }],
  ])('a card for the %s', async (_name, peer, expected) => {
    await openPeers({ isRunning: true }, [peer]);
    const [card] = cards();
    const card$ = within(card);
    expect(card$.getByText(peer.deviceName as string)).toBeTruthy();
    expect(card$.getByText(`(${peer.vpnIp})`)).toBeTruthy();
    expect(card$.getByText(expected.line)).toBeTruthy();
    const marks = card$.getAllByText(expected.mark);
    expect(marks.length).toBeGreaterThan(0);
    const word = card$.getAllByText(expected.word).at(-1)!;
    expect(word.className).toContain(expected.colour);
    // Identifier, key, endpoint and status text are never shown.
    for (const hidden of [peer.id, peer.publicKey, peer.endpoint, peer.status]) {
      expect(card.textContent).not.toContain(hidden as string);
    }
  });

  it.each([
    ['an empty name', { deviceName: '' }],
    ['no name', { deviceName: undefined }],
  ])('titles an entry with %s "Unknown Device"', async (_name, change) => {
    await openPeers({ isRunning: true }, [{ ...deviceB, ...change }]);
    expect(within(cards()[0]).getByText('Unknown Device')).toBeTruthy();
  });

  it('shows no badge for a device without a connection type, and counts it as relayed', async () => {
    await openPeers({ isRunning: true }, [{ ...deviceA, connectionType: '' }]);
    const card$ = within(cards()[0]);
    expect(card$.getByText('Relay Connection')).toBeTruthy();
    expect(card$.getAllByText('Relay')).toHaveLength(1);
  });

  it('shows "No Other Devices Found" only for an empty list while connected', async () => {
    await openPeers({ isRunning: true }, []);
    expect(screen.getByText('No Other Devices Found')).toBeTruthy();
    expect(screen.getByText('You are the only one on this network right now.')).toBeTruthy();
    expect(refreshButton().disabled).toBe(false);
    expect(refreshButton().title).toBe('Refresh Devices');
  });

  it('shows one card for a list of only the own entry', async () => {
    await openPeers({ isRunning: true }, [self]);
    expect(cards()).toHaveLength(1);
    expect(screen.queryByText('No Other Devices Found')).toBeNull();
  });

  it('renders device names as text, never as markup', async () => {
    await openPeers({ isRunning: true }, [{ ...deviceA, deviceName: '<b id="x">bold</b>', connectionType: '<i>Direct</i>' }]);
    expect(document.getElementById('x')).toBeNull();
    expect(within(cards()[0]).getByText('<b id="x">bold</b>')).toBeTruthy();
  });

  // The start of the interface reads the running state before it draws (main.tsx); the page
  // itself goes by the store alone.
  it('with the store disconnected the page shows "VPN Disconnected" and calls nothing itself', async () => {
    await openPeers({});
    native.on({ get_status: () => true });
    await elapse(5000);
    expect(screen.getByText('VPN Disconnected')).toBeTruthy();
    expect(native.names()).toEqual(['get_app_version']);
  });
});
