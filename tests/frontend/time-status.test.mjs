import { test, describe, mock, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts, fakeFetch, translationsRoute, plain } from '../lib/fake_window.mjs';

// Local-time formatting is checked in a fixed zone.
process.env.TZ = 'Asia/Shanghai';

afterEach(() => mock.timers.reset());

const HELPERS = ['js/modules/utils/time-utils.js', 'js/modules/utils/status-utils.js'];

function withoutTranslations(globals) {
    return loadScripts(HELPERS, { globals }).Brisel;
}

async function withTranslations(lang = 'zh-CN', globals) {
    const win = loadScripts(['js/i18n.js', ...HELPERS], { fetch: fakeFetch(translationsRoute()), globals });
    await win.i18nManager.loadTranslations();
    win.i18nManager.setLanguage(lang);
    return win.Brisel;
}

// 2024-03-05 06:07:08 in Shanghai.
const T = Date.UTC(2024, 2, 4, 22, 7, 8) / 1000;

describe('time texts', () => {
    test('formatTimestamp takes seconds or milliseconds and reports bad input', () => {
        const { TimeUtils } = withoutTranslations();
        const cases = [
            [[T], '2024/03/05 06:07:08'],
            [[T * 1000], '2024/03/05 06:07:08'],
            [[T, { format: 'iso' }], '2024-03-04T22:07:08.000Z'],
            [[null], '未知'],
            [[undefined], '未知'],
            [['not a time'], '無效時間'],
            [[Number.MAX_VALUE], '無效時間'],
        ];
        for (const [args, expected] of cases) {
            assert.equal(TimeUtils.formatTimestamp(...args), expected, JSON.stringify(args));
        }
    });

    test('countdown texts', () => {
        const { TimeUtils } = withoutTranslations();
        const cases = [
            [3661, '01:01:01', '61:01'],
            [3600, '01:00:00', '60:00'],
            [3599, '59:59', '59:59'],
            [59, '00:59', '00:59'],
            [0, '00:00', '00:00'],
            [-4, '00:00', '00:00'],
        ];
        for (const [seconds, autoSubmit, plainCountdown] of cases) {
            assert.equal(TimeUtils.formatAutoSubmitCountdown(seconds), autoSubmit, String(seconds));
            assert.equal(TimeUtils.formatCountdown(seconds), plainCountdown, String(seconds));
        }
    });

    test('durations and relative times use the unit words of the current language', async () => {
        mock.timers.enable({ apis: ['Date'], now: (T + 7200) * 1000 });
        const builtin = withoutTranslations({ Date }).TimeUtils;
        const zhCN = (await withTranslations('zh-CN', { Date })).TimeUtils;
        const en = (await withTranslations('en', { Date })).TimeUtils;
        const cases = [
            ['formatDuration', 3725, '1小時2分鐘', '1小时2分钟', '1 hr 2 min'],
            ['formatDuration', 3600, '1小時', '1小时', '1 hr'],
            ['formatDuration', 125, '2分鐘5秒', '2分钟5秒', '2 min 5 sec'],
            ['formatDuration', 45, '45秒', '45秒', '45 sec'],
            ['formatDuration', -3, '0秒', '0秒', '0 sec'],
            ['formatDuration', undefined, '0秒', '0秒', '0 sec'],
            ['formatRelativeTime', T + 7200 - 30, '剛剛', '刚刚', 'just now'],
            ['formatRelativeTime', T + 7200 - 300, '5分鐘前', '5分钟前', '5 min ago'],
            ['formatRelativeTime', T, '2小時前', '2小时前', '2 hr ago'],
            ['formatRelativeTime', (T - 3 * 86400) * 1000, '3天前', '3天前', '3 days ago'],
            ['formatRelativeTime', null, '未知', '未知', '未知'],
        ];
        for (const [fn, value, tw, cn, english] of cases) {
            assert.equal(builtin[fn](value), tw, `${fn}(${value}) built-in`);
            assert.equal(zhCN[fn](value), cn, `${fn}(${value}) zh-CN`);
            assert.equal(en[fn](value), english, `${fn}(${value}) en`);
        }
        assert.equal(zhCN.formatElapsedTime(T + 7200 - 3725), '62:05');
        assert.equal(zhCN.calculateElapsedTime(T + 9999), 0);
    });

    test('timestamps: validity, normalising, today', () => {
        mock.timers.enable({ apis: ['Date'], now: T * 1000 });
        const { TimeUtils } = withoutTranslations({ Date });
        assert.equal(TimeUtils.isValidTimestamp(T), true);
        assert.equal(TimeUtils.isValidTimestamp(T * 1000), true);
        assert.equal(TimeUtils.isValidTimestamp(4102444801), false);
        assert.equal(TimeUtils.isValidTimestamp(-1), false);
        assert.equal(TimeUtils.isValidTimestamp('1700000000'), false);
        assert.equal(TimeUtils.normalizeTimestamp(T * 1000), T);
        assert.equal(TimeUtils.normalizeTimestamp(NaN), null);
        const midnight = TimeUtils.getTodayStartTimestamp();
        assert.equal(midnight, Date.UTC(2024, 2, 4, 16, 0, 0) / 1000);
        assert.equal(TimeUtils.isToday(midnight), true);
        assert.equal(TimeUtils.isToday(midnight - 1), false);
        assert.equal(TimeUtils.isToday((midnight + 86399) * 1000), true);
        assert.equal(TimeUtils.isToday(midnight + 86400), false);
    });

    test('simpleHash matches the 31-based 32-bit string hash; estimates stay in range', async () => {
        const { TimeUtils } = await withTranslations('zh-CN');
        assert.equal(TimeUtils.simpleHash('abc'), 96354);
        assert.equal(TimeUtils.simpleHash(''), 0);
        // wraps around: "polygenelubricants" hashes to -2^31 as a signed integer
        assert.equal(TimeUtils.simpleHash('polygenelubricants'), 2147483648);
        assert.equal(TimeUtils.estimateSessionDuration({}), '约 2 分钟');
        const id = 'abc'; // 96354 % 5 + 1 = 5
        assert.equal(TimeUtils.estimateSessionDuration({ session_id: id, summary: 'x'.repeat(120) }), '约 9 分钟');
        assert.equal(TimeUtils.estimateSessionDuration({ summary: 'x'.repeat(5000) }), '约 15 分钟');
    });
});

