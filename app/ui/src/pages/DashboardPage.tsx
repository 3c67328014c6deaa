import { useEffect, useState, type FormEvent } from 'react';
import { LoaderCircle, Network, Power, Shield } from 'lucide-react';
import { StatusBox } from '../components/StatusBox';
import { useVpnStore } from '../store';
import { dashboardRun, useJoinUnderWay } from './autoConnect';

const fieldClass =
  'w-full rounded-lg border border-slate-300 dark:border-slate-700 bg-white dark:bg-slate-950/50 px-3 py-2 text-sm text-slate-800 dark:text-slate-100 placeholder:text-slate-400 dark:placeholder:text-slate-500 focus:outline-none focus:ring-2 focus:ring-indigo-500 focus:border-transparent transition-all';
const labelClass = 'block mb-1.5 text-xs sm:text-sm font-medium text-slate-600 dark:text-slate-300';

export function DashboardPage() {
  const {
    isRunning,
    statusMessage,
    networkName,
    networkPassword,
    deviceName,
    peers,
    autoConnect,
    checkStatus,
    loadConfig,
    setDeviceName,
    joinNetwork,
    stopVpn,
  } = useVpnStore();

  const [formNetworkName, setFormNetworkName] = useState(networkName);
  const [formPassword, setFormPassword] = useState(networkPassword);
  const [formDeviceName, setFormDeviceName] = useState('');
  const joining = useJoinUnderWay();

  // Opening: bring the store up to date; the view shows at once from what the store holds.
  useEffect(() => {
    void checkStatus().then(() => loadConfig());
  }, [checkStatus, loadConfig]);

  // The rules below run once after the first drawing and then on each change of what they name,
  // in this order.
  useEffect(() => {
    if (networkName !== '') setFormNetworkName((current) => (current === '' ? networkName : current));
  }, [networkName]);

  useEffect(() => {
    if (networkPassword !== '') setFormPassword((current) => (current === '' ? networkPassword : current));
  }, [networkPassword]);

  useEffect(() => {
    if (isRunning) dashboardRun.autoConnectAttempted = true;
  }, [isRunning]);

  useEffect(() => {
    if (!autoConnect || isRunning || dashboardRun.autoConnectAttempted) return;
    if (networkName === '' || networkPassword === '') return;
    dashboardRun.autoConnectAttempted = true;
    const name = deviceName !== '' ? deviceName : formDeviceName;
    if (name !== '') void setDeviceName(name);
    dashboardRun.joinInFlight = true;
    joinNetwork(networkName, networkPassword)
      .catch((error) => console.warn('Auto-connect on launch failed:', error))
      .finally(() => {
        dashboardRun.joinInFlight = false;
      });
  }, [autoConnect, networkName, networkPassword, isRunning, deviceName, formDeviceName, setDeviceName, joinNetwork]);

  useEffect(() => {
    if (deviceName !== '') setFormDeviceName(deviceName);
  }, [deviceName]);

  const connect = async (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    if (formNetworkName === '' || formPassword === '') return;
    if (dashboardRun.joinInFlight) return;
    dashboardRun.joinInFlight = true;
    try {
      await setDeviceName(formDeviceName);
      await joinNetwork(formNetworkName, formPassword);
    } catch {
      // The store already shows the failure in the status line.
    } finally {
      dashboardRun.joinInFlight = false;
    }
  };

  if (isRunning) {
    const self = peers.find((peer) => peer.isSelf === true);
    const networkIp = self && typeof self.vpnIp === 'string' && self.vpnIp !== '' ? self.vpnIp : 'Connected';
    return (
      <div className="flex min-h-full items-center justify-center p-4 sm:p-6">
        <div className="flex w-full flex-col items-center">
          <div className="flex max-w-full items-center gap-2 rounded-full border border-indigo-200 dark:border-indigo-500/30 bg-indigo-50 dark:bg-indigo-500/10 px-3 py-1 text-xs sm:text-sm font-medium text-indigo-600 dark:text-indigo-300">
            <Network className="w-3.5 h-3.5 sm:w-4 sm:h-4 shrink-0" aria-hidden="true" />
            <span className="truncate">{networkName !== '' ? networkName : 'Connected Network'}</span>
          </div>
          <h2 className="mt-3 text-xl sm:text-2xl font-bold">
            Status: <span className="text-green-500">Secure</span>
          </h2>

          <div className="mt-4 w-full max-w-xs sm:max-w-sm rounded-xl border border-slate-200 dark:border-slate-800 bg-white dark:bg-slate-900/50 p-3 sm:p-4 shadow-sm">
            <h3 className="mb-2 text-[11px] sm:text-xs font-bold uppercase tracking-wider text-slate-400 dark:text-slate-500">
              Connection Details
            </h3>
            <dl className="space-y-2 text-xs sm:text-sm">
              <div className="flex items-center justify-between gap-3">
                <dt className="text-slate-500 dark:text-slate-400">Network IP</dt>
                <dd className="rounded bg-indigo-50 dark:bg-indigo-500/10 px-2 py-0.5 font-mono text-indigo-600 dark:text-indigo-300">
                  {networkIp}
                </dd>
              </div>
              <div className="flex items-center justify-between gap-3">
                <dt className="shrink-0 text-slate-500 dark:text-slate-400">Device</dt>
                <dd className="min-w-0 truncate font-medium">{deviceName !== '' ? deviceName : 'This Device'}</dd>
              </div>
              <div className="flex items-center justify-between gap-3">
                <dt className="text-slate-500 dark:text-slate-400">Security</dt>
                <dd className="rounded bg-emerald-50 dark:bg-emerald-500/10 px-2 py-0.5 text-emerald-600 dark:text-emerald-400">
                  Encrypted
                </dd>
              </div>
            </dl>
          </div>

          <div className="group relative mt-6 sm:mt-8">
            <span
              className="pointer-events-none absolute inset-0 rounded-full bg-green-500/20 group-hover:bg-red-500/20 animate-ping"
              aria-hidden="true"
            />
            <button
              type="button"
              aria-label="Disconnect"
              onClick={() => void stopVpn()}
              className="relative flex h-20 w-20 sm:h-24 sm:w-24 items-center justify-center rounded-full bg-gradient-to-br from-green-500 to-emerald-700 hover:from-red-500 hover:to-rose-700 shadow-lg shadow-green-500/40 hover:shadow-red-500/40 hover:scale-105 transition-all duration-300"
            >
              <Power className="w-10 h-10 sm:w-12 sm:h-12 text-white" aria-hidden="true" />
            </button>
          </div>
          <p className="mt-3 text-xs sm:text-sm text-slate-500 dark:text-slate-400">Click to Disconnect</p>

          <div className="w-full max-w-xs sm:max-w-sm">
            <StatusBox message={statusMessage} pulsing={false} />
          </div>
        </div>
      </div>
    );
  }

  return (
    <div className="flex min-h-full items-center justify-center p-4 sm:p-6">
      <div className="w-full max-w-sm sm:max-w-md rounded-2xl border border-slate-200 dark:border-slate-800 bg-white dark:bg-slate-900/50 p-5 sm:p-7 shadow-xl">
        <div className="mb-5 flex items-center gap-2.5">
          <Shield className="w-6 h-6 sm:w-7 sm:h-7 text-indigo-500" aria-hidden="true" />
          <h2 className="text-lg sm:text-xl font-bold">VIZARA VEZ</h2>
        </div>
        <form onSubmit={(event) => void connect(event)} className="space-y-3 sm:space-y-4">
          <div>
            <label htmlFor="network-name" className={labelClass}>
              Network Name
            </label>
            <input
              id="network-name"
              type="text"
              required
              placeholder="e.g. MySecretLair"
              value={formNetworkName}
              onChange={(event) => setFormNetworkName(event.target.value)}
              className={fieldClass}
            />
          </div>
          <div>
            <label htmlFor="network-password" className={labelClass}>
              Password
            </label>
            <input
              id="network-password"
              type="password"
              required
              placeholder={'\u2022'.repeat(8)}
              value={formPassword}
              onChange={(event) => setFormPassword(event.target.value)}
              className={fieldClass}
            />
          </div>
          <div>
            <label htmlFor="device-name" className={labelClass}>
              Device Name
            </label>
            <input
              id="device-name"
              type="text"
              placeholder="e.g. My-Laptop"
              value={formDeviceName}
              onChange={(event) => setFormDeviceName(event.target.value)}
              className={fieldClass}
            />
          </div>
          {/* While a join is under way the button takes no click and shows a busy mark; the fields
              stay editable. */}
          <button
            type="submit"
            disabled={joining}
            aria-busy={joining}
            className="flex w-full items-center justify-center gap-2 rounded-lg bg-gradient-to-r from-indigo-500 to-purple-600 enabled:hover:from-indigo-600 enabled:hover:to-purple-700 px-4 py-2.5 text-sm font-semibold text-white shadow-md shadow-indigo-500/25 enabled:active:scale-95 disabled:opacity-70 disabled:cursor-wait transition-all"
          >
            {joining && <LoaderCircle data-testid="busy-mark" className="w-4 h-4 shrink-0 animate-spin" aria-hidden="true" />}
            Connect securely
          </button>
        </form>
        <StatusBox message={statusMessage} pulsing />
      </div>
    </div>
  );
}
