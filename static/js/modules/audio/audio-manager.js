/**
 * Notification sounds (`Brisel.AudioManager`): three built-in tones that the
 * page synthesises as WAV data, and sounds the user uploads, which live in
 * the page settings (`customAudios`).
 *
 * A browser that blocks autoplay refuses sounds until the user has touched
 * the page; such sounds wait in a short pending list, and the first click,
 * key or touch plays the newest of them.
 *
 * Every change of a sound setting stores the four sound keys in one
 * settings save.
 */
(function () {
    'use strict';

    const Brisel = (window.Brisel = window.Brisel || {});
    const { tr } = Brisel.Utils;

    const SAMPLE_RATE = 44100;
    const DEFAULT_AUDIO_ID = 'default-beep';
    const MAX_PENDING = 3;
    const ALLOWED_TYPES = ['audio/mp3', 'audio/wav', 'audio/ogg', 'audio/mpeg'];
    const INTERACTION_EVENTS = ['click', 'keydown', 'touchstart'];

    const BUILT_IN_TONES = [
        { id: 'default-beep', name: '經典提示音', translationKey: 'audio.notification.defaultBeep', frequency: 440, length: 0.3, amplitude: 0.5 },
        { id: 'notification-ding', name: '通知鈴聲', translationKey: 'audio.notification.notificationDing', frequency: 800, length: 0.4, amplitude: 0.4 },
        { id: 'soft-chime', name: '輕柔鐘聲', translationKey: 'audio.notification.softChime', frequency: 523, length: 0.5, amplitude: 0.3 },
    ];

    const BASE64_ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';

    // A byte-by-byte string build of the three tones (about 140 KB of text)
    // held up the page's start-up; the browser's own encoder does it at once.
    const BINARY_CHUNK = 0x8000;

    function base64Encode(bytes) {
        if (typeof btoa === 'function') {
            let binary = '';
            for (let i = 0; i < bytes.length; i += BINARY_CHUNK) {
                binary += String.fromCharCode.apply(null, bytes.subarray(i, i + BINARY_CHUNK));
            }
            return btoa(binary);
        }
        let out = '';
        let i = 0;
        for (; i + 2 < bytes.length; i += 3) {
            const n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
            out += BASE64_ALPHABET[(n >> 18) & 63] + BASE64_ALPHABET[(n >> 12) & 63] + BASE64_ALPHABET[(n >> 6) & 63] + BASE64_ALPHABET[n & 63];
        }
        const rest = bytes.length - i;
        if (rest === 1) {
            const n = bytes[i] << 16;
            out += BASE64_ALPHABET[(n >> 18) & 63] + BASE64_ALPHABET[(n >> 12) & 63] + '==';
        } else if (rest === 2) {
            const n = (bytes[i] << 16) | (bytes[i + 1] << 8);
            out += BASE64_ALPHABET[(n >> 18) & 63] + BASE64_ALPHABET[(n >> 12) & 63] + BASE64_ALPHABET[(n >> 6) & 63] + '=';
        }
        return out;
    }

    /**
     * A mono 16-bit PCM WAV file at 44100 Hz: a sine of `frequency` whose
     * envelope falls linearly from 1 to 0.5 over `length` seconds.
     */
    function generateToneWav(frequency, length, amplitude) {
        const count = Math.floor(SAMPLE_RATE * length);
        const buffer = new ArrayBuffer(44 + 2 * count);
        const view = new DataView(buffer);
        const ascii = (offset, text) => {
            for (let i = 0; i < text.length; i++) {
                view.setUint8(offset + i, text.charCodeAt(i));
            }
        };
        ascii(0, 'RIFF');
        view.setUint32(4, 36 + 2 * count, true);
        ascii(8, 'WAVE');
        ascii(12, 'fmt ');
        view.setUint32(16, 16, true);
        view.setUint16(20, 1, true);
        view.setUint16(22, 1, true);
        view.setUint32(24, SAMPLE_RATE, true);
        view.setUint32(28, SAMPLE_RATE * 2, true);
        view.setUint16(32, 2, true);
        view.setUint16(34, 16, true);
        ascii(36, 'data');
        view.setUint32(40, 2 * count, true);
        for (let i = 0; i < count; i++) {
            const t = i / SAMPLE_RATE;
            const envelope = Math.max(0, 1 - (0.5 * t) / length);
            const value = Math.sin(2 * Math.PI * frequency * t) * amplitude * envelope;
            const sample = Math.max(-32768, Math.min(32767, Math.floor(32767 * value)));
            view.setInt16(44 + 2 * i, sample, true);
        }
        return new Uint8Array(buffer);
    }

    function randomBase36(length) {
        let text = '';
        while (text.length < length) {
            text += Math.random().toString(36).slice(2);
        }
        return text.slice(0, length);
    }

    function clone(value) {
        return JSON.parse(JSON.stringify(value));
    }

    function logger() {
        return Brisel.logger || console;
    }

    function readAsDataUrl(file) {
        return new Promise((resolve, reject) => {
            let reader;
            try {
                reader = new FileReader();
            } catch (error) {
                reject(new Error('檔案讀取失敗'));
                return;
            }
            reader.onload = () => resolve(String(reader.result || ''));
            reader.onerror = () => reject(new Error('檔案讀取失敗'));
            try {
                reader.readAsDataURL(file);
            } catch (error) {
                reject(new Error('檔案讀取失敗'));
            }
        });
    }

    class AudioManager {
        constructor(options = {}) {
            this.settingsManager = options.settingsManager || null;
            this.onSettingsChange = typeof options.onSettingsChange === 'function' ? options.onSettingsChange : null;
            this.currentAudioSettings = {
                enabled: false,
                volume: 50,
                selectedAudioId: DEFAULT_AUDIO_ID,
                customAudios: [],
            };
            this.defaultAudios = {};
            for (const tone of BUILT_IN_TONES) {
                this.defaultAudios[tone.id] = {
                    id: tone.id,
                    name: tone.name,
                    translationKey: tone.translationKey,
                    data: base64Encode(generateToneWav(tone.frequency, tone.length, tone.amplitude)),
                    mimeType: 'audio/wav',
                    isDefault: true,
                };
            }
            this.currentAudio = null;
            this.userHasInteracted = false;
            this.autoplayBlocked = false;
            this.pendingNotifications = [];
            this.startupNotificationPlayed = false;
            this._autoplayToastShown = false;
            this._interactionHandler = null;
        }

        /** Loads the sound settings and listens for the first user interaction. */
        initialize() {
            const sm = this.settingsManager;
            if (sm && typeof sm.get === 'function') {
                const s = this.currentAudioSettings;
                s.enabled = sm.get('audioNotificationEnabled', false) === true;
                const volume = Number(sm.get('audioNotificationVolume', 50));
                s.volume = Number.isFinite(volume) ? Math.max(0, Math.min(100, volume)) : 50;
                const selected = sm.get('selectedAudioId', DEFAULT_AUDIO_ID);
                s.selectedAudioId = typeof selected === 'string' && selected ? selected : DEFAULT_AUDIO_ID;
                const custom = sm.get('customAudios', []);
                s.customAudios = Array.isArray(custom) ? clone(custom) : [];
            }
            this._listenForInteraction();
            return this;
        }

        _listenForInteraction() {
            if (this._interactionHandler || typeof document === 'undefined' || typeof document.addEventListener !== 'function') {
                return;
            }
            this._interactionHandler = () => {
                this.userHasInteracted = true;
                this._removeInteractionListeners();
                this._processPending();
            };
            for (const name of INTERACTION_EVENTS) {
                document.addEventListener(name, this._interactionHandler, true);
            }
        }

        _removeInteractionListeners() {
            if (!this._interactionHandler) {
                return;
            }
            for (const name of INTERACTION_EVENTS) {
                document.removeEventListener(name, this._interactionHandler, true);
            }
            this._interactionHandler = null;
        }

        _save() {
            const s = this.currentAudioSettings;
            const values = {
                audioNotificationEnabled: s.enabled,
                audioNotificationVolume: s.volume,
                selectedAudioId: s.selectedAudioId,
                customAudios: clone(s.customAudios),
            };
            const sm = this.settingsManager;
            if (sm) {
                try {
                    if (typeof sm.setMultiple === 'function') {
                        sm.setMultiple(values);
                    } else if (typeof sm.set === 'function') {
                        for (const [key, value] of Object.entries(values)) {
                            sm.set(key, value);
                        }
                    }
                } catch (error) {
                    logger().error('保存音效設定失敗:', error && error.message ? error.message : String(error));
                }
            }
            if (this.onSettingsChange) {
                try {
                    this.onSettingsChange(this.getSettings());
                } catch (error) {
                    logger().error('音效設定回呼失敗:', error && error.message ? error.message : String(error));
                }
            }
        }

        /** Plays the selected sound for a new session (autoplay rules apply). */
        playNotification() {
            if (!this.currentAudioSettings.enabled) {
                return;
            }
            const audio = this.getAudioById(this.currentAudioSettings.selectedAudioId) || this.getAudioById(DEFAULT_AUDIO_ID);
            this._playGuarded(audio);
        }

        /** Plays the selected sound once per page load. */
        playStartupNotification() {
            if (this.startupNotificationPlayed || !this.currentAudioSettings.enabled) {
                return;
            }
            this.startupNotificationPlayed = true;
            this.playNotification();
        }

        _playGuarded(audio) {
            if (!audio) {
                return;
            }
            if (!this.autoplayBlocked || this.userHasInteracted) {
                this.playAudio(audio).then(
                    () => this._processPending(),
                    (error) => {
                        if (error && error.name === 'NotAllowedError') {
                            this.autoplayBlocked = true;
                            this._addPending(audio);
                            this._showAutoplayToast();
                        } else {
                            logger().warn('播放音效失敗:', error && error.message ? error.message : String(error));
                        }
                    }
                );
            } else {
                this._addPending(audio);
            }
        }

        _addPending(audio) {
            this.pendingNotifications.push({ audioData: audio, timestamp: Date.now() });
            while (this.pendingNotifications.length > MAX_PENDING) {
                this.pendingNotifications.shift();
            }
        }

        /** Plays only the newest pending sound and empties the list. */
        _processPending() {
            if (this.pendingNotifications.length === 0) {
                return;
            }
            const newest = this.pendingNotifications[this.pendingNotifications.length - 1];
            this.pendingNotifications = [];
            this.playAudio(newest.audioData).catch((error) => {
                logger().warn('播放音效失敗:', error && error.message ? error.message : String(error));
            });
        }

        _showAutoplayToast() {
            if (this._autoplayToastShown) {
                return;
            }
            this._autoplayToastShown = true;
            const utils = Brisel.Utils;
            if (utils && typeof utils.showMessage === 'function') {
                utils.showMessage(tr('notification.autoplayBlocked', '瀏覽器阻止音效自動播放，請點擊頁面以啟用音效通知'), 'info');
            }
        }

        /** Stops the playing sound and plays `audio`; resolves when playback starts. */
        playAudio(audio) {
            if (!audio || !audio.data) {
                return Promise.reject(new Error('找不到指定的音效'));
            }
            this.stopCurrent();
            let element;
            try {
                element = new Audio('data:' + (audio.mimeType || 'audio/wav') + ';base64,' + audio.data);
                element.volume = Math.max(0, Math.min(1, this.currentAudioSettings.volume / 100));
            } catch (error) {
                return Promise.reject(error);
            }
            this.currentAudio = element;
            try {
                const started = element.play();
                return started && typeof started.then === 'function' ? started : Promise.resolve();
            } catch (error) {
                return Promise.reject(error);
            }
        }

        stopCurrent() {
            const playing = this.currentAudio;
            this.currentAudio = null;
            if (playing) {
                try {
                    playing.pause();
                    playing.currentTime = 0;
                } catch (error) {
                    // A sound that never started has nothing to stop.
                }
            }
        }

        getAudioById(id) {
            if (Object.prototype.hasOwnProperty.call(this.defaultAudios, id)) {
                return Object.assign({}, this.defaultAudios[id]);
            }
            const custom = this.currentAudioSettings.customAudios.find((a) => a.id === id);
            return custom ? Object.assign({}, custom) : null;
        }

        getAllAudios() {
            return BUILT_IN_TONES.map((tone) => Object.assign({}, this.defaultAudios[tone.id])).concat(
                this.currentAudioSettings.customAudios.map((a) => Object.assign({}, a))
            );
        }

        async addCustomAudio(name, file) {
            const cleanName = name === null || name === undefined ? '' : String(name).trim();
            if (!cleanName || !file) {
                throw new Error('音效名稱和檔案不能為空');
            }
            if (!ALLOWED_TYPES.includes(file.type)) {
                throw new Error('不支援的音效檔案格式');
            }
            if (this.getAllAudios().some((a) => a.name === cleanName)) {
                throw new Error('音效名稱已存在');
            }
            const url = await readAsDataUrl(file);
            const comma = url.indexOf(',');
            const data = comma === -1 ? '' : url.slice(comma + 1);
            if (!data) {
                throw new Error('檔案讀取失敗');
            }
            const record = {
                id: 'audio_' + Date.now() + '_' + randomBase36(9),
                name: cleanName,
                data,
                mimeType: file.type,
                createdAt: new Date().toISOString(),
                isDefault: false,
            };
            this.currentAudioSettings.customAudios.push(record);
            this._save();
            return Object.assign({}, record);
        }

        removeCustomAudio(id) {
            const list = this.currentAudioSettings.customAudios;
            const index = list.findIndex((a) => a.id === id);
            if (index === -1) {
                throw new Error('找不到指定的音效');
            }
            list.splice(index, 1);
            if (this.currentAudioSettings.selectedAudioId === id) {
                this.currentAudioSettings.selectedAudioId = DEFAULT_AUDIO_ID;
            }
            this._save();
        }

        setVolume(volume) {
            const value = typeof volume === 'string' && volume.trim() === '' ? NaN : Number(volume);
            if (!Number.isFinite(value) || value < 0 || value > 100) {
                throw new Error('音量必須在 0-100 之間');
            }
            this.currentAudioSettings.volume = value;
            if (this.currentAudio) {
                this.currentAudio.volume = value / 100;
            }
            this._save();
        }

        setEnabled(enabled) {
            this.currentAudioSettings.enabled = Boolean(enabled);
            this._save();
        }

        setSelectedAudio(id) {
            if (!this.getAudioById(id)) {
                throw new Error('找不到指定的音效');
            }
            this.currentAudioSettings.selectedAudioId = id;
            this._save();
        }

        getSettings() {
            return clone(this.currentAudioSettings);
        }
    }

    AudioManager.generateToneWav = generateToneWav;
    AudioManager.base64Encode = base64Encode;
    AudioManager.BUILT_IN_TONES = BUILT_IN_TONES.map((t) => Object.assign({}, t));
    Brisel.AudioManager = AudioManager;
})();
