// The settings and session-history scripts in headless Chromium, on a page
// made of feedback.html's own Settings tab and text box, with the server
// routes answered by stubs. Real clicks, typing and drags drive the
// controls, so the rule "a failed load saves nothing until the user changes
// a setting" is checked with trusted input events.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { ROOT, STATIC_DIR, allLocales } from './harness.mjs';
import { renderTemplate } from './fe3_page_server.mjs';
import { watchBrowserLogs } from '../e2e/failure_log.mjs';

const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const ORIGIN = 'http://tovik.test';
const skip = fs.existsSync(CHROMIUM) ? false : `no Chromium at ${CHROMIUM}`;

const SCRIPTS = [
    'js/i18n.js',
    'js/modules/logger.js',
    'js/modules/utils/dom-utils.js',
    'js/modules/utils/time-utils.js',
    'js/modules/utils/status-utils.js',
    'js/modules/session/session-data-manager.js',
    'js/modules/session/session-ui-renderer.js',
    'js/modules/session/session-details-modal.js',
    'js/modules/utils.js',
    'js/modules/session-manager.js',
    'js/modules/settings-manager.js',
    'js/modules/textarea-height-manager.js',
];

/** The element starting at `marker` in `html`, up to its matching closing tag. */
function extractElement(html, marker, tag) {
    const start = html.indexOf(marker);
    assert.ok(start >= 0, 'feedback.html has ' + marker);
    const pattern = new RegExp(`<${tag}\\b|</${tag}>`, 'g');
    pattern.lastIndex = start;
    let depth = 0;
    for (let m = pattern.exec(html); m; m = pattern.exec(html)) {
        depth += m[0].startsWith('</') ? -1 : 1;
        if (depth === 0) return html.slice(start, m.index + m[0].length);
    }
    throw new Error('unbalanced ' + marker);
}

