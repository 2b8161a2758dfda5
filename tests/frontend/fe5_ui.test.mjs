// The prompt list, the prompt dialogs and buttons, the sound card and the
// notification card in headless Chromium, on a throw-away page with the
// markup they attach to. The settings manager is a recording stand-in.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { STATIC_DIR, allLocales } from './harness.mjs';
import { watchBrowserLogs } from '../e2e/failure_log.mjs';

const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const ORIGIN = 'http://tovik-ui.test';
const skip = fs.existsSync(CHROMIUM) ? false : `no Chromium at ${CHROMIUM}`;

const SCRIPTS = [
    'js/i18n.js',
    'js/modules/logger.js',
    'js/modules/utils/dom-utils.js',
    'js/modules/utils/time-utils.js',
    'js/modules/utils/status-utils.js',
    'js/modules/prompt/prompt-manager.js',
    'js/modules/prompt/prompt-modal.js',
    'js/modules/prompt/prompt-settings-ui.js',
    'js/modules/prompt/prompt-input-buttons.js',
    'js/modules/audio/audio-manager.js',
    'js/modules/audio/audio-settings-ui.js',
    'js/modules/notification/notification-manager.js',
    'js/modules/notification/notification-settings.js',
    'js/modules/utils.js',
];

const STYLES = ['css/styles.css', 'css/prompt-management.css', 'css/audio-management.css', 'css/notification-settings.css'];

const BODY = `
<div class="input-group">
  <textarea id="combinedFeedbackText"></textarea>
  <div id="combinedPromptButtons" class="prompt-input-buttons">
    <button type="button" class="prompt-input-btn select-prompt-btn" data-container-index="1"><span class="button-text">Templates</span></button>
    <button type="button" class="prompt-input-btn last-prompt-btn" data-container-index="1"><span class="button-text">Last Used</span></button>
  </div>
</div>
<select id="autoSubmitPromptSelect"><option value="">请选择提示词</option></select>
<div id="promptManagementContainer"></div>
<div id="audioManagementContainer"></div>
<div id="notificationSettingsContainer"></div>`;

// Builds the managers the way the page controller does, over a settings
// manager that records every save.
const BOOT = `
window.saves = [];
window.autoSubmitChanges = [];
const values = JSON.parse(document.getElementById('stored').textContent);
const settingsManager = {
    get(key, fallback) { return Object.prototype.hasOwnProperty.call(values, key) ? values[key] : fallback; },
    set(key, value) { values[key] = value; window.saves.push([key]); return this; },
    setMultiple(obj) { Object.assign(values, obj); window.saves.push(Object.keys(obj).sort()); return this; },
    triggerAutoSubmitStateChange(enabled) { window.autoSubmitChanges.push(enabled); },
};
window.settingsValues = values;
window.bootPage = async function () {
    await window.i18nManager.init();
    const t = (key, fallback) => window.i18nManager.t(key, fallback);
    const app = { isInitialized: false };
    window.feedbackApp = app;
    app.promptManager = new Brisel.Prompt.PromptManager({ settingsManager }).init();
    app.promptModal = new Brisel.Prompt.PromptModal();
    app.promptSettingsUI = new Brisel.Prompt.PromptSettingsUI({ promptManager: app.promptManager, promptModal: app.promptModal, settingsManager });
    app.promptSettingsUI.init('#promptManagementContainer');
    app.promptInputButtons = new Brisel.Prompt.PromptInputButtons({ promptManager: app.promptManager, promptModal: app.promptModal });
    app.promptInputButtons.init(['#combinedFeedbackText']);
    app.audioManager = new Brisel.AudioManager({ settingsManager });
    app.audioManager.initialize();
    app.audioSettingsUI = new Brisel.AudioSettingsUI({ container: document.getElementById('audioManagementContainer'), audioManager: app.audioManager, t });
    app.audioSettingsUI.initialize();
    app.notificationManager = new Brisel.NotificationManager({ t });
    app.notificationManager.initialize();
    app.notificationSettings = new Brisel.NotificationSettings({ container: document.getElementById('notificationSettingsContainer'), notificationManager: app.notificationManager, t });
    app.notificationSettings.initialize();
    window.saves = [];
};`;

