// Desktop notifications: when a new session may be announced, what the
// notification says, and how the switch and the trigger mode are kept; and,
// on the feedback page the real binary serves, in headless Chromium, the
// notification card with a permission the test decides.
import { test, describe, mock, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts, fakeDocument, plain } from '../lib/fake_window.mjs';
import { skip, openRequest, waitForPage, recordToasts, lastToast, useBrowser } from '../lib/page.mjs';

afterEach(() => mock.timers.reset());

function memoryStorage(initial = {}) {
    const map = new Map(Object.entries(initial));
    return {
        map,
        getItem: (key) => (map.has(key) ? map.get(key) : null),
        setItem: (key, value) => map.set(key, String(value)),
        removeItem: (key) => map.delete(key),
    };
}

const brokenStorage = {
    getItem() {
        throw new Error('SecurityError');
    },
    setItem() {
        throw new Error('SecurityError');
    },
};

/** Notification API stand-in; `grantOnRequest` decides the answer to a request. */
function fakeNotificationApi(permission, grantOnRequest = 'granted') {
    const shown = [];
    let requests = 0;
    class Notification {
        constructor(title, options) {
            this.title = title;
            this.options = options;
            this.closed = false;
            shown.push(this);
        }
        close() {
            this.closed = true;
        }
        static async requestPermission() {
            requests++;
            Notification.permission = grantOnRequest;
            return grantOnRequest;
        }
    }
    Notification.permission = permission;
    return { Notification, shown, requests: () => requests };
}

function setup({ permission = 'granted', grantOnRequest, stored = {}, storage, supported = true, hidden = false } = {}) {
    const api = fakeNotificationApi(permission, grantOnRequest);
    const document = fakeDocument();
    document.hidden = hidden;
    const windowListeners = {};
    const alerts = [];
    let focused = 0;
    const globals = {
        addEventListener: (type, fn) => (windowListeners[type] = fn),
        removeEventListener: (type) => delete windowListeners[type],
        alert: (text) => alerts.push(text),
        focus: () => focused++,
    };
    if (supported) {
        globals.Notification = api.Notification;
    }
    const store = storage || memoryStorage(stored);
    const win = loadScripts(['js/modules/notification/notification-manager.js'], {
        document,
        localStorage: store,
        url: 'http://127.0.0.1:8766/',
        globals,
    });
    const manager = new win.Brisel.NotificationManager({});
    manager.initialize();
    return {
        manager,
        api,
        document,
        store,
        alerts,
        focused: () => focused,
        blur: () => windowListeners.blur && windowListeners.blur(),
        focus: () => windowListeners.focus && windowListeners.focus(),
    };
}

describe('when a new session is announced', () => {
    test('trigger modes against page visibility and window focus', () => {
        // [mode, hidden, focused, expected]
        const cases = [
            ['always', false, true, true],
            ['always', true, false, true],
            ['background', false, false, false],
            ['background', true, true, true],
            ['tabSwitch', false, false, false],
            ['tabSwitch', true, true, true],
            ['focusLost', false, true, false],
            ['focusLost', false, false, true],
            ['focusLost', true, true, true],
        ];
        for (const [mode, hidden, focused, expected] of cases) {
            const env = setup({ stored: { notificationsEnabled: 'true', notificationTriggerMode: mode }, hidden });
            if (!focused) env.blur();
            assert.equal(env.manager.canNotify(), expected, JSON.stringify({ mode, hidden, focused }));
        }
    });

    test('off, or without permission, nothing is announced even in "always" mode', () => {
        const cases = [
            [{ notificationsEnabled: 'false', notificationTriggerMode: 'always' }, 'granted'],
            [{ notificationTriggerMode: 'always' }, 'granted'],
            [{ notificationsEnabled: 'true', notificationTriggerMode: 'always' }, 'denied'],
            [{ notificationsEnabled: 'true', notificationTriggerMode: 'always' }, 'default'],
        ];
        for (const [stored, permission] of cases) {
            const env = setup({ stored, permission });
            assert.equal(env.manager.notifyNewSession('s1', '/p'), null, JSON.stringify({ stored, permission }));
            assert.equal(env.api.shown.length, 0);
        }
    });

    test('a session id is announced once; a refused announcement does not use it up', () => {
        const env = setup({ stored: { notificationsEnabled: 'true', notificationTriggerMode: 'focusLost' } });
        assert.equal(env.manager.notifyNewSession('s1', '/p'), null, 'visible and focused');
        env.blur();
        assert.ok(env.manager.notifyNewSession('s1', '/p'));
        assert.equal(env.manager.notifyNewSession('s1', '/p'), null);
        assert.ok(env.manager.notifyNewSession('s2', '/p'));
        assert.equal(env.api.shown.length, 2);
    });

    test('what the notification says and how it behaves', () => {
        mock.timers.enable({ apis: ['setTimeout'] });
        const env = setup({ stored: { notificationsEnabled: 'true', notificationTriggerMode: 'always' } });
        const long = 'C:\\Users\\someone\\projects\\a-rather-long-folder-name\\tovik';
        assert.ok(long.length > 50);
        const cases = [
            ['a', 'D:\\work\\app', '準備就緒: D:\\work\\app'],
            ['b', long, '準備就緒: ...' + long.slice(-47)],
            ['c', '', '準備就緒: 未知專案'],
            ['d', undefined, '準備就緒: 未知專案'],
        ];
        for (const [id, path, body] of cases) {
            const n = env.manager.notifyNewSession(id, path);
            assert.equal(n.title, 'MCP AI Tovik - 新會話');
            assert.equal(n.options.body, body, JSON.stringify(path));
        }
        const first = env.api.shown[0];
        assert.equal(first.options.icon, 'http://127.0.0.1:8766/static/icon-192.png');
        assert.equal(first.options.badge, 'http://127.0.0.1:8766/static/icon-192.png');
        assert.equal(first.options.tag, 'mcp-session');
        assert.equal(first.options.silent, false);
        assert.equal(typeof first.options.timestamp, 'number');

        first.onclick();
        assert.equal(env.focused(), 1);
        assert.equal(first.closed, true);
        assert.equal(env.api.shown[1].closed, false);
        mock.timers.tick(5000);
        assert.ok(env.api.shown.every((n) => n.closed), 'closed after 5 s');
    });

    test('translated texts come from the translation function', () => {
        const env = setup({ stored: { notificationsEnabled: 'true', notificationTriggerMode: 'always' } });
        const texts = { 'notification.browser.title': 'New session', 'notification.browser.ready': 'Ready' };
        env.manager.t = (key, fallback) => texts[key] || fallback;
        const n = env.manager.notifyNewSession('x', '/srv/app');
        assert.equal(n.title, 'New session');
        assert.equal(n.options.body, 'Ready: /srv/app');
    });
});

