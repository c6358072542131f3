export interface ThemeColors {
  background: string;
  foreground: string;
  card: string;
  cardForeground: string;
  popover: string;
  popoverForeground: string;
  primary: string;
  primaryForeground: string;
  secondary: string;
  secondaryForeground: string;
  muted: string;
  mutedForeground: string;
  accent: string;
  accentForeground: string;
  destructive: string;
  destructiveForeground: string;
  border: string;
  input: string;
  ring: string;
  warning: string;
  gradientPrimary: string;
  gradientAccent: string;
}

export interface Theme {
  id: string;
  name: string;
  description: string;
  type: 'dark' | 'light';
  colors: ThemeColors;
}

// id, name, description, type, background, foreground, primary, accent,
// destructive, warning, gradient primary, gradient accent,
// card, secondary/muted, mutedForeground, border/input,
// primaryForeground, accentForeground, destructiveForeground
type Row = [string, string, string, 'dark' | 'light', ...string[]];

const rows: Row[] = [
  ['deep-blue', 'Deep Blue', '深邃蓝黑，专业VPN风格', 'dark', '222 25% 11%', '210 40% 98%', '214 60% 43%', '174 52% 46%', '0 84% 60%', '38 92% 50%', '#2c65b0', '#38b2ac', '222 25% 11%', '222 15% 20%', '240 5% 65%', '222 15% 25%', '210 40% 98%', '210 40% 98%', '210 40% 98%'],
  ['cyberpunk', 'Cyberpunk', '霓虹粉紫，未来科技感', 'dark', '270 30% 8%', '300 100% 95%', '320 100% 60%', '180 100% 50%', '350 100% 60%', '45 100% 55%', '#ff0080', '#00ffff', '270 30% 10%', '270 25% 18%', '280 30% 60%', '280 40% 25%', '0 0% 100%', '0 0% 0%', '0 0% 100%'],
  ['ocean-deep', 'Ocean Deep', '深海蓝调，沉稳专业', 'dark', '220 35% 10%', '210 40% 98%', '200 100% 50%', '160 84% 45%', '0 72% 55%', '38 92% 50%', '#0099ff', '#00d9a5', '220 35% 12%', '220 30% 18%', '215 20% 60%', '220 30% 22%', '0 0% 100%', '0 0% 100%', '0 0% 100%'],
  ['forest-night', 'Forest Night', '森林暗绿，自然宁静', 'dark', '150 20% 10%', '120 20% 95%', '140 70% 45%', '80 75% 50%', '0 70% 55%', '45 90% 50%', '#22c55e', '#a3e635', '150 20% 12%', '150 15% 18%', '140 15% 55%', '150 15% 22%', '0 0% 100%', '0 0% 0%', '0 0% 100%'],
  ['volcanic', 'Volcanic', '熔岩红橙，热情活力', 'dark', '15 25% 9%', '30 30% 96%', '15 100% 55%', '45 100% 55%', '0 85% 55%', '38 92% 50%', '#f97316', '#fbbf24', '15 25% 11%', '15 20% 18%', '20 20% 55%', '15 20% 22%', '0 0% 100%', '0 0% 0%', '0 0% 100%'],
  ['midnight-gold', 'Midnight Gold', '奢华金黑，高端商务', 'dark', '40 15% 8%', '45 30% 95%', '45 90% 55%', '35 100% 50%', '0 70% 50%', '45 90% 55%', '#eab308', '#f59e0b', '40 15% 10%', '40 10% 18%', '45 15% 55%', '40 12% 22%', '0 0% 0%', '0 0% 0%', '0 0% 100%'],
  ['starry-indigo', 'Starry Indigo', '星空靛蓝，神秘优雅', 'dark', '235 30% 10%', '230 30% 96%', '235 85% 65%', '280 85% 65%', '350 80% 55%', '45 90% 55%', '#6366f1', '#a855f7', '235 30% 12%', '235 25% 20%', '235 20% 60%', '235 25% 25%', '0 0% 100%', '0 0% 100%', '0 0% 100%'],
  ['rose-gold', 'Rose Gold', '玫瑰金粉，温柔典雅', 'dark', '340 20% 10%', '340 20% 96%', '340 80% 65%', '25 80% 55%', '0 70% 55%', '38 90% 55%', '#f472b6', '#fb923c', '340 20% 12%', '340 15% 20%', '340 15% 55%', '340 15% 25%', '0 0% 100%', '0 0% 100%', '0 0% 100%'],
  ['aurora-green', 'Aurora Green', '极光绿幻，梦幻科技', 'dark', '180 25% 8%', '175 30% 96%', '165 85% 45%', '195 95% 50%', '350 75% 55%', '45 90% 55%', '#14b8a6', '#0ea5e9', '180 25% 10%', '180 20% 18%', '175 15% 55%', '180 20% 22%', '0 0% 0%', '0 0% 0%', '0 0% 100%'],
  ['night-violet', 'Night Violet', '深紫幽暗，神秘高贵', 'dark', '280 30% 9%', '280 20% 96%', '280 85% 60%', '200 90% 55%', '0 75% 55%', '45 90% 55%', '#a855f7', '#3b82f6', '280 30% 11%', '280 25% 18%', '280 15% 55%', '280 25% 22%', '0 0% 100%', '0 0% 100%', '0 0% 100%'],
  ['pure-white', 'Pure White', '纯净白底，清爽简约', 'light', '220 12% 96%', '240 10% 15%', '212 80% 38%', '150 80% 35%', '0 85% 55%', '38 92% 50%', '#1666b8', '#10b981', '220 10% 88%', '220 10% 84%', '240 5% 40%', '220 12% 78%', '0 0% 100%', '0 0% 100%', '0 0% 100%'],
  ['mint-fresh', 'Mint Fresh', '薄荷清新，活力健康', 'light', '150 20% 96%', '150 20% 15%', '160 85% 40%', '200 80% 50%', '0 80% 55%', '38 90% 50%', '#10b981', '#0ea5e9', '150 18% 88%', '150 16% 82%', '150 15% 40%', '150 18% 75%', '0 0% 100%', '0 0% 100%', '0 0% 100%'],
  ['warm-orange', 'Warm Orange', '暖阳橙调，温暖活力', 'light', '40 28% 96%', '30 20% 15%', '25 95% 55%', '45 100% 50%', '0 80% 55%', '38 90% 50%', '#f97316', '#eab308', '40 25% 88%', '40 20% 82%', '30 15% 40%', '40 22% 75%', '0 0% 100%', '0 0% 0%', '0 0% 100%'],
  ['sky-blue', 'Sky Blue', '天空湛蓝，开阔明朗', 'light', '200 20% 96%', '210 25% 15%', '200 95% 50%', '160 80% 40%', '0 80% 55%', '38 90% 50%', '#0ea5e9', '#14b8a6', '200 18% 88%', '200 16% 82%', '210 15% 40%', '200 18% 75%', '0 0% 100%', '0 0% 100%', '0 0% 100%'],
  ['sakura-pink', 'Sakura Pink', '樱花粉嫩，甜美可爱', 'light', '340 20% 96%', '340 20% 15%', '340 85% 60%', '280 75% 60%', '0 80% 55%', '38 90% 50%', '#ec4899', '#a855f7', '340 18% 88%', '340 16% 82%', '340 15% 45%', '340 18% 75%', '0 0% 100%', '0 0% 100%', '0 0% 100%'],
  ['lavender', 'Lavender', '薰衣草紫，优雅浪漫', 'light', '260 18% 96%', '260 20% 15%', '260 80% 60%', '200 85% 55%', '0 80% 55%', '38 90% 50%', '#8b5cf6', '#0ea5e9', '260 16% 88%', '260 14% 82%', '260 15% 45%', '260 16% 75%', '0 0% 100%', '0 0% 100%', '0 0% 100%'],
  ['coffee-brown', 'Coffee Brown', '咖啡棕调，沉稳内敛', 'light', '30 18% 96%', '30 30% 15%', '25 60% 45%', '45 85% 50%', '0 75% 55%', '38 90% 50%', '#a16207', '#ca8a04', '30 16% 87%', '30 14% 81%', '30 15% 45%', '30 16% 74%', '0 0% 100%', '0 0% 0%', '0 0% 100%'],
  ['lemon-yellow', 'Lemon Yellow', '柠檬黄绿，活力清新', 'light', '60 25% 96%', '60 30% 15%', '80 75% 45%', '160 75% 40%', '0 80% 55%', '38 90% 50%', '#84cc16', '#22c55e', '60 22% 87%', '60 18% 81%', '60 15% 40%', '60 20% 74%', '0 0% 0%', '0 0% 100%', '0 0% 100%'],
  ['minimal-gray', 'Minimal Gray', '极简灰调，专注高效', 'light', '220 8% 96%', '0 0% 12%', '0 0% 20%', '210 75% 55%', '0 80% 55%', '38 90% 50%', '#374151', '#3b82f6', '220 6% 87%', '220 6% 81%', '0 0% 45%', '220 8% 74%', '0 0% 100%', '0 0% 100%', '0 0% 100%'],
  ['oled-black', 'OLED Black', 'OLED纯黑，省电护眼', 'dark', '0 0% 0%', '0 0% 95%', '210 100% 55%', '150 85% 45%', '0 85% 55%', '38 90% 50%', '#3b82f6', '#22c55e', '0 0% 5%', '0 0% 12%', '0 0% 55%', '0 0% 18%', '0 0% 100%', '0 0% 100%', '0 0% 100%'],
];

