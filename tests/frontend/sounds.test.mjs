// Notification sounds: the bytes of the built-in tones, the autoplay guard,
// one settings save per change, and the rules for uploaded sounds; and, on
// the feedback page the real binary serves, in headless Chromium, the sound
// card (switch, volume, choice, uploaded sounds).
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts, fakeDocument, plain } from '../lib/fake_window.mjs';
import { skip, openRequest, recordToasts, lastToast, savesSettled, storedSettings, openSettingsTab, useBrowser } from '../lib/page.mjs';

/** The tone file as the format prescribes it, computed independently. */
function expectedTone(frequency, length, amplitude) {
    const n = Math.floor(44100 * length);
    const buf = Buffer.alloc(44 + 2 * n);
    buf.write('RIFF', 0, 'ascii');
    buf.writeUInt32LE(36 + 2 * n, 4);
    buf.write('WAVE', 8, 'ascii');
    buf.write('fmt ', 12, 'ascii');
    buf.writeUInt32LE(16, 16);
    buf.writeUInt16LE(1, 20);
    buf.writeUInt16LE(1, 22);
    buf.writeUInt32LE(44100, 24);
    buf.writeUInt32LE(88200, 28);
    buf.writeUInt16LE(2, 32);
    buf.writeUInt16LE(16, 34);
    buf.write('data', 36, 'ascii');
    buf.writeUInt32LE(2 * n, 40);
    for (let i = 0; i < n; i++) {
        const t = i / 44100;
        const envelope = Math.max(0, 1 - (0.5 * t) / length);
        const value = Math.sin(2 * Math.PI * frequency * t) * amplitude * envelope;
        buf.writeInt16LE(Math.max(-32768, Math.min(32767, Math.floor(32767 * value))), 44 + 2 * i);
    }
    return buf;
}

/** A document whose listeners can be fired, capture flag included. */
function listeningDocument() {
    const doc = fakeDocument();
    const listeners = [];
    doc.addEventListener = (type, fn, capture) => listeners.push({ type, fn, capture });
    doc.removeEventListener = (type, fn, capture) => {
        const i = listeners.findIndex((l) => l.type === type && l.fn === fn && l.capture === capture);
        if (i !== -1) listeners.splice(i, 1);
    };
    doc.fire = (type) => listeners.filter((l) => l.type === type).forEach((l) => l.fn({ type }));
    doc.listeners = listeners;
    return doc;
}

/** Audio stand-in: `mode` decides how play() ends. */
function fakeAudioWorld() {
    const world = { mode: 'ok', played: [] };
    world.Audio = class {
        constructor(src) {
            this.src = src;
            this.volume = 1;
            this.paused = true;
        }
        play() {
            world.played.push(this);
            if (world.mode === 'blocked') {
                const error = new Error('play() failed because the user did not interact');
                error.name = 'NotAllowedError';
                return Promise.reject(error);
            }
            if (world.mode === 'broken') {
                return Promise.reject(new Error('decode failure'));
            }
            this.paused = false;
            return Promise.resolve();
        }
        pause() {
            this.paused = true;
        }
    };
    return world;
}

class FakeFileReader {
    readAsDataURL(file) {
        setImmediate(() => {
            if (file.unreadable) {
                this.onerror && this.onerror(new Error('boom'));
                return;
            }
            this.result = 'data:' + file.type + ';base64,' + Buffer.from(file.content || '').toString('base64');
            this.onload && this.onload();
        });
    }
}

function settingsSpy(initial = {}) {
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
            saves.push([key]);
        },
        setMultiple(obj) {
            Object.assign(values, JSON.parse(JSON.stringify(obj)));
            saves.push(Object.keys(obj).sort());
        },
    };
}

function setup(stored = {}) {
    const world = fakeAudioWorld();
    const toasts = [];
    const document = listeningDocument();
    const win = loadScripts(['js/modules/audio/audio-manager.js'], {
        document,
        globals: {
            Audio: world.Audio,
            FileReader: FakeFileReader,
            Brisel: { Utils: { showMessage: (text, type) => toasts.push({ text, type }) }, logger: { warn() {}, error() {} } },
        },
    });
    const settings = settingsSpy(stored);
    let changes = 0;
    const audio = new win.Brisel.AudioManager({ settingsManager: settings, onSettingsChange: () => changes++ });
    audio.initialize();
    return { win, audio, world, toasts, document, settings, changes: () => changes };
}

