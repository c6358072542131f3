import { useEffect, useState } from 'react';
import { cachedPlatformInfo, loadPlatformInfo, type PlatformInfo } from '../lib/platform';

export function narrowLayout(info: PlatformInfo | undefined, width: number): boolean {
  if (info?.isDesktop) return false;
  if (info?.isMobile) return true;
  return width < 768;
}

export function useIsMobile(): boolean {
  const [info, setInfo] = useState<PlatformInfo | undefined>(cachedPlatformInfo);
  const [width, setWidth] = useState(() => window.innerWidth);

  useEffect(() => {
    let live = true;
    void loadPlatformInfo().then((i) => {
      if (live) setInfo(i);
    });
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    if (info?.isDesktop || info?.isMobile) return;
    const onResize = () => setWidth(window.innerWidth);
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, [info]);

  return narrowLayout(info, width);
}
