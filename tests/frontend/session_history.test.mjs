// The session history in a node:vm window: the session data manager and
// session manager (the history comes from the stored file and a load never
// empties it, the retention clean-up, the ten-record limit, message
// recording under the privacy levels, clearing and the two exports).
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { plain, fakeDocument, FakeElement, SESSION_SCRIPTS, load, settle } from '../lib/fake_window.mjs';

const SAVE = '/api/save-session-history';
const HOUR = 3600;
const now = () => Math.floor(Date.now() / 1000);

function downloadDocument() {
    const doc = fakeDocument();
    doc.downloads = [];
    doc.createElement = (tag) => {
        const element = new FakeElement(tag);
        element.click = () => doc.downloads.push({ name: element.download, href: element.href });
        return element;
    };
    return doc;
}

function blobCapture() {
    const blobs = new Map();
    let n = 0;
    class CapturingURL extends URL {
        static createObjectURL(blob) {
            const id = 'blob:test/' + ++n;
            blobs.set(id, blob);
            return id;
        }
        static revokeObjectURL() {}
    }
    return { blobs, URL: CapturingURL };
}

/**
 * A page with the session scripts. `history` is the stored list (or a
 * status number / Error for a failing load), `live` the all-sessions list.
 */
function page({ history = [], live = [], settings = null, document = downloadDocument(), app = null, save = null } = {}) {
    const capture = blobCapture();
    const routes = {
        '/api/all-sessions': typeof live === 'function' ? live : Array.isArray(live) ? { sessions: live } : live,
        '/api/load-session-history': typeof history === 'function' ? history : Array.isArray(history) ? { sessions: history, lastCleanup: 0 } : history,
        [SAVE]: save || ((call) => ({ status: 'success', messageCode: 'session.historyPersistSuccess', params: { count: (call.body.sessions || []).length } })),
        '/api/add-user-message': 404,
        '/api/load-settings': settings === null ? {} : settings,
    };
    const ctx = load(SESSION_SCRIPTS, { routes, document, globals: { Blob, URL: capture.URL } });
    if (app) ctx.win.feedbackApp = app;
    return { ...ctx, document, blobs: capture.blobs };
}

async function withData(options = {}) {
    const ctx = page(options);
    let settingsManager = null;
    if (options.settings !== undefined) {
        settingsManager = new ctx.win.Brisel.SettingsManager();
        await settingsManager.loadSettings();
    }
    const events = { history: [], session: [] };
    const data = new ctx.win.Brisel.Session.DataManager({
        settingsManager,
        onHistoryChange: (h) => events.history.push(plain(h)),
        onSessionChange: (s) => events.session.push(plain(s)),
    });
    await data.ready;
    await settle();
    return { ...ctx, data, settingsManager, events };
}

const done = (id, extra = {}) => ({ session_id: id, status: 'completed', created_at: now() - 100, completed_at: now() - 50, ...extra });

