// Prompt templates: the manager's rules, ids, storage and usage order, and
// how a prompt is put into the feedback text box.
import { test, describe, mock, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts, plain } from '../lib/fake_window.mjs';

afterEach(() => mock.timers.reset());

/** A settings manager that keeps values and counts saves per key. */
function fakeSettings(initial = {}) {
    const values = JSON.parse(JSON.stringify(initial));
    const saves = [];
    return {
        values,
        saves,
        get(key, fallback) {
            return Object.prototype.hasOwnProperty.call(values, key) ? values[key] : fallback;
        },
        set(key, value) {
            values[key] = value;
            saves.push({ key, value: JSON.parse(JSON.stringify(value)) });
            return this;
        },
    };
}

function manager(stored, globals) {
    const win = loadScripts(['js/modules/prompt/prompt-manager.js'], { globals });
    const settings = fakeSettings(stored === undefined ? {} : { promptSettings: stored });
    const events = { prompts: 0, lastUsed: [] };
    const pm = new win.Brisel.Prompt.PromptManager({
        settingsManager: settings,
        onPromptsChange: () => events.prompts++,
        onLastUsedChange: (record) => events.lastUsed.push(record.id),
    }).init();
    return { pm, settings, events };
}

function thrown(fn) {
    try {
        fn();
    } catch (error) {
        return error.message;
    }
    return null;
}

describe('prompt manager rules', () => {
    test('rule violations throw the user-facing text and change nothing', () => {
        const { pm, settings, events } = manager();
        const foo = pm.addPrompt('Foo', 'first');
        pm.addPrompt('Bar', 'second');
        const savesBefore = settings.saves.length;
        const callbacksBefore = events.prompts;
        const cases = [
            ['empty name', () => pm.addPrompt('  ', 'x'), '提示詞名稱和內容不能為空'],
            ['empty content', () => pm.addPrompt('Baz', ' \n '), '提示詞名稱和內容不能為空'],
            ['duplicate name', () => pm.addPrompt('Foo', 'again'), '提示詞名稱已存在'],
            ['duplicate after trimming', () => pm.addPrompt('  Foo ', 'again'), '提示詞名稱已存在'],
            ['update to empty', () => pm.updatePrompt(foo.id, 'Foo', ''), '提示詞名稱和內容不能為空'],
            ['update unknown id', () => pm.updatePrompt('prompt_9_1', 'X', 'y'), '找不到指定的提示詞'],
            ['rename onto another prompt', () => pm.updatePrompt(foo.id, 'Bar', 'y'), '提示詞名稱已存在'],
            ['delete unknown id', () => pm.deletePrompt('nope'), '找不到指定的提示詞'],
            ['use unknown id', () => pm.usePrompt('nope'), '找不到指定的提示詞'],
        ];
        for (const [name, fn, message] of cases) {
            assert.equal(thrown(fn), message, name);
        }
        assert.equal(settings.saves.length, savesBefore, 'no save after a failed rule');
        assert.equal(events.prompts, callbacksBefore, 'no callback after a failed rule');
        assert.deepEqual(plain(pm.getAllPrompts().map((p) => [p.name, p.content])), [['Foo', 'first'], ['Bar', 'second']]);
    });

    test('renaming a prompt to its own name succeeds and trims', () => {
        const { pm } = manager();
        const foo = pm.addPrompt(' Foo ', ' body ');
        assert.equal(foo.name, 'Foo');
        assert.equal(foo.content, 'body');
        const updated = pm.updatePrompt(foo.id, 'Foo', '  new body ');
        assert.equal(updated.content, 'new body');
    });

    test('every change stores the whole object once and calls back', () => {
        const { pm, settings, events } = manager();
        const a = pm.addPrompt('A', 'a');
        pm.usePrompt(a.id);
        pm.setAutoSubmitPrompt(a.id);
        pm.deletePrompt(a.id);
        assert.deepEqual(settings.saves.map((s) => s.key), ['promptSettings', 'promptSettings', 'promptSettings', 'promptSettings']);
        const last = settings.saves.at(-1).value;
        assert.deepEqual(last, { prompts: [], lastUsedPromptId: null, promptCounter: 1 });
        assert.equal(events.prompts, 3, 'add, auto-submit mark, delete');
        assert.deepEqual(events.lastUsed, [a.id]);
    });

    test('ids count on across deletions', () => {
        const { pm } = manager();
        pm.addPrompt('one', 'x');
        const two = pm.addPrompt('two', 'x');
        pm.deletePrompt(two.id);
        const three = pm.addPrompt('three', 'x');
        assert.match(three.id, /^prompt_3_\d+$/);
    });

    test('deleting the last used prompt clears lastUsedPromptId', () => {
        const { pm, settings } = manager();
        const a = pm.addPrompt('A', 'a');
        pm.usePrompt(a.id);
        assert.equal(pm.getLastUsedPrompt().id, a.id);
        pm.deletePrompt(a.id);
        assert.equal(pm.getLastUsedPrompt(), null);
        assert.equal(settings.values.promptSettings.lastUsedPromptId, null);
    });

    test('at most one prompt carries the auto-submit mark; an unknown id clears them all', () => {
        const { pm, settings } = manager();
        const a = pm.addPrompt('A', 'a');
        const b = pm.addPrompt('B', 'b');
        pm.setAutoSubmitPrompt(a.id);
        pm.setAutoSubmitPrompt(b.id);
        assert.deepEqual(plain(pm.getAllPrompts().map((p) => p.isAutoSubmit)), [false, true]);
        assert.equal(pm.getAutoSubmitPrompt().id, b.id);
        assert.equal(thrown(() => pm.setAutoSubmitPrompt('missing')), '找不到指定的提示詞');
        assert.equal(pm.getAutoSubmitPrompt(), null);
        assert.ok(settings.values.promptSettings.prompts.every((p) => p.isAutoSubmit === false), 'cleared marks are stored');
    });

    test('records handed out are copies', () => {
        const { pm } = manager();
        const a = pm.addPrompt('A', 'a');
        pm.getPromptById(a.id).name = 'changed';
        pm.getAllPrompts()[0].content = 'changed';
        assert.equal(pm.getPromptById(a.id).name, 'A');
        assert.equal(pm.getPromptById(a.id).content, 'a');
    });

    test('statistics', () => {
        const { pm } = manager();
        const a = pm.addPrompt('A', 'a');
        pm.addPrompt('B', 'b');
        pm.usePrompt(a.id);
        const stats = plain(pm.getStatistics());
        assert.equal(stats.total, 2);
        assert.equal(stats.used, 1);
        assert.equal(stats.unused, 1);
        assert.equal(stats.lastUsed.id, a.id);
    });
});

