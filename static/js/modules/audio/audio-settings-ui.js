/**
 * The sound card of the Settings tab (`Brisel.AudioSettingsUI`): switch,
 * volume, choice and test of the sound, upload of custom sounds (with a
 * name dialog) and the list of uploaded sounds.
 */
(function () {
    'use strict';

    const Brisel = (window.Brisel = window.Brisel || {});
    const { tr, escapeText: escapeHtml, toast, errorText, setSwitch } = Brisel.Utils;

    const NAME_MAX_LENGTH = 50;
    const SELECT_DELAY_MS = 100;

    // Shared helpers of utils.js, which loads after this script: looked up on each call.

    function baseName(fileName) {
        const name = String(fileName || '');
        const dot = name.lastIndexOf('.');
        return dot > 0 ? name.slice(0, dot) : name;
    }

    // Texts of the card: key -> built-in text.
    const TEXTS = {
        'audio.notification.title': '音效通知設定',
        'audio.notification.description': '有新的 MCP 調用時播放提示音',
        'audio.notification.enabled': '啟用音效通知',
        'audio.notification.enabledDesc': '收到新的回饋請求時播放所選音效',
        'audio.notification.volume': '音量',
        'audio.notification.selectAudio': '選擇音效',
        'audio.notification.testPlay': '試聽',
        'audio.notification.uploadCustom': '上傳自訂音效',
        'audio.notification.chooseFile': '選擇檔案',
        'audio.notification.supportedFormats': '支援 MP3、WAV、OGG 格式',
        'audio.notification.customAudios': '自訂音效',
        'audio.notification.default': '預設',
        'audio.notification.noCustomAudios': '尚未上傳任何自訂音效',
        'audio.notification.created': '建立於',
        'audio.notification.format': '格式',
        'audio.notification.enterAudioName': '輸入音效名稱',
        'audio.notification.audioName': '音效名稱',
        'audio.notification.audioNamePlaceholder': '請輸入音效名稱...',
        'audio.notification.audioNameHint': '名稱不能與現有音效重複',
        'audio.notification.nameRequired': '音效名稱不能為空',
        'audio.notification.uploading': '上傳中...',
        'audio.notification.uploadSuccess': '音效上傳成功: ',
        'audio.notification.deleteConfirm': '確定要刪除音效 "{name}" 嗎？',
        'audio.notification.deleteSuccess': '音效已刪除',
        'audio.notification.enabledChanged': '音效通知設定已更新',
        'audio.notification.audioSelected': '音效已選擇',
        'audio.notification.testPlaying': '正在播放測試音效',
        'audio.notification.audioNotFound': '找不到選擇的音效',
        'buttons.cancel': '取消',
        'buttons.ok': '確定',
    };

    class AudioSettingsUI {
        constructor(options = {}) {
            this.container = options.container || null;
            this.audioManager = options.audioManager || null;
            this.t = typeof options.t === 'function' ? options.t : null;
            this.root = null;
            this.pendingFile = null;
            this.uploading = false;
            this._releaseFocus = null;
        }

        text(key, fallback) {
            const builtIn = fallback !== undefined ? fallback : Object.prototype.hasOwnProperty.call(TEXTS, key) ? TEXTS[key] : key;
            const translate = this.t || (window.i18nManager && typeof window.i18nManager.t === 'function'
                ? (k, f) => window.i18nManager.t(k, f)
                : null);
            if (translate) {
                const value = translate(key, builtIn);
                if (typeof value === 'string' && value !== '' && value !== key) {
                    return value;
                }
            }
            return builtIn;
        }

        _el(id) {
            return this.root ? this.root.querySelector('#' + id) : null;
        }

        initialize() {
            const container = typeof this.container === 'string' ? document.querySelector(this.container) : this.container;
            if (!container || !this.audioManager) {
                return false;
            }
            this.container = container;
            const root = document.createElement('div');
            root.className = 'settings-card audio-settings';
            root.innerHTML =
                '<div class="settings-card-header"><h3 class="settings-card-title">' +
                '<svg class="icon"><use href="#icon-bell"></use></svg><span data-audio-text="audio.notification.title"></span></h3></div>' +
                '<div class="settings-card-body">' +
                '<div class="setting-description audio-card-description" data-audio-text="audio.notification.description"></div>' +
                this._row('audio.notification.enabled', 'audio.notification.enabledDesc',
                    '<button type="button" id="audioNotificationEnabled" class="toggle-btn" role="switch" aria-checked="false"></button>', 'audioNotificationEnabled') +
                this._row('audio.notification.volume', null,
                    '<div class="audio-volume-control"><input type="range" id="audioVolumeSlider" min="0" max="100" step="1">' +
                    '<span id="audioVolumeValue"></span></div>', 'audioVolumeSlider') +
                this._row('audio.notification.selectAudio', null,
                    '<div class="audio-select-group"><select id="audioSelect" class="form-select"></select>' +
                    '<button type="button" id="audioTestButton" class="btn btn-secondary btn-small" data-audio-text="audio.notification.testPlay"></button></div>', 'audioSelect') +
                this._row('audio.notification.uploadCustom', null,
                    '<div class="audio-upload-group"><input type="file" id="audioUploadInput" accept="audio/mp3,audio/wav,audio/ogg" style="display: none;">' +
                    '<button type="button" id="audioUploadButton" class="btn btn-secondary btn-small"></button>' +
                    '<span class="audio-upload-hint" data-audio-text="audio.notification.supportedFormats"></span></div>', 'audioUploadButton') +
                '<div class="audio-custom-section"><div class="audio-custom-title" data-audio-text="audio.notification.customAudios"></div>' +
                '<div id="audioCustomList" class="audio-custom-list"></div></div>' +
                '</div>';
            container.appendChild(root);
            this.root = root;
            this._bind();
            this.audioManager.onSettingsChange = () => this.refreshUI();
            this.updateTranslations();
            return true;
        }

        /** A settings row whose label names the control `controlId`. */
        _row(labelKey, descKey, control, controlId) {
            return '<div class="setting-item"><div class="setting-info">' +
                '<label class="setting-label" for="' + controlId + '" data-audio-text="' + labelKey + '"></label>' +
                (descKey ? '<div class="setting-description" data-audio-text="' + descKey + '"></div>' : '') +
                '</div><div class="setting-control">' + control + '</div></div>';
        }

        _bind() {
            const manager = this.audioManager;
            this._el('audioNotificationEnabled').addEventListener('click', () => {
                try {
                    manager.setEnabled(!manager.getSettings().enabled);
                    toast(this.text('audio.notification.enabledChanged'), 'success');
                } catch (error) {
                    toast(errorText(error), 'error');
                }
                this.refreshUI();
            });
            const slider = this._el('audioVolumeSlider');
            slider.addEventListener('input', () => {
                try {
                    manager.setVolume(Number(slider.value));
                } catch (error) {
                    toast(errorText(error), 'error');
                }
                this._el('audioVolumeValue').textContent = manager.getSettings().volume + '%';
            });
            const select = this._el('audioSelect');
            select.addEventListener('change', () => {
                try {
                    manager.setSelectedAudio(select.value);
                    toast(this.text('audio.notification.audioSelected'), 'success');
                } catch (error) {
                    select.value = manager.getSettings().selectedAudioId;
                    toast(errorText(error), 'error');
                }
            });
            this._el('audioTestButton').addEventListener('click', () => {
                const audio = manager.getAudioById(select.value);
                if (!audio) {
                    toast(this.text('audio.notification.audioNotFound'), 'error');
                    return;
                }
                manager.playAudio(audio).catch((error) => (Brisel.logger || console).warn('試聽失敗:', errorText(error)));
                toast(this.text('audio.notification.testPlaying'), 'success');
            });
            const input = this._el('audioUploadInput');
            this._el('audioUploadButton').addEventListener('click', () => {
                if (!this.uploading) {
                    input.click();
                }
            });
            input.addEventListener('change', () => {
                const file = input.files && input.files[0];
                if (file) {
                    this.showNameDialog(file);
                }
            });
            this._el('audioCustomList').addEventListener('click', (event) => {
                const button = event.target && event.target.closest ? event.target.closest('button[data-audio-id]') : null;
                if (!button) {
                    return;
                }
                const id = button.getAttribute('data-audio-id');
                if (button.classList.contains('audio-play-btn')) {
                    const audio = manager.getAudioById(id);
                    if (audio) {
                        manager.playAudio(audio).catch((error) => (Brisel.logger || console).warn('播放失敗:', errorText(error)));
                    }
                } else if (button.classList.contains('audio-delete-btn')) {
                    this._delete(id);
                }
            });
        }

        /** Redraws every control from the manager's settings. */
        refreshUI() {
            if (!this.root) {
                return;
            }
            const manager = this.audioManager;
            const settings = manager.getSettings();
            setSwitch(this._el('audioNotificationEnabled'), settings.enabled);
            const slider = this._el('audioVolumeSlider');
            slider.value = String(settings.volume);
            this._el('audioVolumeValue').textContent = settings.volume + '%';

            const select = this._el('audioSelect');
            select.innerHTML = '';
            for (const audio of manager.getAllAudios()) {
                const option = document.createElement('option');
                option.value = audio.id;
                if (audio.isDefault) {
                    option.textContent = this.text(audio.translationKey, audio.name) + ' (' + this.text('audio.notification.default') + ')';
                    option.setAttribute('data-audio-id', audio.id);
                    option.setAttribute('data-is-default', 'true');
                    option.setAttribute('data-translation-key', audio.translationKey);
                } else {
                    option.textContent = audio.name;
                }
                select.appendChild(option);
            }
            select.value = settings.selectedAudioId;

            const list = this._el('audioCustomList');
            const custom = settings.customAudios;
            if (custom.length === 0) {
                list.innerHTML = '<div class="audio-empty-state"><div>🎵</div><div>' +
                    escapeHtml(this.text('audio.notification.noCustomAudios')) + '</div></div>';
            } else {
                list.innerHTML = custom.map((audio) => {
                    const created = audio.createdAt ? new Date(audio.createdAt).toLocaleDateString() : '';
                    return '<div class="audio-custom-item" data-audio-id="' + escapeHtml(audio.id) + '">' +
                        '<div class="audio-item-info"><div class="audio-item-name">' + escapeHtml(audio.name) + '</div>' +
                        '<div class="audio-item-meta">' + escapeHtml(this.text('audio.notification.created')) + ': ' + escapeHtml(created) +
                        ' | ' + escapeHtml(this.text('audio.notification.format')) + ': ' + escapeHtml(audio.mimeType) + '</div></div>' +
                        '<div class="audio-item-actions">' +
                        '<button type="button" class="audio-play-btn" title="播放" data-audio-id="' + escapeHtml(audio.id) + '">▶️</button>' +
                        '<button type="button" class="audio-delete-btn" title="刪除" data-audio-id="' + escapeHtml(audio.id) + '">🗑️</button>' +
                        '</div></div>';
                }).join('');
            }

            const off = !settings.enabled;
            slider.disabled = off;
            select.disabled = off;
            this._el('audioTestButton').disabled = off;
            this._el('audioUploadButton').disabled = off || this.uploading;
        }

        /** Rewrites the card's own texts in the current language, then redraws. */
        updateTranslations() {
            if (!this.root) {
                return;
            }
            this.root.querySelectorAll('[data-audio-text]').forEach((node) => {
                node.textContent = this.text(node.getAttribute('data-audio-text'));
            });
            this._drawUploadButton();
            this.refreshUI();
        }

        _drawUploadButton() {
            const button = this._el('audioUploadButton');
            if (!button) {
                return;
            }
            button.textContent = this.uploading
                ? '⏳ ' + this.text('audio.notification.uploading')
                : '📁 ' + this.text('audio.notification.chooseFile');
        }

        _delete(id) {
            const audio = this.audioManager.getAudioById(id);
            if (!audio) {
                toast(this.text('audio.notification.audioNotFound'), 'error');
                return;
            }
            const question = this.text('audio.notification.deleteConfirm').split('{name}').join(audio.name);
            if (typeof window.confirm === 'function' && !window.confirm(question)) {
                return;
            }
            try {
                this.audioManager.removeCustomAudio(id);
                toast(this.text('audio.notification.deleteSuccess'), 'success');
            } catch (error) {
                toast(errorText(error), 'error');
            }
            this.refreshUI();
        }

        /** Asks for the name of an uploaded file, then uploads it. */
        showNameDialog(file) {
            this.closeNameDialog();
            this.pendingFile = file;
            const suggested = baseName(file.name);
            const overlay = document.createElement('div');
            overlay.id = 'audioNameModalOverlay';
            overlay.className = 'audio-modal-overlay';
            overlay.innerHTML =
                '<div class="audio-modal" role="dialog" aria-modal="true" aria-labelledby="audioNameModalTitle">' +
                '<div class="audio-modal-header"><span class="audio-modal-title" id="audioNameModalTitle">' + escapeHtml(this.text('audio.notification.enterAudioName')) + '</span>' +
                '<button type="button" class="audio-modal-close" aria-label="' + escapeHtml(tr('buttons.close', '关闭')) + '">×</button></div>' +
                '<div class="audio-modal-body">' +
                '<label for="audioNameInput">' + escapeHtml(this.text('audio.notification.audioName')) + '</label>' +
                '<input type="text" id="audioNameInput" class="form-input" maxlength="' + NAME_MAX_LENGTH + '" placeholder="' +
                escapeHtml(this.text('audio.notification.audioNamePlaceholder')) + '">' +
                '<div class="audio-modal-hint">' + escapeHtml(this.text('audio.notification.audioNameHint')) + '</div>' +
                '</div>' +
                '<div class="audio-modal-footer">' +
                '<button type="button" class="btn btn-secondary" data-action="cancel">' + escapeHtml(this.text('buttons.cancel')) + '</button>' +
                '<button type="button" class="btn btn-primary" data-action="ok">' + escapeHtml(this.text('buttons.ok')) + '</button>' +
                '</div></div>';
            document.body.appendChild(overlay);
            const input = overlay.querySelector('#audioNameInput');
            input.value = suggested.slice(0, NAME_MAX_LENGTH);

            const confirm = () => {
                const typed = input.value.trim();
                const name = typed || suggested.trim();
                if (!name) {
                    toast(this.text('audio.notification.nameRequired'), 'error');
                    return;
                }
                const chosen = this.pendingFile;
                this.closeNameDialog({ keepFile: true });
                this._upload(name, chosen);
            };
            const cancel = () => this.closeNameDialog();

            overlay.querySelector('.audio-modal-close').addEventListener('click', cancel);
            overlay.querySelector('[data-action="cancel"]').addEventListener('click', cancel);
            overlay.querySelector('[data-action="ok"]').addEventListener('click', confirm);
            overlay.addEventListener('click', (event) => {
                if (event.target === overlay) {
                    cancel();
                }
            });
            input.addEventListener('keydown', (event) => {
                if (event.key === 'Enter') {
                    event.preventDefault();
                    confirm();
                }
            });
            this._releaseFocus = Brisel.Utils.DOM.holdFocus(overlay.querySelector('.audio-modal'), cancel);
            setTimeout(() => {
                if (input.isConnected !== false) {
                    input.focus();
                    input.select();
                }
            }, SELECT_DELAY_MS);
        }

        closeNameDialog(options = {}) {
            const overlay = document.getElementById('audioNameModalOverlay');
            if (overlay && overlay.parentNode) {
                overlay.parentNode.removeChild(overlay);
            }
            if (this._releaseFocus) {
                this._releaseFocus();
                this._releaseFocus = null;
            }
            if (!options.keepFile) {
                this.pendingFile = null;
                this._clearFileInput();
            }
        }

        _clearFileInput() {
            const input = this._el('audioUploadInput');
            if (input) {
                input.value = '';
            }
        }

        async _upload(name, file) {
            this.uploading = true;
            const button = this._el('audioUploadButton');
            if (button) {
                button.disabled = true;
            }
            this._drawUploadButton();
            try {
                await this.audioManager.addCustomAudio(name, file);
                toast(this.text('audio.notification.uploadSuccess') + name, 'success');
            } catch (error) {
                toast(errorText(error), 'error');
            } finally {
                // Cleared either way, so choosing the same file again fires `change`.
                this._clearFileInput();
                this.uploading = false;
                this.pendingFile = null;
                this._drawUploadButton();
                this.refreshUI();
            }
        }
    }

    Brisel.AudioSettingsUI = AudioSettingsUI;
})();
