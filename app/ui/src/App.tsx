import { BrowserRouter } from 'react-router';
import { AppLayout } from './components/AppLayout';
import { useVpnStore } from './store';
import { useDocumentTheme } from './theme';

export function App() {
  const theme = useVpnStore((state) => state.theme);
  useDocumentTheme(theme);
  return (
    <BrowserRouter>
      <AppLayout />
    </BrowserRouter>
  );
}
