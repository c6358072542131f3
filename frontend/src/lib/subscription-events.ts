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
