import { looksLikeHtml, sanitizeHtml } from './sanitize';

export interface Feature {
  text: string;
  support: boolean;
}

// A plan's free-text content: nothing, a feature list, or sanitised HTML.
export type PlanContent = { kind: 'none' } | { kind: 'features'; features: Feature[] } | { kind: 'html'; html: string };

function featureOf(item: unknown): Feature | null {
  if (typeof item === 'string') return item.trim() ? { text: item, support: true } : null;
  if (item && typeof item === 'object') {
    const o = item as Record<string, unknown>;
    const text = typeof o.feature === 'string' ? o.feature : typeof o.text === 'string' ? o.text : null;
    if (text === null) return null;
    return { text, support: o.support !== false };
  }
  return null;
}

function featuresOf(value: unknown): Feature[] | null {
  if (Array.isArray(value)) return value.map(featureOf).filter((f): f is Feature => f !== null);
  if (value && typeof value === 'object') {
    const o = value as Record<string, unknown>;
    for (const key of ['features', 'items', 'values']) {
      if (Array.isArray(o[key])) return featuresOf(o[key]);
    }
  }
  return null;
}

export function parsePlanContent(content: unknown): PlanContent {
  if (typeof content !== 'string' || content.trim() === '') return { kind: 'none' };
  const text = content.trim();
  if (text.startsWith('[') || text.startsWith('{')) {
    try {
      const features = featuresOf(JSON.parse(text));
      if (features) return { kind: 'features', features };
    } catch {
      // not JSON: read as text below
    }
  }
  if (looksLikeHtml(text)) return { kind: 'html', html: sanitizeHtml(text) };
  const lines = text
    .split(/<br\s*\/?>|\r?\n/i)
    .map((l) => l.trim())
    .filter((l) => l !== '');
  return { kind: 'features', features: lines.map((l) => ({ text: l, support: true })) };
}
