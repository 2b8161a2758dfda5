/**
 * The browser-notification card of the Settings tab
 * (`Brisel.NotificationSettings`): permission status, switch, trigger mode
 * and a test button. The trigger and test rows show only while
 * notifications are on and permitted.
 */
(function () {
    'use strict';

    const Brisel = (window.Brisel = window.Brisel || {});
    const { escapeText: escapeHtml, toast, setSwitch } = Brisel.Utils;

    const TRIGGERS = [
        { value: 'focusLost', key: 'notification.trigger.focusLost', text: '視窗失去焦點時' },
        { value: 'tabSwitch', key: 'notification.trigger.tabSwitch', text: '切換到其他分頁時' },
        { value: 'background', key: 'notification.trigger.background', text: '頁面在背景時' },
        { value: 'always', key: 'notification.trigger.always', text: '總是通知' },
    ];

    // Shared helpers of utils.js, which loads after this script: looked up on each call.

    function icon(name) {
        return '<svg class="icon"><use href="#icon-' + name + '"></use></svg>';
    }

    class NotificationSettings {
        constructor(options = {}) {
            this.container = options.container || null;
            this.notificationManager = options.notificationManager || null;
            this.t = typeof options.t === 'function' ? options.t : null;
            this._onVisibility = () => this.refresh();
        }

        text(key, fallback) {
            const translate = this.t || (window.i18nManager && typeof window.i18nManager.t === 'function'
                ? (k, f) => window.i18nManager.t(k, f)
                : null);
            if (translate) {
                const value = translate(key, fallback);
                if (typeof value === 'string' && value !== '' && value !== key) {
                    return value;
                }
            }
            return fallback;
        }

        _el(id) {
            return this.container ? this.container.querySelector('#' + id) : null;
        }

        _span(key, fallback) {
            return '<span data-i18n="' + key + '">' + escapeHtml(this.text(key, fallback)) + '</span>';
        }

        initialize() {
            const container = typeof this.container === 'string' ? document.querySelector(this.container) : this.container;
            if (!container || !this.notificationManager) {
                return false;
            }
            this.container = container;
            const triggers = TRIGGERS.map((trigger) =>
                '<label class="trigger-option"><input type="radio" name="notificationTrigger" value="' + trigger.value + '">' +
                '<span class="trigger-option-text" data-i18n="' + trigger.key + '">' + escapeHtml(this.text(trigger.key, trigger.text)) + '</span></label>'
            ).join('');
            container.innerHTML =
                '<div class="setting-item">' +
                '<div class="setting-info">' +
                '<div class="setting-label">' + this._span('notification.settingLabel', '桌面通知') + '</div>' +
                '<div class="setting-description">' + this._span('notification.description', '有新會話時顯示瀏覽器桌面通知') + '</div>' +
                '<div id="permissionStatus" class="permission-status"></div>' +
                '</div>' +
                '<div class="setting-control"><button type="button" id="notificationToggle" class="toggle-btn" role="switch" aria-checked="false" aria-label="切换浏览器通知" data-i18n-aria-label="aria.toggleNotification"></button></div>' +
                '</div>' +
                '<div class="setting-item notification-dependent" data-row="trigger">' +
                '<div class="setting-info">' +
                '<div class="setting-label">' + this._span('notification.triggerTitle', '通知觸發時機') + '</div>' +
                '<div class="setting-description">' + this._span('notification.triggerDescription', '選擇在什麼情況下顯示新會話通知') + '</div>' +
                '<div class="notification-trigger-options">' + triggers + '</div>' +
                '</div>' +
                '</div>' +
                '<div class="setting-item notification-dependent" data-row="test">' +
                '<div class="setting-info">' +
                '<div class="setting-label">' + this._span('notification.testTitle', '測試通知') + '</div>' +
                '<div class="setting-description">' + this._span('notification.testDescription', '發送一條測試通知以確認設定正常') + '</div>' +
                '</div>' +
                '<div class="setting-control"><button type="button" id="testNotification" class="btn btn-secondary btn-small" data-i18n="notification.test">' +
                escapeHtml(this.text('notification.test', '發送測試')) + '</button></div>' +
                '</div>';

            this._el('notificationToggle').addEventListener('click', () => this._toggle());
            container.querySelectorAll('input[name="notificationTrigger"]').forEach((radio) => {
                radio.addEventListener('change', () => {
                    if (radio.checked && this.notificationManager.setTriggerMode(radio.value)) {
                        toast(this.text('notification.triggerModeUpdated', '通知觸發模式已更新'), 'success');
                    }
                });
            });
            this._el('testNotification').addEventListener('click', () => this.notificationManager.testNotification());
            document.addEventListener('visibilitychange', this._onVisibility);

            this.refresh();
            const i18n = window.i18nManager;
            if (i18n && typeof i18n.applyTranslations === 'function') {
                try {
                    i18n.applyTranslations();
                } catch (error) {
                    (Brisel.logger || console).warn('套用翻譯失敗:', error && error.message ? error.message : String(error));
                }
            }
            return true;
        }

        refresh() {
            if (!this.container || !this._el('permissionStatus')) {
                return;
            }
            const settings = this.notificationManager.getSettings();
            const status = this._el('permissionStatus');
            const toggle = this._el('notificationToggle');
            let key;
            let fallback;
            let cls;
            let iconName;
            if (!settings.browserSupported) {
                key = 'notification.notSupported';
                fallback = '您的瀏覽器不支援通知功能';
                cls = 'status-unsupported';
                iconName = 'x-circle';
            } else if (settings.permission === 'granted') {
                key = 'notification.permissionGranted';
                fallback = '已授權';
                cls = 'status-granted';
                iconName = 'check-circle';
            } else if (settings.permission === 'denied') {
                key = 'notification.permissionDeniedStatus';
                fallback = '已拒絕（請在瀏覽器設定中修改）';
                cls = 'status-denied';
                iconName = 'x-circle';
            } else {
                key = 'notification.permissionDefault';
                fallback = '尚未設定';
                cls = 'status-default';
                iconName = 'pause';
            }
            status.className = 'permission-status ' + cls;
            status.innerHTML = icon(iconName) + '<span>' + escapeHtml(this.text(key, fallback)) + '</span>';
            toggle.disabled = !settings.browserSupported;
            setSwitch(toggle, settings.enabled && settings.browserSupported);

            const showDependent = settings.enabled && settings.permission === 'granted' && settings.browserSupported;
            this.container.querySelectorAll('.notification-dependent').forEach((row) => {
                row.style.display = showDependent ? '' : 'none';
            });
            this.container.querySelectorAll('input[name="notificationTrigger"]').forEach((radio) => {
                radio.checked = radio.value === settings.triggerMode;
            });
        }

        async _toggle() {
            const toggle = this._el('notificationToggle');
            const manager = this.notificationManager;
            if (toggle.classList.contains('active')) {
                manager.disable();
                toast(this.text('notification.disabled', '通知已關閉'), 'info');
                this.refresh();
                return;
            }
            try {
                const ok = await manager.enable();
                if (ok) {
                    toast(this.text('notification.enabled', '通知已啟用'), 'success');
                    this.refresh();
                    return;
                }
                setSwitch(toggle, false);
                if (manager.getSettings().permission === 'denied') {
                    toast(this.text('notification.permissionDenied', '瀏覽器已封鎖通知，請在瀏覽器設定中允許'), 'error');
                } else {
                    toast(this.text('notification.permissionRequired', '需要通知權限才能啟用此功能'), 'warning');
                }
                this.refresh();
            } catch (error) {
                setSwitch(toggle, false);
                toast(this.text('notification.enableFailed', '啟用通知失敗'), 'error');
            }
        }

        destroy() {
            document.removeEventListener('visibilitychange', this._onVisibility);
            if (this.container && typeof this.container.innerHTML === 'string') {
                this.container.innerHTML = '';
            }
        }
    }

    Brisel.NotificationSettings = NotificationSettings;
})();
