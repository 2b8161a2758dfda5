import { test, describe, mock, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts, PAGE_SCRIPTS, fakeFetch, translationsRoute, plain } from '../lib/fake_window.mjs';

afterEach(() => mock.timers.reset());

const utilsOnly = () => loadScripts(['js/modules/utils.js']).Brisel.Utils;

describe('Brisel.Utils helpers', () => {
    test('formatFileSize', () => {
        const { formatFileSize } = utilsOnly();
        const cases = [
            [0, '0 Bytes'],
            [1, '1 Bytes'],
            [1023, '1023 Bytes'],
            [1024, '1 KB'],
            [1536, '1.5 KB'],
            [1048576, '1 MB'],
            [1572864 + 1234, '1.5 MB'],
            [1073741824, '1 GB'],
            [5 * 1099511627776, '5120 GB'],
            [-5, '0 Bytes'],
            ['nope', '0 Bytes'],
        ];
        for (const [bytes, expected] of cases) {
            assert.equal(formatFileSize(bytes), expected, String(bytes));
        }
    });

    test('truncatePathFromRight', () => {
        const { truncatePathFromRight } = utilsOnly();
        const long = '/home/someone/projects/very-long-folder/app'; // 43 characters, 5 segments
        const cases = [
            [[long], { truncated: '...\\very-long-folder\\app', isTruncated: true }],
            [[long, 3], { truncated: '...\\projects\\very-long-folder\\app', isTruncated: true }],
            [['C:\\short\\path'], { truncated: 'C:\\short\\path', isTruncated: false }],
            [['/a/b', 2, 3], { truncated: '\\a\\b', isTruncated: false }],
            [['/' + 'x'.repeat(45)], { truncated: '\\' + 'x'.repeat(45), isTruncated: false }],
            [[null], { truncated: '', isTruncated: false }],
            [[42], { truncated: '42', isTruncated: false }],
        ];
        for (const [args, expected] of cases) {
            assert.deepEqual(plain(truncatePathFromRight(...args)), expected, JSON.stringify(args));
        }
        const fifty = '/aaaaaaaaaa/bbbbbbbbbbbb/cccccccccccc/dddddddddddd'; // 50 characters, 4 segments
        assert.equal(fifty.length, 50);
        assert.equal(truncatePathFromRight(fifty).truncated, '...\\cccccccccccc\\dddddddddddd');
    });

    test('getFallbackMessage gives the English text or a generic one, never the code', () => {
        const { getFallbackMessage } = utilsOnly();
        assert.equal(getFallbackMessage('session.timeout'), 'Session timed out');
        assert.equal(getFallbackMessage('notification.autoplayBlocked'), 'Browser blocked autoplay, click page to enable sound');
        assert.equal(getFallbackMessage('no.such.code'), 'System message');
        assert.equal(getFallbackMessage('error.generic', { error: 'x' }), 'An error occurred');
    });

    test('generateId', () => {
        const { generateId } = utilsOnly();
        assert.match(generateId(), /^id_\d{13}_[0-9a-z]{9}$/);
        assert.match(generateId('tab'), /^tab_\d{13}_[0-9a-z]{9}$/);
        const ids = new Set(Array.from({ length: 200 }, () => generateId()));
        assert.equal(ids.size, 200);
    });

    test('deepClone copies objects, arrays and dates; keeps other values', () => {
        const { deepClone } = utilsOnly();
        const date = new Date(5);
        const source = { a: [1, { b: 2 }], d: date, s: 'x', n: null };
        source.self = source;
        const copy = deepClone(source);
        assert.notEqual(copy, source);
        assert.notEqual(copy.a, source.a);
        assert.notEqual(copy.a[1], source.a[1]);
        assert.equal(copy.a[1].b, 2);
        assert.notEqual(copy.d, date);
        assert.equal(copy.d.getTime(), 5);
        assert.equal(copy.self, copy);
        copy.a[1].b = 3;
        assert.equal(source.a[1].b, 2);
        const fn = () => 1;
        assert.equal(deepClone(fn), fn);
        assert.equal(deepClone(7), 7);
    });

    test('safeJsonParse and escapeHtml', () => {
        const { safeJsonParse, escapeHtml } = utilsOnly();
        assert.deepEqual(plain(safeJsonParse('{"a":1}', null)), { a: 1 });
        assert.equal(safeJsonParse('{oops', 'fallback'), 'fallback');
        assert.equal(escapeHtml('<a href="x">Tom & \'Jerry\'</a>'), '&lt;a href=&quot;x&quot;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;');
        assert.equal(escapeHtml(5), 5);
    });

    test('debounce is trailing with the last arguments; throttle is leading', () => {
        mock.timers.enable({ apis: ['setTimeout'] });
        const { debounce, throttle } = utilsOnly();
        const calls = [];
        const target = { name: 'obj' };
        target.run = debounce(function (value) {
            calls.push([this.name, value]);
        }, 100);
        target.run(1);
        mock.timers.tick(60);
        target.run(2);
        mock.timers.tick(60);
        assert.deepEqual(calls, []);
        mock.timers.tick(40);
        assert.deepEqual(calls, [['obj', 2]]);

        const hits = [];
        const limited = throttle((v) => hits.push(v), 100);
        limited('a');
        limited('b');
        mock.timers.tick(100);
        limited('c');
        assert.deepEqual(hits, ['a', 'c']);
    });

    test('buildApiUrl uses the page origin and the current language', async () => {
        const win = loadScripts(['js/i18n.js', 'js/modules/utils.js'], {
            url: 'http://192.168.1.20:8790/',
            fetch: fakeFetch(translationsRoute()),
        });
        assert.equal(win.Brisel.Utils.buildApiUrl('/api/load-settings'), 'http://192.168.1.20:8790/api/load-settings?lang=zh-CN');
        assert.equal(
            win.Brisel.Utils.buildApiUrl('/api/load-session-history', { project: 'C:\\a b' }),
            'http://192.168.1.20:8790/api/load-session-history?lang=zh-CN&project=C%3A%5Ca+b'
        );
        const bare = loadScripts(['js/modules/utils.js']);
        assert.equal(bare.Brisel.Utils.buildApiUrl('/api/x'), 'http://127.0.0.1:8765/api/x?lang=zh-TW');
    });

    test('utils.js extends an existing Brisel.Utils instead of replacing it', () => {
        const win = loadScripts(PAGE_SCRIPTS);
        const utils = win.Brisel.Utils;
        assert.equal(utils.DOM, win.Brisel.DOMUtils);
        assert.equal(utils.Time, win.Brisel.TimeUtils);
        assert.equal(utils.Status, win.Brisel.StatusUtils);
        assert.equal(typeof utils.showMessage, 'function');
        assert.equal(utils.CONSTANTS.FEEDBACK_WAITING, 'waiting_for_feedback');
        assert.equal(utils.CONSTANTS.MAX_RECONNECT_ATTEMPTS, 5);
    });
});

