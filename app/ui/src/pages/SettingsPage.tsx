import { useEffect, useId, type ReactNode } from 'react';
import { Laptop, Monitor, Moon, Network, Sun, Zap, type LucideIcon } from 'lucide-react';
import { DEFAULT_RELAY, DEFAULT_SIGNALING_URL, useVpnStore, type Theme } from '../store';
import { useEditDraft } from './useEditDraft';

export const MTU_CHOICES: ReadonlyArray<{ value: number; label: string }> = [
  { value: 1100, label: 'Recommended (1100 - Balanced & Reliable)' },
  { value: 1240, label: 'Standard (1240 - High Throughput)' },
  { value: 1360, label: 'Performance (1360 - Direct Connections)' },
  { value: 900, label: 'Compatibility (900 - Strict Firewalls)' },
];

const themeChoices: ReadonlyArray<{ value: Theme; label: string; icon: LucideIcon }> = [
  { value: 'light', label: 'Light', icon: Sun },
  { value: 'dark', label: 'Dark', icon: Moon },
  { value: 'system', label: 'System', icon: Monitor },
];

const chosenTheme = 'border-indigo-500 bg-indigo-500/10 text-indigo-600 dark:text-indigo-400 font-medium';
const otherTheme =
  'border-slate-200 dark:border-slate-800 hover:border-slate-300 dark:hover:border-slate-700 text-slate-500 dark:text-slate-400';

const fieldClass =
  'w-full rounded-lg border border-slate-300 dark:border-slate-700 bg-white dark:bg-slate-950/50 px-3 py-2 text-sm text-slate-800 dark:text-slate-100 placeholder:text-slate-400 dark:placeholder:text-slate-500 focus:outline-none focus:ring-2 focus:ring-indigo-500 focus:border-transparent transition-all';
const disabledFieldClass =
  'disabled:bg-slate-100 dark:disabled:bg-slate-900 disabled:text-slate-400 dark:disabled:text-slate-500 disabled:cursor-not-allowed';
const labelClass = 'block text-sm font-medium text-slate-700 dark:text-slate-200';
const helpClass = 'mt-1 text-xs text-slate-500 dark:text-slate-400';

function CardContent({
  icon: Icon,
  title,
  description,
  children,
}: {
  icon: LucideIcon;
  title: string;
  description?: ReactNode;
  children: ReactNode;
}) {
  return (
    <>
      <div className="flex items-center gap-2">
        <Icon className="w-5 h-5 shrink-0 text-indigo-500" aria-hidden="true" />
        <h3 className="text-base font-semibold">{title}</h3>
      </div>
      {description}
      <div className="mt-4">{children}</div>
    </>
  );
}

const cardClass =
  'rounded-xl border border-slate-200 dark:border-slate-800 bg-white dark:bg-slate-900/50 p-4 sm:p-5 shadow-sm';

function Switch({ on, labelledBy, onToggle }: { on: boolean; labelledBy: string; onToggle: () => void }) {
  return (
    <div className="flex shrink-0 items-center gap-2">
      <span className="text-xs font-medium text-slate-500 dark:text-slate-400">{on ? 'Enabled' : 'Disabled'}</span>
      <button
        type="button"
        role="switch"
        aria-checked={on}
        aria-labelledby={labelledBy}
        onClick={onToggle}
        className={`relative inline-flex h-5 w-9 sm:h-6 sm:w-11 shrink-0 cursor-pointer rounded-full border-2 border-transparent transition-colors duration-200 ease-in-out focus:outline-none focus-visible:ring-2 focus-visible:ring-indigo-500 ${on ? 'bg-indigo-600 dark:bg-indigo-500' : 'bg-slate-200 dark:bg-slate-700'}`}
      >
        <span
          aria-hidden="true"
          className={`pointer-events-none inline-block h-4 w-4 sm:h-5 sm:w-5 rounded-full bg-white shadow transform transition duration-200 ease-in-out ${on ? 'translate-x-4 sm:translate-x-5' : 'translate-x-0'}`}
        />
      </button>
    </div>
  );
}