function pageHtml() {
    // The template as the test page server expands it (layout, settings-card macros), for the horizontal layout.
    const template = renderTemplate('feedback.html', {
        title: 'MCP AI Tovik', layout_mode: 'combined-horizontal', project_directory: '', project_dir_short: '', summary: '', version: '', session_id: '',
    });
    const settingsTab = extractElement(template, '<div id="tab-settings"', 'div').replace('class="tab-content"', 'class="tab-content active"');
    const textarea = extractElement(template, '<textarea id="combinedFeedbackText"', 'textarea');
    assert.doesNotMatch(settingsTab + textarea, /\{[{%]/, 'no template syntax left');
    const tags = ['js/vendor/marked.min.js', 'js/vendor/purify.min.js', ...SCRIPTS].map((s) => `<script src="/static/${s}?v=2025010510"></script>`).join('\n');
    return `<!DOCTYPE html><html lang="zh-CN" id="html-root"><head><meta charset="utf-8">
<link rel="stylesheet" href="/static/css/styles.css"><link rel="stylesheet" href="/static/css/session-management.css">
</head><body class="layout-combined-horizontal">
<span id="projectPathDisplay" class="project-path-display-simple" data-full-path="/home/me/work/demo">/home/me/work/demo</span>
<div id="combinedSummaryContent">the summary</div>
<input type="checkbox" id="autoCloseToggle" checked>
${textarea}
${settingsTab}
${tags}
<script>
window.__changes = [];
window.feedbackApp = { currentSessionId: null, webSocketManager: { sent: [], send(m) { this.sent.push(m); return true; } } };
(async () => {
    await window.i18nManager.init();
    const settings = new Brisel.SettingsManager({ onSettingsChange: (s) => window.__changes.push(s) });
    await settings.loadSettings();
    const sessions = new Brisel.SessionManager({ settingsManager: settings });
    Object.assign(window.feedbackApp, { settingsManager: settings, sessionManager: sessions });
    Brisel.app = window.feedbackApp;
    const heights = new Brisel.TextareaHeightManager({ settingsManager: settings, debounceDelay: 500 });
    heights.initialize();
    heights.registerTextarea('combinedFeedbackText', 'combinedFeedbackTextHeight');
    settings.applyToUI();
    settings.setupEventListeners();
    await sessions.dataManager.ready;
    // Resolves once every save queued so far has been answered.
    window.__settled = async () => {
        for (;;) {
            const a = settings._saveChain, b = sessions.dataManager._saveChain;
            await Promise.all([a, b]);
            if (a === settings._saveChain && b === sessions.dataManager._saveChain) return;
        }
    };
    window.__ready = true;
})();
</script></body></html>`;
}

let browser;

before(async () => {
    if (skip) return;
    const { chromium } = await import('playwright-core');
    browser = watchBrowserLogs(await chromium.launch({
        executablePath: CHROMIUM,
        args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    }));
});

after(async () => {
    if (browser) await browser.close();
});

const now = () => Math.floor(Date.now() / 1000);

// The Markdown libraries the build copies out of node_modules.
const VENDOR = {
    '/static/js/vendor/marked.min.js': path.join(ROOT, 'node_modules', 'marked', 'marked.min.js'),
    '/static/js/vendor/purify.min.js': path.join(ROOT, 'node_modules', 'dompurify', 'dist', 'purify.min.js'),
};

/**
 * Opens the page. `settings` is the load-settings reply (a number makes it
 * fail with that status); `history` the stored session list (or a status).
 * The page clock stands still: debounced saves wait until the test moves it.
 */
async function openPage({ settings = {}, history = [], live = [] } = {}) {
    const context = await browser.newContext({ acceptDownloads: true });
    const page = await context.newPage();
    // Paused from the start: an installed clock would run with the wall
    // clock until the pause, which on a loaded machine may have passed it.
    await page.clock.pauseAt(Date.now() + 1000);
    const errors = [];
    const requests = [];
    const html = pageHtml();
    page.on('pageerror', (error) => errors.push(error.message));
    await page.route(`${ORIGIN}/**`, async (route) => {
        const request = route.request();
        const url = new URL(request.url());
        const json = (body, status = 200) => route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });
        const post = request.method() === 'POST' ? JSON.parse(request.postData() || 'null') : undefined;
        requests.push({ method: request.method(), path: url.pathname, query: Object.fromEntries(url.searchParams), body: post, headers: request.headers() });
        switch (url.pathname) {
            case '/':
                return route.fulfill({ contentType: 'text/html', body: html });
            case '/api/translations':
                return json(allLocales());
            case '/api/log-level':
                return json({ logLevel: 'INFO' });
            case '/api/load-settings':
                return typeof settings === 'number' ? route.fulfill({ status: settings, body: 'boom' }) : json(settings);
            case '/api/save-settings':
                return json({ status: 'success' });
            case '/api/all-sessions':
                return json({ sessions: live });
            case '/api/load-session-history':
                return typeof history === 'number' ? route.fulfill({ status: history, body: 'boom' }) : json({ sessions: history, lastCleanup: 0 });
            case '/api/save-session-history':
                return json({ status: 'success', messageCode: 'session.historyPersistSuccess', params: { count: (post.sessions || []).length } });
            default:
                if (VENDOR[url.pathname]) {
                    return route.fulfill({ contentType: 'text/javascript', body: fs.readFileSync(VENDOR[url.pathname]) });
                }
                if (url.pathname.startsWith('/static/')) {
                    const file = path.join(STATIC_DIR, url.pathname.slice('/static/'.length));
                    if (file.startsWith(STATIC_DIR) && fs.existsSync(file)) {
                        const type = file.endsWith('.css') ? 'text/css' : 'text/javascript';
                        return route.fulfill({ contentType: type, body: fs.readFileSync(file) });
                    }
                }
                return route.fulfill({ status: 404, body: '' });
        }
    });
    await page.goto(`${ORIGIN}/`);
    await page.waitForFunction(() => window.__ready === true);
    const saves = (p = '/api/save-settings') => requests.filter((r) => r.method === 'POST' && r.path === p);
    // Every save the page has queued so far has reached the stub.
    const settled = () => page.evaluate(() => window.__settled());
    // The next resize notification of the text box has been delivered (the
    // page's observer was made first, so it has seen the change as well).
    const resized = () => page.evaluate(() => new Promise((resolve) => {
        const observer = new ResizeObserver(() => {
            observer.disconnect();
            resolve();
        });
        observer.observe(document.getElementById('combinedFeedbackText'));
    }));
    return { page, errors, requests, saves, settled, resized, close: () => context.close() };
}

