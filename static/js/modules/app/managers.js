/**
 * The managers of the feedback page controller (`Brisel.FeedbackApp`,
 * js/app.js) that the page can do without: settings (a stand-in in memory
 * keeps the defaults, saving nothing), prompts, sounds, desktop
 * notifications and the text box's remembered height. Each is built only
 * when its script is there; the controller's start-up catches a failure of
 * any but the settings and goes on without it.
 *
 * Its operations go onto the controller's prototype when js/app.js loads
 * (`Brisel.FeedbackAppParts`), so this script loads before it.
 */
(function () {
    'use strict';

    const Brisel = (window.Brisel = window.Brisel || {});
    const { tr, byId, errorText } = Brisel.Utils;

    const TEXTAREA_HEIGHT_DEBOUNCE_MS = 500;

    /**
     * Settings stand-in for a page without the settings manager: defaults
     * in memory, nothing saved.
     */
    function memorySettings() {
        const values = {
            layoutMode: 'combined-horizontal',
            autoClose: true,
            imageSizeLimit: 0,
            enableBase64Detail: false,
            autoSubmitEnabled: false,
            autoSubmitTimeout: 30,
            autoSubmitPromptId: null,
            sessionTimeoutEnabled: false,
            sessionTimeoutSeconds: 3600,
            autoCommandEnabled: true,
            commandOnNewSession: '',
            commandOnFeedbackSubmit: '',
        };
        return {
            currentSettings: values,
            loadSettings: async () => values,
            get: (key, fallback) => (Object.prototype.hasOwnProperty.call(values, key) ? values[key] : fallback),
            set(key, value) {
                values[key] = value;
                return this;
            },
            setMultiple(object) {
                Object.assign(values, object);
                return this;
            },
            getAutoSubmitSettings: () => ({
                enabled: values.autoSubmitEnabled,
                timeout: values.autoSubmitTimeout,
                promptId: values.autoSubmitPromptId,
            }),
            applyToUI() {},
            setupEventListeners() {},
        };
    }

    const methods = {
        _buildSettingsManager() {
            const callbacks = {
                onSettingsChange: (settings) => this._onSettingsChange(settings),
                onLanguageChange: (language) => this._onLanguageChange(language),
                onAutoSubmitStateChange: (enabled, settings) => this.handleAutoSubmitStateChange(enabled, settings),
            };
            if (typeof Brisel.SettingsManager === 'function') {
                try {
                    this.settingsManager = new Brisel.SettingsManager(callbacks);
                    return;
                } catch (error) {
                    this.logger.warn('设置管理器创建失败:', errorText(error));
                }
            } else {
                this.logger.warn('设置管理器不可用，使用默认设置');
            }
            this.settingsManager = memorySettings();
        },

        async _buildPromptManagers() {
            const Prompt = Brisel.Prompt;
            if (!Prompt || typeof Prompt.PromptManager !== 'function') {
                return;
            }
            this.promptManager = new Prompt.PromptManager({ settingsManager: this.settingsManager });
            await this.promptManager.init();
            if (typeof Prompt.PromptModal === 'function') {
                this.promptModal = new Prompt.PromptModal();
            }
            if (typeof Prompt.PromptSettingsUI === 'function') {
                this.promptSettingsUI = new Prompt.PromptSettingsUI({
                    promptManager: this.promptManager,
                    promptModal: this.promptModal,
                    settingsManager: this.settingsManager,
                });
                await this.promptSettingsUI.init('#promptManagementContainer');
            }
            if (typeof Prompt.PromptInputButtons === 'function') {
                this.promptInputButtons = new Prompt.PromptInputButtons({
                    promptManager: this.promptManager,
                    promptModal: this.promptModal,
                });
                await this.promptInputButtons.init(['#combinedFeedbackText']);
            }
        },

        async _buildAudioManagers() {
            if (typeof Brisel.AudioManager !== 'function') {
                return;
            }
            this.audioManager = new Brisel.AudioManager({ settingsManager: this.settingsManager });
            await this.audioManager.initialize();
            if (typeof Brisel.AudioSettingsUI === 'function') {
                this.audioSettingsUI = new Brisel.AudioSettingsUI({
                    container: byId('audioManagementContainer'),
                    audioManager: this.audioManager,
                    t: (key, fallback) => tr(key, fallback),
                });
                await this.audioSettingsUI.initialize();
            }
        },

        async _buildNotificationManagers() {
            if (typeof Brisel.NotificationManager !== 'function') {
                return;
            }
            const t = (key, fallback) => tr(key, fallback);
            this.notificationManager = new Brisel.NotificationManager({ t });
            await this.notificationManager.initialize();
            const container = byId('notificationSettingsContainer');
            if (typeof Brisel.NotificationSettings === 'function' && container) {
                this.notificationSettings = new Brisel.NotificationSettings({
                    container,
                    notificationManager: this.notificationManager,
                    t,
                });
                await this.notificationSettings.initialize();
            }
        },

        _buildTextareaHeightManager() {
            if (typeof Brisel.TextareaHeightManager !== 'function') {
                return;
            }
            this.textareaHeightManager = new Brisel.TextareaHeightManager({
                settingsManager: this.settingsManager,
                debounceDelay: TEXTAREA_HEIGHT_DEBOUNCE_MS,
            });
            this.textareaHeightManager.initialize();
            this.textareaHeightManager.registerTextarea('combinedFeedbackText', 'combinedFeedbackTextHeight');
        },
    };

    const parts = (Brisel.FeedbackAppParts = Brisel.FeedbackAppParts || {});
    parts.managers = methods;
})();
