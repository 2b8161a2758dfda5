import { test, describe, mock, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts, fakeFetch, recordingConsole, translationsRoute, plain } from '../lib/fake_window.mjs';

afterEach(() => mock.timers.reset());

function loggerPage(url = 'http://127.0.0.1:8765/', options = {}) {
    const fetch = fakeFetch({ '/api/log-level': { body: { logLevel: 'INFO' } }, ...(options.routes || {}) });
    const log = recordingConsole();
    const win = loadScripts(['js/modules/logger.js'], { url, fetch, console: log, globals: options.globals });
    return { Brisel: win.Brisel, fetch, log };
}

describe('Logger', () => {
    test('writes entries at or above its level, tagged and buffered', () => {
        mock.timers.enable({ apis: ['Date'], now: Date.UTC(2024, 0, 2, 3, 4, 5, 67) });
        const { Brisel } = loggerPage(undefined, { globals: { Date } });
        const out = [];
        const logger = new Brisel.Logger({ moduleName: 'Test', level: 'warn', customOutput: (entry) => out.push(entry) });
        logger.info('hidden');
        logger.warn('shown', { a: 1 }, 3);
        logger.error('bad');
        assert.equal(out.length, 2);
        assert.equal(out[0].fullMessage, '[03:04:05.067] [WARN] [Test] shown {\n  "a": 1\n} 3');
        assert.equal(out[0].levelName, 'WARN');
        assert.equal(out[0].timestamp, Date.UTC(2024, 0, 2, 3, 4, 5, 67));
        assert.deepEqual(plain(logger.getBuffer().map((e) => e.message)), ['shown {\n  "a": 1\n} 3', 'bad']);

        const bare = new Brisel.Logger({ enableTimestamp: false, enableModuleName: false, customOutput: (e) => out.push(e) });
        const circular = {};
        circular.self = circular;
        bare.info('x', circular);
        assert.equal(out.at(-1).fullMessage, '[INFO] x [object Object]');
    });

    test('levels: names in any case, numbers, ERROR kept, invalid values rejected', () => {
        const { Brisel, log } = loggerPage();
        const cases = [
            [{ level: 0 }, 0],
            [{ level: 'Trace' }, 4],
            [{ level: 9 }, 2],
            [{ level: 'loud' }, 2],
            [{}, 2],
        ];
        for (const [options, expected] of cases) {
            assert.equal(new Brisel.Logger(options).getLevel(), expected, JSON.stringify(options));
        }
        const logger = new Brisel.Logger({ level: 'DEBUG' });
        logger.setLevel('error');
        assert.equal(logger.getLevel(), 0);
        logger.setLevel('nonsense');
        logger.setLevel(2.5);
        assert.equal(logger.getLevel(), 0);
        assert.equal(log.lines.filter((l) => l.method === 'warn').length, 2);
        assert.equal(logger.shouldLog(0), true);
        assert.equal(logger.shouldLog(1), false);
    });

    test('the buffer keeps the newest entries; export filters and formats', () => {
        const { Brisel } = loggerPage();
        const logger = new Brisel.Logger({ level: 'TRACE', maxBufferSize: 3, customOutput: () => {} });
        ['a', 'b', 'c', 'd'].forEach((m) => logger.info(m));
        logger.trace('t');
        assert.deepEqual(plain(logger.getBuffer().map((e) => e.message)), ['c', 'd', 't']);
        assert.deepEqual(plain(JSON.parse(logger.exportLogs()).map((e) => e.message)), ['c', 'd', 't']);
        assert.equal(logger.exportLogs({ format: 'text', minLevel: 'TRACE' }).split('\n').length, 1);
        assert.equal(plain(logger.exportLogs({ format: 'list', minLevel: 4 })).length, 1);
        logger.getBuffer().length = 0;
        assert.equal(logger.getBuffer().length, 3);
        logger.clearBuffer();
        assert.equal(logger.getBuffer().length, 0);
    });

    test('console output by level, coloured only through a replaced console', () => {
        const { Brisel, log } = loggerPage();
        const logger = new Brisel.Logger({ level: 'TRACE', enableTimestamp: false });
        logger.error('e');
        logger.warn('w');
        logger.info('i');
        logger.debug('d');
        logger.trace('t');
        assert.deepEqual(plain(log.lines.map((l) => l.method)), ['error', 'warn', 'info', 'log', 'log']);
        assert.deepEqual(plain(log.lines[0].args), ['%c[ERROR] [App] e', 'color: #f44336']);
        const uncoloured = new Brisel.Logger({ level: 'INFO', enableColors: false, enableTimestamp: false });
        uncoloured.info('p');
        assert.deepEqual(plain(log.lines.at(-1).args), ['[INFO] [App] p']);
    });

    test('a native console gets plain text', () => {
        // Bound built-ins report themselves as native code, like the browser's console.
        const written = [];
        const native = Array.prototype.push.bind(written);
        const win = loadScripts(['js/modules/logger.js'], { console: { log: native, info: native, warn: native, error: native } });
        new win.Brisel.Logger({ enableTimestamp: false }).info('hello');
        assert.deepEqual(plain(written), ['[INFO] [App] hello']);
    });
});

