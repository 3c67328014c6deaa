import { Activity } from 'lucide-react';

// The one status line of the interface, shown exactly as the store holds it.
export function StatusBox({ message, pulsing }: { message: string; pulsing: boolean }) {
  if (message === '') return null;
  return (
    <div
      role="status"
      className="mt-5 flex items-start gap-2 rounded-xl border border-slate-200 dark:border-slate-800 bg-slate-50 dark:bg-slate-800/50 px-3 py-2.5 text-xs sm:text-sm text-slate-600 dark:text-slate-300"
    >
      <Activity
        className={`w-4 h-4 mt-0.5 shrink-0 ${pulsing ? 'text-indigo-500 animate-pulse' : ''}`}
        aria-hidden="true"
      />
      <p className="min-w-0 break-words">{message}</p>
    </div>
  );
}