describe('auto-submit countdown', () => {
    function countdown(seconds) {
        mock.timers.enable({ apis: ['setInterval'] });
        const { TimeUtils } = withoutTranslations();
        const ticks = [];
        let completions = 0;
        const c = TimeUtils.createAutoSubmitCountdown(seconds, (left, done) => ticks.push([left, done]), () => completions++);
        return { c, ticks, completions: () => completions };
    }

    test('shows the full time at once, counts down and completes once', () => {
        const { c, ticks, completions } = countdown(3);
        c.start();
        assert.deepEqual(plain(ticks), [[3, false]]);
        assert.equal(c.isRunning(), true);
        mock.timers.tick(3000);
        assert.deepEqual(plain(ticks), [[3, false], [2, false], [1, false], [0, false]]);
        assert.equal(completions(), 1);
        assert.equal(c.isCompleted(), true);
        assert.equal(c.isRunning(), false);
        mock.timers.tick(5000);
        assert.equal(ticks.length, 4);
        assert.equal(completions(), 1);
    });

    test('a paused countdown keeps its time and resumes from it', () => {
        const { c, ticks } = countdown(20);
        c.start();
        mock.timers.tick(8000);
        assert.equal(c.getRemainingTime(), 12);
        c.pause();
        assert.equal(c.isPaused(), true);
        assert.equal(c.isRunning(), false);
        mock.timers.tick(10000);
        assert.equal(c.getRemainingTime(), 12);
        c.resume();
        mock.timers.tick(1000);
        assert.equal(c.getRemainingTime(), 11);
        assert.deepEqual(plain(ticks.at(-1)), [11, false]);
    });

    test('a stopped countdown ignores start until reset', () => {
        const { c, ticks, completions } = countdown(5);
        c.start();
        mock.timers.tick(1000);
        c.stop();
        c.start();
        mock.timers.tick(10000);
        assert.equal(ticks.length, 2);
        assert.equal(completions(), 0);

        c.reset(2);
        assert.equal(c.getRemainingTime(), 2);
        assert.equal(c.isCompleted(), false);
        c.start();
        mock.timers.tick(2000);
        assert.equal(completions(), 1);
        c.reset();
        assert.equal(c.getRemainingTime(), 5);
    });

    test('starting twice does not double the ticks', () => {
        const { c, ticks } = countdown(10);
        c.start();
        c.start();
        mock.timers.tick(1000);
        assert.deepEqual(plain(ticks), [[10, false], [9, false]]);
    });
});