export function SettingsPage() {
  const {
    theme,
    signalingUrl,
    relayServer,
    isRunning,
    deviceName,
    mtu,
    autoStart,
    autoConnect,
    loadConfig,
    readRunningState,
    setTheme,
    setSignalingUrl,
    setRelayServer,
    setDeviceName,
    setMtu,
    setAutoStart,
    setAutoConnect,
    resetToDefaults,
  } = useVpnStore();
  const ids = useId();
  // The fields and the select show an edit of their own until its command has answered.
  const [shownServer, editServer, dropServerEdit] = useEditDraft(signalingUrl);
  const [shownRelay, editRelay, dropRelayEdit] = useEditDraft(relayServer);
  const [shownMtu, editMtu, dropMtuEdit] = useEditDraft(mtu);
  const [shownDevice, editDevice] = useEditDraft(deviceName);

  // The lock follows the connection as it is now, also after a stop that no page asked for.
  useEffect(() => {
    void readRunningState();
    void loadConfig();
  }, [readRunningState, loadConfig]);

  // Exactly "none" switches the relay off; any other text, the empty one included, keeps it on.
  const relayOn = relayServer !== 'none';

  return (
    <div className="mx-auto max-w-3xl px-4 pt-4 pb-10 sm:p-6 space-y-4 sm:space-y-5">
      <h2 className="text-xl sm:text-2xl font-bold">Settings</h2>

      <section className={cardClass}>
        <CardContent icon={Monitor} title="Appearance">
          <div className="grid grid-cols-3 gap-2 sm:gap-3">
            {themeChoices.map(({ value, label, icon: Icon }) => (
              <button
                key={value}
                type="button"
                aria-pressed={theme === value}
                onClick={() => setTheme(value)}
                className={`flex flex-col items-center gap-1.5 rounded-lg border-2 px-2 py-2.5 text-sm transition-all ${theme === value ? chosenTheme : otherTheme}`}
              >
                <Icon className="w-5 h-5" aria-hidden="true" />
                <span>{label}</span>
              </button>
            ))}
          </div>
        </CardContent>
      </section>

      {/* Locked while connected: inert keeps every control out of reach of pointer and keyboard. */}
      <section
        data-testid="network-card"
        inert={isRunning}
        aria-disabled={isRunning || undefined}
        className={`${cardClass} transition-opacity ${isRunning ? 'opacity-50 pointer-events-none' : ''}`}
      >
        <CardContent
          icon={Network}
          title="Network Configuration"
          description={
            <>
              <p className={helpClass}>Manage your network server and connection preferences.</p>
              {isRunning && (
                <p className="mt-1 text-sm font-semibold text-red-500">
                  Please disconnect the VPN to change network settings.
                </p>
              )}
            </>
          }
        >
          <div className="space-y-5">
            <div>
              <label htmlFor={`${ids}-server`} className={labelClass}>
                Server Address
              </label>
              <input
                id={`${ids}-server`}
                type="text"
                value={shownServer}
                placeholder={DEFAULT_SIGNALING_URL}
                onChange={(event) => editServer(event.target.value, setSignalingUrl)}
                className={`mt-1.5 ${fieldClass}`}
              />
              <p className={helpClass}>The address of the network coordination server.</p>
            </div>

            <div>
              <div className="flex items-start justify-between gap-3">
                <div>
                  <label id={`${ids}-relay-label`} htmlFor={`${ids}-relay`} className={labelClass}>
                    Relay Server
                  </label>
                  <p className={helpClass}>Routes traffic when devices cannot establish a direct peer connection.</p>
                </div>
                <Switch
                  on={relayOn}
                  labelledBy={`${ids}-relay-label`}
                  onToggle={() => {
                    dropRelayEdit();
                    void setRelayServer(relayOn ? 'none' : DEFAULT_RELAY);
                  }}
                />
              </div>
              <input
                id={`${ids}-relay`}
                type="text"
                value={relayOn ? shownRelay : ''}
                disabled={!relayOn}
                placeholder={relayOn ? `e.g. ${DEFAULT_RELAY}` : 'Relay server is disabled'}
                onChange={(event) => editRelay(event.target.value, setRelayServer)}
                className={`mt-2 ${fieldClass} ${disabledFieldClass}`}
              />
              <p className={helpClass}>
                {relayOn
                  ? 'Fallback server used when direct connection between devices is unavailable.'
                  : 'Relay is disabled. Devices will connect directly. Connections may fail across strict corporate firewalls.'}
              </p>
            </div>

            <div className="border-t border-slate-200 dark:border-slate-800 pt-5">
              <label htmlFor={`${ids}-mtu`} className={labelClass}>
                Packet Size (MTU)
              </label>
              <select
                id={`${ids}-mtu`}
                value={String(shownMtu)}
                onChange={(event) => editMtu(Number(event.target.value), setMtu)}
                className={`mt-1.5 ${fieldClass}`}
              >
                {MTU_CHOICES.map(({ value, label }) => (
                  <option key={value} value={String(value)}>
                    {label}
                  </option>
                ))}
              </select>
              <p className={helpClass}>
                Adjust packet size if you experience connection drops or timeouts during remote desktop sessions.
              </p>
            </div>
          </div>
        </CardContent>
      </section>

      <section className={cardClass}>
        <CardContent
          icon={Laptop}
          title="Device Profile"
          description={
            <p className={helpClass}>
              Set a custom name for this device as it will appear to other devices on the network.
            </p>
          }
        >
          <label htmlFor={`${ids}-device`} className={labelClass}>
            Device Name
          </label>
          <input
            id={`${ids}-device`}
            type="text"
            value={shownDevice}
            placeholder="Enter custom device name (e.g. My-Laptop)"
            onChange={(event) => editDevice(event.target.value, setDeviceName)}
            className={`mt-1.5 ${fieldClass}`}
          />
        </CardContent>
      </section>

      <section className={cardClass}>
        <CardContent
          icon={Zap}
          title="Startup & Connection"
          description={
            <p className={helpClass}>Configure system startup and automatic network connection preferences.</p>
          }
        >
          <div className="flex items-start justify-between gap-3">
            <div>
              <p id={`${ids}-autostart`} className={labelClass}>
                Start with Windows
              </p>
              <p className={helpClass}>
                Automatically start VIZARA VEZ in the background (minimized to system tray) when Windows boots.
              </p>
            </div>
            <Switch on={autoStart} labelledBy={`${ids}-autostart`} onToggle={() => void setAutoStart(!autoStart)} />
          </div>
          <div className="mt-4 flex items-start justify-between gap-3 border-t border-slate-200 dark:border-slate-800 pt-4">
            <div>
              <p id={`${ids}-autoconnect`} className={labelClass}>
                Auto-Connect to Last Network
              </p>
              <p className={helpClass}>
                Automatically connect to your last remembered network whenever the application launches.
              </p>
            </div>
            <Switch
              on={autoConnect}
              labelledBy={`${ids}-autoconnect`}
              onToggle={() => void setAutoConnect(!autoConnect)}
            />
          </div>
        </CardContent>
      </section>

      <div className="flex justify-end">
        <button
          type="button"
          disabled={isRunning}
          onClick={() => {
            dropServerEdit();
            dropRelayEdit();
            dropMtuEdit();
            void resetToDefaults();
          }}
          className="rounded-lg bg-indigo-600 hover:bg-indigo-700 px-4 py-2 text-sm font-semibold text-white shadow-sm transition-all disabled:opacity-50 disabled:cursor-not-allowed disabled:hover:bg-indigo-600"
        >
          Reset to Defaults
        </button>
      </div>
    </div>
  );
}
