// The page scripts in a real headless Chromium, on the pages the real
// binary serves: they load without a script error, and the parts that need
// a real DOM (translation attributes, toasts, status badges, clipboard)
// behave. The feedback page comes from the MCP server on an agent's
// request, the waiting page from the program's test mode. Where a case
// needs the server to answer as it never does (a failing translations
// route), the test routes that one request; a few elements the page does
// not carry itself (a key no translation has, status badges, a connection
// indicator with its text) are added to the served page by the test.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { until, startTestWeb } from '../lib/index.mjs';
import { allLocales } from '../lib/fake_window.mjs';
import { skip, openPage, openRequest, waitForPage, useBrowser } from '../lib/page.mjs';

const browser = useBrowser();

// Elements the feedback page does not carry itself, put first in its body:
// the translation manager and the status helpers look for the first match.
const FIXTURE = `
<div id="fixture">
<span id="missing" data-i18n="no.such.key">模板文字</span>
<span id="markup" data-i18n="fixture.markup">?</span>
<div class="connection-indicator connecting"><span class="status-text" id="conn">?</span></div>
<span class="status-badge waiting" id="badge">?</span>
<span class="status-badge completed" id="badge2">?</span>
</div>`;

/**
 * The feedback page of a request of the real server, with every request
 * the page makes recorded (`requests`: method, path, query, body).
 * `setup(context, page)` runs before the page loads; `allow` as for
 * `openPage`.
 */
async function openFeedback({ setup, allow = [] } = {}) {
    const requests = [];
    const r = await openRequest(browser(), {
        open: {
            allow,
            setup: async (context, page) => {
                page.on('request', (request) => {
                    const url = new URL(request.url());
                    requests.push({ method: request.method(), path: url.pathname, search: url.search, body: request.postData() });
                });
                if (setup) await setup(context, page);
            },
        },
    });
    return { ...r, errors: r.view.errors, requests };
}

// Puts FIXTURE first in the body, gives the page a translation that looks
// like markup, and translates the page again.
async function addFixture(page) {
    await page.evaluate(async (html) => {
        document.body.insertAdjacentHTML('afterbegin', html);
        await window.i18nManager.loadTranslations();
        window.i18nManager.translations['zh-CN'].fixture = { markup: '<b>粗体</b>' };
        await window.i18nManager.init();
    }, FIXTURE);
}

