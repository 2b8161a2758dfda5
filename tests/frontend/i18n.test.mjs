import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts, fakeFetch, translationsRoute, recordingConsole, plain } from '../lib/fake_window.mjs';

async function managerWith(routes, extra = {}) {
    const fetch = fakeFetch(routes);
    const win = loadScripts(['js/i18n.js'], { fetch, console: recordingConsole(), ...extra });
    await win.i18nManager.loadTranslations();
    return { manager: win.i18nManager, fetch, win };
}

describe('translation lookup', () => {
    test('substitutes placeholders in the real zh-CN texts', async () => {
        const { manager } = await managerWith(translationsRoute());
        const cases = [
            ['connectionMonitor.reconnecting', { attempt: 3 }, '重连中... (第3次)'],
            ['prompts.buttons.selectPromptTooltipAvailable', { count: 4 }, '选择常用提示词 (4 个可用)'],
            ['images.sizeLimitExceeded', { filename: 'a.png', size: '2 MB', limit: '1 MB' }, '图片 a.png 大小为 2 MB，超过 1 MB 限制！'],
            // double-brace markers leave no stray braces around the value
            ['session.historySaved', { count: 7 }, '会话历史已保存（7 个会话）'],
            ['prompt.applied', { name: '测试' }, '已套用提示词：测试'],
            ['error.generic', { error: 'boom' }, '发生错误：boom'],
            ['audio.notification.deleteConfirm', { name: 'ding' }, '确定要删除音效 "ding" 吗？'],
            // a value with replacement patterns is inserted literally
            ['sessionHistory.management.exportFailed', { error: "$& $' $1" }, "导出失败: $& $' $1"],
        ];
        for (const [key, params, expected] of cases) {
            assert.equal(manager.t(key, params), expected, key);
        }
    });

    test('replaces double braces before single braces and every occurrence', async () => {
        const routes = {
            '/api/translations': {
                body: { 'zh-CN': { demo: { both: '{{name}} / {name}', twice: '{n} and {n}', plain: 'no markers' } } },
            },
        };
        const { manager } = await managerWith(routes);
        assert.equal(manager.t('demo.both', { name: 'X' }), 'X / X');
        assert.equal(manager.t('demo.twice', { n: 1 }), '1 and 1');
        assert.equal(manager.t('demo.plain', { unused: 1 }), 'no markers');
        // an absent value leaves its marker for the caller to see
        assert.equal(manager.t('demo.twice', { n: undefined }), '{n} and {n}');
    });

    test('a string parameter is a fallback only, never substituted', async () => {
        const { manager } = await managerWith(translationsRoute());
        assert.equal(manager.t('tabs.about', '关于页'), '关于');
        assert.equal(manager.t('connectionMonitor.reconnecting', '3'), '重连中... (第{attempt}次)');
        assert.equal(manager.t('no.such.key', '内置文本'), '内置文本');
        assert.equal(manager.t('no.such.key'), 'no.such.key');
        assert.equal(manager.t('no.such.key', { a: 1 }), 'no.such.key');
    });

    test('a section, an empty text or a partial path counts as missing', async () => {
        const routes = { '/api/translations': { body: { 'zh-CN': { a: { empty: '', nested: { leaf: '叶' } } } } } };
        const { manager } = await managerWith(routes);
        assert.equal(manager.t('a.empty', '备用'), '备用');
        assert.equal(manager.t('a.nested'), 'a.nested');
        assert.equal(manager.t('a.nested.leaf.deeper'), 'a.nested.leaf.deeper');
        assert.equal(manager.t('a.nested.leaf'), '叶');
        assert.equal(manager.getNestedValue({ a: { b: 0 } }, 'a.b'), 0);
        assert.equal(manager.getNestedValue({ a: 1 }, 'a.b'), null);
        assert.equal(manager.getNestedValue(null, 'a'), null);
    });

    test('before the translations arrive, callers get their fallback or the key', () => {
        const win = loadScripts(['js/i18n.js'], { fetch: fakeFetch(translationsRoute()) });
        assert.equal(win.i18nManager.getCurrentLanguage(), 'zh-CN');
        assert.equal(win.i18nManager.t('buttons.submit', '提交'), '提交');
        assert.equal(win.i18nManager.t('buttons.submit'), 'buttons.submit');
    });
});

describe('loading', () => {
    test('fetches once from the page origin, even when asked twice', async () => {
        const fetch = fakeFetch(translationsRoute());
        const win = loadScripts(['js/i18n.js'], { fetch, url: 'http://localhost:9123/?x=1' });
        const [a, b] = await Promise.all([win.i18nManager.loadTranslations(), win.i18nManager.loadTranslations()]);
        assert.equal(a, b);
        await win.i18nManager.init();
        assert.equal(fetch.calls.length, 1);
        assert.equal(fetch.calls[0].url, 'http://localhost:9123/api/translations');
        assert.deepEqual(plain(win.i18nManager.getAvailableLanguages()).sort(), ['en', 'zh-CN', 'zh-TW']);
    });

    const failures = [
        ['network error', { '/api/translations': () => new TypeError('Failed to fetch') }],
        ['server error status', { '/api/translations': { status: 500, body: { error: 'x' } } }],
        ['body that is not JSON', { '/api/translations': { raw: '<html>' } }],
        ['body that is not an object', { '/api/translations': { body: ['zh-CN'] } }],
    ];
    for (const [name, routes] of failures) {
        test(`falls back to the built-in table on a ${name}`, async () => {
            const { manager } = await managerWith(routes);
            assert.equal(manager.getCurrentLanguage(), 'zh-CN');
            assert.deepEqual(plain(manager.getAvailableLanguages()), ['zh-CN']);
            assert.equal(manager.t('buttons.submit'), '提交');
            assert.equal(manager.t('app.title'), 'MCP AI Tovik');
            assert.equal(manager.t('tabs.about', '关于'), '关于');
            assert.equal(manager.t('tabs.about'), 'tabs.about');
        });
    }

    test('a reply without simplified Chinese still serves the built-in texts', async () => {
        const { manager } = await managerWith({ '/api/translations': { body: { en: { buttons: { submit: 'Submit' } } } } });
        assert.equal(manager.getCurrentLanguage(), 'zh-CN');
        assert.equal(manager.t('buttons.submit'), '提交');
        manager.setLanguage('en');
        assert.equal(manager.t('buttons.submit'), 'Submit');
    });
});

describe('switching languages', () => {
    test('switches only to a language that has translations, without cross-language fallback', async () => {
        const routes = {
            '/api/translations': {
                body: { 'zh-CN': { only: { cn: '中文' } }, en: { only: { en: 'English only' } } },
            },
        };
        const fetch = fakeFetch(routes);
        const log = recordingConsole();
        const win = loadScripts(['js/i18n.js'], { fetch, console: log });
        const manager = win.i18nManager;
        await manager.init();
        assert.equal(manager.t('only.en'), 'only.en');

        manager.setLanguage('en');
        assert.equal(manager.getCurrentLanguage(), 'en');
        assert.equal(win.document.documentElement.getAttribute('lang'), 'en');
        assert.equal(manager.t('only.en'), 'English only');
        assert.equal(manager.t('only.cn'), 'only.cn');

        manager.setLanguage('fr');
        assert.equal(manager.getCurrentLanguage(), 'en');
        assert.ok(log.lines.some((l) => l.method === 'warn' && String(l.args[0]).includes('fr')));
    });
});