const flush = () => new Promise((resolve) => setImmediate(resolve));

describe('built-in tones', () => {
    test('each tone is the prescribed WAV file, byte for byte', () => {
        const { audio } = setup();
        const tones = [
            ['default-beep', 440, 0.3, 0.5, '經典提示音'],
            ['notification-ding', 800, 0.4, 0.4, '通知鈴聲'],
            ['soft-chime', 523, 0.5, 0.3, '輕柔鐘聲'],
        ];
        for (const [id, frequency, length, amplitude, name] of tones) {
            const record = audio.getAudioById(id);
            assert.equal(record.name, name);
            assert.equal(record.mimeType, 'audio/wav');
            assert.equal(record.isDefault, true);
            const bytes = Buffer.from(record.data, 'base64');
            assert.equal(record.data, bytes.toString('base64'), 'canonical Base64 of ' + id);
            assert.ok(bytes.equals(expectedTone(frequency, length, amplitude)), id + ' bytes');
        }
    });

    test('the default beep: 26504 bytes, first sample 0, fading to half its amplitude', () => {
        const { audio } = setup();
        const bytes = Buffer.from(audio.getAudioById('default-beep').data, 'base64');
        assert.equal(bytes.length, 44 + 2 * 13230);
        assert.equal(bytes.readUInt32LE(4), 36 + 2 * 13230);
        assert.equal(bytes.readUInt32LE(40), 2 * 13230);
        assert.equal(bytes.readInt16LE(44), 0);
        const samples = (from, count) => Array.from({ length: count }, (_, i) => Math.abs(bytes.readInt16LE(44 + 2 * (from + i))));
        const period = Math.ceil(44100 / 440);
        const startPeak = Math.max(...samples(0, period));
        const endPeak = Math.max(...samples(13230 - period, period));
        assert.ok(Math.abs(startPeak / 16383 - 1) < 0.01, 'start peak ' + startPeak);
        assert.ok(Math.abs(endPeak / startPeak - 0.5) < 0.01, 'end/start ' + endPeak / startPeak);
    });

    // With the browser's btoa the bytes go to it in chunks of 32768; without
    // it the page's own writer does the work.
    for (const [name, globals] of [['own writer', {}], ['btoa', { btoa: globalThis.btoa }]]) {
        test('the Base64 writer handles every tail length and chunk edge: ' + name, () => {
            const win = loadScripts(['js/modules/audio/audio-manager.js'], { document: listeningDocument(), globals });
            const encode = win.Brisel.AudioManager.base64Encode;
            for (const length of [0, 1, 2, 3, 4, 5, 255, 32767, 32768, 32769, 65538]) {
                const bytes = Uint8Array.from({ length }, (_, i) => (i * 37 + 11) & 255);
                assert.equal(encode(bytes), Buffer.from(bytes).toString('base64'), 'length ' + length);
            }
        });
    }
});

