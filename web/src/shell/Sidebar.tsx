import { Box, ChevronLeft, ChevronRight, House, Layers, X } from 'lucide-react';
import { motion } from 'motion/react';
import { useEffect, useRef, useState } from 'react';
import { SidebarSkinPreview } from '../account/SidebarSkinPreview';
import { DEFAULT_META } from '../lib/launcherMeta';
import type { LauncherMeta } from '../lib/records';
import { NAV_ENTRIES, type RouteId } from '../lib/routes';
import { LogoCube } from './LogoCube';

const ICONS: Partial<Record<RouteId, typeof House>> = { home: House, versions: Layers, bedrock: Box };

export function Sidebar({
  meta,
  path,
  collapsed,
  inDrawer,
  motionAllowed,
  onNavigate,
  onToggle,
}: {
  // Null while the launcher has not said (or could not say) who it is.
  meta: LauncherMeta | null;
  path: string;
  collapsed: boolean;
  inDrawer: boolean;
  motionAllowed: boolean;
  onNavigate: (path: string) => void;
  onToggle: () => void;
}) {
  const [headerHover, setHeaderHover] = useState(false);
  const scrollRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (collapsed) scrollRef.current?.scrollTo({ top: 0 });
  }, [collapsed]);

  return (
    <div className={`sidebar-inner ${collapsed ? 'collapsed' : ''}`} data-idle-cheap="true">
      <div className="sidebar-brand" onPointerEnter={() => setHeaderHover(true)} onPointerLeave={() => setHeaderHover(false)}>
        <LogoCube size={52} motionAllowed={motionAllowed} highlighted={headerHover} />
        {!collapsed && (
          <div className="brand-text">
            <span className="brand-name">VELMORA</span>
            <span className="brand-sub">Client</span>
          </div>
        )}
      </div>
      <div className="sidebar-scroll" ref={scrollRef} data-skin-scroll-host="true">
        <nav className="sidebar-nav" aria-label="Main">
          {NAV_ENTRIES.map((entry) => {
            const Icon = ICONS[entry.id] ?? Layers;
            const active = path === entry.path;
            return (
              <button
                key={entry.id}
                type="button"
                className={`nav-entry ${active ? 'active' : ''}`}
                aria-current={active ? 'page' : undefined}
                data-nav={entry.id}
                title={collapsed ? entry.label : undefined}
                onClick={() => onNavigate(entry.path)}
              >
                {active && <motion.span layoutId={inDrawer ? 'nav-glow-drawer' : 'nav-glow'} className="nav-active-glow" />}
                <Icon size={19} className="nav-icon" />
                <span className="nav-label">{entry.label}</span>
              </button>
            );
          })}
        </nav>
        <SidebarSkinPreview compact={collapsed} />
      </div>
      <footer className="sidebar-footer">
        <div className="build-info">
          {collapsed ? (
            <>
              <span className="build-name">Build</span>
              <span className="build-version">{meta?.version ?? ''}</span>
            </>
          ) : (
            <>
              <span className="build-name">{meta?.product_name ?? DEFAULT_META.product_name}</span>
              <span className="build-version">{meta ? `v${meta.version}` : ''}</span>
            </>
          )}
        </div>
        {inDrawer ? (
          <button type="button" className="icon-btn" aria-label="Close navigation" onClick={onToggle}>
            <X size={16} />
          </button>
        ) : (
          <button type="button" className="icon-btn" aria-label={collapsed ? 'Expand sidebar' : 'Collapse sidebar'} onClick={onToggle}>
            {collapsed ? <ChevronRight size={16} /> : <ChevronLeft size={16} />}
          </button>
        )}
      </footer>
    </div>
  );
}
