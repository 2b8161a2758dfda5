import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { LANGUAGES, allLocales, flatten } from '../lib/fake_window.mjs';

const locales = allLocales();
const flat = Object.fromEntries(LANGUAGES.map((lang) => [lang, flatten(locales[lang])]));
const allKeys = [...new Set(LANGUAGES.flatMap((lang) => Object.keys(flat[lang])))].sort();

// Every {name} and {{name}} marker of a text, sorted, duplicates kept.
const markers = (text) => [...text.matchAll(/\{\{?[A-Za-z_][\w]*\}?\}/g)].map((m) => m[0]).sort();

describe('translation files', () => {
    test('every key is present in all three languages', () => {
        for (const lang of LANGUAGES) {
            const missing = allKeys.filter((key) => !(key in flat[lang]));
            assert.deepEqual(missing, [], `${lang} lacks keys`);
        }
    });

    test('the sections are the same and in the same order', () => {
        const order = Object.keys(locales['zh-CN']);
        for (const lang of LANGUAGES) {
            assert.deepEqual(Object.keys(locales[lang]), order, lang);
        }
    });

    test('every leaf is a non-empty text', () => {
        for (const lang of LANGUAGES) {
            for (const [key, value] of Object.entries(flat[lang])) {
                assert.equal(typeof value, 'string', `${lang} ${key}`);
                assert.notEqual(value.trim(), '', `${lang} ${key}`);
            }
        }
    });

    test('a text carries the same placeholders in every language', () => {
        for (const key of allKeys) {
            const expected = markers(flat['zh-CN'][key]);
            for (const lang of ['zh-TW', 'en']) {
                assert.deepEqual(markers(flat[lang][key]), expected, `${lang} ${key}`);
            }
        }
    });

    test('double-brace markers appear only where the toast routine expects them', () => {
        const withDouble = allKeys.filter((key) => /\{\{/.test(flat['zh-CN'][key]));
        assert.deepEqual(withDouble, ['error.generic', 'feedback.imagesNotKept', 'feedback.tooLong', 'prompt.applied', 'session.historySaved']);
    });

    test('no language leaks simplified and traditional forms of the same word into the other', () => {
        // Sample characters that differ between the scripts and occur in the texts.
        const simplifiedOnly = /[设连会话馈语账译图标时间项钮录]/;
        const traditionalOnly = /[設連會話饋語帳譯圖標時間項鈕錄]/;
        const quotedTraditional = new Set(['languages.zh-TW']);
        const quotedSimplified = new Set(['languages.zh-CN']);
        for (const key of allKeys) {
            if (!quotedTraditional.has(key)) {
                assert.doesNotMatch(flat['zh-CN'][key], traditionalOnly, `zh-CN ${key}`);
            }
            if (!quotedSimplified.has(key)) {
                assert.doesNotMatch(flat['zh-TW'][key], simplifiedOnly, `zh-TW ${key}`);
            }
        }
    });
});

describe('texts the server and the page rely on', () => {
    const exact = [
        ['app.title', 'MCP AI Tovik', 'MCP AI Tovik', 'MCP AI Tovik'],
        ['system.connectionEstablished', 'WebSocket 连接已建立', 'WebSocket 連接已建立', 'WebSocket connection established'],
        ['session.feedbackSubmitted', '反馈已成功提交', '反饋已成功提交', 'Feedback submitted successfully'],
        ['session.timeout', '会话已超时', '會話已超時', 'Session timed out'],
        ['buttons.submit', '提交', '提交', 'Submit'],
        ['connectionMonitor.reconnecting', '重连中... (第{attempt}次)', null, 'Reconnecting... (attempt {attempt})'],
        ['session.historySaved', '会话历史已保存（{{count}} 个会话）', null, 'Session history saved ({{count}} sessions)'],
        ['feedback.imageUploadText',
            '点击选择图片或拖放图片到此处\n支持 PNG、JPG、JPEG、GIF、BMP、WebP 等格式\n⚠️ 每张图片约消耗数千 Token，建议仅在必要时上传',
            null,
            'Click to select images or drag and drop images here\nSupports PNG, JPG, JPEG, GIF, BMP, WebP formats\n⚠️ Each image costs thousands of tokens. Upload only when necessary'],
        ['audio.notification.deleteConfirm', '确定要删除音效 "{name}" 吗？', null, 'Are you sure you want to delete audio "{name}"?'],
    ];
    for (const [key, zhCN, zhTW, en] of exact) {
        test(key, () => {
            assert.equal(flat['zh-CN'][key], zhCN);
            if (zhTW !== null) assert.equal(flat['zh-TW'][key], zhTW);
            assert.equal(flat.en[key], en);
        });
    }

    test('the terminal welcome is six lines, an empty line and the prompt', () => {
        for (const lang of LANGUAGES) {
            const lines = flat[lang]['dynamic.terminalWelcome'].split('\n');
            assert.equal(lines.length, 8, lang);
            assert.match(lines[2], /\{sessionId\}$/, lang);
            assert.equal(lines[6], '', lang);
            assert.equal(lines[7], '$ ', lang);
        }
    });
});