describe('prompt loading and order', () => {
    test('stored values are taken over the defaults one by one', () => {
        const cases = [
            [undefined, { prompts: [], lastUsedPromptId: null, promptCounter: 0 }],
            [{ prompts: 'not a list', promptCounter: '7' }, { prompts: [], lastUsedPromptId: null, promptCounter: 0 }],
            [{ promptCounter: 4 }, { prompts: [], lastUsedPromptId: null, promptCounter: 4 }],
            [
                { prompts: [{ id: 'p1', name: 'n', content: 'c' }], lastUsedPromptId: 'p1' },
                { prompts: [{ id: 'p1', name: 'n', content: 'c' }], lastUsedPromptId: 'p1', promptCounter: 0 },
            ],
        ];
        for (const [stored, expected] of cases) {
            const { pm } = manager(stored);
            assert.deepEqual(plain(pm.currentPromptSettings), expected, JSON.stringify(stored));
        }
    });

    test('usage order: auto-submit prompt, then by last use, then newest never-used', () => {
        const minute = 60000;
        const now = Date.UTC(2024, 4, 1, 12, 0, 0);
        const iso = (ms) => new Date(ms).toISOString();
        const prompts = [
            { id: 'old-unused', name: 'old-unused', content: 'c', createdAt: iso(now - 10 * minute), lastUsedAt: null, isAutoSubmit: false },
            { id: 'used-long-ago', name: 'used-long-ago', content: 'c', createdAt: iso(now - 9 * minute), lastUsedAt: iso(now - 5 * minute), isAutoSubmit: false },
            { id: 'auto', name: 'auto', content: 'c', createdAt: iso(now - 8 * minute), lastUsedAt: null, isAutoSubmit: true },
            { id: 'used-recently', name: 'used-recently', content: 'c', createdAt: iso(now - 7 * minute), lastUsedAt: iso(now - minute), isAutoSubmit: false },
            { id: 'new-unused', name: 'new-unused', content: 'c', createdAt: iso(now - 2 * minute), lastUsedAt: null, isAutoSubmit: false },
        ];
        const { pm } = manager({ prompts, lastUsedPromptId: null, promptCounter: 5 });
        assert.deepEqual(plain(pm.getPromptsSortedByUsage().map((p) => p.id)), ['auto', 'used-recently', 'used-long-ago', 'new-unused', 'old-unused']);
    });

    test('a prompt gets its creation time and, when used, its last use', () => {
        const now = Date.UTC(2024, 4, 1, 12, 0, 0);
        mock.timers.enable({ apis: ['Date'], now });
        const { pm } = manager(undefined, { Date });
        const a = pm.addPrompt('A', 'a');
        assert.equal(a.createdAt, '2024-05-01T12:00:00.000Z');
        assert.equal(a.lastUsedAt, null);
        assert.equal(a.id, 'prompt_1_' + now);
        mock.timers.tick(90000);
        assert.equal(pm.usePrompt(a.id).lastUsedAt, '2024-05-01T12:01:30.000Z');
    });
});

describe('inserting a prompt into the text box', () => {
    function textarea(value, caret = value.length) {
        const events = [];
        return {
            value,
            selectionStart: caret,
            selectionEnd: caret,
            focused: false,
            events,
            setSelectionRange(start, end) {
                this.selectionStart = start;
                this.selectionEnd = end;
            },
            focus() {
                this.focused = true;
            },
            dispatchEvent(event) {
                events.push({ type: event.type, bubbles: event.bubbles });
                return true;
            },
        };
    }

    test('blank boxes take the prompt whole, others get it at the caret after an empty line', () => {
        const win = loadScripts(['js/modules/prompt/prompt-input-buttons.js'], { globals: { Event } });
        const insert = win.Brisel.Prompt.PromptInputButtons.insertIntoTextarea;
        const cases = [
            ['', 0, 'P', 1],
            ['  \n ', 2, 'P', 1],
            ['abc', 3, 'abc\n\nP', 6],
            ['abc\n', 4, 'abc\nP', 5],
            ['abcd', 2, 'ab\n\nPcd', 5],
            ['abc', 0, 'Pabc', 1],
        ];
        for (const [value, caret, expected, expectedCaret] of cases) {
            const box = textarea(value, caret);
            insert(box, 'P');
            assert.equal(box.value, expected, JSON.stringify([value, caret]));
            assert.equal(box.selectionStart, expectedCaret, 'caret after ' + JSON.stringify(value));
            assert.ok(box.focused);
            assert.deepEqual(box.events, [{ type: 'input', bubbles: true }]);
        }
    });
});
