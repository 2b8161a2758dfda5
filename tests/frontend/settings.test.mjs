// The page settings: the settings manager in a node:vm window (defaults
// and merging, one whole save per change in order, the rule that a failed
// load saves nothing until the user changes a setting, the checks of the
// auto-submit time and session-timeout fields), and the Settings tab and
// text box of the feedback page the real binary serves, in headless
// Chromium, where real clicks, typing and drags drive the controls.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { plain, allLocales, SETTINGS_SCRIPTS, load, settle, settingsDocument } from '../lib/fake_window.mjs';
import { skip, launchBrowser, openRequest, waitForPage, readProfile, savesSettled } from '../lib/page.mjs';

const SAVE = '/api/save-settings';

function page({ stored = {}, saveReply = { status: 'success' }, document = settingsDocument(), globals = {} } = {}) {
    const routes = { '/api/load-settings': stored, [SAVE]: saveReply };
    const ctx = load(SETTINGS_SCRIPTS, { routes, document, globals });
    return { ...ctx, document };
}

async function loaded(options) {
    const ctx = page(options);
    const events = { settings: [], language: [], autoSubmit: [] };
    const manager = new ctx.win.Brisel.SettingsManager({
        onSettingsChange: (s) => events.settings.push(plain(s)),
        onLanguageChange: (l) => events.language.push(l),
        onAutoSubmitStateChange: (enabled, s) => events.autoSubmit.push([enabled, plain(s)]),
    });
    const result = await manager.loadSettings();
    return { ...ctx, manager, result, events };
}

const DEFAULT_KEYS = [
    'layoutMode', 'autoClose', 'language', 'imageSizeLimit', 'enableBase64Detail', 'sessionPanelCollapsed',
    'autoSubmitEnabled', 'autoSubmitTimeout', 'autoSubmitPromptId', 'audioNotificationEnabled',
    'audioNotificationVolume', 'selectedAudioId', 'customAudios', 'sessionHistoryRetentionHours',
    'userMessageRecordingEnabled', 'userMessagePrivacyLevel', 'combinedFeedbackTextHeight',
    'sessionTimeoutEnabled', 'sessionTimeoutSeconds', 'autoCommandEnabled', 'commandOnNewSession',
    'commandOnFeedbackSubmit',
];

