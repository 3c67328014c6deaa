import { memo, useEffect, useMemo } from 'react';
import { Globe, Network, RefreshCw, Users } from 'lucide-react';
import { useVpnStore } from '../store';
import type { PeerEntry } from '../types';

export const PEER_REFRESH_INTERVAL_MS = 2000;

// This device first; every other entry keeps its place in the answer (the sort is stable).
export function sortPeers(peers: readonly PeerEntry[]): PeerEntry[] {
  return [...peers].sort((a, b) => {
    const aSelf = a.isSelf === true;
    const bSelf = b.isSelf === true;
    if (aSelf && !bSelf) return -1;
    if (bSelf && !aSelf) return 1;
    return 0;
  });
}

function EmptyPanel({ heading, line }: { heading: string; line: string }) {
  return (
    <div className="flex flex-col items-center justify-center rounded-2xl border-2 border-dashed border-slate-200 dark:border-slate-800 bg-slate-50/50 dark:bg-slate-900/30 px-6 py-10 sm:py-14 text-center">
      <Network className="mb-3 w-10 h-10 text-slate-300 dark:text-slate-600" aria-hidden="true" />
      <h3 className="text-lg font-medium text-slate-700 dark:text-slate-200">{heading}</h3>
      <p className="mt-1 text-sm text-slate-500 dark:text-slate-400">{line}</p>
    </div>
  );
}

// The halo stands still: an animation that never ends makes the web view draw the list again at
// every frame, and a long list then costs the page most of its time at rest.
function StatusDot({ green }: { green: boolean }) {
  const hue = green ? 'bg-emerald-500' : 'bg-amber-500';
  const halo = green ? 'bg-emerald-400' : 'bg-amber-400';
  return (
    <span className="relative flex h-2.5 w-2.5" aria-hidden="true">
      <span className={`absolute inline-flex h-full w-full scale-150 rounded-full opacity-40 ${halo}`} />
      <span className={`relative inline-flex h-2.5 w-2.5 rounded-full ${hue}`} />
    </span>
  );
}

// Drawn again only when its entry changed: a refresh keeps the entries that stay the same.
const PeerCard = memo(function PeerCard({ peer }: { peer: PeerEntry }) {
  const self = peer.isSelf === true;
  const type = typeof peer.connectionType === 'string' ? peer.connectionType : '';
  const direct = type === 'Direct';
  const name = typeof peer.deviceName === 'string' && peer.deviceName !== '' ? peer.deviceName : 'Unknown Device';
  const address = typeof peer.vpnIp === 'string' && peer.vpnIp !== '' ? peer.vpnIp : null;

  const cardLook = self
    ? 'bg-indigo-50/60 dark:bg-indigo-500/10 border-indigo-200 dark:border-indigo-500/30 hover:border-indigo-300 dark:hover:border-indigo-500/50'
    : 'bg-white dark:bg-slate-900/50 border-slate-200 dark:border-slate-800 hover:border-slate-300 dark:hover:border-slate-700';
  const avatarLook = self
    ? 'from-indigo-500/30 to-purple-500/30 border-indigo-400/50 text-indigo-600 dark:text-indigo-300'
    : 'from-indigo-500/10 to-purple-500/10 border-indigo-300/30 text-indigo-400 dark:text-indigo-400/70';

  let statusWord: string;
  let green: boolean;
  if (self) {
    statusWord = 'Online';
    green = true;
  } else if (direct) {
    statusWord = 'Direct';
    green = true;
  } else {
    statusWord = 'Relay';
    green = false;
  }

  return (
    <li
      className={`flex items-center justify-between gap-3 rounded-xl border p-3 sm:p-4 shadow-sm transition-all ${cardLook}`}
    >
      <div className="flex min-w-0 items-center gap-3">
        <div
          className={`flex h-9 w-9 sm:h-10 sm:w-10 shrink-0 items-center justify-center rounded-full border bg-gradient-to-br ${avatarLook}`}
        >
          <Globe className="w-4 h-4 sm:w-5 sm:h-5" aria-hidden="true" />
        </div>
        <div className="min-w-0">
          <div className="flex min-w-0 items-center gap-2">
            <span className="truncate font-medium">{name}</span>
            {self ? (
              <span className="shrink-0 rounded bg-indigo-100 dark:bg-indigo-500/20 px-1.5 py-0.5 text-[10px] font-semibold text-indigo-600 dark:text-indigo-300">
                You
              </span>
            ) : type !== '' ? (
              <span
                className={`shrink-0 rounded px-1.5 py-0.5 text-[10px] font-semibold ${
                  direct
                    ? 'bg-emerald-100 dark:bg-emerald-500/15 text-emerald-700 dark:text-emerald-400'
                    : 'bg-amber-100 dark:bg-amber-500/15 text-amber-700 dark:text-amber-400'
                }`}
              >
                {type}
              </span>
            ) : null}
            {address !== null && (
              <span className="shrink-0 font-mono text-xs text-slate-400 dark:text-slate-500">({address})</span>
            )}
          </div>
          <p className="mt-0.5 text-xs text-slate-500 dark:text-slate-400">
            {self ? 'This Device' : direct ? 'Direct Connection' : 'Relay Connection'}
          </p>
        </div>
      </div>
      <div className="flex shrink-0 items-center gap-2">
        <StatusDot green={green} />
        <span
          className={`text-xs sm:text-sm font-medium ${green ? 'text-emerald-600 dark:text-emerald-400' : 'text-amber-600 dark:text-amber-400'}`}
        >
          {statusWord}
        </span>
      </div>
    </li>
  );
});

