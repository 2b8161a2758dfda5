// The page scripts in a real headless Chromium: they load without a script
// error, and the parts that need a real DOM (translation attributes, toasts,
// status badges, clipboard) behave. Requests are answered by route handlers,
// so no server runs.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { until, watchBrowserLogs } from '../lib/index.mjs';
import { STATIC_DIR, PAGE_SCRIPTS, allLocales } from '../lib/fake_window.mjs';

const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const ORIGIN = 'http://tovik.test';
const skip = fs.existsSync(CHROMIUM) ? false : `no Chromium at ${CHROMIUM}`;

const PAGE_BODY = `
<button id="submitBtn" data-i18n="buttons.submit">提交</button>
<span id="title" data-i18n="app.title">MCP AI Tovik</span>
<textarea id="text" data-i18n-placeholder="feedback.detailedPlaceholder" placeholder="请在这里输入您的回馈..."></textarea>
<button id="pause" data-i18n-title="autoSubmit.pauseCountdown" title="暂停倒数"></button>
<button id="toggle" data-i18n-aria-label="aria.toggleAutoSubmit" aria-label="toggle"></button>
<div id="upload" data-i18n="feedback.imageUploadText">點擊選擇圖片<br><small>支援 PNG</small></div>
<span id="missing" data-i18n="no.such.key">模板文字</span>
<div class="connection-indicator connecting"><span class="status-text" id="conn">?</span></div>
<span class="status-badge waiting" id="badge">?</span>
<span class="status-badge completed" id="badge2">?</span>`;

function pageHtml(scripts) {
    const tags = scripts.map((s) => `<script src="/static/${s}?v=2025010510"></script>`).join('\n');
    return `<!DOCTYPE html><html lang="zh-CN" id="html-root"><head><meta charset="utf-8">
<style>:root { --success-color: #28a745; --error-color: #e74c3c; --warning-color: #ffc107; }</style>
</head><body>${PAGE_BODY}\n${tags}</body></html>`;
}

let chromium;
let browser;

before(async () => {
    if (skip) return;
    ({ chromium } = await import('playwright-core'));
    browser = watchBrowserLogs(await chromium.launch({
        executablePath: CHROMIUM,
        args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    }));
});

after(async () => {
    if (browser) await browser.close();
});

/**
 * Opens the test page on ORIGIN with the given scripts. `translations` is
 * the reply of /api/translations (a status number makes it fail).
 */
async function openPage({ scripts = PAGE_SCRIPTS, translations = allLocales(), permissions = [], origin = ORIGIN } = {}) {
    const context = await browser.newContext();
    if (permissions.length) {
        await context.grantPermissions(permissions, { origin });
    }
    const page = await context.newPage();
    const errors = [];
    const requests = [];
    page.on('pageerror', (error) => errors.push(error.message));
    await page.route(`${origin}/**`, async (route) => {
        const request = route.request();
        const url = new URL(request.url());
        requests.push({ method: request.method(), path: url.pathname, search: url.search, body: request.postData() });
        if (url.pathname === '/') {
            return route.fulfill({ contentType: 'text/html', body: pageHtml(scripts) });
        }
        if (url.pathname.startsWith('/static/')) {
            const file = path.join(STATIC_DIR, url.pathname.slice('/static/'.length));
            if (!file.startsWith(STATIC_DIR) || !fs.existsSync(file)) {
                return route.fulfill({ status: 404, body: '' });
            }
            return route.fulfill({ contentType: 'text/javascript', body: fs.readFileSync(file) });
        }
        if (url.pathname === '/api/translations') {
            if (typeof translations === 'number') {
                return route.fulfill({ status: translations, contentType: 'text/plain', body: 'failure' });
            }
            return route.fulfill({ contentType: 'application/json', body: JSON.stringify(translations) });
        }
        if (url.pathname === '/api/log-level') {
            const body = request.method() === 'POST' ? { status: 'success' } : { logLevel: 'INFO' };
            return route.fulfill({ contentType: 'application/json', body: JSON.stringify(body) });
        }
        return route.fulfill({ status: 404, body: '' });
    });
    await page.goto(`${origin}/`);
    return { page, errors, requests, close: () => context.close() };
}