describe('page scripts in Chromium', { skip }, () => {
    test('the feedback page loads its scripts, and the served message-code table beside them, without a script error', async () => {
        const r = await openFeedback();
        try {
            // The message-code table is served but no page loads it: it loads beside the others.
            await r.page.addScriptTag({ url: '/static/js/modules/constants/message-codes.js' });
            const present = await r.page.evaluate(() => [
                'Brisel', 'Brisel.Logger', 'Brisel.logger', 'Brisel.setLogLevel', 'Brisel.Utils', 'Brisel.Utils.showMessage',
                'Brisel.DOMUtils', 'Brisel.TimeUtils', 'Brisel.StatusUtils', 'Brisel.Constants.MessageCodes', 'Brisel.TabManager',
                'i18nManager',
            ].filter((name) => !name.split('.').reduce((obj, part) => (obj ? obj[part] : undefined), window)));
            await r.page.evaluate(() => window.i18nManager.init());
            // A script error of what the start-up queued would have come by now.
            await r.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
            await r.view.idle();
            assert.deepEqual(present, []);
            assert.deepEqual(r.view.clean(), { errors: [], failed: [] });
        } finally {
            await r.close();
        }
    });

    test('translation attributes are applied as plain text; missing keys keep the template text', async () => {
        const r = await openFeedback();
        try {
            const { page, requests } = r;
            await addFixture(page);
            const seen = await page.evaluate(() => ({
                submit: document.getElementById('submitBtn').textContent,
                placeholder: document.getElementById('combinedFeedbackText').getAttribute('placeholder'),
                title: document.getElementById('countdownPauseBtn').getAttribute('title'),
                aria: document.getElementById('autoSubmitToggle').getAttribute('aria-label'),
                upload: document.getElementById('combinedImageUploadText').textContent,
                uploadChildren: document.getElementById('combinedImageUploadText').children.length,
                missing: document.getElementById('missing').textContent,
                markup: [document.getElementById('markup').textContent, document.getElementById('markup').children.length],
                badge: document.getElementById('badge').textContent,
                badge2: document.getElementById('badge2').textContent,
                conn: document.getElementById('conn').textContent,
            }));
            assert.equal(seen.submit, '提交');
            assert.match(seen.placeholder, /^请在这里输入您的反馈\.\.\.\n\n小提示：/);
            assert.equal(seen.title, '暂停倒数');
            assert.equal(seen.aria, '切换自动提交');
            assert.equal(seen.upload, allLocales()['zh-CN'].feedback.imageUploadText);
            assert.equal(seen.uploadChildren, 0);
            assert.equal(seen.missing, '模板文字');
            assert.deepEqual(seen.markup, ['<b>粗体</b>', 0]);
            assert.equal(seen.badge, '等待中');
            assert.equal(seen.badge2, '已完成');
            assert.equal(seen.conn, '连接中...');
            const translationCalls = () => requests.filter((q) => q.path === '/api/translations').length;
            assert.equal(translationCalls(), 1);

            await page.evaluate(() => window.i18nManager.setLanguage('en'));
            const english = await page.evaluate(() => ({
                submit: document.getElementById('submitBtn').textContent,
                lang: document.documentElement.lang,
                badge: document.getElementById('badge').textContent,
            }));
            assert.deepEqual(english, { submit: 'Submit', lang: 'en', badge: 'Waiting' });

            await page.evaluate(() => window.i18nManager.init());
            assert.equal(translationCalls(), 1);
            await r.view.idle();
            assert.deepEqual(r.view.clean(), { errors: [], failed: [] });
        } finally {
            await r.close();
        }
    });

    test('a failing translations route leaves the built-in texts', async () => {
        const r = await openFeedback({
            allow: [['GET', '/api/translations']],
            setup: (_, page) => page.route('**/api/translations*', (route) => route.fulfill({ status: 500, contentType: 'text/plain', body: 'failure' })),
        });
        try {
            const { page } = r;
            await page.evaluate(() => window.i18nManager.init());
            const seen = await page.evaluate(() => ({
                submit: document.getElementById('submitBtn').textContent,
                title: document.querySelector('[data-i18n="app.title"]').textContent,
                upload: document.getElementById('combinedImageUploadText').innerHTML,
                uploadChildren: document.getElementById('combinedImageUploadText').children.length,
                languages: window.i18nManager.getAvailableLanguages(),
            }));
            // The drop area's text as the server wrote it, markup and all.
            const served = await page.evaluate(async () => {
                const html = await (await fetch(location.pathname + location.search)).text(); // the page's own address, key and all
                const element = new DOMParser().parseFromString(html, 'text/html').getElementById('combinedImageUploadText');
                return { html: element.innerHTML, children: element.children.length };
            });
            assert.ok(served.children > 0, 'the served drop-area text has markup');
            assert.deepEqual(seen, { submit: '提交', title: 'MCP AI Tovik', upload: served.html, uploadChildren: served.children, languages: ['zh-CN'] });
            await r.view.idle();
            assert.deepEqual(r.errors, []);
        } finally {
            await r.close();
        }
    });

    test('toasts: colours from the page palette, plain text, removal after the duration', async () => {
        const r = await openFeedback();
        try {
            const { page } = r;
            const colours = await page.evaluate(() => {
                window.__shown = [];
                const show = (m, t, d) => {
                    const toast = window.Brisel.Utils.showMessage(m, t, d);
                    window.__shown.push(toast);
                    return toast;
                };
                const pick = (el) => getComputedStyle(el).backgroundColor;
                // A colour as the page computes it.
                const resolve = (value) => {
                    const probe = document.body.appendChild(document.createElement('i'));
                    probe.style.background = value;
                    const colour = getComputedStyle(probe).backgroundColor;
                    probe.remove();
                    return colour;
                };
                const palette = (name) => resolve(getComputedStyle(document.documentElement).getPropertyValue(name).trim());
                const own = {
                    info: [pick(show('info', 'info', 100)), palette('--success-color')],
                    error: [pick(show('<b>bold</b>', 'error', 100)), palette('--error-color')],
                    warning: [pick(show('warn', 'warning', 100)), palette('--warning-color')],
                };
                const firstText = document.querySelector('.message-error').textContent;
                // Another palette: the toasts follow it.
                const root = document.documentElement.style;
                root.setProperty('--success-color', '#28a745');
                root.setProperty('--error-color', '#e74c3c');
                root.setProperty('--warning-color', '#ffc107');
                return {
                    own,
                    info: pick(show('info', 'info', 100)),
                    error: pick(show('<b>bold</b>', 'error', 100)),
                    warning: pick(show('warn', 'warning', 100)),
                    code: show({ code: 'session.feedbackSubmitted', severity: 'success' }, 'error', 100).textContent,
                    firstText,
                    position: (() => {
                        const s = getComputedStyle(window.__shown[0]);
                        return [s.position, s.top, s.right, s.zIndex, s.maxWidth];
                    })(),
                };
            });
            for (const [kind, [toast, palette]] of Object.entries(colours.own)) {
                assert.equal(toast, palette, kind);
            }
            assert.equal(colours.info, 'rgb(40, 167, 69)');
            assert.equal(colours.error, 'rgb(231, 76, 60)');
            assert.equal(colours.warning, 'rgb(255, 193, 7)');
            assert.equal(colours.code, '反馈已成功提交');
            assert.equal(colours.firstText, '<b>bold</b>');
            assert.deepEqual(colours.position, ['fixed', '80px', '20px', '1001', '300px']);
            await waitForPage(page, () => window.__shown.every((toast) => !toast.isConnected));
            assert.deepEqual(r.errors, []);
        } finally {
            await r.close();
        }
    });

    test('the logger talks to the page origin', async () => {
        const r = await openFeedback();
        try {
            const { page, requests } = r;
            const logLevelCalls = () => requests.filter((q) => q.path === '/api/log-level');
            // The start-up asks for the server's level once.
            await until(() => logLevelCalls().length >= 1, 'the start-up log-level call');
            await page.evaluate(() => window.Brisel.setLogLevel(3));
            await until(() => logLevelCalls().length >= 2, 'the two log-level calls');
            await r.view.idle();
            const calls = logLevelCalls();
            // Each with the page's key, taken from its address.
            const key = `?lang=zh-CN&token=${new URL(page.url()).searchParams.get('token')}`;
            assert.match(key, /token=[0-9a-f]{32}$/);
            assert.deepEqual(calls.map((c) => [c.method, c.search]), [['GET', key], ['POST', key]]);
            assert.deepEqual(JSON.parse(calls[1].body), { logLevel: 3 });
            assert.deepEqual(r.view.clean(), { errors: [], failed: [] });
        } finally {
            await r.close();
        }
    });

    test('DOM and status helpers on real elements', async () => {
        const r = await openFeedback();
        try {
            const { page } = r;
            await addFixture(page);
            const seen = await page.evaluate(() => {
                const { DOM, Status } = window.Brisel.Utils;
                const badge = Status.createStatusBadge('timeout');
                const indicator = document.getElementById('badge');
                Status.updateStatusIndicator(indicator, 'connected', { updateColor: false });
                const made = DOM.createElement('p', { className: 'a b', id: 'made', textContent: '<i>x</i>', attributes: { 'data-k': 1 }, styles: { color: 'red' } });
                document.body.appendChild(made);
                return {
                    invalid: DOM.safeQuerySelector('[['),
                    invalidAll: DOM.safeQuerySelectorAll('[[').length,
                    missingText: DOM.safeSetTextContent('#nope', 'x'),
                    badge: [badge.className, getComputedStyle(document.body.appendChild(badge)).color, badge.textContent],
                    indicator: [indicator.className, indicator.textContent],
                    made: [made.outerHTML, DOM.hasClass('#made', 'b'), DOM.hideElement('#made'), made.style.display],
                };
            });
            assert.equal(seen.invalid, null);
            assert.equal(seen.invalidAll, 0);
            assert.equal(seen.missingText, false);
            assert.deepEqual(seen.badge, ['status-badge timeout', 'rgb(255, 87, 34)', '会话已超时']);
            assert.deepEqual(seen.indicator, ['status-badge connected', '已连接']);
            assert.deepEqual(seen.made, ['<p class="a b" id="made" data-k="1" style="color: red;">&lt;i&gt;x&lt;/i&gt;</p>', true, true, 'none']);
            assert.deepEqual(r.errors, []);
        } finally {
            await r.close();
        }
    });

    test('copying to the clipboard shows the translated success toast', async () => {
        // 127.0.0.1 is a secure context, where the clipboard API exists.
        const r = await openFeedback({
            setup: (context) => context.grantPermissions(['clipboard-read', 'clipboard-write']),
        });
        try {
            const result = await r.page.evaluate(async () => {
                const ok = await window.Brisel.Utils.copyToClipboard('复制的文字');
                return { ok, text: await navigator.clipboard.readText(), toast: [...document.querySelectorAll('.message')].at(-1).textContent };
            });
            assert.deepEqual(result, { ok: true, text: '复制的文字', toast: '已复制到剪贴板' });
            assert.deepEqual(r.errors, []);
        } finally {
            await r.close();
        }
    });

    test('without the clipboard API the hidden text area is used and cleaned up', async () => {
        // A browser that offers no clipboard API (as on an insecure origin).
        const r = await openFeedback({
            setup: (_, page) => page.addInitScript(() => {
                Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => undefined, configurable: true });
            }),
        });
        try {
            const result = await r.page.evaluate(async () => {
                const api = !!navigator.clipboard;
                const areas = document.querySelectorAll('textarea').length;
                const ok = await window.Brisel.Utils.copyToClipboard('x', '好', '坏');
                return {
                    api,
                    ok,
                    toast: [...document.querySelectorAll('.message')].at(-1).textContent,
                    areas: [areas, document.querySelectorAll('textarea').length],
                };
            });
            assert.equal(result.api, false);
            assert.equal(result.toast, result.ok ? '好' : '坏');
            assert.equal(result.areas[1], result.areas[0]);
            assert.deepEqual(r.errors, []);
        } finally {
            await r.close();
        }
    });

    test('the waiting page loads the translation manager and utils.js without the other page scripts', async () => {
        const t = await startTestWeb();
        try {
            const view = await openPage(browser(), t.base, { waitReady: false });
            try {
                const { page } = view;
                await page.waitForFunction(() => document.readyState === 'complete');
                const text = await page.evaluate(async () => {
                    await window.i18nManager.init();
                    return window.Brisel.Utils.showMessage({ code: 'session.timeout', severity: 'warning' }).textContent;
                });
                const absent = await page.evaluate(() => ['Logger', 'DOMUtils', 'TimeUtils', 'StatusUtils', 'TabManager'].filter((name) => window.Brisel[name] !== undefined));
                assert.equal(text, '会话已超时');
                assert.deepEqual(absent, []);
                assert.deepEqual(view.errors, []);
            } finally {
                await view.close();
            }
        } finally {
            await t.close();
        }
    });
});
