import { parseError, isTokenExpired, type ErrorRecord } from './error-parser';

export interface ApiErrorView {
  title: string; // a text key
  description: string; // the record's own message, or a text key
  isTokenExpired: boolean;
}

// Titles follow the codes the back end really sends (its error record's
// variants), so that e.g. an unreachable server is never titled as a wrong
// password. Panel-side refusals reach us as records of these same codes
// carrying the panel's own message.
const byCode: Record<string, { title: string; description?: string }> = {
  E3002: { title: 'api_err_request_timeout', description: 'api_err_network_slow' },
  E4001: { title: 'api_err_network', description: 'api_err_cannot_connect' }, // node unavailable
  E4002: { title: 'api_err_network', description: 'api_err_cannot_connect' }, // network unavailable
  E4003: { title: 'api_err_network', description: 'api_err_cannot_connect' }, // request failed
  E4004: { title: 'api_err_auth_failed', description: 'api_err_please_relogin' }, // access refused
  E4005: { title: 'api_err_login_expired', description: 'api_err_please_relogin' },
  E4006: { title: 'api_err_request_timeout', description: 'api_err_network_slow' },
  E4007: { title: 'api_err_network', description: 'api_err_cannot_connect' }, // name resolution
  E4008: { title: 'api_err_server', description: 'api_err_service_unavailable' }, // no endpoint
  E5001: { title: 'config_invalid' },
  E5002: { title: 'config_invalid' },
  E5003: { title: 'config_invalid' },
};

const byCategory: Record<string, string> = {
  auth: 'api_err_auth_error',
  network: 'api_err_network',
  business: 'api_err_business_error',
};

export function describeError(failure: unknown): ApiErrorView {
  const record: ErrorRecord = parseError(failure);
  const known = byCode[record.code];
  let title: string;
  if (known) title = known.title;
  else if (record.code === 'UNKNOWN') title = 'api_err_operation_failed';
  else title = byCategory[record.category] ?? 'api_err_operation_failed';
  const description = record.message !== '' ? record.message : (known?.description ?? '');
  return { title, description, isTokenExpired: isTokenExpired(record) };
}

// The back end answers a country or node query without any stored
// subscription with this text; that is the empty state, not a failure.
const NO_SUBSCRIPTION_TEXT = '订阅文件不存在';

export function isNoSubscription(failure: unknown): boolean {
  const record = parseError(failure);
  const texts = [record.message, typeof record.details === 'string' ? record.details : ''];
  return texts.some((t) => t.includes(NO_SUBSCRIPTION_TEXT));
}