describe('page scripts in Chromium', { skip }, () => {
    test('load on a blank page without a script error', async () => {
        const context = await browser.newContext();
        const page = await context.newPage();
        const errors = [];
        page.on('pageerror', (error) => errors.push(error.message));
        await page.goto('about:blank');
        for (const script of PAGE_SCRIPTS) {
            await page.addScriptTag({ content: fs.readFileSync(path.join(STATIC_DIR, script), 'utf8') });
        }
        const present = await page.evaluate(() => [
            'Brisel', 'Brisel.Logger', 'Brisel.logger', 'Brisel.setLogLevel', 'Brisel.Utils', 'Brisel.Utils.showMessage',
            'Brisel.DOMUtils', 'Brisel.TimeUtils', 'Brisel.StatusUtils', 'Brisel.Constants.MessageCodes', 'Brisel.TabManager',
            'i18nManager',
        ].filter((name) => !name.split('.').reduce((obj, part) => (obj ? obj[part] : undefined), window)));
        await page.evaluate(() => window.i18nManager.init());
        // A script error of what the start-up queued would have come by now.
        await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
        assert.deepEqual(present, []);
        assert.deepEqual(errors, []);
        await context.close();
    });

    test('translation attributes are applied as plain text; missing keys keep the template text', async () => {
        const { page, errors, requests, close } = await openPage();
        await page.evaluate(() => window.i18nManager.init());
        const seen = await page.evaluate(() => ({
            submit: document.getElementById('submitBtn').textContent,
            placeholder: document.getElementById('text').getAttribute('placeholder'),
            title: document.getElementById('pause').getAttribute('title'),
            aria: document.getElementById('toggle').getAttribute('aria-label'),
            upload: document.getElementById('upload').textContent,
            uploadChildren: document.getElementById('upload').children.length,
            missing: document.getElementById('missing').textContent,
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
        assert.equal(seen.badge, '等待中');
        assert.equal(seen.badge2, '已完成');
        assert.equal(seen.conn, '连接中...');
        assert.equal(requests.filter((r) => r.path === '/api/translations').length, 1);

        await page.evaluate(() => window.i18nManager.setLanguage('en'));
        const english = await page.evaluate(() => ({
            submit: document.getElementById('submitBtn').textContent,
            lang: document.documentElement.lang,
            badge: document.getElementById('badge').textContent,
        }));
        assert.deepEqual(english, { submit: 'Submit', lang: 'en', badge: 'Waiting' });

        await page.evaluate(() => window.i18nManager.init());
        assert.equal(requests.filter((r) => r.path === '/api/translations').length, 1);
        assert.deepEqual(errors, []);
        await close();
    });

    test('a failing translations route leaves the built-in texts', async () => {
        const { page, errors, close } = await openPage({ translations: 500 });
        await page.evaluate(() => window.i18nManager.init());
        const seen = await page.evaluate(() => ({
            submit: document.getElementById('submitBtn').textContent,
            title: document.getElementById('title').textContent,
            uploadChildren: document.getElementById('upload').children.length,
            languages: window.i18nManager.getAvailableLanguages(),
        }));
        assert.deepEqual(seen, { submit: '提交', title: 'MCP AI Tovik', uploadChildren: 2, languages: ['zh-CN'] });
        assert.deepEqual(errors, []);
        await close();
    });

    test('toasts: colours from the page palette, plain text, removal after the duration', async () => {
        const { page, errors, close } = await openPage();
        await page.evaluate(() => window.i18nManager.init());
        const colours = await page.evaluate(() => {
            const show = (m, t, d) => window.Brisel.Utils.showMessage(m, t, d);
            const pick = (el) => getComputedStyle(el).backgroundColor;
            return {
                info: pick(show('info', 'info', 100)),
                error: pick(show('<b>bold</b>', 'error', 100)),
                warning: pick(show('warn', 'warning', 100)),
                code: show({ code: 'session.feedbackSubmitted', severity: 'success' }, 'error', 100).textContent,
                firstText: document.querySelector('.message-error').textContent,
                position: (() => {
                    const s = getComputedStyle(document.querySelector('.message'));
                    return [s.position, s.top, s.right, s.zIndex, s.maxWidth];
                })(),
            };
        });
        assert.equal(colours.info, 'rgb(40, 167, 69)');
        assert.equal(colours.error, 'rgb(231, 76, 60)');
        assert.equal(colours.warning, 'rgb(255, 193, 7)');
        assert.equal(colours.code, '反馈已成功提交');
        assert.equal(colours.firstText, '<b>bold</b>');
        assert.deepEqual(colours.position, ['fixed', '80px', '20px', '1001', '300px']);
        await page.waitForFunction(() => document.querySelectorAll('.message').length === 0);
        assert.deepEqual(errors, []);
        await close();
    });

    test('the logger talks to the page origin', async () => {
        const { page, errors, requests, close } = await openPage();
        await page.waitForFunction(() => true);
        await page.evaluate(() => window.Brisel.setLogLevel(3));
        const logLevelCalls = () => requests.filter((r) => r.path === '/api/log-level');
        await until(() => logLevelCalls().length >= 2, 'the two log-level calls').catch(() => {});
        const calls = logLevelCalls();
        assert.deepEqual(calls.map((c) => [c.method, c.search]), [['GET', '?lang=zh-CN'], ['POST', '?lang=zh-CN']]);
        assert.deepEqual(JSON.parse(calls[1].body), { logLevel: 3 });
        assert.deepEqual(errors, []);
        await close();
    });

    test('DOM and status helpers on real elements', async () => {
        const { page, errors, close } = await openPage();
        await page.evaluate(() => window.i18nManager.init());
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
        assert.deepEqual(errors, []);
        await close();
    });

    test('copying to the clipboard shows the translated success toast', async () => {
        // localhost is a secure context, where the clipboard API exists.
        const { page, errors, close } = await openPage({ origin: 'http://localhost:48765', permissions: ['clipboard-read', 'clipboard-write'] });
        await page.evaluate(() => window.i18nManager.init());
        const result = await page.evaluate(async () => {
            const ok = await window.Brisel.Utils.copyToClipboard('复制的文字');
            return { ok, text: await navigator.clipboard.readText(), toast: document.querySelector('.message').textContent };
        });
        assert.deepEqual(result, { ok: true, text: '复制的文字', toast: '已复制到剪贴板' });
        assert.deepEqual(errors, []);
        await close();
    });

    test('without the clipboard API the hidden text area is used and cleaned up', async () => {
        const { page, errors, close } = await openPage();
        await page.evaluate(() => window.i18nManager.init());
        const result = await page.evaluate(async () => {
            const api = !!navigator.clipboard;
            const ok = await window.Brisel.Utils.copyToClipboard('x', '好', '坏');
            return { api, ok, toast: document.querySelector('.message').textContent, areas: document.querySelectorAll('textarea').length };
        });
        assert.equal(result.api, false);
        assert.equal(result.toast, result.ok ? '好' : '坏');
        assert.equal(result.areas, 1);
        assert.deepEqual(errors, []);
        await close();
    });

    test('the waiting page loads the translation manager and utils.js alone', async () => {
        const { page, errors, close } = await openPage({ scripts: ['js/i18n.js', 'js/modules/utils.js'] });
        const text = await page.evaluate(async () => {
            await window.i18nManager.init();
            return window.Brisel.Utils.showMessage({ code: 'session.timeout', severity: 'warning' }).textContent;
        });
        assert.equal(text, '会话已超时');
        assert.deepEqual(errors, []);
        await close();
    });
});