// A Notification API whose permission and answer the test decides.
const NOTIFICATION_STUB = `
(() => {
    class FakeNotification {
        constructor(title, options) { (window.shownNotifications = window.shownNotifications || []).push({ title, options }); }
        close() {}
        static async requestPermission() {
            window.permissionRequests = (window.permissionRequests || 0) + 1;
            FakeNotification.permission = window.permissionAnswer || 'default';
            return FakeNotification.permission;
        }
    }
    FakeNotification.permission = window.name || 'default';
    window.Notification = FakeNotification;
})();`;

let browser;

before(async () => {
    if (skip) return;
    const { chromium } = await import('playwright-core');
    browser = watchBrowserLogs(await chromium.launch({
        executablePath: CHROMIUM,
        args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    }));
});

after(async () => {
    if (browser) await browser.close();
});

async function openPage({ stored = {}, permission = 'default' } = {}) {
    const context = await browser.newContext();
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    await page.addInitScript(`window.name = ${JSON.stringify(permission)};` + NOTIFICATION_STUB);
    const styles = STYLES.map((s) => `<link rel="stylesheet" href="/static/${s}">`).join('');
    const html = `<!DOCTYPE html><html lang="zh-CN"><head><meta charset="utf-8">${styles}</head><body>${BODY}
<script type="application/json" id="stored">${JSON.stringify(stored)}</script>
${SCRIPTS.map((s) => `<script src="/static/${s}"></script>`).join('\n')}
<script>${BOOT}</script></body></html>`;
    await page.route(`${ORIGIN}/**`, async (route) => {
        const url = new URL(route.request().url());
        if (url.pathname === '/') {
            return route.fulfill({ contentType: 'text/html', body: html });
        }
        if (url.pathname.startsWith('/static/')) {
            const file = path.join(STATIC_DIR, url.pathname.slice('/static/'.length));
            if (!file.startsWith(STATIC_DIR) || !fs.existsSync(file)) return route.fulfill({ status: 404, body: '' });
            const type = file.endsWith('.css') ? 'text/css' : 'text/javascript';
            return route.fulfill({ contentType: type, body: fs.readFileSync(file) });
        }
        if (url.pathname === '/api/translations') {
            return route.fulfill({ contentType: 'application/json', body: JSON.stringify(allLocales()) });
        }
        return route.fulfill({ contentType: 'application/json', body: '{}' });
    });
    await page.goto(`${ORIGIN}/`);
    await page.evaluate(() => window.bootPage());
    return { page, errors, close: () => context.close() };
}

const lastToast = (page) => page.evaluate(() => {
    const all = document.querySelectorAll('.message');
    const last = all[all.length - 1];
    return last ? { text: last.textContent, type: last.className.replace('message message-', '') } : null;
});

async function addPrompt(page, name, content) {
    await openAddDialog(page);
    await page.fill('#promptName', name);
    await page.fill('#promptContent', content);
    await page.click('#promptModal [data-action="save"]');
}

/** The dialog focuses its first field 100 ms after opening; typing waits for that. */
async function openAddDialog(page) {
    await page.click('#promptAddBtn');
    await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'promptName');
}

