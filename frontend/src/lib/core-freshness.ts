import { invoke, pageSessionPart, readPageSession, savePageSession } from './bridge';

// Whether the running core has read the subscription the page saved last.
// A download rewrites the core's configuration file but leaves the running
// core on what it read at its start or last reload, so a node the download
// added is unknown to it until it reads the file again. The page notes when
// it saved a subscription and when it had the core read its configuration
// (in the page's record, so a page loaded again in this run knows it too);
// the back end's uptime covers a core started by the back end itself.

const savedKey = 'subscriptionSavedAt';
const loadedKey = 'coreLoadedAt';

const timeOf = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

// Written once the predecessor's record is in, so a value of this page is
// merged with what that page left rather than read before it.
function note(key: string, at: number): void {
  void readPageSession().then(() => {
    if (at > timeOf(pageSessionPart(key))) savePageSession({ [key]: at });
  });
}

// The subscription download, noted when it has saved the file.
export async function saveSubscription<T = unknown>(): Promise<T> {
  const reply = await invoke<T>('fetch_and_save_subscription');
  note(savedKey, Date.now());
  return reply;
}

// A start or reload of the core: the core reads the file some time after the
// call is made, so the call's own time is what counts.
export async function loadingCore<T>(load: () => Promise<T>): Promise<T> {
  const at = Date.now();
  const result = await load();
  note(loadedKey, at);
  return result;
}

// True when a subscription was saved after the running core last read its
// configuration, or in the same millisecond, which cannot tell the order.
// uptimeSeconds is get_core_status's uptime (whole seconds, so the start may
// be up to a second earlier than it says).
export function subscriptionNewerThanCore(uptimeSeconds: unknown, now = Date.now()): boolean {
  const saved = timeOf(pageSessionPart(savedKey));
  if (!saved) return false;
  const uptime = timeOf(uptimeSeconds);
  const started = typeof uptimeSeconds === 'number' && uptime >= 0 ? now - (uptime + 1) * 1000 : 0;
  return saved >= Math.max(timeOf(pageSessionPart(loadedKey)), started);
}