describe('page settings in Chromium', { skip }, () => {
    test('after a failed load, start-up changes stay unsaved; the user\'s first change saves the whole object', async () => {
        const { page, errors, saves, settled, close } = await openPage({ settings: 500 });
        await page.evaluate(() => {
            const s = window.feedbackApp.settingsManager;
            s.set('autoSubmitPromptId', null);
            s.saveSettings({ promptSettings: { prompts: [], lastUsedPromptId: null, promptCounter: 0 } });
        });
        await page.clock.runFor(1000);
        await settled();
        assert.equal(saves().length, 0);

        await page.selectOption('#sessionHistoryRetentionHours', '24');
        await settled();
        const posted = saves();
        assert.equal(posted.length, 1);
        assert.equal(posted[0].body.sessionHistoryRetentionHours, 24);
        assert.deepEqual(posted[0].body.promptSettings, { prompts: [], lastUsedPromptId: null, promptCounter: 0 });
        assert.equal(posted[0].headers['content-type'], 'application/json');
        assert.equal(posted[0].query.lang, 'zh-CN');
        assert.deepEqual(errors, []);
        await close();
    });

    test('after a failed load, dragging the text box is a user change and is saved', async () => {
        const { page, saves, settled, resized, close } = await openPage({ settings: 500 });
        const box = await page.locator('#combinedFeedbackText').boundingBox();
        await page.mouse.move(box.x + box.width - 3, box.y + box.height - 3);
        await page.mouse.down();
        await page.mouse.move(box.x + box.width - 3, box.y + box.height + 120, { steps: 8 });
        await page.mouse.up();
        await resized();
        const height = await page.evaluate(() => document.getElementById('combinedFeedbackText').offsetHeight);
        assert.ok(height > box.height + 60, `the drag resized the box (${box.height} -> ${height})`);
        // Not before the debounce delay (500 ms) is over.
        await page.clock.runFor(400);
        await settled();
        assert.equal(saves().length, 0);
        await page.clock.runFor(200);
        await settled();
        const posted = saves();
        assert.equal(posted.length, 1);
        assert.equal(posted[0].body.combinedFeedbackTextHeight, height);
        await close();
    });

    test('a stored height comes back; resizing without a change of height stores nothing', async () => {
        const { page, saves, settled, resized, close } = await openPage({ settings: { combinedFeedbackTextHeight: 300 } });
        assert.equal(await page.evaluate(() => document.getElementById('combinedFeedbackText').offsetHeight), 300);
        await page.evaluate(() => {
            const box = document.getElementById('combinedFeedbackText');
            box.style.height = '250px';
        });
        await resized();
        await page.evaluate(() => {
            document.getElementById('combinedFeedbackText').style.height = '300px';
        });
        await resized();
        await page.clock.runFor(600);
        await settled();
        assert.equal(saves().length, 0);
        await page.evaluate(() => { document.getElementById('combinedFeedbackText').style.height = '360px'; });
        await resized();
        await page.clock.runFor(600);
        await settled();
        assert.deepEqual(saves().map((s) => s.body.combinedFeedbackTextHeight), [360]);
        await close();
    });

    test('typing 10 into the session timeout stores and shows 300 and tells the server', async () => {
        const { page, saves, settled, close } = await openPage({ settings: { layoutMode: 'combined-horizontal' } });
        await page.fill('#sessionTimeoutSeconds', '10');
        await page.press('#sessionTimeoutSeconds', 'Tab');
        await settled();
        assert.equal(await page.inputValue('#sessionTimeoutSeconds'), '300');
        assert.equal(saves().at(-1).body.sessionTimeoutSeconds, 300);
        const sent = await page.evaluate(() => window.feedbackApp.webSocketManager.sent);
        assert.deepEqual(sent, [{ type: 'update_timeout_settings', settings: { enabled: false, seconds: 300 } }]);
        await close();
    });

    test('an auto-submit time of 0 shows the error toast and restores the stored time', async () => {
        const { page, saves, settled, close } = await openPage({ settings: { autoSubmitTimeout: 45 } });
        assert.equal(await page.inputValue('#autoSubmitTimeout'), '45');
        await page.fill('#autoSubmitTimeout', '0');
        await page.press('#autoSubmitTimeout', 'Tab');
        await page.waitForSelector('.message-error');
        assert.equal(await page.textContent('.message-error'), '自動提交時間必須大於等於 1 秒');
        assert.equal(await page.inputValue('#autoSubmitTimeout'), '45');
        await settled();
        assert.equal(saves().length, 0);
        await close();
    });

    test('the layout radios, the privacy description and the reset', async () => {
        const { page, saves, settled, close } = await openPage({ settings: { promptSettings: { prompts: [{ id: 'p1' }] }, customAudios: [{ id: 'c1' }] } });
        await page.click('#combinedVertical');
        await settled();
        assert.equal(await page.evaluate(() => window.__changes.at(-1).layoutMode), 'combined-vertical');
        assert.equal(await page.evaluate(() => document.getElementById('combinedVertical').closest('.layout-option').classList.contains('selected')), true);
        assert.equal(await page.evaluate(() => document.getElementById('combinedHorizontal').closest('.layout-option').classList.contains('selected')), false);
        assert.equal(saves().at(-1).body.layoutMode, 'combined-vertical');

        await page.selectOption('#userMessagePrivacyLevel', 'basic');
        const description = await page.evaluate(() => {
            const el = document.getElementById('userMessagePrivacyDescription');
            return [el.getAttribute('data-i18n'), el.textContent];
        });
        assert.deepEqual(description, ['sessionHistory.userMessages.privacyDescription.basic', allLocales()['zh-CN'].sessionHistory.userMessages.privacyDescription.basic]);

        const dialogs = [];
        page.on('dialog', (dialog) => {
            dialogs.push(dialog.message());
            dialog.accept();
        });
        await page.evaluate(() => { document.body.className = 'layout-combined-vertical'; });
        await page.click('#resetSettingsBtn');
        await settled();
        assert.deepEqual(dialogs, ['確定要重置所有設定嗎？']);
        const last = saves().at(-1).body;
        assert.equal('promptSettings' in last, false);
        assert.deepEqual(last.customAudios, []);
        assert.equal(last.layoutMode, 'combined-horizontal');
        assert.equal(await page.isChecked('#combinedHorizontal'), true);
        assert.equal(await page.evaluate(() => document.body.className), 'layout-combined-horizontal');
        await close();
    });
});