describe('prompt templates in the page', { skip }, () => {
    test('adding, refusing, editing and listing prompts', async () => {
        const { page, errors, close } = await openPage();
        assert.equal(await page.textContent('.prompt-empty-text'), '尚无常用提示词');
        assert.equal(await page.isDisabled('.select-prompt-btn'), true);
        assert.equal(await page.getAttribute('.select-prompt-btn', 'title'), '尚无常用提示词');
        assert.equal(await page.getAttribute('.select-prompt-btn', 'data-container-index'), '0');

        await openAddDialog(page);
        assert.equal(await page.textContent('#promptModal .modal-title'), '新增提示词');
        await page.fill('#promptName', 'Foo');
        await page.click('#promptModal [data-action="save"]');
        assert.deepEqual(await lastToast(page), { text: '请填写所有必填字段', type: 'error' });
        assert.equal(await page.locator('#promptModal').count(), 1, 'the dialog stays');
        await page.fill('#promptContent', '  Please go on.  ');
        await page.click('#promptModal [data-action="save"]');
        assert.deepEqual(await lastToast(page), { text: '提示词已新增', type: 'success' });
        await page.waitForSelector('#promptModal', { state: 'detached' });

        await addPrompt(page, 'Foo', 'again');
        assert.deepEqual(await lastToast(page), { text: '提示詞名稱已存在', type: 'error' });
        await page.keyboard.press('Escape');
        await page.waitForSelector('#promptModal', { state: 'detached' });

        assert.deepEqual(await page.$$eval('.prompt-settings-item .prompt-settings-name', (n) => n.map((e) => e.textContent)), ['Foo']);
        assert.equal(await page.textContent('.prompt-settings-content'), 'Please go on.');
        assert.deepEqual(await page.$$eval('#autoSubmitPromptSelect option', (o) => o.map((e) => e.textContent)), ['请选择提示词', 'Foo']);
        assert.equal(await page.isDisabled('.select-prompt-btn'), false);
        assert.equal(await page.getAttribute('.select-prompt-btn', 'title'), '选择常用提示词 (1 个可用)');

        await page.click('.edit-prompt-btn');
        await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'promptName');
        assert.equal(await page.inputValue('#promptName'), 'Foo');
        await page.fill('#promptContent', 'Edited <b>text</b>');
        await page.click('#promptModal [data-action="save"]');
        assert.deepEqual(await lastToast(page), { text: '提示词已更新', type: 'success' });
        assert.equal(await page.textContent('.prompt-settings-content'), 'Edited <b>text</b>', 'content shown as text');
        assert.deepEqual(errors, []);
        await close();
    });

    test('marking a prompt for auto-submit and deleting it', async () => {
        const { page, errors, close } = await openPage({ stored: { autoSubmitEnabled: false, autoSubmitPromptId: null } });
        await addPrompt(page, 'Auto', 'Continue please');
        await addPrompt(page, 'Other', 'Something else');
        await page.waitForSelector('#promptModal', { state: 'detached' });
        await page.click('.prompt-settings-item:first-child .auto-submit-toggle-btn');
        const id = await page.getAttribute('.prompt-settings-item:first-child', 'data-prompt-id');
        assert.equal(await lastToast(page).then((t) => t.text), '已设为自动提交提示词：Auto');
        let state = await page.evaluate(() => ({ values: window.settingsValues, changes: window.autoSubmitChanges }));
        assert.equal(state.values.autoSubmitPromptId, id);
        assert.equal(state.values.autoSubmitEnabled, true);
        assert.deepEqual(state.changes, [true]);
        assert.equal(await page.inputValue('#autoSubmitPromptSelect'), id);
        assert.equal(await page.getAttribute('.prompt-settings-item:first-child', 'class'), 'prompt-settings-item auto-submit-prompt');
        assert.equal(await page.textContent('.prompt-settings-item:first-child .auto-submit-toggle-btn'), '取消自动提交');
        assert.equal(await page.textContent('.prompt-settings-item:last-child .auto-submit-toggle-btn'), '设为自动提交');

        page.once('dialog', (dialog) => {
            assert.equal(dialog.message(), '确定要删除此提示词吗？\n\nAuto');
            dialog.accept();
        });
        await page.click('.prompt-settings-item:first-child .delete-prompt-btn');
        assert.deepEqual(await lastToast(page), { text: '提示词已删除', type: 'success' });
        state = await page.evaluate(() => window.settingsValues);
        assert.equal(state.autoSubmitPromptId, null, 'the list refresh clears the id');
        assert.equal(state.autoSubmitEnabled, true, 'the switch stays');
        assert.equal(await page.inputValue('#autoSubmitPromptSelect'), '');

        page.once('dialog', (dialog) => dialog.dismiss());
        await page.click('.prompt-settings-item .delete-prompt-btn');
        assert.equal(await page.locator('.prompt-settings-item').count(), 1, 'a dismissed question deletes nothing');
        assert.deepEqual(errors, []);
        await close();
    });

    test('the buttons under the text box insert prompts without losing typed text', async () => {
        const { page, errors, close } = await openPage();
        await addPrompt(page, 'First', 'one');
        await addPrompt(page, 'Second', 'two');
        await page.waitForSelector('#promptModal', { state: 'detached' });
        assert.equal(await page.isDisabled('.last-prompt-btn'), true);

        await page.fill('#combinedFeedbackText', 'typed');
        await page.click('.select-prompt-btn');
        assert.equal(await page.textContent('#promptModal .modal-title'), '选择常用提示词');
        assert.deepEqual(await page.$$eval('#promptModal .prompt-item-name', (n) => n.map((e) => e.textContent)), ['Second', 'First'], 'newest first');
        await page.click('#promptModal .prompt-item[data-prompt-id] >> text=First');
        await page.waitForSelector('#promptModal', { state: 'detached' });
        assert.equal(await page.inputValue('#combinedFeedbackText'), 'typed\n\none');
        assert.deepEqual(await lastToast(page), { text: '已套用提示词：First', type: 'success' });
        assert.equal(await page.isDisabled('.last-prompt-btn'), false);
        assert.equal(await page.getAttribute('.last-prompt-btn', 'title'), '使用上次提示词：First');

        await page.fill('#combinedFeedbackText', '');
        await page.click('.last-prompt-btn');
        assert.equal(await page.inputValue('#combinedFeedbackText'), 'one');
        assert.deepEqual(await lastToast(page), { text: '已套用上次使用的提示词', type: 'success' });

        await page.click('.select-prompt-btn');
        assert.equal(await page.textContent('#promptModal .prompt-item:first-child .prompt-item-name'), 'First', 'used prompts first');
        await page.click('#promptModal', { position: { x: 5, y: 5 } });
        await page.waitForSelector('#promptModal', { state: 'detached' });
        assert.deepEqual(errors, []);
        await close();
    });
});

