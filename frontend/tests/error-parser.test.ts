import { describe, expect, it } from 'vitest';
import { describeError, isNoSubscription } from '../src/lib/api-error';
import { isLoginExpired, isTokenExpired, parseError } from '../src/lib/error-parser';

describe('parseError', () => {
  const record = '{"code":"E3003","category":"runtime","message":"运行时错误: login: not built yet","details":"运行出错","timestamp":1797372614326}';
  it.each([
    ['a text holding the record', record, { code: 'E3003', category: 'runtime', message: '运行时错误: login: not built yet', details: '运行出错', timestamp: 1797372614326 }],
    ['a record without category or message', '{"code":4005}', { code: '4005', category: 'unknown', message: '{"code":4005}' }],
    ['a non-numeric timestamp is dropped', '{"code":"E1","message":"m","timestamp":"x"}', { code: 'E1', category: 'unknown', message: 'm' }],
    ['a plain text', 'Command plugin:vpn|x not found', { code: 'UNKNOWN', category: 'unknown', message: 'Command plugin:vpn|x not found' }],
    ['a text that only looks like JSON', '{oops', { code: 'UNKNOWN', category: 'unknown', message: '{oops' }],
    ['JSON without a code stays text', '{"message":"m"}', { code: 'UNKNOWN', category: 'unknown', message: '{"message":"m"}' }],
    ['a map with a code', { code: 'E4005', category: 'network' }, { code: 'E4005', category: 'network', message: '' }],
    ['a thrown error', new TypeError('Failed to fetch'), { code: 'UNKNOWN', category: 'unknown', message: 'Failed to fetch' }],
    ['a map without a code', { reason: 'x' }, { code: 'UNKNOWN', category: 'unknown', message: '{"reason":"x"}' }],
    ['a number', 42, { code: 'UNKNOWN', category: 'unknown', message: '42' }],
  ])('%s', (_name, input, expected) => {
    expect(parseError(input)).toEqual(expected);
  });

  it('tells session loss apart', () => {
    expect(isTokenExpired(parseError('{"code":"E4004"}'))).toBe(true);
    expect(isTokenExpired(parseError('{"code":"E4005"}'))).toBe(true);
    expect(isLoginExpired(parseError('{"code":"E4004"}'))).toBe(false);
    expect(isTokenExpired(parseError('{"code":"E4006"}'))).toBe(false);
  });
});

describe('describeError', () => {
  const failure = (code: string, category: string, message = '') =>
    JSON.stringify({ code, category, message, details: 'd', timestamp: 1 });

  it.each([
    // the back end's network variants are never titled as account faults
    ['E4001', 'network', 'api_err_network'],
    ['E4002', 'network', 'api_err_network'],
    ['E4003', 'network', 'api_err_network'],
    ['E4007', 'network', 'api_err_network'],
    ['E4006', 'network', 'api_err_request_timeout'],
    ['E3002', 'runtime', 'api_err_request_timeout'],
    ['E4008', 'network', 'api_err_server'],
    ['E4004', 'network', 'api_err_auth_failed'],
    ['E4005', 'network', 'api_err_login_expired'],
    ['E6001', 'mobile', 'api_err_operation_failed'],
    ['E9999', 'auth', 'api_err_auth_error'],
    ['E9999', 'business', 'api_err_business_error'],
    ['E3003', 'runtime', 'api_err_operation_failed'],
  ])('%s (%s) is titled %s', (code, category, title) => {
    expect(describeError(failure(code, category, 'm')).title).toBe(title);
  });

  it('never titles a connection failure as a wrong password or a taken email', () => {
    for (const code of ['E4001', 'E4002', 'E4003']) {
      const view = describeError(failure(code, 'network'));
      expect(view.title).not.toMatch(/password|credentials|email/);
      expect(view.description).toBe('api_err_cannot_connect');
    }
  });

  it('prefers the record message as description and flags session loss', () => {
    expect(describeError(failure('E4005', 'network', '登录已过期，请重新登录'))).toEqual({
      title: 'api_err_login_expired',
      description: '登录已过期，请重新登录',
      isTokenExpired: true,
    });
    expect(describeError('plain words')).toEqual({ title: 'api_err_operation_failed', description: 'plain words', isTokenExpired: false });
  });
});

describe('isNoSubscription', () => {
  it('takes the missing subscription file as the empty state, in message or details', () => {
    expect(isNoSubscription('{"code":"E3003","category":"runtime","message":"运行时错误: 订阅文件不存在","details":"运行出错"}')).toBe(true);
    expect(isNoSubscription({ code: 'E3003', message: 'x', details: '订阅文件不存在' })).toBe(true);
    expect(isNoSubscription('订阅文件不存在')).toBe(true);
    expect(isNoSubscription('{"code":"E5001","category":"config","message":"配置解析失败"}')).toBe(false);
  });
});
