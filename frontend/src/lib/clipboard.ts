import { invoke } from './bridge';
import { logFailure } from './frontend-logger';

// The shell's clipboard first, then the page's, then the old copy command.
export async function copyText(text: string): Promise<boolean> {
  try {
    await invoke('plugin:clipboard|write_text', { text });
    return true;
  } catch (e) {
    // fall through
    logFailure('plugin:clipboard|write_text', e);
  }
  try {
    if (navigator.clipboard) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch (e) {
    // fall through
    logFailure("the page's clipboard", e);
  }
  try {
    const area = document.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.appendChild(area);
    area.select();
    const ok = document.execCommand('copy');
    area.remove();
    return ok;
  } catch {
    return false;
  }
}