describe('switch and trigger mode', () => {
    test('switching on asks for permission only when undecided', async () => {
        const cases = [
            // [permission, answer to a request, result, requests, stored]
            ['granted', 'granted', true, 0, 'true'],
            ['default', 'granted', true, 1, 'true'],
            ['default', 'denied', false, 1, undefined],
            ['default', 'default', false, 1, undefined],
            ['denied', 'granted', false, 0, undefined],
        ];
        for (const [permission, answer, result, requests, stored] of cases) {
            const env = setup({ permission, grantOnRequest: answer });
            assert.equal(await env.manager.enable(), result, permission + '/' + answer);
            assert.equal(env.api.requests(), requests);
            assert.equal(env.store.map.get('notificationsEnabled'), stored);
            assert.equal(env.manager.enabled, result);
        }
    });

    test('switching off and choosing a mode are stored; unknown modes are refused', () => {
        const env = setup({ stored: { notificationsEnabled: 'true' } });
        assert.equal(env.manager.enabled, true);
        assert.equal(env.manager.triggerMode, 'focusLost', 'the default mode');
        env.manager.disable();
        assert.equal(env.store.map.get('notificationsEnabled'), 'false');
        assert.equal(env.manager.setTriggerMode('always'), true);
        assert.equal(env.store.map.get('notificationTriggerMode'), 'always');
        assert.equal(env.manager.setTriggerMode('sometimes'), false);
        assert.equal(env.manager.triggerMode, 'always');
        assert.deepEqual(plain(env.manager.getSettings()), { enabled: false, permission: 'granted', browserSupported: true, triggerMode: 'always' });
    });

    test('local-storage failures fall back to off and "focusLost"', () => {
        const env = setup({ storage: brokenStorage });
        assert.equal(env.manager.enabled, false);
        assert.equal(env.manager.triggerMode, 'focusLost');
        assert.doesNotThrow(() => env.manager.setTriggerMode('always'));
        const stale = setup({ stored: { notificationsEnabled: 'yes', notificationTriggerMode: 'never' } });
        assert.equal(stale.manager.enabled, false);
        assert.equal(stale.manager.triggerMode, 'focusLost');
    });

    test('without the Notification API nothing is offered', async () => {
        const env = setup({ supported: false, stored: { notificationsEnabled: 'true', notificationTriggerMode: 'always' } });
        assert.equal(await env.manager.enable(), false);
        assert.equal(env.manager.canNotify(), false);
        assert.equal(env.manager.getSettings().browserSupported, false);
        env.manager.testNotification();
        assert.deepEqual(env.alerts, ['您的瀏覽器不支援通知功能']);
    });

    test('the test notification needs permission', () => {
        mock.timers.enable({ apis: ['setTimeout'] });
        const denied = setup({ permission: 'denied' });
        denied.manager.testNotification();
        assert.deepEqual(denied.alerts, ['請先授權通知權限']);
        const granted = setup({ permission: 'granted' });
        const n = granted.manager.testNotification();
        assert.equal(n.title, '測試通知');
        assert.equal(n.options.body, '這是一個測試通知，5秒後將自動關閉');
        assert.equal(n.options.tag, 'mcp-test');
        mock.timers.tick(5000);
        assert.equal(n.closed, true);
    });
});

