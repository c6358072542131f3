import type { FailureLog, PageSessionChannel } from './types';

// The page's own record of the view it shows, kept by the desktop shell for
// the whole run. The shell ends the hidden window's page after a while and
// loads it anew when the window shows again; the new page reads the record
// and comes back to that view (site configuration, panel, connection)
// instead of starting the program's session again. A transport without a
// record (the loopback bridge) makes every page load a first start.

export type PageSession = Record<string, unknown>;

interface Held {
  channel: PageSessionChannel | null;
  reading?: Promise<PageSession | null>;
  resumed: PageSession | null;
  current: PageSession;
  // The parts of the predecessor's record that their first user has taken.
  taken: Set<string>;
}

let held: Held | undefined;

// The state of this page for the channel in force; a new transport (tests)
// starts from nothing.
function state(channel: PageSessionChannel | null): Held {
  if (!held || held.channel !== channel) held = { channel, resumed: null, current: {}, taken: new Set() };
  return held;
}

// Forgets this page's state: a transport set anew (tests) starts a page anew,
// even one without a record.
export function resetPageSession(): void {
  held = undefined;
}

// The record a page of this run left, read once per page; null on a first
// start or when it cannot be read.
export function readPageSession(channel: PageSessionChannel | null, log: FailureLog): Promise<PageSession | null> {
  const s = state(channel);
  s.reading ??= (async () => {
    if (!channel) return null;
    try {
      const value = await channel.get();
      if (value && typeof value === 'object' && !Array.isArray(value)) {
        s.resumed = value as PageSession;
        s.current = { ...s.resumed, ...s.current };
      }
    } catch (e) {
      // a first start then
      log('reading the page session', e);
    }
    return s.resumed;
  })();
  return s.reading;
}

// What readPageSession found, once it has answered.
export function resumedPageSession(channel: PageSessionChannel | null): PageSession | null {
  return state(channel).resumed;
}

// A part of the predecessor's record, until its first user has marked it
// taken: a view that is left and entered again in this page starts afresh.
export function resumedPart(channel: PageSessionChannel | null, key: string): unknown {
  const s = state(channel);
  return s.taken.has(key) ? undefined : s.resumed?.[key];
}
export function markResumedPartTaken(channel: PageSessionChannel | null, key: string): void {
  state(channel).taken.add(key);
}

// A part as the record holds it now: the predecessor's, unless this page
// has written it since.
export function pageSessionPart(channel: PageSessionChannel | null, key: string): unknown {
  return state(channel).current[key];
}

// Merges the parts into the record and hands it to the shell.
export function savePageSession(channel: PageSessionChannel | null, parts: PageSession, log: FailureLog): void {
  const s = state(channel);
  s.current = { ...s.current, ...parts };
  channel?.put(s.current).catch((e: unknown) => log('saving the page session', e));
}
