// The page's WebSocket client and connection monitor in a node:vm window
// with a fake WebSocket and mocked timers: the address, the reconnection
// back-off and its stop rules, keep-alives, the held message, the
// session-timeout countdown and the latency figures.
import { test, describe, beforeEach, afterEach, mock } from 'node:test';
import assert from 'node:assert/strict';
import vm from 'node:vm';
import { loadScripts, fakeDocument, FakeElement, plain } from '../lib/fake_window.mjs';

const SCRIPTS = [
    'js/modules/utils/dom-utils.js',
    'js/modules/utils/time-utils.js',
    'js/modules/utils/status-utils.js',
    'js/modules/utils.js',
    'js/modules/connection-monitor.js',
    'js/modules/websocket-manager.js',
];

/** A WebSocket stand-in: records what is sent; the test drives open, messages and close. */
function fakeSocketClass(sockets) {
    return class FakeWebSocket {
        constructor(url) {
            this.url = url;
            this.readyState = 0;
            this.sent = [];
            sockets.push(this);
        }
        send(text) {
            this.sent.push(JSON.parse(text));
        }
        close() {
            this.readyState = 3;
        }
        open() {
            this.readyState = 1;
            this.onopen && this.onopen({});
        }
        receive(message) {
            this.onmessage && this.onmessage({ data: typeof message === 'string' ? message : JSON.stringify(message) });
        }
        fail(code = 1006, reason = '') {
            this.readyState = 3;
            this.onerror && this.onerror({});
            this.onclose && this.onclose({ code, reason });
        }
    };
}

/** A document whose elements can be looked up by id and by a few selectors. */
function pageDocument(ids) {
    const doc = fakeDocument();
    const byId = {};
    for (const id of ids) {
        const el = new FakeElement('div');
        el.id = id;
        byId[id] = el;
    }
    const listeners = {};
    doc.getElementById = (id) => byId[id] || null;
    doc.addEventListener = (type, fn) => {
        (listeners[type] = listeners[type] || []).push(fn);
    };
    doc.dispatch = (type) => (listeners[type] || []).forEach((fn) => fn({ type }));
    doc.byId = byId;
    return doc;
}

function setup({ url, online = true } = {}) {
    const sockets = [];
    const toasts = [];
    const windowListeners = {};
    const document = pageDocument(['sessionTimeoutDisplay', 'sessionTimeoutTimer', 'statsLatency', 'statsReconnectCount',
        'statsMessageCount', 'statsConnectionTime']);
    const ctx = loadScripts(SCRIPTS, {
        url,
        document,
        navigator: { onLine: online },
        globals: { WebSocket: fakeSocketClass(sockets), closed: 0 },
    });
    // The scripts read the clock through the host's Date, so mocked time reaches them.
    Object.defineProperty(ctx, 'Date', { get: () => globalThis.Date, configurable: true });
    ctx.addEventListener = (type, fn) => {
        (windowListeners[type] = windowListeners[type] || []).push(fn);
    };
    ctx.close = () => {
        ctx.closed += 1;
    };
    ctx.Brisel.Utils.showMessage = (message, type) => toasts.push({ message: String(message && message.code ? message.code : message), type });
    vm.runInContext('Math.random = () => 0.5;', ctx);
    const monitor = new ctx.Brisel.ConnectionMonitor({});
    const statuses = [];
    const manager = new ctx.Brisel.WebSocketManager({
        connectionMonitor: monitor,
        onConnectionStatusChange: (status, text) => {
            statuses.push([status, text]);
            monitor.updateConnectionStatus(status, text);
        },
    });
    const fire = (type) => (windowListeners[type] || []).forEach((fn) => fn({ type }));
    return { ctx, sockets, toasts, statuses, manager, monitor, document, fire, last: () => sockets[sockets.length - 1] };
}