// ---- On the page the real binary serves ----

const browser = useBrowser();

// A Notification API whose permission (from window.name) and answer
// (window.permissionAnswer) the test decides.
const NOTIFICATION_STUB = `
(() => {
    class FakeNotification {
        constructor(title, options) { (window.shownNotifications = window.shownNotifications || []).push({ title, options }); }
        close() {}
        static async requestPermission() {
            window.permissionRequests = (window.permissionRequests || 0) + 1;
            FakeNotification.permission = window.permissionAnswer || 'default';
            return FakeNotification.permission;
        }
    }
    FakeNotification.permission = window.name || 'default';
    window.Notification = FakeNotification;
})();`;

/** The feedback page on a request of the real server, on its Settings tab, with the browser's notification permission `permission`; toasts are recorded. */
async function openPage({ permission = 'default' } = {}) {
    const r = await openRequest(browser(), {
        open: {
            setup: async (_, page) => {
                await recordToasts(page);
                await page.addInitScript(`window.name = ${JSON.stringify(permission)};` + NOTIFICATION_STUB);
            },
        },
    });
    await r.page.click('.tab-button[data-tab="settings"]');
    return { ...r, errors: r.view.errors };
}

describe('notification card on the feedback page', { skip }, () => {
    test('switching on asks for permission and shows the trigger choices', async () => {
        const app = await openPage({ permission: 'default' });
        const { page } = app;
        try {
            assert.equal(await page.getAttribute('#permissionStatus', 'class'), 'permission-status status-default');
            assert.equal(await page.textContent('#permissionStatus'), '尚未设置');
            assert.equal(await page.isVisible('[data-row="trigger"]'), false);

            await page.evaluate(() => (window.permissionAnswer = 'granted'));
            await page.click('#notificationToggle');
            await page.waitForFunction(() => document.querySelector('#notificationToggle').classList.contains('active'));
            assert.deepEqual(await lastToast(page), { text: '通知已启用', type: 'success' });
            assert.equal(await page.textContent('#permissionStatus'), '已授权');
            assert.equal(await page.isVisible('[data-row="trigger"]'), true);
            assert.equal(await page.isChecked('input[name="notificationTrigger"][value="focusLost"]'), true);

            await page.check('input[name="notificationTrigger"][value="always"]');
            assert.deepEqual(await lastToast(page), { text: '通知触发模式已更新', type: 'success' });
            assert.deepEqual(await page.evaluate(() => [localStorage.notificationsEnabled, localStorage.notificationTriggerMode]), ['true', 'always']);

            // In "always" mode a visible, focused page still gets the notification.
            await page.evaluate(() => window.feedbackApp.notificationManager.notifyNewSession('s1', 'D:\\work'));
            assert.deepEqual(await page.evaluate(() => window.shownNotifications.map((n) => [n.title, n.options.body, n.options.icon])), [
                ['MCP AI Tovik - 新会话', '准备就绪: D:\\work', `${app.s.base}/static/icon-192.png`],
            ]);

            await page.click('#notificationToggle');
            assert.deepEqual(await lastToast(page), { text: '通知已关闭', type: 'info' });
            assert.equal(await page.isVisible('[data-row="trigger"]'), false);
            assert.equal(await page.evaluate(() => localStorage.notificationsEnabled), 'false');
            assert.deepEqual(app.errors, []);
        } finally {
            await app.close();
        }
    });

    const REFUSALS = [
        ['denied', 'denied', { text: '浏览器已阻止通知，请在浏览器设置中允许', type: 'error' }, '已拒绝（请在浏览器设置中修改）'],
        ['default', 'default', { text: '需要通知权限才能启用此功能', type: 'warning' }, '尚未设置'],
    ];
    for (const [permission, answer, toastSeen, statusText] of REFUSALS) {
        test(`a refused permission keeps the switch off (${permission})`, async () => {
            const app = await openPage({ permission });
            const { page } = app;
            try {
                await page.evaluate((a) => (window.permissionAnswer = a), answer);
                const before = await page.evaluate(() => window.__toasts.length);
                await page.click('#notificationToggle');
                await waitForPage(page, (n) => window.__toasts.length > n, before);
                assert.deepEqual(await lastToast(page), toastSeen, permission);
                assert.equal(await page.getAttribute('#notificationToggle', 'class'), 'toggle-btn');
                assert.equal(await page.textContent('#permissionStatus'), statusText);
                assert.equal(await page.evaluate(() => window.permissionRequests || 0), permission === 'denied' ? 0 : 1);
                assert.deepEqual(app.errors, []);
            } finally {
                await app.close();
            }
        });
    }
});