describe('status vocabulary', () => {
    test('status texts with and without translations', async () => {
        const builtin = withoutTranslations().StatusUtils;
        const zhCN = (await withTranslations('zh-CN')).StatusUtils;
        const cases = [
            ['waiting', '等待回饋', '等待中'],
            ['waiting_for_feedback', '等待回饋', '等待中'],
            ['active', '進行中', '处理中'],
            ['completed', '已完成', '已完成'],
            ['timeout', '已逾時', '会话已超时'],
            ['expired', '已過期', '会话已超时'],
            ['ready', '就緒', '已连接'],
            ['closed', '已關閉', '已断线'],
            // reconnecting has only a connection text; the counted text is not used without a count
            ['reconnecting', '重連中', '重连中...'],
            ['no_such_status', 'no_such_status', 'no_such_status'],
            ['', '未知', '未知'],
        ];
        for (const [status, tw, cn] of cases) {
            assert.equal(builtin.getStatusText(status), tw, `${status} built-in`);
            assert.equal(zhCN.getStatusText(status), cn, `${status} zh-CN`);
        }
        assert.equal(zhCN.getConnectionStatusText('reconnecting', { attempt: 2 }), '重连中... (第2次)');
        assert.equal(builtin.getConnectionStatusText('error'), '連接錯誤');
        assert.equal(zhCN.getConnectionStatusText('error'), '错误');
    });

    test('colours, priorities, descriptions and classes', () => {
        const { StatusUtils } = withoutTranslations();
        assert.equal(StatusUtils.getStatusColor('timeout'), '#ff5722');
        assert.equal(StatusUtils.getStatusColor('whatever'), '#757575');
        assert.equal(StatusUtils.getStatusPriority('expired'), 14);
        assert.equal(StatusUtils.getStatusPriority('whatever'), 0);
        assert.equal(StatusUtils.getStatusDescription('whatever'), '未知狀態');
        assert.equal(StatusUtils.isCompletedStatus('feedback_submitted'), true);
        assert.equal(StatusUtils.isActiveStatus('ready'), true);
        assert.equal(StatusUtils.isErrorStatus('disconnected'), true);
        assert.equal(StatusUtils.isConnectingStatus('reconnecting'), true);
        assert.equal(StatusUtils.isActiveStatus('completed'), false);
    });

    test('connection quality by latency', () => {
        const { StatusUtils } = withoutTranslations();
        const cases = [
            [0, 'excellent', '#4caf50', 3],
            [49, 'excellent', '#4caf50', 3],
            [50, 'good', '#8bc34a', 2],
            [199, 'fair', '#ff9800', 1],
            [200, 'poor', '#f44336', 0],
            [-1, 'unknown', '#757575', 0],
            ['12', 'unknown', '#757575', 0],
        ];
        for (const [latency, level, color, bars] of cases) {
            const q = StatusUtils.calculateConnectionQuality(latency);
            assert.equal(q.level, level, String(latency));
            assert.equal(q.color, color, String(latency));
            assert.equal(StatusUtils.getSignalStrength(q.level), bars, String(latency));
        }
        assert.equal(StatusUtils.calculateConnectionQuality(30).label, '優秀');
    });

    test('transitions', () => {
        const { StatusUtils } = withoutTranslations();
        const cases = [
            ['waiting_for_feedback', 'feedback_submitted', true],
            ['waiting', 'feedback_submitted', false],
            ['completed', 'closed', true],
            ['completed', 'active', false],
            ['timeout', 'waiting', true],
            ['not_listed', 'anything', true],
        ];
        for (const [from, to, allowed] of cases) {
            assert.equal(StatusUtils.isValidStatusTransition(from, to), allowed, `${from} -> ${to}`);
        }
        assert.equal(StatusUtils.formatStatusChangeLog('waiting', 'completed'), '現在: 等待回饋 → 已完成');
    });
});
