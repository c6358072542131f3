import { invoke } from './bridge';

export interface PlatformInfo {
  platform: 'desktop' | 'mobile' | 'tv';
  os: 'windows' | 'macos' | 'linux' | 'android' | 'android-tv' | 'ios';
  arch: string;
  version: string;
  isMobile: boolean;
  isTv: boolean;
  isDesktop: boolean;
}

export const desktopDefault: PlatformInfo = {
  platform: 'desktop',
  os: 'linux',
  arch: '',
  version: '',
  isMobile: false,
  isTv: false,
  isDesktop: true,
};

let cached: PlatformInfo | undefined;
let shared: Promise<PlatformInfo> | undefined;

export function cachedPlatformInfo(): PlatformInfo | undefined {
  return cached;
}

export function loadPlatformInfo(): Promise<PlatformInfo> {
  if (cached) return Promise.resolve(cached);
  shared ??= invoke<PlatformInfo>('get_platform_info').then(
    (info) => {
      cached = info;
      return info;
    },
    () => {
      shared = undefined; // the next caller tries again
      return desktopDefault;
    },
  );
  return shared;
}

export function resetPlatformInfoForTests(): void {
  cached = undefined;
  shared = undefined;
}

const platformClasses = [
  'platform-android',
  'platform-ios',
  'platform-macos',
  'platform-windows',
  'platform-linux',
  'platform-tv',
];

export function applyPlatformClass(root: HTMLElement, info: PlatformInfo): void {
  root.classList.remove(...platformClasses);
  const os = info.os === 'android-tv' ? 'android' : info.os;
  root.classList.add(`platform-${os}`);
  if (info.platform === 'tv' || info.os === 'android-tv') root.classList.add('platform-tv');
}

export function platformClassFromUserAgent(ua: string): string {
  const s = ua.toLowerCase();
  if (s.includes('iphone') || s.includes('ipad') || s.includes('ipod')) return 'platform-ios';
  if (s.includes('android')) return 'platform-android';
  if (s.includes('mac')) return 'platform-macos';
  if (s.includes('win')) return 'platform-windows';
  return 'platform-linux';
}

export function setPlatformClass(root: HTMLElement, ua: string, timeoutMs = 3000): Promise<void> {
  const timer = new Promise<never>((_, reject) =>
    setTimeout(() => reject(new Error('Platform info timeout')), timeoutMs),
  );
  return Promise.race([loadPlatformInfo(), timer]).then(
    (info) => applyPlatformClass(root, info),
    () => {
      root.classList.add(platformClassFromUserAgent(ua));
    },
  );
}

export type Variant = 'desktop' | 'mobile' | 'tv';

export function chooseVariant(ua: string): Variant {
  const s = ua.toLowerCase();
  if (s.includes('android') && (s.includes('tv') || s.includes('aftn') || s.includes('aftm'))) {
    return 'tv';
  }
  if (s.includes('android') || s.includes('iphone') || s.includes('ipad') || s.includes('ipod')) {
    return 'mobile';
  }
  return 'desktop';
}
