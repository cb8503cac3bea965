import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { BrowserRouter } from 'react-router';
import { App } from './App';
import { routeOfDocument } from './lib/routes';
import './styles.css';

// Show the route, not the document that was loaded for it.
const route = routeOfDocument(window.location.pathname);
if (route !== window.location.pathname) {
  window.history.replaceState(window.history.state, '', route + window.location.search + window.location.hash);
}

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <BrowserRouter>
      <App />
    </BrowserRouter>
  </StrictMode>,
);