describe('playing and the autoplay guard', () => {
    test('nothing plays while sounds are off', async () => {
        const { audio, world } = setup({ audioNotificationEnabled: false });
        audio.playNotification();
        audio.playStartupNotification();
        await flush();
        assert.equal(world.played.length, 0);
    });

    test('the selected sound plays at the stored volume; an unknown selection falls back to the beep', async () => {
        const { audio, world } = setup({ audioNotificationEnabled: true, audioNotificationVolume: 30, selectedAudioId: 'gone' });
        audio.playNotification();
        await flush();
        assert.equal(world.played.length, 1);
        assert.equal(world.played[0].src, 'data:audio/wav;base64,' + audio.getAudioById('default-beep').data);
        assert.equal(world.played[0].volume, 0.3);
    });

    test('the start-up sound plays once per page load', async () => {
        const { audio, world } = setup({ audioNotificationEnabled: true });
        audio.playStartupNotification();
        audio.playStartupNotification();
        await flush();
        assert.equal(world.played.length, 1);
    });

    test('a blocked browser: one toast, at most three waiting sounds, the first click plays only the newest', async () => {
        const { audio, world, toasts, document, settings } = setup({ audioNotificationEnabled: true });
        world.mode = 'blocked';
        audio.playNotification();
        await flush();
        assert.equal(audio.autoplayBlocked, true);
        assert.equal(toasts.length, 1);
        assert.equal(toasts[0].type, 'info');
        assert.equal(toasts[0].text, '瀏覽器阻止音效自動播放，請點擊頁面以啟用音效通知');

        // Known blocked and no interaction yet: sounds wait without a try.
        const tried = world.played.length;
        for (const id of ['notification-ding', 'soft-chime', 'notification-ding', 'soft-chime']) {
            settings.values.selectedAudioId = id;
            audio.currentAudioSettings.selectedAudioId = id;
            audio.playNotification();
        }
        await flush();
        assert.equal(world.played.length, tried, 'no play attempt while blocked');
        assert.equal(audio.pendingNotifications.length, 3);
        assert.equal(toasts.length, 1, 'the toast shows once');

        const capture = document.listeners.filter((l) => ['click', 'keydown', 'touchstart'].includes(l.type));
        assert.equal(capture.length, 3);
        assert.ok(capture.every((l) => l.capture === true), 'listened for in the capture phase');

        world.mode = 'ok';
        document.fire('click');
        await flush();
        assert.equal(world.played.length, tried + 1, 'only one sound after the click');
        assert.equal(world.played.at(-1).src, 'data:audio/wav;base64,' + audio.getAudioById('soft-chime').data);
        assert.equal(audio.pendingNotifications.length, 0);
        assert.equal(document.listeners.length, 0, 'interaction listeners removed');

        audio.playNotification();
        await flush();
        assert.equal(world.played.length, tried + 2, 'after the interaction sounds play directly');
    });

    test('other playback failures are dropped without a toast or a waiting sound', async () => {
        const { audio, world, toasts } = setup({ audioNotificationEnabled: true });
        world.mode = 'broken';
        audio.playNotification();
        await flush();
        assert.equal(toasts.length, 0);
        assert.equal(audio.pendingNotifications.length, 0);
        assert.equal(audio.autoplayBlocked, false);
    });

    test('a new sound stops the one playing', async () => {
        const { audio, world } = setup({ audioNotificationEnabled: true });
        await audio.playAudio(audio.getAudioById('soft-chime'));
        await audio.playAudio(audio.getAudioById('default-beep'));
        assert.equal(world.played[0].paused, true);
        assert.equal(world.played[1].paused, false);
    });
});