describe('SettingsManager loading', () => {
    test('defaults in their order, the language taken from the translation manager', async () => {
        const { manager } = await loaded({ stored: {} });
        assert.deepEqual(Object.keys(manager.defaultSettings), DEFAULT_KEYS);
        const d = plain(manager.defaultSettings);
        assert.equal(d.language, 'zh-CN');
        assert.equal(d.layoutMode, 'combined-horizontal');
        assert.equal(d.autoSubmitTimeout, 30);
        assert.equal(d.autoSubmitPromptId, null);
        assert.equal(d.sessionHistoryRetentionHours, 72);
        assert.equal(d.sessionTimeoutSeconds, 3600);
        assert.equal(d.combinedFeedbackTextHeight, 150);
        assert.deepEqual(d.customAudios, []);
        assert.equal('promptSettings' in d, false);
        // The live object is a copy: changing it leaves the defaults alone.
        manager.currentSettings.customAudios.push({ id: 'x' });
        assert.deepEqual(plain(manager.defaultSettings.customAudios), []);
    });

    test('a stored object replaces defaults key by key and keeps unknown keys, which the next save writes back', async () => {
        const { manager, fetch, result } = await loaded({ stored: { layoutMode: 'combined-vertical', futureKey: { a: 1 } } });
        assert.equal(result.layoutMode, 'combined-vertical');
        assert.equal(result.autoClose, true);
        assert.equal(result.sessionTimeoutSeconds, 3600);
        assert.deepEqual(plain(result.futureKey), { a: 1 });
        assert.equal(manager.isPersistent(), true);
        assert.equal(fetch.posts(SAVE).length, 0, 'loading saves nothing');

        manager.set('autoClose', false);
        await settle();
        const [save] = fetch.posts(SAVE);
        assert.deepEqual(save.body.futureKey, { a: 1 });
        assert.equal(save.body.layoutMode, 'combined-vertical');
        assert.equal(save.body.autoClose, false);
        assert.deepEqual(Object.keys(save.body), [...DEFAULT_KEYS, 'futureKey']);
    });

    test('a stored language switches the translation manager', async () => {
        const ctx = page({ stored: { language: 'en' } });
        ctx.win.i18nManager.translations = { 'zh-CN': { a: 'x' }, en: { a: 'y' } };
        const manager = new ctx.win.Brisel.SettingsManager();
        await manager.loadSettings();
        assert.equal(ctx.win.i18nManager.getCurrentLanguage(), 'en');
    });

    const failures = [
        ['server error', 500],
        ['network error', new TypeError('Failed to fetch')],
        ['body that is not JSON', { __raw: 'x' }],
        ['empty object', {}],
        ['array', [1, 2]],
        ['null', null],
    ];
    for (const [name, reply] of failures) {
        test(`${name}: defaults, and nothing saved until the user changes a setting`, async () => {
            const { manager, fetch, result, events, document } = await loaded({ stored: reply });
            assert.deepEqual(plain(result), plain(manager.defaultSettings));
            assert.equal(manager.isPersistent(), false);

            // Changes the page makes by itself while it starts.
            manager.set('autoSubmitPromptId', null);
            manager.setMultiple({ imageSizeLimit: 1048576, enableBase64Detail: true });
            manager.saveSettings({ promptSettings: { prompts: [] } });
            await settle();
            assert.equal(fetch.posts(SAVE).length, 0);
            assert.equal(events.settings.length, 3, 'the page still hears of every change');
            assert.equal(manager.get('imageSizeLimit'), 1048576, 'and keeps it in memory');

            // The user changes a setting: that change and every later one is saved whole.
            manager.setupEventListeners();
            const field = document.getElementById('sessionTimeoutSeconds');
            field.value = '600';
            field.fire('change');
            await settle();
            let posts = fetch.posts(SAVE);
            assert.equal(posts.length, 1);
            assert.equal(posts[0].body.sessionTimeoutSeconds, 600);
            assert.equal(posts[0].body.imageSizeLimit, 1048576);
            assert.deepEqual(posts[0].body.promptSettings, { prompts: [] });

            manager.set('autoSubmitPromptId', null);
            await settle();
            posts = fetch.posts(SAVE);
            assert.equal(posts.length, 2);
        });
    }
});

