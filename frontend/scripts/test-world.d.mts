// Types of test-world.mjs for the browser tests.
export interface Account {
  email: string;
  password: string;
}

export interface PanelRequest {
  method: string;
  path: string;
  target: string;
  headers: Record<string, string>;
  body: string;
  at_ms: number;
}

export interface World {
  origin: string;
  pageUrl: string;
  bridgeUrl: string;
  token: string;
  work: string;
  panel: {
    url: string;
    account: Account;
    knobs(knobs: Record<string, unknown>): void;
    requests(): PanelRequest[];
    // a new body for the subscription download; only for a world started
    // with a subscription of its own
    subscription(text: string): void;
  };
  storage: {
    url: string;
    requests(): { method: string; path: string; host: string; user_agent: string }[];
    stop(): Promise<void>;
  };
  invoke(name: string, args?: unknown): Promise<{ status: number; body: string }>;
  core: {
    requests(): CoreRequest[];
    knobs(knobs: Record<string, unknown>): void;
  };
  systemProxy(key: string, schema?: string): string;
  addInstance(name?: string): Promise<Instance>;
  stop(): Promise<void>;
}

// A further program instance of the same world: its own home and page server.
export interface Instance {
  origin: string;
  pageUrl: string;
  token: string;
  invoke(name: string, args?: unknown): Promise<{ status: number; body: string }>;
  stop(): Promise<void>;
}

export interface CoreRequest {
  method: string;
  path: string;
  target: string;
  query: Record<string, string>;
  body: string;
  at_ms: number;
}

export interface WorldOptions {
  program?: string;
  standin?: string;
  storage?: string;
  panel?: string;
  seal?: string;
  dist?: string;
  env?: Record<string, string>;
  startTimeoutMs?: number;
  account?: Account;
  // the body of the panel's subscription download
  subscription?: string;
}

export const frontendDir: string;
// The support chat's site id in the world's site document.
export const supportId: string;
// The country database beside the program, as installed (or in a build tree).
export function countryDatabase(program: string): string;
export const defaultAccount: Account;
export function findBinaries(given?: Partial<Record<'program' | 'standin' | 'storage' | 'panel' | 'seal', string>>): Record<
  'program' | 'standin' | 'storage' | 'panel' | 'seal',
  string
>;
// A loopback port free now and below the ephemeral range (tests/e2e/ports.py).
export function freePort(): number;
export function startTestWorld(options?: WorldOptions): Promise<World>;