describe('sound card in the page', { skip }, () => {
    test('switch, volume and choice; one save per change', async () => {
        const { page, errors, close } = await openPage({ stored: { audioNotificationEnabled: false, audioNotificationVolume: 50 } });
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

        await page.evaluate(() => (window.saves = []));
        await page.$eval('#audioVolumeSlider', (el) => {
            for (const v of ['60', '61', '62']) {
                el.value = v;
                el.dispatchEvent(new Event('input', { bubbles: true }));
            }
        });
        const saves = await page.evaluate(() => window.saves);
        assert.equal(saves.length, 3, 'three steps, three saves');
        assert.ok(saves.every((keys) => keys.join() === 'audioNotificationEnabled,audioNotificationVolume,customAudios,selectedAudioId'));
        assert.equal(await page.textContent('#audioVolumeValue'), '62%');

        await page.selectOption('#audioSelect', 'soft-chime');
        assert.deepEqual(await lastToast(page), { text: '音效已选择', type: 'success' });
        assert.equal(await page.evaluate(() => window.settingsValues.selectedAudioId), 'soft-chime');
        assert.deepEqual(errors, []);
        await close();
    });

    test('uploading, naming, playing and deleting a custom sound', async () => {
        const { page, errors, close } = await openPage({ stored: { audioNotificationEnabled: true } });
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
        const stored = await page.evaluate(() => window.settingsValues.customAudios);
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
        assert.equal(await page.evaluate(() => window.settingsValues.selectedAudioId), 'default-beep');

        // A second upload cancelled with Escape stores nothing.
        await page.setInputFiles('#audioUploadInput', { name: 'other.wav', mimeType: 'audio/wav', buffer: Buffer.from('RIFF') });
        await page.waitForSelector('#audioNameModalOverlay');
        await page.keyboard.press('Escape');
        await page.waitForSelector('#audioNameModalOverlay', { state: 'detached' });
        assert.equal((await page.evaluate(() => window.settingsValues.customAudios)).length, 0);
        assert.deepEqual(errors, []);
        await close();
    });
});