describe('SettingsManager saving', () => {
    test('every set, setMultiple and saveSettings posts the whole object once, as JSON, with the language', async () => {
        const { manager, fetch, events } = await loaded({ stored: { layoutMode: 'combined-horizontal' } });
        assert.equal(manager.set('autoClose', false), manager, 'set returns the manager');
        manager.setMultiple({ imageSizeLimit: 3145728, enableBase64Detail: true });
        const returned = manager.saveSettings({ selectedAudioId: 'soft-chime' });
        assert.equal(returned, manager.currentSettings);
        await settle();
        const posts = fetch.posts(SAVE);
        assert.equal(posts.length, 3);
        assert.deepEqual(posts.map((p) => [p.body.autoClose, p.body.imageSizeLimit, p.body.selectedAudioId]), [
            [false, 0, 'default-beep'],
            [false, 3145728, 'default-beep'],
            [false, 3145728, 'soft-chime'],
        ]);
        for (const post of posts) {
            assert.equal(post.headers['Content-Type'], 'application/json');
            assert.equal(post.query.lang, 'zh-CN');
            assert.ok(post.url.startsWith('http://127.0.0.1:8765/api/save-settings?'), post.url);
            assert.equal(Object.keys(post.body).length, DEFAULT_KEYS.length);
        }
        assert.equal(events.settings.length, 3);
        assert.equal(events.settings[2].selectedAudioId, 'soft-chime');
    });

    test('saves go out one at a time in the order of the changes, each with its own state', async () => {
        const { manager, fetch } = await loaded({ stored: { layoutMode: 'combined-horizontal' } });
        fetch.hold();
        manager.set('audioNotificationVolume', 10);
        manager.set('audioNotificationVolume', 20);
        manager.set('audioNotificationVolume', 30);
        await settle();
        assert.equal(fetch.posts(SAVE).length, 1, 'the second save waits for the first reply');
        fetch.release();
        await settle();
        assert.deepEqual(fetch.posts(SAVE).map((p) => p.body.audioNotificationVolume), [10, 20, 30]);
    });

    test('a failing save is only logged; the page keeps its value and the next change sends everything', async () => {
        const { manager, fetch } = await loaded({ stored: { a: 1 }, saveReply: new TypeError('offline') });
        manager.set('autoClose', false);
        await settle();
        assert.equal(manager.get('autoClose'), false);
        manager.set('layoutMode', 'combined-vertical');
        await settle();
        const last = fetch.posts(SAVE).at(-1);
        assert.equal(last.body.autoClose, false);
        assert.equal(last.body.layoutMode, 'combined-vertical');
    });

    test('get: present keys (even null), then the fallback, then the default', async () => {
        const { manager } = await loaded({ stored: { autoSubmitPromptId: null, extra: 0 } });
        assert.equal(manager.get('autoSubmitPromptId', 'p1'), null);
        assert.equal(manager.get('extra', 5), 0);
        delete manager.currentSettings.autoSubmitTimeout;
        assert.equal(manager.get('autoSubmitTimeout', 99), 99);
        assert.equal(manager.get('autoSubmitTimeout'), 30);
        assert.equal(manager.get('nothing'), undefined);
    });

    test('reset drops keys the defaults lack, empties the sounds and saves', async () => {
        const { manager, fetch } = await loaded({ stored: { promptSettings: { prompts: [{ id: 'p' }] }, customAudios: [{ id: 'c' }], layoutMode: 'combined-vertical' } });
        manager.resetSettings();
        await settle();
        const [save] = fetch.posts(SAVE);
        assert.equal('promptSettings' in save.body, false);
        assert.deepEqual(save.body.customAudios, []);
        assert.equal(save.body.layoutMode, 'combined-horizontal');
    });

    test('a new language switches the translation manager and tells the page', async () => {
        const { manager, win, events } = await loaded({ stored: { x: 1 } });
        win.i18nManager.translations = { 'zh-CN': { a: 'x' }, 'zh-TW': { a: 'y' } };
        manager.set('language', 'zh-TW');
        assert.equal(win.i18nManager.getCurrentLanguage(), 'zh-TW');
        assert.deepEqual(events.language, ['zh-TW']);
        manager.set('language', 'zh-TW');
        assert.deepEqual(events.language, ['zh-TW'], 'an unchanged language is not announced again');
    });
});