describe('sound settings', () => {
    test('one change is one save of the four sound keys', async () => {
        const { audio, settings, changes } = setup();
        const keys = ['audioNotificationEnabled', 'audioNotificationVolume', 'customAudios', 'selectedAudioId'];
        const steps = [
            () => audio.setEnabled(true),
            () => audio.setVolume(70),
            () => audio.setSelectedAudio('soft-chime'),
            () => audio.addCustomAudio('Bell', { type: 'audio/wav', content: 'RIFF' }),
        ];
        for (const step of steps) {
            const before = settings.saves.length;
            await step();
            assert.equal(settings.saves.length, before + 1);
            assert.deepEqual(settings.saves.at(-1), keys);
        }
        const id = audio.getSettings().customAudios[0].id;
        audio.removeCustomAudio(id);
        assert.equal(settings.saves.length, 5);
        assert.equal(changes(), 5, 'the card is told after each change');
        assert.deepEqual(
            { enabled: settings.values.audioNotificationEnabled, volume: settings.values.audioNotificationVolume, selected: settings.values.selectedAudioId },
            { enabled: true, volume: 70, selected: 'soft-chime' }
        );
    });

    test('range and id checks', () => {
        const { audio, settings } = setup();
        const cases = [
            [() => audio.setVolume(101), '音量必須在 0-100 之間'],
            [() => audio.setVolume(-1), '音量必須在 0-100 之間'],
            [() => audio.setVolume('loud'), '音量必須在 0-100 之間'],
            [() => audio.setSelectedAudio('nope'), '找不到指定的音效'],
            [() => audio.removeCustomAudio('default-beep'), '找不到指定的音效'],
        ];
        for (const [fn, message] of cases) {
            assert.throws(fn, { message });
        }
        assert.equal(settings.saves.length, 0);
        audio.setVolume(0);
        audio.setVolume(100);
        assert.equal(audio.getSettings().volume, 100);
    });

    test('uploaded sounds: validation, record and stored data', async () => {
        const { audio, settings } = setup();
        const cases = [
            ['', { type: 'audio/wav', content: 'x' }, '音效名稱和檔案不能為空'],
            ['Name', null, '音效名稱和檔案不能為空'],
            ['Name', { type: 'audio/flac', content: 'x' }, '不支援的音效檔案格式'],
            ['經典提示音', { type: 'audio/wav', content: 'x' }, '音效名稱已存在'],
            ['Name', { type: 'audio/ogg', unreadable: true }, '檔案讀取失敗'],
        ];
        for (const [name, file, message] of cases) {
            await assert.rejects(audio.addCustomAudio(name, file), { message }, message);
        }
        assert.equal(settings.saves.length, 0);

        const record = await audio.addCustomAudio('  ding ', { type: 'audio/mpeg', content: 'ID3' });
        assert.equal(record.name, 'ding');
        assert.equal(record.data, Buffer.from('ID3').toString('base64'));
        assert.equal(record.mimeType, 'audio/mpeg');
        assert.equal(record.isDefault, false);
        assert.match(record.id, /^audio_\d+_[0-9a-z]{9}$/);
        assert.ok(!Number.isNaN(Date.parse(record.createdAt)));
        assert.deepEqual(plain(settings.values.customAudios), [plain(record)]);
        await assert.rejects(audio.addCustomAudio('ding', { type: 'audio/wav', content: 'x' }), { message: '音效名稱已存在' });
        assert.deepEqual(plain(audio.getAllAudios().map((a) => a.id)), ['default-beep', 'notification-ding', 'soft-chime', record.id]);
    });

    test('removing the selected custom sound selects the default beep', async () => {
        const { audio, settings } = setup();
        const record = await audio.addCustomAudio('mine', { type: 'audio/wav', content: 'x' });
        audio.setSelectedAudio(record.id);
        audio.removeCustomAudio(record.id);
        assert.equal(audio.getSettings().selectedAudioId, 'default-beep');
        assert.equal(settings.values.selectedAudioId, 'default-beep');
        assert.deepEqual(plain(settings.values.customAudios), []);
    });

    test('stored settings load with sane fallbacks; getSettings is a copy', () => {
        const { audio } = setup({ audioNotificationEnabled: 'yes', audioNotificationVolume: 'x', customAudios: {} });
        const settings = audio.getSettings();
        assert.deepEqual(plain(settings), { enabled: false, volume: 50, selectedAudioId: 'default-beep', customAudios: [] });
        settings.customAudios.push({});
        assert.equal(audio.getSettings().customAudios.length, 0);
    });
});

// ---- On the page the real binary serves ----

const browser = useBrowser();

const openPage = (settings) => openSettingsTab(browser(), settings);