describe('Loading the history', () => {
    test('the stored list is the history and the all-sessions record the current session; nothing is written', async () => {
        const stored = [done('s-old-1', { saved_at: now() - HOUR }), done('s-old-2', { saved_at: now() - 2 * HOUR })];
        const { data, fetch } = await withData({
            history: stored,
            live: [{ session_id: 'live-1', status: 'active', project_directory: '/p', summary: 'S' }],
        });
        assert.deepEqual(plain(data.getSessionHistory()).map((r) => r.session_id), ['s-old-1', 's-old-2']);
        const current = plain(data.getCurrentSession());
        assert.equal(current.session_id, 'live-1');
        assert.equal(current.status, 'active');
        assert.ok(Math.abs(current.created_at - now()) <= 2);
        assert.equal(fetch.posts(SAVE).length, 0);
        const historyCall = fetch.calls.find((c) => c.path === '/api/load-session-history');
        assert.deepEqual(historyCall.query, { lang: 'zh-CN', project: '/p' });
    });

    test('after a reload the current session gets back the messages written for it', async () => {
        const stored = [{ session_id: 'cur', status: 'active', created_at: now() - 60, user_messages: [{ timestamp: 7, content: 'before reload' }] }];
        const { data, fetch } = await withData({ history: stored, live: [{ session_id: 'cur', status: 'active' }] });
        assert.deepEqual(plain(data.getCurrentSession()).user_messages.map((m) => m.content), ['before reload']);
        data.addUserMessage({ content: 'after reload' });
        await settle();
        const written = fetch.posts(SAVE).at(-1).body.sessions;
        assert.equal(written.length, 1);
        assert.deepEqual(written[0].user_messages.map((m) => m.content), ['before reload', 'after reload']);
    });

    test('records without any time are stamped with the load time and kept, without a save', async () => {
        const { data, fetch } = await withData({ history: [{ session_id: 'a', status: 'completed' }, { session_id: 'b', status: 'active', summary: 'x' }], live: [{ session_id: 'b', status: 'active', summary: 'x', project_directory: '/p' }] });
        const history = plain(data.getSessionHistory());
        assert.deepEqual(history.map((r) => r.session_id), ['a', 'b']);
        for (const record of history) {
            assert.ok(Math.abs(record.saved_at - now()) <= 2, JSON.stringify(record));
        }
        assert.equal(fetch.posts(SAVE).length, 0);
    });

    for (const [name, reply] of [['server error', 500], ['network error', new TypeError('down')], ['reply without a list', { sessions: { a: 1 } }], ['body that is not JSON', { __raw: 1 }]]) {
        test(`${name}: the file is never written with the empty list; later changes wait and are merged in`, async () => {
            let answer = reply;
            const { data, fetch } = await withData({ history: () => answer, live: [] });
            assert.deepEqual(plain(data.getSessionHistory()), []);
            assert.equal(data.addSessionToHistory(done('new-1')), true);
            data.cleanupExpiredSessions();
            await settle();
            assert.equal(fetch.posts(SAVE).length, 0, 'nothing may replace a list that was never read');

            answer = { sessions: [done('kept-1', { saved_at: now() - 10 }), done('new-1', { saved_at: now() - 20, user_messages: [{ timestamp: 5, content: 'old' }] })] };
            await data.loadFromServer();
            await settle();
            const posts = fetch.posts(SAVE);
            assert.equal(posts.length, 1);
            assert.deepEqual(posts[0].body.sessions.map((r) => r.session_id), ['new-1', 'kept-1']);
            assert.deepEqual(posts[0].body.sessions[0].user_messages.map((m) => m.content), ['old']);
        });
    }

    test('a later failed load keeps the history it had', async () => {
        let answer = { sessions: [done('a', { saved_at: now() })] };
        const { data } = await withData({ history: () => answer });
        answer = 503;
        await data.loadFromServer();
        assert.deepEqual(plain(data.getSessionHistory()).map((r) => r.session_id), ['a']);
    });

    test('a load waits for the page\'s own saves, and a change made during a load is not lost', async () => {
        let fileList = [done('a', { saved_at: now() })];
        let readHook = null;
        const history = async () => {
            const list = JSON.parse(JSON.stringify(fileList));
            return { sessions: readHook ? await readHook(list) : list };
        };
        // The server writes the file only when the test lets the save through.
        let releaseSave;
        let saveGate = new Promise((r) => (releaseSave = r));
        const save = async (call) => {
            await saveGate;
            fileList = call.body.sessions;
            return { status: 'success' };
        };
        const ctx = page({ history, save });
        const data = new ctx.win.Brisel.Session.DataManager({});
        await data.ready;

        data.addSessionToHistory(done('b'));
        const reload = data.loadFromServer();
        await settle();
        assert.equal(ctx.fetch.calls.filter((c) => c.path === '/api/load-session-history').length, 1, 'the reload waits for the save');
        releaseSave();
        await reload;
        assert.deepEqual(plain(data.getSessionHistory()).map((r) => r.session_id), ['b', 'a']);

        // The file is read, then a record is added before the answer arrives.
        let releaseRead;
        const gate = new Promise((r) => (releaseRead = r));
        readHook = async (list) => {
            await gate;
            return list;
        };
        const again = data.loadFromServer();
        await settle();
        data.addSessionToHistory(done('c'));
        releaseRead();
        await again;
        await settle();
        assert.deepEqual(plain(data.getSessionHistory()).map((r) => r.session_id).sort(), ['a', 'b', 'c']);
    });
});

