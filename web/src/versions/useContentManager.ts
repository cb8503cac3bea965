// The content manager's controller: the state of the dialog, its calls to
// the backend and the content install status poll.
import { useCallback, useEffect, useRef, useState } from 'react';
import {
  getContentSourceOptions,
  getModInstallStatus,
  getProfileInstalledMods,
  removeProfileMod,
  searchProfileMods,
  startProfileModInstall,
  toggleProfileMod,
  updateProfileInstalledMods,
} from '../lib/commands';
import { fallbackMessage } from '../lib/errors';
import { requestInstallActivityPanel } from '../lib/events';
import { usePoll } from '../lib/poll';
import type { ContentSearchResult, ContentSourceOption, InstalledMod, InstalledVersion, ModInstallStatus } from '../lib/records';
import { useDocumentVisibility } from '../lib/visibility';
import { type ContentType, passPause, pickSource, updatePasses } from './contentManager';

export interface UpdateProgress {
  current: number;
  total: number;
  item: string;
}

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

export function useContentManager(onModpackInstalled: () => void) {
  const visible = useDocumentVisibility();
  const [open, setOpen] = useState(false);
  const [profile, setProfile] = useState<InstalledVersion | null>(null);
  const [sources, setSources] = useState<ContentSourceOption[]>([]);
  const [source, setSourceState] = useState('modrinth');
  const [contentType, setContentType] = useState<ContentType>('mod');
  const [query, setQuery] = useState('');
  const [results, setResults] = useState<ContentSearchResult[]>([]);
  const [installed, setInstalled] = useState<InstalledMod[]>([]);
  const [status, setStatus] = useState<ModInstallStatus | null>(null);
  const [searching, setSearching] = useState(false);
  const [loadingInstalled, setLoadingInstalled] = useState(false);
  const [updating, setUpdating] = useState(false);
  const [progress, setProgress] = useState<UpdateProgress | null>(null);
  const [togglingId, setTogglingId] = useState<string | null>(null);
  const [removingId, setRemovingId] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const sequence = useRef(0);
  const previousActive = useRef(false);
  const cancelRequested = useRef(false);

  useEffect(() => {
    getContentSourceOptions()
      .then((options) => {
        setSources(options);
        setSourceState((held) => pickSource(held, options));
      })
      .catch((e) => console.error('Failed to load content sources:', e));
    getModInstallStatus()
      .then((s) => {
        setStatus(s);
        previousActive.current = s.active;
      })
      .catch((e) => console.error('Failed to load content install status:', e));
  }, []);

  // A finished "completed" status is dropped after a moment.
  useEffect(() => {
    if (!status || status.active || status.phase !== 'completed') return;
    const timer = setTimeout(() => setStatus(null), 2200);
    return () => clearTimeout(timer);
  }, [status]);
  const dropCompleted = () => setStatus((s) => (s && !s.active && s.phase === 'completed' ? null : s));

  const loadInstalled = useCallback(async (p: InstalledVersion, type: ContentType) => {
    setLoadingInstalled(true);
    try {
      setInstalled(await getProfileInstalledMods(p.id, type));
    } catch (e) {
      setError(fallbackMessage(e, 'Could not load installed mods.'));
    } finally {
      setLoadingInstalled(false);
    }
  }, []);

  useEffect(() => {
    if (!open || !profile) return;
    setError(null);
    void loadInstalled(profile, contentType);
  }, [open, profile, contentType, loadInstalled]);

  const runSearch = useCallback(async (p: InstalledVersion, q: string, src: string, type: ContentType) => {
    const mine = ++sequence.current;
    setSearching(true);
    setError(null);
    try {
      const found = await searchProfileMods(p.id, src, q, type);
      if (mine === sequence.current) setResults(found);
    } catch (e) {
      if (mine === sequence.current) setError(fallbackMessage(e, 'Could not search mods.'));
    } finally {
      if (mine === sequence.current) setSearching(false);
    }
  }, []);

  useEffect(() => {
    if (!open || !profile) return;
    const timer = setTimeout(() => void runSearch(profile, query, source, contentType), query.trim() === '' ? 0 : 180);
    return () => clearTimeout(timer);
  }, [open, profile, query, source, contentType, runSearch]);

  usePoll(
    async (alive) => {
      try {
        const next = await getModInstallStatus();
        if (!alive()) return null;
        if (previousActive.current && !next.active) {
          if (next.phase === 'completed') {
            setResults((list) => list.map((r) => (r.project_id === next.project_id ? { ...r, installed: true } : r)));
            if (contentType === 'modpack') {
              onModpackInstalled();
              setOpen(false);
            } else if (profile && next.profile_id === profile.id) {
              void loadInstalled(profile, contentType);
            }
          } else if (next.phase === 'error') {
            setError(next.error || 'Could not install this content.');
          }
        }
        previousActive.current = next.active;
        setStatus(next);
        return next.active ? (visible ? 850 : 2500) : null;
      } catch (e) {
        console.error('Failed to poll content install status:', e);
        return visible ? 850 : 2500;
      }
    },
    !!status?.active,
    [visible, status?.active, profile?.id, contentType],
  );

  // What one opening of the dialog showed; none of it outlives the opening.
  const clearView = () => {
    setQuery('');
    setResults([]);
    setInstalled([]);
    setTogglingId(null);
    setRemovingId(null);
    setError(null);
  };

  const openFor = (p: InstalledVersion) => {
    dropCompleted();
    setProfile(p);
    setSourceState((held) => pickSource(held, sources));
    setContentType('mod');
    clearView();
    setOpen(true);
  };

  const close = () => {
    sequence.current += 1;
    setOpen(false);
    setSearching(false);
    clearView();
  };

  const setSource = (id: string) => {
    if (sources.some((o) => o.id === id && o.enabled)) setSourceState(id);
  };

  const install = async (r: ContentSearchResult) => {
    if (!profile) return;
    dropCompleted();
    setError(null);
    requestInstallActivityPanel('content-install');
    try {
      await startProfileModInstall({
        profile_id: profile.id,
        source: r.source,
        project_id: r.project_id,
        title: r.title,
        description: r.description,
        author: r.author,
        icon_url: r.icon_url,
        content_type: contentType,
      });
      const s = await getModInstallStatus();
      previousActive.current = previousActive.current || s.active;
      setStatus(s);
    } catch (e) {
      setError(fallbackMessage(e, 'Could not start this install.'));
    }
  };

  const toggle = async (item: InstalledMod) => {
    if (!profile) return;
    setTogglingId(item.id);
    setError(null);
    try {
      await toggleProfileMod(profile.id, item.id, !item.enabled);
      await loadInstalled(profile, contentType);
    } catch (e) {
      setError(fallbackMessage(e, 'Could not update this mod.'));
    } finally {
      setTogglingId(null);
    }
  };

  const remove = async (item: InstalledMod) => {
    if (!profile) return;
    setRemovingId(item.id);
    setError(null);
    try {
      await removeProfileMod(profile.id, item.id);
      setInstalled((list) => list.filter((i) => i.id !== item.id));
      setResults((list) => list.map((r) => (r.project_id === item.project_id ? { ...r, installed: false } : r)));
    } catch (e) {
      setError(fallbackMessage(e, 'Could not remove this mod.'));
    } finally {
      setRemovingId(null);
    }
  };

  // One backend update checks every tracked item of the type; the passes
  // only pace the progress shown, so it is called once, on the first pass.
  const updateAll = async () => {
    if (!profile || contentType === 'modpack') return;
    const items = installed;
    if (items.length === 0) {
      setError('No mods to update.');
      return;
    }
    const { batch, passes } = updatePasses(items.length);
    dropCompleted();
    setUpdating(true);
    cancelRequested.current = false;
    setError(null);
    let updated = 0;
    let failed = 0;
    const failures: string[] = [];
    try {
      await getModInstallStatus()
        .then(setStatus)
        .catch(() => undefined);
      for (let r = 1; r <= passes; r += 1) {
        if (cancelRequested.current) {
          setError('Update cancelled by user.');
          break;
        }
        const slice = items.slice((r - 1) * batch, Math.min(r * batch, items.length));
        setProgress({ current: r, total: passes, item: slice[0]?.title ?? 'Processing...' });
        if (r === 1) {
          requestInstallActivityPanel('content-update');
          try {
            const summary = await updateProfileInstalledMods(profile.id, contentType);
            updated += summary.updated;
            failed += summary.failed;
            failures.push(...summary.failures);
            await getModInstallStatus()
              .then(setStatus)
              .catch(() => undefined);
            await loadInstalled(profile, contentType);
          } catch (e) {
            console.error(`Batch ${r} failed:`, e);
            failed += items.length;
            failures.push(typeof e === 'string' ? e : items.map((i) => i.title).join(', '));
          }
        }
        await sleep(passPause(batch));
      }
      if (failed > 0) setError(failures.length > 0 ? failures.join('\n') : 'Some mods could not be updated.');
    } catch (e) {
      setError(fallbackMessage(e, 'Could not update installed mods.'));
    } finally {
      setUpdating(false);
      setProgress(null);
      cancelRequested.current = false;
    }
    return { updated, failed };
  };

  const cancelUpdate = () => {
    cancelRequested.current = true;
  };

  const installingProjectId = status?.active ? (status.project_id ?? null) : null;

  return {
    open,
    profile,
    sources,
    source,
    contentType,
    query,
    results,
    installed,
    status,
    searching,
    loadingInstalled,
    updating,
    progress,
    togglingId,
    removingId,
    error,
    installingProjectId,
    openFor,
    close,
    setSource,
    setContentType,
    setQuery,
    searchNow: () => profile && void runSearch(profile, query, source, contentType),
    install,
    toggle,
    remove,
    updateAll,
    cancelUpdate,
  };
}

export type ContentManager = ReturnType<typeof useContentManager>;