describe('WebSocket client', () => {
    beforeEach(() => mock.timers.enable({ apis: ['setTimeout', 'setInterval', 'Date'] }));
    afterEach(() => mock.timers.reset());

    test('connects to /ws on the page host with the language, wss under https', () => {
        const plainPage = setup({ url: 'http://127.0.0.1:9123/' });
        plainPage.manager.connect();
        assert.equal(plainPage.last().url, 'ws://127.0.0.1:9123/ws?lang=zh-TW');

        const secure = setup({ url: 'https://tovik.example:8443/' });
        secure.manager.connect();
        assert.equal(secure.last().url, 'wss://tovik.example:8443/ws?lang=zh-TW');
    });

    test('on open: connected, get_status sent; ready only after connection_established', () => {
        const { manager, last, statuses } = setup();
        manager.connect();
        assert.deepEqual(statuses[0][0], 'connecting');
        last().open();
        assert.equal(manager.isConnected, true);
        assert.equal(manager.isReady(), false);
        assert.deepEqual(plain(last().sent), [{ type: 'get_status' }]);
        last().receive({ type: 'connection_established', messageCode: 'system.connectionEstablished' });
        assert.equal(manager.isReady(), true);
    });

    test('back-off: 1, 2, 4, 8, 16 s plus the random part, then the max toast once and a slow try every 30 s', () => {
        const { manager, sockets, toasts, statuses, document } = setup();
        manager.connect();
        sockets[0].fail();
        const expected = [1500, 2500, 4500, 8500, 16500];
        for (let attempt = 1; attempt <= 5; attempt++) {
            assert.equal(manager.reconnectAttempts, attempt);
            assert.equal(manager.reconnectDelay, expected[attempt - 1]);
            mock.timers.tick(expected[attempt - 1] - 1);
            assert.equal(sockets.length, attempt, `try ${attempt} must not start early`);
            mock.timers.tick(1);
            assert.equal(sockets.length, attempt + 1, `try ${attempt} starts after its delay`);
            assert.equal(document.byId.statsReconnectCount.textContent, String(attempt));
            sockets[attempt].fail();
        }
        assert.deepEqual(toasts.map((t) => t.type), ['error']);
        assert.match(toasts[0].message, /WebSocket 連接失敗/);
        for (let slow = 6; slow <= 8; slow++) {
            mock.timers.tick(29999);
            assert.equal(sockets.length, slow, 'no quick sixth try');
            mock.timers.tick(1);
            assert.equal(sockets.length, slow + 1);
            sockets[slow].fail();
        }
        assert.equal(toasts.length, 1, 'the max toast once per outage');
        assert.equal(manager.isGivenUp(), true);
        const reconnecting = statuses.filter(([s]) => s === 'reconnecting').map(([, text]) => text);
        assert.deepEqual(reconnecting, [1, 2, 3, 4, 5].map((n) => `重連中... (第${n}次)`));
    });

    test('the delay is capped at 30 s', () => {
        const { ctx } = setup();
        const delay = (n, r) => ctx.Brisel.WebSocketManager.backoffDelay(n, 1000, () => r);
        assert.equal(delay(1, 0), 1000);
        assert.equal(delay(5, 0.999), 16999);
        assert.equal(delay(6, 0), 30000);
        assert.equal(delay(6, 0.5), 30000);
    });

    test('a successful open resets the tries', () => {
        const { manager, sockets } = setup();
        manager.connect();
        sockets[0].fail();
        mock.timers.tick(1500);
        sockets[1].fail();
        assert.equal(manager.reconnectAttempts, 2);
        mock.timers.tick(2500);
        sockets[2].open();
        assert.equal(manager.reconnectAttempts, 0);
        sockets[2].fail();
        assert.equal(manager.reconnectDelay, 1500);
    });

    const closeCases = [
        { name: 'code 1000 with a reason is final', code: 1000, reason: 'bye', retries: false },
        { name: 'code 1000 without a reason is retried', code: 1000, reason: '', retries: true },
        { name: 'code 4004 (no session) is final', code: 4004, reason: '', retries: false },
        { name: 'an abnormal close (1006) is retried', code: 1006, reason: '', retries: true },
    ];
    for (const c of closeCases) {
        test(`close: ${c.name}`, () => {
            const { manager, sockets, toasts } = setup();
            manager.connect();
            sockets[0].open();
            sockets[0].fail(c.code, c.reason);
            mock.timers.tick(60000);
            assert.equal(sockets.length > 1, c.retries);
            assert.deepEqual(toasts.filter((t) => t.type === 'error'), []);
        });
    }

    test('the session-change close reconnects after 200 ms without counting a try', () => {
        const { manager, sockets } = setup();
        manager.connect();
        sockets[0].open();
        sockets[0].fail(1000, '會話更新');
        mock.timers.tick(199);
        assert.equal(sockets.length, 1);
        mock.timers.tick(1);
        assert.equal(sockets.length, 2);
        assert.equal(manager.reconnectAttempts, 0);
    });

    test('offline: no try; online brings a connect after 1 s', () => {
        const { manager, sockets, fire, statuses } = setup();
        manager.connect();
        sockets[0].open();
        fire('offline');
        assert.equal(statuses[statuses.length - 1][0], 'offline');
        sockets[0].fail();
        mock.timers.tick(60000);
        assert.equal(sockets.length, 1);
        fire('online');
        mock.timers.tick(999);
        assert.equal(sockets.length, 1);
        mock.timers.tick(1);
        assert.equal(sockets.length, 2);
    });

    test('becoming visible after the tries ran out connects at once; while connected it asks for the status', () => {
        const { manager, sockets, document } = setup();
        manager.connect();
        for (let i = 0; i < 6; i++) {
            sockets[sockets.length - 1].fail();
            mock.timers.tick(30000);
        }
        const before = sockets.length;
        document.hidden = false;
        document.dispatch('visibilitychange');
        assert.equal(sockets.length, before + 1);
        assert.equal(manager.reconnectAttempts, 0);
        sockets[sockets.length - 1].open();
        document.dispatch('visibilitychange');
        assert.deepEqual(plain(sockets[sockets.length - 1].sent), [{ type: 'get_status' }, { type: 'get_status' }]);
    });

    test('an old socket replaced by connect() does not steer the new one', () => {
        const { manager, sockets } = setup();
        manager.connect();
        const old = sockets[0];
        manager.connect();
        old.onclose && old.onclose({ code: 1006, reason: '' });
        mock.timers.tick(60000);
        assert.equal(sockets.length, 2);
        assert.equal(manager.websocket, sockets[1]);
    });

    test('close() ends everything: no reconnect, heartbeat and countdown stopped', () => {
        const { manager, sockets, ctx } = setup();
        manager.connect();
        sockets[0].open();
        manager.updateSessionTimeoutSettings({ enabled: true, seconds: 300 });
        manager.close();
        mock.timers.tick(600000);
        assert.equal(sockets.length, 1);
        assert.deepEqual(plain(sockets[0].sent), [{ type: 'get_status' }]);
        assert.equal(ctx.closed, 0);
    });

    test('keep-alives: heartbeat every 60 s with a null tab id; ping answered with its timestamp', () => {
        const { manager, sockets, monitor } = setup();
        manager.connect();
        sockets[0].open();
        mock.timers.tick(60000);
        const heartbeat = sockets[0].sent[1];
        assert.equal(heartbeat.type, 'heartbeat');
        assert.equal(heartbeat.tabId, null);
        assert.equal(typeof heartbeat.timestamp, 'number');
        mock.timers.tick(40);
        sockets[0].receive({ type: 'heartbeat_response', timestamp: 'x' });
        assert.equal(monitor.currentLatency, 40);
        assert.equal(monitor.connectionQuality, 'excellent');
        sockets[0].receive({ type: 'ping', timestamp: 12345 });
        assert.deepEqual(plain(sockets[0].sent[2]), { type: 'pong', timestamp: 12345 });
        sockets[0].receive('not json');
        assert.equal(monitor.messageCount, 2);
    });

    test('a heartbeat reply without a heartbeat changes no latency', () => {
        const { manager, sockets, monitor, document } = setup();
        manager.connect();
        sockets[0].open();
        sockets[0].receive({ type: 'heartbeat_response' });
        assert.equal(monitor.latencyHistory.length, 0);
        assert.equal(document.byId.statsLatency.textContent, '--ms');
    });

    test('a held message is sent 100 ms after connection_established', () => {
        const { manager, sockets } = setup();
        manager.setPendingSubmission({ type: 'submit_feedback', feedback: 'x' });
        manager.connect();
        sockets[0].open();
        sockets[0].receive({ type: 'connection_established' });
        mock.timers.tick(99);
        assert.equal(sockets[0].sent.length, 1);
        mock.timers.tick(1);
        assert.deepEqual(plain(sockets[0].sent[1]), { type: 'submit_feedback', feedback: 'x' });
        assert.equal(manager.pendingSubmission, null);
    });

    test('session timeout: 05:00 at start, warning under a minute, user_timeout at zero, window closed 3 s later', () => {
        const { manager, sockets, document, toasts, ctx } = setup();
        manager.connect();
        sockets[0].open();
        manager.updateSessionTimeoutSettings({ enabled: true, seconds: 300 });
        const display = document.byId.sessionTimeoutDisplay;
        const timer = document.byId.sessionTimeoutTimer;
        assert.equal(timer.textContent, '05:00');
        assert.equal(display.style.display, '');
        mock.timers.tick(240000);
        assert.equal(timer.textContent, '01:00');
        assert.equal(display.classList.contains('countdown-warning'), false);
        mock.timers.tick(1000);
        assert.equal(timer.textContent, '00:59');
        assert.equal(display.classList.contains('countdown-warning'), true);
        mock.timers.tick(59000);
        assert.equal(sockets[0].sent.filter((m) => m.type === 'user_timeout').length, 1);
        assert.equal(toasts.some((t) => t.type === 'warning'), true);
        mock.timers.tick(2999);
        assert.equal(ctx.closed, 0);
        mock.timers.tick(1);
        assert.equal(ctx.closed, 1);
    });

    test('session timeout: 3600 s reads 60:00; stop hides it; reset starts it again from the full time', () => {
        const { manager, document } = setup();
        manager.updateSessionTimeoutSettings({ enabled: true, seconds: 3600 });
        assert.equal(document.byId.sessionTimeoutTimer.textContent, '60:00');
        mock.timers.tick(3000000);
        manager.stopSessionTimeout();
        assert.equal(document.byId.sessionTimeoutDisplay.style.display, 'none');
        assert.equal(document.byId.sessionTimeoutDisplay.classList.contains('countdown-warning'), false);
        mock.timers.tick(5000);
        manager.resetSessionTimeout();
        assert.equal(document.byId.sessionTimeoutTimer.textContent, '60:00');
    });

    test('session timeout while disconnected sends nothing but still closes the window', () => {
        const { manager, ctx } = setup();
        manager.updateSessionTimeoutSettings({ enabled: true, seconds: 1 });
        mock.timers.tick(1000);
        assert.equal(ctx.closed, 0);
        mock.timers.tick(3000);
        assert.equal(ctx.closed, 1);
    });
});