describe('Retention', () => {
    test('with the default 72 hours a record saved 73 hours ago goes, one saved 71 hours ago stays, and the shortened list is saved', async () => {
        const stored = [
            done('fresh', { saved_at: now() - 71 * HOUR }),
            done('stale', { saved_at: now() - 73 * HOUR }),
            { session_id: 'by-completion', status: 'completed', completed_at: now() - 80 * HOUR },
            { session_id: 'by-creation-ms', status: 'completed', created_at: (now() - HOUR) * 1000 },
        ];
        const { data, fetch } = await withData({ history: stored, settings: { sessionHistoryRetentionHours: 72 }, live: [{ session_id: 'x', project_directory: '/proj', status: 'active' }] });
        assert.deepEqual(plain(data.getSessionHistory()).map((r) => r.session_id), ['fresh', 'by-creation-ms']);
        const posts = fetch.posts(SAVE);
        assert.equal(posts.length, 1);
        assert.deepEqual(posts[0].body.sessions.map((r) => r.session_id), ['fresh', 'by-creation-ms']);
        assert.equal(posts[0].body.project, '/proj');
        assert.equal(typeof posts[0].body.lastCleanup, 'number');
        assert.equal(posts[0].headers['Content-Type'], 'application/json');
        assert.equal(posts[0].query.lang, 'zh-CN');
    });

    test('without stored settings the retention is unknown, so a load drops nothing', async () => {
        const stored = [done('month-old', { saved_at: now() - 500 * HOUR })];
        const { data, fetch } = await withData({ history: stored, settings: 500 });
        assert.deepEqual(plain(data.getSessionHistory()).map((r) => r.session_id), ['month-old']);
        assert.equal(fetch.posts(SAVE).length, 0);
    });

    test('isSessionExpired and a shorter retention chosen later', async () => {
        const stored = [done('h30', { saved_at: now() - 30 * HOUR }), done('h10', { saved_at: now() - 10 * HOUR })];
        const { data, fetch, settingsManager } = await withData({ history: stored, settings: { sessionHistoryRetentionHours: 720 } });
        assert.equal(data.isSessionExpired(stored[0]), false);
        settingsManager.set('sessionHistoryRetentionHours', 24);
        assert.equal(data.isSessionExpired(stored[0]), true);
        assert.equal(data.cleanupExpiredSessions(), 1);
        assert.deepEqual(plain(data.getSessionHistory()).map((r) => r.session_id), ['h10']);
        await settle();
        assert.deepEqual(fetch.posts(SAVE).at(-1).body.sessions.map((r) => r.session_id), ['h10']);
    });
});