describe('toasts', () => {
    function toastPage() {
        const fetch = fakeFetch(translationsRoute());
        const win = loadScripts(['js/i18n.js', 'js/modules/utils.js'], { fetch });
        // Toasts stand in one column, the body's only child.
        return { win, column: () => win.document.body.children[0] };
    }

    test('a message object is translated and takes its severity', async () => {
        mock.timers.enable({ apis: ['setTimeout'] });
        const { win, column } = toastPage();
        await win.i18nManager.loadTranslations();
        const toast = win.Brisel.Utils.showMessage({ code: 'system.connectionEstablished', severity: 'success' }, 'error');
        assert.equal(toast.textContent, 'WebSocket 连接已建立');
        assert.equal(toast.className, 'message message-success');
        assert.equal(column().children.length, 1);

        const withParams = win.Brisel.Utils.showMessage({ code: 'session.historySaved', params: { count: 2 } });
        assert.equal(withParams.textContent, '会话历史已保存（2 个会话）');
        assert.equal(withParams.className, 'message message-info');

        const unknown = win.Brisel.Utils.showMessage({ code: 'settings.updated' }, 'warning');
        assert.equal(unknown.textContent, 'System message');
        assert.equal(unknown.className, 'message message-warning');
    });

    test('colours by type, info shown in the success colour; removed after the duration', () => {
        mock.timers.enable({ apis: ['setTimeout'] });
        const { win, column } = toastPage();
        const { showMessage } = win.Brisel.Utils;
        const backgrounds = Object.fromEntries(
            ['error', 'warning', 'success', 'info'].map((type) => [type, showMessage('<b>x</b>', type).style.background])
        );
        assert.match(backgrounds.error, /--error-color/);
        assert.match(backgrounds.warning, /--warning-color/);
        assert.match(backgrounds.success, /--success-color, #4CAF50/);
        assert.equal(backgrounds.info, backgrounds.success);
        assert.equal(column().children[0].textContent, '<b>x</b>');

        mock.timers.tick(3000);
        assert.equal(column().children.length, 4);
        assert.equal(column().children[0].style.opacity, '0');
        mock.timers.tick(300);
        assert.equal(column().children.length, 0);
    });
});