describe('page session history in Chromium', { skip }, () => {
    const record = (id, extra = {}) => ({ session_id: id, status: 'completed', created_at: now() - 600, completed_at: now() - 60, saved_at: now() - 60, summary: 'S ' + id, ...extra });

    test('a failing history load never writes the file, also not after a while', async () => {
        const { page, saves, settled, close } = await openPage({ settings: { a: 1 }, history: 500, live: [{ session_id: 'live', status: 'active' }] });
        // An hour of page time: no timer of the page writes it either.
        await page.clock.runFor(3600 * 1000);
        await settled();
        assert.equal(saves('/api/save-session-history').length, 0);
        await close();
    });

    test('the export button offers the history as session-history-DATE.json', async () => {
        const { page, close } = await openPage({ settings: { a: 1 }, history: [record('abcdef123456', { user_messages: [{ timestamp: now(), content: 'hello', type: 'feedback' }] }), record('second')] });
        const [download] = await Promise.all([page.waitForEvent('download'), page.click('#exportSessionHistoryBtn')]);
        const date = new Date().toISOString().slice(0, 10);
        assert.equal(download.suggestedFilename(), `session-history-${date}.json`);
        const text = fs.readFileSync(await download.path(), 'utf8');
        const data = JSON.parse(text);
        assert.equal(data.sessionCount, 2);
        assert.deepEqual(data.sessions.map((s) => s.session_id), ['abcdef123456', 'second']);
        assert.equal(data.sessions[0].user_message_count, 1);
        assert.equal(data.sessions[0].ai_summary, 'S abcdef123456');
        assert.equal(await page.textContent('.message-success'), `会话历史已导出: session-history-${date}.json`);

        const [single] = await Promise.all([page.waitForEvent('download'), page.evaluate(() => Brisel.SessionManager.exportSingleSession('abcdef123456'))]);
        assert.equal(single.suggestedFilename(), `session-abcdef12-${date}.json`);
        await close();
    });

    test('clearing messages and history asks first and writes the cleared lists', async () => {
        const { page, saves, settled, close } = await openPage({ settings: { a: 1 }, history: [record('one', { user_messages: [{ timestamp: 1, content: 'x' }] })] });
        const dialogs = [];
        page.on('dialog', (dialog) => {
            dialogs.push([dialog.type(), dialog.message()]);
            dialog.accept();
        });
        await page.click('#clearUserMessagesBtn');
        await settled();
        let last = saves('/api/save-session-history').at(-1).body;
        assert.deepEqual(last.sessions.map((s) => s.user_messages), [[]]);
        await page.click('#clearSessionHistoryBtn');
        await settled();
        last = saves('/api/save-session-history').at(-1).body;
        assert.deepEqual(last.sessions, []);
        const zh = allLocales()['zh-CN'].sessionHistory;
        assert.deepEqual(dialogs, [
            ['confirm', zh.userMessages.confirmClearAll],
            ['alert', zh.userMessages.clearSuccess],
            ['confirm', zh.management.confirmClear],
        ]);
        await close();
    });

    test('the details dialog shows record values as text and the summary as sanitised Markdown', async () => {
        const evil = record('x<img src=x onerror=window.__pwned=1>', {
            project_directory: '<b>dir</b>',
            summary: '# Title\n\n<script>window.__pwned=2</script>\n\n[link](https://example.com)',
            user_messages: [{ timestamp: now(), content: '<i>typed</i>'.repeat(20), submission_method: 'auto' }],
        });
        const { page, errors, close } = await openPage({ settings: { a: 1 }, history: [evil] });
        await page.evaluate((id) => Brisel.SessionManager.viewSessionDetails(id), evil.session_id);
        await page.waitForSelector('#sessionDetailsModal');
        const seen = await page.evaluate(() => {
            const modal = document.getElementById('sessionDetailsModal');
            return {
                pwned: window.__pwned || null,
                imgs: modal.querySelectorAll('img').length,
                scripts: modal.querySelectorAll('script').length,
                h1: modal.querySelector('.detail-summary h1') && modal.querySelector('.detail-summary h1').textContent,
                link: modal.querySelector('.detail-summary a').getAttribute('target'),
                text: modal.textContent,
                message: modal.querySelector('.user-message-content').textContent,
            };
        });
        assert.equal(seen.pwned, null);
        assert.equal(seen.imgs, 0);
        assert.equal(seen.scripts, 0);
        assert.equal(seen.h1, 'Title');
        assert.equal(seen.link, '_blank');
        assert.ok(seen.text.includes('<b>dir</b>'));
        assert.equal(seen.message, '<i>typed</i>'.repeat(20).slice(0, 100) + '...');
        await page.keyboard.press('Escape');
        assert.equal(await page.$('#sessionDetailsModal'), null);
        assert.deepEqual(errors, []);
        await close();
    });
});