describe('Adding sessions and messages', () => {
    test('only finished sessions enter; the eleventh pushes the oldest out', async () => {
        const { data, fetch } = await withData({ history: [] });
        assert.equal(data.addSessionToHistory({ session_id: 'w', status: 'waiting' }), false);
        for (let i = 1; i <= 11; i++) {
            assert.equal(data.addSessionToHistory(done('s' + i)), true);
        }
        const ids = plain(data.getSessionHistory()).map((r) => r.session_id);
        assert.equal(ids.length, 10);
        assert.equal(ids[0], 's11');
        assert.equal(ids.includes('s1'), false);
        await settle();
        assert.equal(fetch.posts(SAVE).at(-1).body.sessions.length, 10);
    });

    test('the same session added twice is one record with the union of its messages', async () => {
        const { data } = await withData({ history: [] });
        data.addSessionToHistory(done('dup', { user_messages: [{ timestamp: 1, content: 'a' }, { timestamp: 3, content: 'c' }] }));
        data.addSessionToHistory(done('dup', { user_messages: [{ timestamp: 3, content: 'c' }, { timestamp: 2, content: 'b' }] }));
        const history = plain(data.getSessionHistory());
        assert.equal(history.length, 1);
        assert.deepEqual(history[0].user_messages.map((m) => m.content), ['a', 'b', 'c']);
    });

    test('privacy levels shape the recorded message; recording off records and sends nothing', async () => {
        const cases = [
            ['full', { content: 'hello', images: [{ name: 'a.png', size: 10, type: 'image/png', data: 'AAAA' }, {}] }, (m) => {
                assert.equal(m.content, 'hello');
                assert.deepEqual(m.images, [{ name: 'a.png', size: 10, type: 'image/png' }, { name: 'unknown', size: 0, type: 'unknown' }]);
            }],
            ['basic', { content: 'abcde', images: [{}, {}] }, (m) => {
                assert.equal(m.content_length, 5);
                assert.equal(m.image_count, 2);
                assert.equal(m.has_content, true);
                assert.equal('content' in m, false);
            }],
        ];
        for (const [level, input, check] of cases) {
            const { data, fetch } = await withData({ history: [], live: [{ session_id: 'cur', status: 'active' }], settings: { userMessagePrivacyLevel: level } });
            assert.equal(data.addUserMessage({ ...input, submission_method: 'auto' }), true);
            const [message] = plain(data.getCurrentSession()).user_messages;
            assert.equal(message.type, 'feedback');
            assert.equal(message.submission_method, 'auto');
            check(message);
            await settle();
            assert.equal(fetch.posts('/api/add-user-message').length, 1);
            const snapshot = fetch.posts(SAVE).at(-1).body;
            assert.equal('project' in snapshot, false);
            assert.deepEqual(snapshot.sessions.map((r) => r.session_id), ['cur']);
        }

        for (const settings of [{ userMessageRecordingEnabled: false }, { userMessagePrivacyLevel: 'disabled' }]) {
            const { data, fetch } = await withData({ history: [], live: [{ session_id: 'cur', status: 'active' }], settings });
            assert.equal(data.addUserMessage({ content: 'x' }), false);
            await settle();
            assert.equal(fetch.posts('/api/add-user-message').length, 0);
            assert.equal(fetch.posts(SAVE).length, 0);
        }
    });

    test('a message belongs to the session the page shows, and the finished one before it enters the history', async () => {
        const app = { currentSessionId: 'second' };
        const { data, fetch } = await withData({ history: [], live: [{ session_id: 'first', status: 'completed' }], app });
        assert.equal(data.addUserMessage({ content: 'answer two' }), true);
        assert.equal(plain(data.getCurrentSession()).session_id, 'second');
        const history = plain(data.getSessionHistory());
        assert.deepEqual(history.map((r) => r.session_id), ['first']);
        await settle();
        const last = fetch.posts(SAVE).at(-1).body.sessions;
        assert.deepEqual(last.map((r) => r.session_id), ['second', 'first']);
        assert.equal(last[0].user_messages[0].content, 'answer two');
    });

    test('an answered session that never reported a finished status still enters the history when the next one comes', async () => {
        const app = { currentSessionId: 'one' };
        const { data, fetch } = await withData({ history: [], live: [], app });
        data.addUserMessage({ content: 'answer one' });
        data.updateCurrentSession({ session_id: 'silent', status: 'active' });
        data.updateCurrentSession({ session_id: 'two', status: 'active' });
        const history = plain(data.getSessionHistory());
        assert.deepEqual(history.map((r) => [r.session_id, r.status]), [['one', 'feedback_submitted']]);
        assert.equal(history[0].user_messages[0].content, 'answer one');
        await settle();
        assert.deepEqual(fetch.posts(SAVE).at(-1).body.sessions.map((r) => r.session_id), ['one']);
    });

    test('clearing: all messages, one record\'s messages, and the whole history', async () => {
        const withMessages = (id) => done(id, { saved_at: now(), user_messages: [{ timestamp: 1, content: id }] });
        const { data, fetch } = await withData({ history: [withMessages('a'), withMessages('b')] });
        assert.equal(data.clearSessionUserMessages('nope'), false);
        assert.equal(data.clearSessionUserMessages('a'), true);
        assert.equal(data.clearSessionUserMessages('a'), false, 'no messages left');
        assert.equal(data.clearAllUserMessages(), true);
        assert.deepEqual(plain(data.getSessionHistory()).map((r) => r.user_messages.length), [0, 0]);
        data.clearHistory();
        await settle();
        const last = fetch.posts(SAVE).at(-1);
        assert.deepEqual(last.body.sessions, []);
        assert.equal(typeof last.body.lastCleanup, 'number');
        assert.equal(last.body.project, '');
        assert.deepEqual(plain(data.getSessionHistory()), []);
    });
});

