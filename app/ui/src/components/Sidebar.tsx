import { useEffect, useState } from 'react';
import { Link, useLocation } from 'react-router';
import { Activity, Settings, Shield, Users, type LucideIcon } from 'lucide-react';
import { invoke } from '../native';

interface NavEntry {
  path: string;
  label: string;
  icon: LucideIcon;
}

const entries: NavEntry[] = [
  { path: '/', label: 'Dashboard', icon: Activity },
  { path: '/peers', label: 'Peers', icon: Users },
  { path: '/settings', label: 'Settings', icon: Settings },
];

const activeEntry = 'bg-indigo-500/10 text-indigo-600 dark:text-indigo-400 font-medium';
const idleEntry =
  'text-slate-500 dark:text-slate-400 hover:text-slate-800 dark:hover:text-slate-200 hover:bg-slate-200/50 dark:hover:bg-slate-800/50';

export function Sidebar() {
  const { pathname } = useLocation();
  const [version, setVersion] = useState('');

  useEffect(() => {
    invoke<string>('get_app_version', {})
      .then((answer) => setVersion(typeof answer === 'string' ? answer : ''))
      .catch((error) => console.error('Failed to get app version:', error));
  }, []);

  return (
    <aside className="w-44 sm:w-48 shrink-0 flex flex-col select-none bg-slate-50 dark:bg-slate-900 border-r border-slate-200 dark:border-slate-800">
      <div className="flex items-center gap-2 px-3 py-4 border-b border-slate-200 dark:border-slate-800">
        <div className="w-8 h-8 shrink-0 rounded-lg flex items-center justify-center bg-gradient-to-br from-indigo-500 to-purple-600 shadow-md shadow-indigo-500/30">
          <Shield className="w-4 h-4 sm:w-5 sm:h-5 text-white" aria-hidden="true" />
        </div>
        <h1 className="min-w-0 truncate font-bold text-base sm:text-lg bg-gradient-to-r from-indigo-600 to-purple-600 dark:from-indigo-400 dark:to-purple-400 bg-clip-text text-transparent">
          VIZARA VEZ
        </h1>
      </div>
      <nav className="flex-1 p-2 sm:p-3 space-y-1">
        {entries.map(({ path, label, icon: Icon }) => {
          // Exact match only: no prefix match, no case folding.
          const active = pathname === path;
          return (
            <Link
              key={path}
              to={path}
              aria-current={active ? 'page' : undefined}
              className={`flex items-center gap-2.5 px-3 py-2 rounded-lg text-sm transition-all ${active ? activeEntry : idleEntry}`}
            >
              <Icon className="w-4 h-4 shrink-0" aria-hidden="true" />
              <span className="truncate">{label}</span>
            </Link>
          );
        })}
      </nav>
      <div className="px-3 py-3 border-t border-slate-200 dark:border-slate-800 text-center text-[11px] text-slate-400 dark:text-slate-500">
        {`Version ${version !== '' ? version : '1.0.0'}`}
      </div>
    </aside>
  );
}