describe('SettingsManager fields and controls', () => {
    const validations = [
        [[false, '0', null], ['自動提交時間必須大於等於 1 秒']],
        [[false, 'abc', null], ['自動提交時間必須大於等於 1 秒']],
        [[false, '100000', null], ['自動提交時間不能超過 24 小時']],
        [[true, '30', null], ['啟用自動提交時必須選擇一個提示詞']],
        [[true, '0', ''], ['自動提交時間必須大於等於 1 秒', '啟用自動提交時必須選擇一個提示詞']],
        [[true, '1', 'p1'], []],
        [[false, '86400', null], []],
    ];
    test('validateAutoSubmitSettings', async () => {
        const { manager } = await loaded({ stored: { x: 1 } });
        for (const [args, expected] of validations) {
            assert.deepEqual(plain(manager.validateAutoSubmitSettings(...args)), expected, JSON.stringify(args));
        }
    });

    test('an invalid auto-submit time shows the error and puts the stored value back; a valid one keeps the chosen prompt', async () => {
        const { manager, fetch, document, win } = await loaded({ stored: { autoSubmitTimeout: 45, autoSubmitPromptId: 'p1' } });
        const toasts = [];
        win.Brisel.Utils.showMessage = (text, type) => toasts.push([text, type]);
        manager.setupEventListeners();
        const field = document.getElementById('autoSubmitTimeout');
        for (const typed of ['0', '100000']) {
            field.value = typed;
            field.fire('change');
            assert.equal(field.value, '45');
        }
        assert.deepEqual(toasts, [['自動提交時間必須大於等於 1 秒', 'error'], ['自動提交時間不能超過 24 小時', 'error']]);
        await settle();
        assert.equal(fetch.posts(SAVE).length, 0);

        field.value = '120';
        field.fire('change');
        await settle();
        assert.equal(manager.get('autoSubmitTimeout'), 120);
        assert.equal(manager.get('autoSubmitPromptId'), 'p1');
        assert.equal(manager.get('autoSubmitEnabled'), false);
        assert.equal(fetch.posts(SAVE).length, 3);
    });

    test('the session-timeout field is clamped to 300..86400 and sent to the server', async () => {
        const { manager, fetch, document, win } = await loaded({ stored: { x: 1 } });
        const sent = [];
        win.feedbackApp = { webSocketManager: { send: (m) => sent.push(plain(m)) } };
        manager.setupEventListeners();
        const field = document.getElementById('sessionTimeoutSeconds');
        const cases = [['10', 300], ['abc', 300], ['90000', 86400], ['1200', 1200]];
        for (const [typed, stored] of cases) {
            field.value = typed;
            field.fire('change');
            assert.equal(manager.get('sessionTimeoutSeconds'), stored, typed);
            assert.equal(field.value, stored === 1200 ? '1200' : String(stored));
        }
        const toggle = document.getElementById('sessionTimeoutEnabled');
        toggle.checked = true;
        toggle.fire('change');
        assert.deepEqual(sent.at(-1), { type: 'update_timeout_settings', settings: { enabled: true, seconds: 1200 } });
        assert.deepEqual(sent[0], { type: 'update_timeout_settings', settings: { enabled: false, seconds: 300 } });
        await settle();
        assert.equal(fetch.posts(SAVE).length, 5);
    });

    test('the auto-submit switch refuses to turn on without a prompt, and reports its change when it can', async () => {
        const { manager, document, win, events, fetch } = await loaded({ stored: { x: 1 } });
        const toasts = [];
        win.Brisel.Utils.showMessage = (text, type) => toasts.push([text, type]);
        manager.setupEventListeners();
        const toggle = document.getElementById('autoSubmitToggle');
        toggle.fire('click');
        assert.deepEqual(toasts, [['請先選擇一個提示詞作為自動提交內容', 'warning']]);
        assert.equal(manager.get('autoSubmitEnabled'), false);

        manager.set('autoSubmitPromptId', 'p9');
        toggle.fire('click');
        assert.equal(manager.get('autoSubmitEnabled'), true);
        assert.equal(toggle.classList.contains('active'), true);
        assert.deepEqual(events.autoSubmit, [[true, { enabled: true, timeout: 30, promptId: 'p9' }]]);
        const status = document.getElementById('autoSubmitStatus');
        assert.equal(status.className, 'auto-submit-status-btn enabled');
        assert.equal(status.querySelector('.button-text').textContent, '已啟用 (30秒)');
        await settle();
        assert.equal(fetch.posts(SAVE).length, 2);
    });

    test('applyToUI draws the controls from the settings', async () => {
        const { manager, document } = await loaded({
            stored: { layoutMode: 'combined-vertical', autoClose: false, imageSizeLimit: 5242880, sessionHistoryRetentionHours: 168, sessionTimeoutSeconds: 900, userMessagePrivacyLevel: 'basic' },
        });
        manager.applyToUI();
        const get = (id) => document.getElementById(id);
        assert.equal(get('combinedVertical').checked, true);
        assert.equal(get('combinedHorizontal').checked, false);
        assert.equal(get('combinedVertical').parentNode.classList.contains('selected'), true);
        assert.equal(document.body.className, 'layout-combined-vertical');
        assert.equal(get('autoCloseToggle').checked, false);
        assert.equal(get('settingsImageSizeLimit').value, '5242880');
        assert.equal(get('sessionHistoryRetentionHours').value, '168');
        assert.equal(get('sessionTimeoutSeconds').value, '900');
        assert.equal(get('userMessagePrivacyLevel').value, 'basic');
        assert.equal(get('autoSubmitStatus').className, 'auto-submit-status-btn disabled');
    });
});