// Light themes lift their popovers 2 lightness points above the card.
function lighter(hsl: string, points: number): string {
  const [h, s, l] = hsl.split(' ');
  return `${h} ${s} ${parseFloat(l) + points}%`;
}

function build(row: Row): Theme {
  const [id, name, description, type, background, foreground, primary, accent, destructive,
    warning, gradientPrimary, gradientAccent, card, muted, mutedForeground, border,
    primaryForeground, accentForeground, destructiveForeground] = row as string[];
  const t = type as Theme['type'];
  return {
    id, name, description, type: t,
    colors: {
      background, foreground, card, cardForeground: foreground,
      popover: t === 'dark' ? card : lighter(card, 2), popoverForeground: foreground,
      primary, primaryForeground, secondary: muted, secondaryForeground: foreground,
      muted, mutedForeground, accent, accentForeground, destructive, destructiveForeground,
      border, input: border, ring: primary, warning, gradientPrimary, gradientAccent,
    },
  };
}

export const themes: readonly Theme[] = rows.map(build);
export const DEFAULT_THEME_INDEX = 15;

const variableNames: Record<keyof ThemeColors, string> = {
  background: '--background',
  foreground: '--foreground',
  card: '--card',
  cardForeground: '--card-foreground',
  popover: '--popover',
  popoverForeground: '--popover-foreground',
  primary: '--primary',
  primaryForeground: '--primary-foreground',
  secondary: '--secondary',
  secondaryForeground: '--secondary-foreground',
  muted: '--muted',
  mutedForeground: '--muted-foreground',
  accent: '--accent',
  accentForeground: '--accent-foreground',
  destructive: '--destructive',
  destructiveForeground: '--destructive-foreground',
  border: '--border',
  input: '--input',
  ring: '--ring',
  warning: '--warning',
  gradientPrimary: '--gradient-primary',
  gradientAccent: '--gradient-accent',
};

export function parseThemeIndex(stored: string | null | undefined): number {
  if (stored == null || !/^\s*\d+\s*$/.test(stored)) return DEFAULT_THEME_INDEX;
  const n = Number(stored);
  return n >= 0 && n < themes.length ? n : DEFAULT_THEME_INDEX;
}

export function clampThemeIndex(index: number): number {
  if (!Number.isFinite(index)) return DEFAULT_THEME_INDEX;
  return Math.min(themes.length - 1, Math.max(0, Math.trunc(index)));
}

export function applyTheme(theme: Theme, doc: Document = document): void {
  const root = doc.documentElement;
  for (const [key, variable] of Object.entries(variableNames)) {
    root.style.setProperty(variable, theme.colors[key as keyof ThemeColors]);
  }
  doc.body.classList.remove(theme.type === 'dark' ? 'theme-light' : 'theme-dark');
  doc.body.classList.add(`theme-${theme.type}`);
}
