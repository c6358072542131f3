import { appConfig } from '../app-config';
import type { Invoke } from './bridge';
import { logFailure } from './frontend-logger';
import type { OssConfig } from './types';

// The address of the outside chat service's embed page.
export const chatEmbedBase = 'https://go.crisp.chat/chat/embed/';
// Where support goes when the site names no chat and the build no address.
export const fallbackSupportUrl = 'https://go.crisp.chat/';

const isHttp = (s: string) => /^https?:\/\//i.test(s);

// The chat address for the user, or none without a chat identifier.
export function buildChatUrl(config: OssConfig | null | undefined, user: { email?: string; uuid?: string } | null | undefined): string | null {
  const crispId = typeof config?.crispId === 'string' ? config.crispId.trim() : '';
  if (!crispId) return null;
  if (isHttp(crispId)) {
    const url = new URL(crispId);
    if (user?.email) url.searchParams.set('email', user.email);
    if (user?.uuid) url.searchParams.set('uuid', user.uuid);
    return url.toString();
  }
  const url = new URL(chatEmbedBase);
  url.searchParams.set('website_id', crispId);
  if (user?.email) url.searchParams.set('user_email', user.email);
  if (user?.uuid) url.searchParams.set('user_nickname', user.uuid);
  return url.toString();
}

// The build's support setting is used only when it is an http(s) address.
export function supportFallbackUrl(): string {
  return isHttp(appConfig.supportUrl) ? appConfig.supportUrl : fallbackSupportUrl;
}

// Fails with the last failure when no browser could be opened.
export async function openSupport(invoke: Invoke, chatUrl: string | null, desktop = true): Promise<void> {
  if (!chatUrl) {
    await invoke('open_external_url', { url: supportFallbackUrl() });
    return;
  }
  if (desktop) {
    try {
      await invoke('open_browser', { url: chatUrl });
      return;
    } catch (e) {
      // the default browser instead
      logFailure('open_browser for the support chat', e);
    }
  }
  await invoke('open_external_url', { url: chatUrl });
}