describe('TextareaHeightManager', () => {
    function withObserver() {
        const observers = [];
        class FakeResizeObserver {
            constructor(cb) {
                this.cb = cb;
                this.targets = new Set();
                observers.push(this);
            }
            observe(t) { this.targets.add(t); }
            unobserve(t) { this.targets.delete(t); }
            disconnect() { this.targets.clear(); }
            resize(t) { if (this.targets.has(t)) this.cb([{ target: t }]); }
        }
        return { observers, ResizeObserver: FakeResizeObserver };
    }

    test('applies the stored height (at least the minimum), and saves a new height once resizing rests', async (t) => {
        t.mock.timers.enable({ apis: ['setTimeout'] });
        const fake = withObserver();
        const document = settingsDocument();
        const box = document.getElementById('combinedFeedbackText');
        const ctx = page({ document, stored: { combinedFeedbackTextHeight: 120 }, globals: { ResizeObserver: fake.ResizeObserver, getComputedStyle: () => ({ minHeight: '150px' }) } });
        const settings = new ctx.win.Brisel.SettingsManager();
        await settings.loadSettings();
        const heights = new ctx.win.Brisel.TextareaHeightManager({ settingsManager: settings, debounceDelay: 500 });
        heights.initialize();
        assert.equal(heights.registerTextarea('missing', 'k'), false);
        assert.equal(heights.registerTextarea('sessionTimeoutSeconds', 'k'), false, 'only text areas');
        assert.equal(heights.registerTextarea('combinedFeedbackText', 'combinedFeedbackTextHeight'), true);
        assert.equal(box.style.height, '150px');

        const [observer] = fake.observers;
        box.offsetHeight = 150;
        observer.resize(box);
        t.mock.timers.tick(600);
        await settle();
        assert.equal(ctx.fetch.posts(SAVE).length, 0, 'same height as before: nothing stored');

        box.offsetHeight = 260;
        observer.resize(box);
        t.mock.timers.tick(300);
        box.offsetHeight = 320;
        observer.resize(box);
        t.mock.timers.tick(499);
        await settle();
        assert.equal(ctx.fetch.posts(SAVE).length, 0);
        t.mock.timers.tick(1);
        await settle();
        const posts = ctx.fetch.posts(SAVE);
        assert.equal(posts.length, 1);
        assert.equal(posts[0].body.combinedFeedbackTextHeight, 320);

        box.offsetHeight = 0; // tab hidden
        observer.resize(box);
        t.mock.timers.tick(600);
        await settle();
        assert.equal(ctx.fetch.posts(SAVE).length, 1, 'a hidden box is not stored as 0');

        box.offsetHeight = 400;
        observer.resize(box);
        heights.destroy();
        t.mock.timers.tick(600);
        await settle();
        assert.equal(ctx.fetch.posts(SAVE).length, 1, 'destroy cancels the pending save');
    });

    test('without ResizeObserver the stored height still applies', async () => {
        const document = settingsDocument();
        const ctx = page({ document, stored: { combinedFeedbackTextHeight: 333 } });
        const settings = new ctx.win.Brisel.SettingsManager();
        await settings.loadSettings();
        const heights = new ctx.win.Brisel.TextareaHeightManager({ settingsManager: settings });
        heights.initialize();
        assert.equal(heights.resizeObserver, null);
        assert.equal(heights.registerTextarea('combinedFeedbackText', 'combinedFeedbackTextHeight'), true);
        assert.equal(document.getElementById('combinedFeedbackText').style.height, '333px');
    });
});

// ---- On the page the real binary serves ----

let browser;

before(async () => {
    if (!skip) browser = await launchBrowser();
});

after(async () => {
    if (browser) await browser.close();
});

/**
 * The feedback page on a request of the real server, the page clock
 * paused: debounced saves wait until the test moves it. `settings` is the
 * stored settings file (`failSettings` a status the settings load fails
 * with instead, something the server itself never answers);
 * `settingsTab` opens the Settings tab. Every request of the page is
 * recorded with its parsed body.
 */
async function openSettingsPage({ settings, failSettings, settingsTab = true } = {}) {
    const requests = [];
    const r = await openRequest(browser, {
        settings,
        clock: 'paused',
        open: {
            setup: async (_, page) => {
                page.on('request', (request) => {
                    const url = new URL(request.url());
                    let body;
                    try {
                        body = request.method() === 'POST' ? JSON.parse(request.postData() || 'null') : undefined;
                    } catch {
                        body = request.postData();
                    }
                    requests.push({ method: request.method(), path: url.pathname, query: Object.fromEntries(url.searchParams), body, headers: request.headers() });
                });
                if (failSettings) await page.route('**/api/load-settings*', (route) => route.fulfill({ status: failSettings, body: 'boom' }));
            },
        },
    });
    const { page } = r;
    await waitForPage(page, () => window.feedbackApp && window.feedbackApp.isInitialized && window.feedbackApp.settingsManager && window.feedbackApp.sessionManager);
    if (settingsTab) await page.click('.tab-button[data-tab="settings"]');
    const saves = (p = SAVE) => requests.filter((q) => q.method === 'POST' && q.path === p);
    const settled = () => savesSettled(page);
    // The next resize notification of the text box has been delivered (the
    // page's observer was made first, so it has seen the change as well).
    const resized = () => page.evaluate(() => new Promise((resolve) => {
        const observer = new ResizeObserver(() => {
            observer.disconnect();
            resolve();
        });
        observer.observe(document.getElementById('combinedFeedbackText'));
    }));
    // With a stored file the start-up writes it back once, defaults filled
    // in; past the start-up timers, the number of saves so far.
    const afterStartUp = async () => {
        await page.clock.runFor(1500);
        await settled();
        return saves().length;
    };
    return { ...r, errors: r.view.errors, requests, saves, settled, resized, afterStartUp };
}