describe('Exports', () => {
    test('the whole history and one session are offered under their file names', async () => {
        const stored = [
            done('abcdef1234567890', { saved_at: now(), summary: 'S1', project_directory: '/p', duration: 50, user_messages: [{ timestamp: 1, content: 'hi' }] }),
            done('zz', { saved_at: now(), ai_summary: 'old form' }),
        ];
        const { data, document, blobs } = await withData({ history: stored, settings: { x: 1 } });
        const date = new Date().toISOString().slice(0, 10);
        assert.equal(data.exportSessionHistory(), 'session-history-' + date + '.json');
        assert.equal(data.exportSingleSession('abcdef1234567890'), 'session-abcdef12-' + date + '.json');
        assert.equal(data.exportSingleSession('unknown'), null);
        assert.deepEqual(document.downloads.map((d) => d.name), ['session-history-' + date + '.json', 'session-abcdef12-' + date + '.json']);

        const [allBlob, oneBlob] = document.downloads.map((d) => blobs.get(d.href));
        assert.equal(allBlob.type, 'application/json');
        const allText = await allBlob.text();
        assert.match(allText, /^\{\n {2}"exportedAt": /);
        const all = JSON.parse(allText);
        assert.equal(all.sessionCount, 2);
        assert.deepEqual(all.sessions[0], {
            session_id: 'abcdef1234567890', created_at: stored[0].created_at, completed_at: stored[0].completed_at, duration: 50,
            status: 'completed', project_directory: '/p', ai_summary: 'S1', saved_at: stored[0].saved_at,
            user_messages: [{ timestamp: 1, content: 'hi' }], user_message_count: 1,
        });
        assert.equal(all.sessions[1].ai_summary, 'old form');
        assert.equal('user_messages' in all.sessions[1], false);
        const one = JSON.parse(await oneBlob.text());
        assert.equal(one.session.session_id, 'abcdef1234567890');
        assert.ok(one.exportedAt);
    });

    test('with recording off the export leaves the messages out', async () => {
        const stored = [done('m', { saved_at: now(), user_messages: [{ timestamp: 1, content: 'secret' }] })];
        const { data, document, blobs } = await withData({ history: stored, settings: { userMessageRecordingEnabled: false } });
        data.exportSessionHistory();
        const all = JSON.parse(await blobs.get(document.downloads[0].href).text());
        assert.equal('user_messages' in all.sessions[0], false);
    });
});

describe('SessionManager', () => {
    function managerPage(options) {
        const ctx = page(options);
        const toasts = [];
        ctx.win.Brisel.Utils.showMessage = (text, type) => toasts.push([text, type]);
        return { ...ctx, toasts };
    }

    test('the class-level actions reach the page\'s instance, and warn without one', async () => {
        const { win, toasts, fetch } = managerPage({ history: [done('a', { saved_at: now() })] });
        win.Brisel.SessionManager.viewSessionDetails('a');
        assert.deepEqual(toasts.at(-1), ['會話管理器未初始化', 'error']);

        const manager = new win.Brisel.SessionManager({ settingsManager: null });
        await manager.dataManager.ready;
        win.Brisel.app = { sessionManager: manager };
        win.confirm = () => true;
        const name = win.Brisel.SessionManager.exportSessionHistory();
        assert.match(name, /^session-history-\d{4}-\d{2}-\d{2}\.json$/);
        assert.deepEqual(toasts.at(-1), ['會話歷史已匯出: ' + name, 'success']);
        assert.equal(win.Brisel.SessionManager.clearSessionHistory(), true);
        assert.deepEqual(toasts.at(-1), ['會話歷史已清空', 'success']);
        await settle();
        assert.deepEqual(fetch.posts(SAVE).at(-1).body.sessions, []);
        win.Brisel.SessionManager.viewSessionDetails('gone');
        assert.deepEqual(toasts.at(-1), ['找不到會話資料', 'error']);
        manager.cleanup();
    });

    test('clearing asks first; declining changes nothing', async () => {
        const { win, fetch } = managerPage({ history: [done('a', { saved_at: now() })] });
        const manager = new win.Brisel.SessionManager({});
        await manager.dataManager.ready;
        win.confirm = () => false;
        assert.equal(manager.clearSessionHistory(), false);
        assert.equal(manager.clearUserMessages(), false);
        await settle();
        assert.equal(fetch.posts(SAVE).length, 0);
        assert.equal(manager.getSessionHistory().length, 1);
        manager.cleanup();
    });

    test('copying the user content writes the Markdown of the current session\'s messages', async () => {
        const { win, toasts } = managerPage({ live: [{ session_id: 'cur', status: 'active' }], settings: { userMessagePrivacyLevel: 'basic' } });
        const copied = [];
        win.navigator = { clipboard: { writeText: async (t) => copied.push(t) } };
        const settingsManager = new win.Brisel.SettingsManager();
        await settingsManager.loadSettings();
        const manager = new win.Brisel.SessionManager({ settingsManager });
        await manager.dataManager.ready;
        assert.equal(await manager.copyCurrentUserContent(), false);
        assert.deepEqual(toasts.at(-1), ['當前會話沒有用戶消息記錄', 'warning']);

        manager.dataManager.addUserMessage({ content: 'abc', images: [{}] });
        assert.equal(await manager.copyCurrentUserContent(), true);
        const lines = copied[0].split('\n');
        assert.equal(lines[0], '# MCP AI Tovik - 用户发送内容');
        assert.equal(lines[2], '## 消息 1');
        assert.match(lines[3], /^\*\*时间\*\*: \d{4}\/\d{1,2}\/\d{1,2}/);
        assert.deepEqual(lines.slice(4), ['**提交方式**: 手动提交', '**内容长度**: 3 字符', '**图片数量**: 1', '**有内容**: 是', '']);
        assert.deepEqual(toasts.at(-1), ['當前用戶內容已複製到剪貼板', 'success']);
        manager.cleanup();
    });
});