describe('connection monitor', () => {
    test('statistics: connection time, reconnect count zeroed by a new connection, rounded average', () => {
        mock.timers.enable({ apis: ['Date', 'setTimeout', 'setInterval'] });
        try {
            const { monitor, document } = setup();
            monitor.updateConnectionStatus('reconnecting', 'r1');
            monitor.updateConnectionStatus('reconnecting', 'r2');
            assert.equal(document.byId.statsReconnectCount.textContent, '2');
            monitor.updateConnectionStatus('connected', 'ok');
            assert.equal(document.byId.statsReconnectCount.textContent, '0');
            mock.timers.tick(65000);
            monitor.updateDisplay();
            assert.equal(document.byId.statsConnectionTime.textContent, '01:05');
            for (const ms of [10, 20, 31]) {
                monitor.recordPing();
                mock.timers.tick(ms);
                monitor.recordPong();
            }
            const stats = plain(monitor.getConnectionStats());
            assert.equal(stats.averageLatency, 20);
            assert.deepEqual(stats.latencyHistory, [10, 20, 31]);
            monitor.updateConnectionStatus('disconnected', 'gone');
            assert.equal(document.byId.statsConnectionTime.textContent, '--:--');
        } finally {
            mock.timers.reset();
        }
    });

    test('quality bands from the average latency', () => {
        mock.timers.enable({ apis: ['Date'] });
        try {
            for (const [ms, quality] of [[49, 'excellent'], [50, 'good'], [99, 'good'], [150, 'fair'], [200, 'poor']]) {
                const { monitor } = setup();
                monitor.recordPing();
                mock.timers.tick(ms);
                monitor.recordPong();
                assert.equal(monitor.connectionQuality, quality, `${ms} ms`);
            }
        } finally {
            mock.timers.reset();
        }
    });
});