describe('page settings in Chromium', { skip }, () => {
    test('no stored settings: the start-up writes nothing, the user\'s first change writes everything', async () => {
        const app = await openSettingsPage({ settingsTab: false });
        try {
            // Past the 500 ms auto-submit check and the 800 ms start-up sound.
            await app.page.clock.runFor(1500);
            await app.settled();
            assert.deepEqual(app.saves(), []);
            assert.deepEqual(app.saves('/api/save-session-history'), [], 'loading the page never writes the history');
            const id = await app.sessionId();
            assert.equal(await app.page.evaluate(() => window.Brisel.app.sessionManager.getCurrentSession().session_id), id);

            await app.page.click('.tab-button[data-tab="settings"]');
            await app.page.selectOption('#sessionHistoryRetentionHours', '168');
            await app.settled();
            const saves = app.saves().map((q) => q.body);
            assert.ok(saves.length >= 1);
            assert.equal(saves.at(-1).sessionHistoryRetentionHours, 168);
            assert.equal(saves.at(-1).layoutMode, 'combined-horizontal');
            assert.equal(readProfile(app.s.box, 'ui_settings.json').sessionHistoryRetentionHours, 168);
            assert.deepEqual(app.errors, []);
        } finally {
            await app.close();
        }
    });

    test('after a failed load, start-up changes stay unsaved; the user\'s first change saves the whole object', async () => {
        // The Settings tab is opened after the start-up's changes: a click counts as the user's for a moment.
        const app = await openSettingsPage({ failSettings: 500, settingsTab: false });
        try {
            await app.page.evaluate(() => {
                const s = window.feedbackApp.settingsManager;
                s.set('autoSubmitPromptId', null);
                s.saveSettings({ promptSettings: { prompts: [], lastUsedPromptId: null, promptCounter: 0 } });
            });
            await app.page.clock.runFor(1000);
            await app.settled();
            assert.equal(app.saves().length, 0);

            await app.page.click('.tab-button[data-tab="settings"]');
            await app.page.selectOption('#sessionHistoryRetentionHours', '24');
            await app.settled();
            const posted = app.saves();
            assert.equal(posted.length, 1);
            assert.equal(posted[0].body.sessionHistoryRetentionHours, 24);
            assert.deepEqual(posted[0].body.promptSettings, { prompts: [], lastUsedPromptId: null, promptCounter: 0 });
            assert.equal(posted[0].headers['content-type'], 'application/json');
            assert.equal(posted[0].query.lang, 'zh-CN');
            assert.deepEqual(app.errors, []);
        } finally {
            await app.close();
        }
    });

    test('after a failed load, dragging the text box is a user change and is saved', async () => {
        const app = await openSettingsPage({ failSettings: 500, settingsTab: false });
        try {
            const { page } = app;
            const box = await page.locator('#combinedFeedbackText').boundingBox();
            await page.mouse.move(box.x + box.width - 3, box.y + box.height - 3);
            await page.mouse.down();
            await page.mouse.move(box.x + box.width - 3, box.y + box.height + 120, { steps: 8 });
            await page.mouse.up();
            await app.resized();
            const height = await page.evaluate(() => document.getElementById('combinedFeedbackText').offsetHeight);
            assert.ok(height > box.height + 60, `the drag resized the box (${box.height} -> ${height})`);
            // Not before the debounce delay (500 ms) is over.
            await page.clock.runFor(400);
            await app.settled();
            assert.equal(app.saves().length, 0);
            await page.clock.runFor(200);
            await app.settled();
            const posted = app.saves();
            assert.equal(posted.length, 1);
            assert.equal(posted[0].body.combinedFeedbackTextHeight, height);
        } finally {
            await app.close();
        }
    });

    test('a stored height comes back; resizing without a change of height stores nothing', async () => {
        const app = await openSettingsPage({ settings: { combinedFeedbackTextHeight: 300 }, settingsTab: false });
        try {
            const { page } = app;
            await waitForPage(page, () => document.getElementById('combinedFeedbackText').offsetHeight === 300);
            const startUp = await app.afterStartUp();
            await page.evaluate(() => {
                document.getElementById('combinedFeedbackText').style.height = '250px';
            });
            await app.resized();
            await page.evaluate(() => {
                document.getElementById('combinedFeedbackText').style.height = '300px';
            });
            await app.resized();
            await page.clock.runFor(600);
            await app.settled();
            assert.equal(app.saves().length, startUp);
            await page.evaluate(() => {
                document.getElementById('combinedFeedbackText').style.height = '360px';
            });
            await app.resized();
            await page.clock.runFor(600);
            await app.settled();
            assert.deepEqual(app.saves().slice(startUp).map((s) => s.body.combinedFeedbackTextHeight), [360]);
        } finally {
            await app.close();
        }
    });

    test('typing 10 into the session timeout stores and shows 300 and tells the server', async () => {
        const app = await openSettingsPage({ settings: { layoutMode: 'combined-horizontal' } });
        try {
            const { page } = app;
            await waitForPage(page, () => window.feedbackApp.webSocketManager.isReady());
            await page.fill('#sessionTimeoutSeconds', '10');
            await page.press('#sessionTimeoutSeconds', 'Tab');
            await app.settled();
            assert.equal(await page.inputValue('#sessionTimeoutSeconds'), '300');
            assert.equal(app.saves().at(-1).body.sessionTimeoutSeconds, 300);
            assert.deepEqual(await app.view.sent('update_timeout_settings'), [{ type: 'update_timeout_settings', settings: { enabled: false, seconds: 300 } }]);
        } finally {
            await app.close();
        }
    });

    test('an auto-submit time of 0 shows the error toast and restores the stored time', async () => {
        const app = await openSettingsPage({ settings: { autoSubmitTimeout: 45 } });
        try {
            const { page } = app;
            await waitForPage(page, () => document.getElementById('autoSubmitTimeout').value === '45');
            const startUp = await app.afterStartUp();
            await page.fill('#autoSubmitTimeout', '0');
            await page.press('#autoSubmitTimeout', 'Tab');
            await page.waitForSelector('.message-error');
            assert.equal(await page.textContent('.message-error'), '自動提交時間必須大於等於 1 秒');
            assert.equal(await page.inputValue('#autoSubmitTimeout'), '45');
            await app.settled();
            assert.equal(app.saves().length, startUp);
        } finally {
            await app.close();
        }
    });

    test('the layout radios, the privacy description and the reset', async () => {
        const app = await openSettingsPage({ settings: { promptSettings: { prompts: [{ id: 'p1' }] }, customAudios: [{ id: 'c1' }] } });
        try {
            const { page } = app;
            await page.click('#combinedVertical');
            await app.settled();
            // The page takes the new layout at once.
            assert.equal(await page.evaluate(() => document.body.classList.contains('layout-combined-vertical')), true);
            assert.equal(await page.evaluate(() => document.getElementById('combinedVertical').closest('.layout-option').classList.contains('selected')), true);
            assert.equal(await page.evaluate(() => document.getElementById('combinedHorizontal').closest('.layout-option').classList.contains('selected')), false);
            assert.equal(app.saves().at(-1).body.layoutMode, 'combined-vertical');

            // A new layout shows the feedback tab; back to the settings.
            await page.click('.tab-button[data-tab="settings"]');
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
            await page.click('#resetSettingsBtn');
            await app.settled();
            assert.deepEqual(dialogs, ['確定要重置所有設定嗎？']);
            const last = app.saves().at(-1).body;
            assert.equal('promptSettings' in last, false);
            assert.deepEqual(last.customAudios, []);
            assert.equal(last.layoutMode, 'combined-horizontal');
            assert.equal(await page.isChecked('#combinedHorizontal'), true);
            assert.equal(await page.evaluate(() => document.body.className), 'layout-combined-horizontal');
        } finally {
            await app.close();
        }
    });
});
