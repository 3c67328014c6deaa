import { Navigate, Route, Routes, useLocation } from 'react-router';
import { DashboardPage } from '../pages/DashboardPage';
import { PeersPage } from '../pages/PeersPage';
import { SettingsPage } from '../pages/SettingsPage';
import { Sidebar } from './Sidebar';

// The router would also match "/peers/" as "/peers"; only the exact paths name a page.
const pagePaths = new Set(['/', '/peers', '/settings']);

function RouteTable() {
  const { pathname } = useLocation();
  if (!pagePaths.has(pathname)) return <Navigate to="/" replace />;
  return (
    <Routes>
      <Route path="/" caseSensitive element={<DashboardPage />} />
      <Route path="/peers" caseSensitive element={<PeersPage />} />
      <Route path="/settings" caseSensitive element={<SettingsPage />} />
      <Route path="*" element={<Navigate to="/" replace />} />
    </Routes>
  );
}

export function AppLayout() {
  return (
    <div className="flex h-screen overflow-hidden font-sans bg-white dark:bg-slate-950 text-slate-800 dark:text-slate-100">
      <Sidebar />
      <main className="flex-1 min-w-0 overflow-y-auto bg-gradient-to-br from-slate-50 to-slate-100 dark:from-slate-950 dark:to-slate-900">
        <RouteTable />
      </main>
    </div>
  );
}