describe('global logger', () => {
    const cases = [
        ['http://127.0.0.1:8765/', 3],
        ['http://localhost:8765/', 3],
        ['http://192.168.0.5:8765/', 2],
        ['http://192.168.0.5:8765/?logLevel=trace', 4],
        ['http://127.0.0.1:8765/?log_level=ERROR', 0],
        ['http://127.0.0.1:8765/?logLevel=bogus', 3],
    ];
    for (const [url, level] of cases) {
        test(`starts at level ${level} on ${url}`, () => {
            assert.equal(loggerPage(url).Brisel.logger.getLevel(), level);
        });
    }

    test('asks the server for its level at load and reports changes', async () => {
        const { Brisel, fetch } = loggerPage('http://10.0.0.2:8800/');
        await new Promise((resolve) => setImmediate(resolve));
        assert.equal(fetch.calls[0].url, 'http://10.0.0.2:8800/api/log-level?lang=zh-TW');
        assert.equal(fetch.calls[0].method, 'GET');
        assert.equal(Brisel.logger.getLevel(), 2);

        assert.equal(Brisel.setLogLevel(4), true);
        assert.equal(Brisel.logger.getLevel(), 4);
        assert.equal(fetch.calls[1].method, 'POST');
        assert.equal(fetch.calls[1].url, 'http://10.0.0.2:8800/api/log-level?lang=zh-TW');
        assert.deepEqual(JSON.parse(fetch.calls[1].body), { logLevel: 4 });

        for (const bad of [5, -1, '2', 1.5, null]) {
            assert.equal(Brisel.setLogLevel(bad), false, String(bad));
        }
        assert.equal(fetch.calls.length, 2);
        assert.equal(Brisel.logger.getLevel(), 4);
    });
});

describe('message codes', () => {
    const win = loadScripts(['js/modules/constants/message-codes.js']);
    const { Constants } = win.Brisel;

    test('createMessage and its shorthands', () => {
        const before = Date.now();
        const message = Constants.createMessage(Constants.MessageCodes.SESSION.SESSION_TIMEOUT);
        assert.deepEqual(plain({ ...message, timestamp: 0 }), {
            type: 'notification',
            code: 'session.timeout',
            params: {},
            severity: 'info',
            timestamp: 0,
        });
        assert.ok(message.timestamp >= before && message.timestamp <= Date.now());
        assert.equal(Constants.createErrorMessage('error.generic', { error: 'x' }).severity, 'error');
        assert.equal(Constants.createSuccessMessage('prompt.saved').severity, 'success');
        assert.equal(Constants.createWarningMessage('file.sizeTooLarge').severity, 'warning');
        assert.deepEqual(plain(Constants.createErrorMessage('error.generic', { error: 'x' }).params), { error: 'x' });
    });

    test('the tables cannot be changed by accident', () => {
        assert.equal(Object.isFrozen(Constants.MessageCodes), true);
        assert.equal(Object.isFrozen(Constants.MessageCodes.SYSTEM), true);
        assert.equal(Constants.MessageCodes.COMMAND.INVALID_COMMAND, 'commandStatus.invalid');
        assert.deepEqual(plain(Object.keys(Constants.MessageCodes)), ['SYSTEM', 'SESSION', 'SETTINGS', 'NOTIFICATION', 'FILE', 'PROMPT', 'ERROR', 'COMMAND']);
    });

    test('every code shows a readable toast text, never the code itself', async () => {
        const page = loadScripts(['js/i18n.js', 'js/modules/utils.js', 'js/modules/constants/message-codes.js'], {
            fetch: fakeFetch(translationsRoute()),
        });
        await page.i18nManager.loadTranslations();
        const codes = Object.values(page.Brisel.Constants.MessageCodes).flatMap((group) => Object.values(group));
        for (const code of codes) {
            const toast = page.Brisel.Utils.showMessage(page.Brisel.Constants.createMessage(code, { name: 'n', count: 1, error: 'e' }), undefined, 0);
            assert.notEqual(toast.textContent, code, code);
            assert.doesNotMatch(toast.textContent, /\{/, code);
        }
    });
});
