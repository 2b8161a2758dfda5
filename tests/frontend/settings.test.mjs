// The page settings in a node:vm window: the settings manager's defaults
// and merging, one whole save per change in order, the rule that a failed
// load saves nothing until the user changes a setting, the checks of the
// auto-submit time and session-timeout fields, and the text box's height.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { plain, SETTINGS_SCRIPTS, load, settle, settingsDocument } from '../lib/fake_window.mjs';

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
