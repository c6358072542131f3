// The page-wide signal that the subscription changed (the node list reloads).
type Listener = () => void;
const listeners = new Set<Listener>();

export const subscriptionEvents = {
  emit(): void {
    for (const l of [...listeners]) l();
  },
  subscribe(listener: Listener): () => void {
    listeners.add(listener);
    return () => {
      listeners.delete(listener);
    };
  },
};

// A subscription download the user asked for (a pull, a refresh button):
// one try, its reply the new user record, and its failure left to the caller
// to show. The start flow's own download retries and only logs.
export async function refreshSubscriptionNow(
  download: () => Promise<unknown>,
  setUser: (user: never) => void,
): Promise<void> {
  const reply = await download();
  if (reply && typeof reply === 'object') setUser(reply as never);
  subscriptionEvents.emit();
}
