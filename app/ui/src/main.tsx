import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { installKeyFilter } from './keyFilter';
import { useVpnStore } from './store';
import './index.css';

// How long the first drawing waits for the running state at most; the answer is a read of memory
// and normally comes within a few milliseconds.
const RUNNING_STATE_WAIT_MS = 1000;

installKeyFilter(window);

// A start on any route (a reload at "/peers" or "/settings" too) draws from the connection's real
// state: the Peers page lists the devices and Settings is locked while a connection runs.
const runningState = useVpnStore.getState().readRunningState();
const bounded = new Promise<void>((resolve) => window.setTimeout(resolve, RUNNING_STATE_WAIT_MS));
void Promise.race([runningState, bounded]).then(() => {
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
});