export function PeersPage() {
  // Only the three values it shows or calls: a change elsewhere in the store draws nothing here.
  const peers = useVpnStore((state) => state.peers);
  const isRunning = useVpnStore((state) => state.isRunning);
  const refreshPeers = useVpnStore((state) => state.refreshPeers);

  // One timer at most: stopped on every change of isRunning and when the page is left.
  useEffect(() => {
    if (!isRunning) return;
    void refreshPeers();
    const timer = window.setInterval(() => void refreshPeers(), PEER_REFRESH_INTERVAL_MS);
    return () => window.clearInterval(timer);
  }, [isRunning, refreshPeers]);

  const sorted = useMemo(() => sortPeers(peers), [peers]);

  let body;
  if (!isRunning) {
    body = <EmptyPanel heading="VPN Disconnected" line="Connect to a network to discover connected devices." />;
  } else if (sorted.length === 0) {
    body = <EmptyPanel heading="No Other Devices Found" line="You are the only one on this network right now." />;
  } else {
    body = (
      <ul className="space-y-3">
        {sorted.map((peer, index) => (
          <PeerCard key={`${index}:${String(peer.vpnIp)}`} peer={peer} />
        ))}
      </ul>
    );
  }

  return (
    <div className="mx-auto max-w-4xl px-4 pt-4 pb-10 sm:p-6">
      <div className="mb-4 sm:mb-6 flex items-center justify-between">
        <div className="flex items-center gap-2.5">
          <Users className="w-6 h-6 text-slate-400 dark:text-slate-500" aria-hidden="true" />
          <h2 className="text-xl sm:text-2xl font-bold">Peers</h2>
        </div>
        <button
          type="button"
          title="Refresh Devices"
          aria-label="Refresh Devices"
          disabled={!isRunning}
          onClick={() => void refreshPeers()}
          className="rounded-full bg-slate-100 dark:bg-slate-800 p-2 text-slate-600 dark:text-slate-300 enabled:hover:bg-slate-200 dark:enabled:hover:bg-slate-700 disabled:opacity-50 disabled:cursor-not-allowed transition-colors"
        >
          <RefreshCw className="w-4 h-4" aria-hidden="true" />
        </button>
      </div>
      {body}
    </div>
  );
}