describe('notification card in the page', { skip }, () => {
    test('switching on asks for permission and shows the trigger choices', async () => {
        const { page, errors, close } = await openPage({ permission: 'default' });
        assert.equal(await page.getAttribute('#permissionStatus', 'class'), 'permission-status status-default');
        assert.equal(await page.textContent('#permissionStatus'), '尚未设置');
        assert.equal(await page.isVisible('[data-row="trigger"]'), false);

        await page.evaluate(() => (window.permissionAnswer = 'granted'));
        await page.click('#notificationToggle');
        await page.waitForFunction(() => document.querySelector('#notificationToggle').classList.contains('active'));
        assert.deepEqual(await lastToast(page), { text: '通知已启用', type: 'success' });
        assert.equal(await page.textContent('#permissionStatus'), '已授权');
        assert.equal(await page.isVisible('[data-row="trigger"]'), true);
        assert.equal(await page.isChecked('input[name="notificationTrigger"][value="focusLost"]'), true);

        await page.check('input[name="notificationTrigger"][value="always"]');
        assert.deepEqual(await lastToast(page), { text: '通知触发模式已更新', type: 'success' });
        assert.deepEqual(await page.evaluate(() => [localStorage.notificationsEnabled, localStorage.notificationTriggerMode]), ['true', 'always']);

        // In "always" mode a visible, focused page still gets the notification.
        await page.evaluate(() => window.feedbackApp.notificationManager.notifyNewSession('s1', 'D:\\work'));
        assert.deepEqual(await page.evaluate(() => window.shownNotifications.map((n) => [n.title, n.options.body, n.options.icon])), [
            ['MCP AI Tovik - 新会话', '准备就绪: D:\\work', `${ORIGIN}/static/icon-192.png`],
        ]);

        await page.click('#notificationToggle');
        assert.deepEqual(await lastToast(page), { text: '通知已关闭', type: 'info' });
        assert.equal(await page.isVisible('[data-row="trigger"]'), false);
        assert.equal(await page.evaluate(() => localStorage.notificationsEnabled), 'false');
        assert.deepEqual(errors, []);
        await close();
    });

    test('a refused permission keeps the switch off', async () => {
        const cases = [
            ['denied', 'denied', { text: '浏览器已阻止通知，请在浏览器设置中允许', type: 'error' }, '已拒绝（请在浏览器设置中修改）'],
            ['default', 'default', { text: '需要通知权限才能启用此功能', type: 'warning' }, '尚未设置'],
        ];
        for (const [permission, answer, toastSeen, statusText] of cases) {
            const { page, errors, close } = await openPage({ permission });
            await page.evaluate((a) => (window.permissionAnswer = a), answer);
            await page.click('#notificationToggle');
            await page.waitForFunction(() => document.querySelectorAll('.message').length > 0);
            assert.deepEqual(await lastToast(page), toastSeen, permission);
            assert.equal(await page.getAttribute('#notificationToggle', 'class'), 'toggle-btn');
            assert.equal(await page.textContent('#permissionStatus'), statusText);
            assert.equal(await page.evaluate(() => window.permissionRequests || 0), permission === 'denied' ? 0 : 1);
            assert.deepEqual(errors, []);
            await close();
        }
    });
});