describe('sound card on the feedback page', { skip }, () => {
    test('switch, volume and choice; one save per change', async () => {
        const app = await openPage({ audioNotificationEnabled: false, audioNotificationVolume: 50 });
        const { page } = app;
        try {
            assert.equal(await page.textContent('.audio-settings .settings-card-title span'), '音效通知设置');
            for (const id of ['#audioVolumeSlider', '#audioSelect', '#audioTestButton', '#audioUploadButton']) {
                assert.equal(await page.isDisabled(id), true, id + ' while off');
            }
            assert.deepEqual(await page.$$eval('#audioSelect option', (o) => o.map((e) => e.textContent)), ['经典提示音 (默认)', '通知铃声 (默认)', '轻柔钟声 (默认)']);
            assert.equal(await page.getAttribute('#audioSelect option:first-child', 'data-translation-key'), 'audio.notification.defaultBeep');

            await page.click('#audioNotificationEnabled');
            assert.deepEqual(await lastToast(page), { text: '音效通知设置已更新', type: 'success' });
            assert.equal(await page.getAttribute('#audioNotificationEnabled', 'class'), 'toggle-btn active');
            assert.equal(await page.isDisabled('#audioSelect'), false);

            await savesSettled(page);
            const before = app.saves.length;
            await page.$eval('#audioVolumeSlider', (el) => {
                for (const v of ['60', '61', '62']) {
                    el.value = v;
                    el.dispatchEvent(new Event('input', { bubbles: true }));
                }
            });
            await savesSettled(page);
            const steps = app.saves.slice(before);
            assert.deepEqual(steps.map((s) => s.audioNotificationVolume), [60, 61, 62], 'three steps, three saves');
            assert.ok(steps.every((s) => s.audioNotificationEnabled === true && Array.isArray(s.customAudios) && s.selectedAudioId !== undefined));
            assert.equal(await page.textContent('#audioVolumeValue'), '62%');

            await page.selectOption('#audioSelect', 'soft-chime');
            assert.deepEqual(await lastToast(page), { text: '音效已选择', type: 'success' });
            assert.equal((await app.stored()).selectedAudioId, 'soft-chime');
            assert.deepEqual(app.errors, []);
        } finally {
            await app.close();
        }
    });

    test('uploading, naming, playing and deleting a custom sound', async () => {
        const app = await openPage({ audioNotificationEnabled: true });
        const { page } = app;
        try {
            assert.equal(await page.textContent('#audioCustomList'), '🎵尚未上传任何自定义音效');
            await page.setInputFiles('#audioUploadInput', { name: 'ding.mp3', mimeType: 'audio/mpeg', buffer: Buffer.from('ID3 fake') });
            await page.waitForSelector('#audioNameModalOverlay');
            assert.equal(await page.inputValue('#audioNameInput'), 'ding');
            assert.equal(await page.getAttribute('#audioNameInput', 'maxlength'), '50');
            await page.fill('#audioNameInput', '   ');
            await page.press('#audioNameInput', 'Enter');
            await page.waitForSelector('#audioNameModalOverlay', { state: 'detached' });
            await page.waitForSelector('.audio-custom-item');
            assert.deepEqual(await lastToast(page), { text: '音效上传成功: ding', type: 'success' });
            assert.equal(await page.textContent('.audio-item-name'), 'ding');
            assert.match(await page.textContent('.audio-item-meta'), /^创建于: .+ \| 格式: audio\/mpeg$/);
            assert.equal(await page.inputValue('#audioUploadInput'), '', 'file input cleared');
            assert.equal(await page.textContent('#audioUploadButton'), '📁 选择文件');
            const stored = (await app.stored()).customAudios;
            assert.equal(stored.length, 1);
            assert.equal(stored[0].data, Buffer.from('ID3 fake').toString('base64'));

            const id = stored[0].id;
            await page.selectOption('#audioSelect', id);
            page.once('dialog', (dialog) => {
                assert.equal(dialog.message(), '确定要删除音效 "ding" 吗？');
                dialog.accept();
            });
            await page.click('.audio-delete-btn');
            assert.deepEqual(await lastToast(page), { text: '音效已删除', type: 'success' });
            assert.equal(await page.inputValue('#audioSelect'), 'default-beep');
            assert.equal((await app.stored()).selectedAudioId, 'default-beep');

            // A second upload cancelled with Escape stores nothing.
            await page.setInputFiles('#audioUploadInput', { name: 'other.wav', mimeType: 'audio/wav', buffer: Buffer.from('RIFF') });
            await page.waitForSelector('#audioNameModalOverlay');
            await page.keyboard.press('Escape');
            await page.waitForSelector('#audioNameModalOverlay', { state: 'detached' });
            assert.equal((await app.stored()).customAudios.length, 0);
            assert.deepEqual(app.errors, []);
        } finally {
            await app.close();
        }
    });
});
