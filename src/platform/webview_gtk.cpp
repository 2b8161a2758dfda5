// The web-view window on GTK 3 and WebKitGTK 4.1. Both are loaded with
// dlopen when the first window is made; the executable links neither. The
// function pointer types come from the installed headers, so a signature
// that does not match the library is a compile error.
#include "platform/webview.h"

#include <fcntl.h>
#include <unistd.h>

#include <string_view>
#include <system_error>

namespace tovik::platform {

// Works in two stages: reduce the suggestion to a bare file name, then probe `dir` until a free
// name turns up. It only picks a path and creates nothing. "../../.bashrc" is cut to ".bashrc" at
// the last slash and ends as "bashrc" once the leading dot is trimmed.
std::filesystem::path unique_download_path(const std::filesystem::path& dir, std::string_view suggested) {
    // Only the last part of the suggested name, without control characters.
    std::string name(suggested.substr(suggested.find_last_of("/\\") == std::string_view::npos
                                          ? 0
                                          : suggested.find_last_of("/\\") + 1));
    // The parameter is unsigned char because, with a signed char, the bytes of a UTF-8 name from
    // 0x80 up would be negative, pass the `< 0x20` test and be erased.
    std::erase_if(name, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
    while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
    while (!name.empty() && (name.front() == ' ' || name.front() == '.')) name.erase(name.begin());
    // Names made of dots and blanks alone, such as "..", have been trimmed to nothing by now.
    if (name.empty()) name = "download";

    // `name` holds no slash and cannot be ".." at this point, so the join can neither replace
    // `dir` nor climb out of it.
    std::filesystem::path first = dir / name;
    std::error_code ec;
    if (!std::filesystem::exists(first, ec)) return first;
    // The number goes before the last extension only: a taken "a.tar.gz" splits into "a.tar" and
    // ".gz" and gives "a.tar (1).gz". Without an extension `ext` is empty and the number ends the
    // name.
    std::filesystem::path p(name);
    std::string stem = p.stem().string();
    std::string ext = p.extension().string();
    for (int i = 1;; ++i) {
        std::filesystem::path candidate = dir / (stem + " (" + std::to_string(i) + ")" + ext);
        if (!std::filesystem::exists(candidate, ec)) return candidate;
    }
}

}  // namespace tovik::platform

#ifndef TOVIK_HAVE_WEBVIEW_HEADERS

namespace tovik::platform {

struct WebViewLoop {};
// The unique_ptr member needs a complete Impl where the constructor and destructor are defined,
// even though this build never makes one.
struct WebViewWindow::Impl {};

bool EventProxy::post(std::uint32_t) const { return false; }

Result<void> load_web_view_libraries() { return make_error("本程序构建时未带 WebKitGTK 支持"); }

// The constructor is private and this always fails, so no window exists in this build. The
// remaining methods are here so that callers link unchanged.
Result<std::unique_ptr<WebViewWindow>> WebViewWindow::create(const WindowSettings&) {
    return make_error("本程序构建时未带 WebKitGTK 支持");
}
WebViewWindow::WebViewWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebViewWindow::~WebViewWindow() = default;
Result<void> WebViewWindow::attach_web_view(WebViewSettings) { return make_error("本程序构建时未带 WebKitGTK 支持"); }
// A default-made proxy has no loop, which matches post() returning false above.
EventProxy WebViewWindow::proxy() const { return {}; }
void WebViewWindow::set_user_event_handler(std::function<void(std::uint32_t)>) {}
void WebViewWindow::set_close_handler(std::function<void()>) {}
int WebViewWindow::run() { return 0; }
void WebViewWindow::quit(int) {}
void WebViewWindow::minimize() {}
void WebViewWindow::restore() {}
void WebViewWindow::focus() {}

}  // namespace tovik::platform

#else

// Casts through the type-check macros would call into GLib; plain casts
// keep every call going through the loaded function table.
#define G_DISABLE_CAST_CHECKS 1
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#pragma GCC diagnostic pop

namespace tovik::platform {

namespace {

// GTK, GDK, GLib and GObject: looked up through libgtk-3, which pulls the
// others in.
#define TOVIK_GTK_FUNCTIONS(X)  \
    X(g_signal_connect_data)    \
    X(g_idle_add)               \
    X(g_free)                   \
    X(g_filename_to_uri)        \
    X(gtk_init_check)           \
    X(gtk_window_new)           \
    X(gtk_window_set_title)     \
    X(gtk_window_set_default_size) \
    X(gtk_window_set_geometry_hints) \
    X(gtk_window_iconify)       \
    X(gtk_window_deiconify)     \
    X(gtk_window_present)       \
    X(gtk_window_is_active)     \
    X(gtk_widget_show_all)      \
    X(gtk_widget_get_visible)   \
    X(gtk_container_add)        \
    X(gtk_css_provider_new)     \
    X(gtk_css_provider_load_from_data) \
    X(gtk_widget_get_style_context) \
    X(gtk_style_context_add_provider) \
    X(g_object_unref)           \
    X(gtk_widget_realize)       \
    X(gtk_widget_get_window)    \
    X(gdk_window_set_background_rgba) \
    X(gtk_main)                 \
    X(gtk_main_quit)

// WebKitGTK and its JavaScriptCore.
#define TOVIK_WEBKIT_FUNCTIONS(X)                                 \
    X(webkit_user_content_manager_new)                            \
    X(webkit_user_content_manager_register_script_message_handler) \
    X(webkit_user_content_manager_add_script)                     \
    X(webkit_user_script_new)                                     \
    X(webkit_user_script_unref)                                   \
    X(webkit_web_view_new_with_user_content_manager)              \
    X(webkit_web_view_set_background_color)                       \
    X(webkit_web_view_load_uri)                                   \
    X(webkit_web_view_get_context)                                \
    X(webkit_navigation_policy_decision_get_navigation_action)    \
    X(webkit_navigation_action_get_request)                       \
    X(webkit_uri_request_get_uri)                                 \
    X(webkit_policy_decision_ignore)                              \
    X(webkit_javascript_result_get_js_value)                      \
    X(webkit_download_set_destination)                            \
    X(webkit_download_cancel)                                     \
    X(jsc_value_is_string)                                        \
    X(jsc_value_to_string)

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
struct GtkApi {
// The leading `::` picks the header's function rather than the member of the same name being
// declared, so each slot has exactly that function's pointer type.
#define TOVIK_DECLARE(f) decltype(&::f) f = nullptr;
    TOVIK_GTK_FUNCTIONS(TOVIK_DECLARE)
};
// Filled separately from GtkApi, so a window can be shown before the web-view library is loaded.
struct WebKitApi {
    TOVIK_WEBKIT_FUNCTIONS(TOVIK_DECLARE)
#undef TOVIK_DECLARE
};
#pragma GCC diagnostic pop

// Call it straight after the failed dlopen: dlerror() reports the latest failure and clears it, so
// another dl call in between could lose the reason.
std::string dl_failure(const char* file) {
    const char* why = dlerror();
    return std::string("无法加载 ") + file + (why != nullptr ? std::string(": ") + why : std::string());
}

// Fills the slots in list order and stops at the first name the library lacks, leaving the later
// slots null. Callers must therefore not hand out the table when this fails.
Result<void> load_symbols(void* lib, const char* file, std::initializer_list<std::pair<const char*, void**>> slots) {
    for (auto [name, slot] : slots) {
        *slot = dlsym(lib, name);
        // Each name looked up is a function, so a null address can only mean that it is missing.
        if (*slot == nullptr) return make_error(std::string(file) + " 缺少函数 " + name);
    }
    return {};
}

// Makes one entry for load_symbols and expects a local table called `api`. For g_free it yields
// {"g_free", reinterpret_cast<void**>(&api.g_free)}, with the trailing comma separating it from
// the next entry.
#define TOVIK_SLOT(f) {#f, reinterpret_cast<void**>(&api.f)},

// The outcome of the first call is kept, failure included, so a library that was missing once is
// not tried again in this process. The handle is never closed, which keeps the function pointers
// valid until exit.
Result<const GtkApi*> load_gtk() {
    static GtkApi api;
    static std::optional<Result<void>> loaded;
    if (!loaded) {
        constexpr const char* kFile = "libgtk-3.so.0";
        // RTLD_NOW makes unresolved symbols fail here, where they can be reported, instead of at
        // some later call. RTLD_LOCAL keeps the library's symbols out of the global lookup scope.
        void* lib = dlopen(kFile, RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) loaded = Result<void>(make_error(dl_failure(kFile)));
        else loaded = load_symbols(lib, kFile, {TOVIK_GTK_FUNCTIONS(TOVIK_SLOT)});
    }
    // The stored result carries no value, so its error is wrapped again to fit this function's
    // return type. A partly filled table is never returned.
    if (!*loaded) return make_error(loaded->error());
    return &api;
}

// Follows the same load-once scheme as load_gtk(). The jsc_ functions are found through this
// handle too, because dlsym also searches a library's dependencies.
Result<const WebKitApi*> load_webkit() {
    static WebKitApi api;
    static std::optional<Result<void>> loaded;
    if (!loaded) {
        constexpr const char* kFile = "libwebkit2gtk-4.1.so.0";
        void* lib = dlopen(kFile, RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) loaded = Result<void>(make_error(dl_failure(kFile)));
        else loaded = load_symbols(lib, kFile, {TOVIK_WEBKIT_FUNCTIONS(TOVIK_SLOT)});
    }
    if (!*loaded) return make_error(loaded->error());
    return &api;
}

#undef TOVIK_SLOT

// Gives the page window.ipc.postMessage(text) over the "ipc" script
// message handler.
constexpr const char* kIpcShim = R"JS((function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.ipc;
  if (!channel) return;
  var ipc = Object.freeze({
    postMessage: function (message) { channel.postMessage(String(message)); }
  });
  Object.defineProperty(window, 'ipc', { value: ipc, writable: false, configurable: false });
})();)JS";

// The toolkit or its children must never write into this process's
// standard output: point it at /dev/null before anything is loaded.
void silence_stdout() {
    // dup2 does not copy the close-on-exec flag, so helper processes inherit /dev/null as their
    // standard output while the temporary descriptor stays out of them.
    int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    // If descriptor 1 was closed beforehand, open() may have returned 1 itself. Closing it then
    // would undo the redirection.
    if (fd != STDOUT_FILENO) {
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
}

// The cast hides the callback's type from the compiler: its parameters must match the signal's by
// hand, with the instance first and `data` last. No destroy notifier is given, so `data` stays
// owned by the caller and must outlive the signals that use it.
template <class F>
void connect(const GtkApi* gtk, gpointer instance, const char* signal, F callback, gpointer data) {
    gtk->g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(callback), data, nullptr,
                               GConnectFlags(0));
}

}  // namespace

// Kept apart from Impl so that proxies and events still in the queue can hold it after the window
// object is gone.
struct WebViewLoop {
    const GtkApi* gtk = nullptr;
    // Main thread only.
    std::function<void(std::uint32_t)> on_user_event;
};

// The signal handlers receive this object's raw address. It sits on the heap and only the
// unique_ptr to it moves, so the address stays the same from create() onwards.
struct WebViewWindow::Impl {
    const GtkApi* gtk = nullptr;
    // Null until attach_web_view(); the web view's signal handlers rely on it and are connected
    // only after it is set.
    const WebKitApi* webkit = nullptr;
    GtkWidget* window = nullptr;
    GtkWidget* view = nullptr;
    std::shared_ptr<WebViewLoop> loop = std::make_shared<WebViewLoop>();
    std::function<void()> on_close;
    // Keeps the callbacks and download folder that the signal handlers read long after
    // attach_web_view() has returned.
    WebViewSettings web;
    // Stays 0 when the loop ends without quit(), as it does when the user closes a window that has
    // no close handler.
    int exit_code = 0;

    // Gives an empty string when the action, its request or the URI is null, so the callbacks see
    // "" instead of being skipped.
    std::string request_uri(WebKitNavigationAction* action) const {
        if (action == nullptr) return {};
        WebKitURIRequest* request = webkit->webkit_navigation_action_get_request(action);
        const char* uri = request != nullptr ? webkit->webkit_uri_request_get_uri(request) : nullptr;
        return uri != nullptr ? uri : "";
    }
};

namespace {

using Impl = WebViewWindow::Impl;

// One is allocated for each post. Its share of the loop keeps the loop alive until delivery, even
// if the window and the posting proxy are gone.
struct PostedEvent {
    std::shared_ptr<WebViewLoop> loop;
    std::uint32_t event;
};

// Runs on the main thread as an idle callback and takes ownership of the event, freeing it on
// return. With the window destroyed the handler is empty and the event is dropped.
gboolean deliver_event(gpointer data) {
    std::unique_ptr<PostedEvent> posted(static_cast<PostedEvent*>(data));
    if (posted->loop->on_user_event) posted->loop->on_user_event(posted->event);
    // Removing the source is required: a second run would use the event that has just been freed.
    return G_SOURCE_REMOVE;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->on_close) impl->on_close();
    else impl->gtk->gtk_main_quit();
    // Returning FALSE would let GTK go on to destroy the window.
    return TRUE;  // the window stays until the loop ends
}

// Accepts strings only. The shim converts its argument first, so postMessage(5) arrives as "5",
// but a page that calls the underlying message handler directly with an object is ignored here.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (!impl->web.on_ipc || result == nullptr) return;
    // The value is borrowed from `result` and must not be released here.
    JSCValue* value = impl->webkit->webkit_javascript_result_get_js_value(result);
    if (value == nullptr || !impl->webkit->jsc_value_is_string(value)) return;
    char* text = impl->webkit->jsc_value_to_string(value);
    if (text == nullptr) return;
    // Copied so that WebKit's buffer can be freed before the callback runs, whatever the callback
    // does.
    std::string message(text);
    impl->gtk->g_free(text);
    impl->web.on_ipc(message);
}

// TRUE tells WebKit that the decision has been made here, FALSE leaves it to WebKit's default
// handling. Each path that returns TRUE must therefore have settled `decision` first.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const WebKitApi* wk = impl->webkit;
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* nav = reinterpret_cast<WebKitNavigationPolicyDecision*>(decision);
            std::string uri = impl->request_uri(wk->webkit_navigation_policy_decision_get_navigation_action(nav));
            // Without an on_navigation callback every navigation is allowed.
            if (!impl->web.on_navigation || impl->web.on_navigation(uri)) return FALSE;  // WebKit goes ahead
            wk->webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
            auto* nav = reinterpret_cast<WebKitNavigationPolicyDecision*>(decision);
            std::string uri = impl->request_uri(wk->webkit_navigation_policy_decision_get_navigation_action(nav));
            if (impl->web.on_new_window) impl->web.on_new_window(uri);
            // Ignored whether or not a callback is set; the callback is only told the address and
            // has no say.
            wk->webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        // Decisions about responses take this path and keep WebKit's default.
        default:
            return FALSE;
    }
}

// window.open() asks for a new view directly; none is made.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->web.on_new_window) impl->web.on_new_window(impl->request_uri(action));
    // A null view tells WebKit that no window was opened.
    return nullptr;
}

// Every path either sets a destination or cancels the download, then returns TRUE so that no other
// handler chooses a place for it.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (!impl->web.download_dir) {
        impl->webkit->webkit_download_cancel(download);
        return TRUE;
    }
    std::error_code ec;
    std::filesystem::create_directories(*impl->web.download_dir, ec);
    // A missing suggestion becomes "", which unique_download_path turns into "download".
    auto path = unique_download_path(*impl->web.download_dir, suggested != nullptr ? suggested : "");
    // WebKitGTK 4.1 takes the destination as a file URI rather than a path. The conversion fails
    // for a relative path, so a relative download_dir ends in the cancel below.
    gchar* uri = impl->gtk->g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (uri == nullptr) {
        impl->webkit->webkit_download_cancel(download);
        return TRUE;
    }
    impl->webkit->webkit_download_set_destination(download, uri);
    impl->gtk->g_free(uri);
    return TRUE;
}

// The destination is asked for on each download object, so the handler has to be connected anew
// for every download that starts.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    connect(impl->gtk, download, "decide-destination", on_decide_destination, impl);
}

}  // namespace

// Uses the same cached loaders as create() and attach_web_view(), so calling it early makes those
// reuse its outcome. GTK is tried first, and its error is the one reported if both are missing.
Result<void> load_web_view_libraries() {
    if (auto gtk = load_gtk(); !gtk) return make_error(gtk.error());
    if (auto webkit = load_webkit(); !webkit) return make_error(webkit.error());
    return {};
}

// g_idle_add may be called from any thread and wakes the default main context, which gtk_main()
// runs. Events posted before run() wait in the queue until it starts.
bool EventProxy::post(std::uint32_t event) const {
    if (!loop_ || loop_->gtk == nullptr) return false;
    // Ownership of the new event passes to deliver_event, which deletes it.
    loop_->gtk->g_idle_add(deliver_event, new PostedEvent{loop_, event});
    return true;
}

WebViewWindow::WebViewWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Proxies may still hold the loop, so the handler is cleared to stop queued events from calling
// into objects that went away with the window. A later post() still returns true, but its event
// does nothing.
WebViewWindow::~WebViewWindow() {
    if (impl_) impl_->loop->on_user_event = nullptr;
}

namespace {

// The window's own background in place of the theme's, from its first frame:
// the display server fills the new window with it before the toolkit has
// drawn anything, and the toolkit draws it until the web view covers it.
void paint_background(const GtkApi* g, GtkWidget* window, const Colour& c) {
    // The native window does not exist until the widget is realized. Doing this before the window
    // is shown gets the colour in place for the first frame.
    g->gtk_widget_realize(window);
    if (GdkWindow* native = g->gtk_widget_get_window(window)) {
        // GDK wants fractions from 0 to 1: a channel of 51 becomes 0.2 and 255 becomes 1.0.
        const GdkRGBA rgba{c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0};
        g->gdk_window_set_background_rgba(native, &rgba);
    }
    GtkCssProvider* css = g->gtk_css_provider_new();
    if (css == nullptr) return;
    const std::string rule = "window { background-color: rgba(" + std::to_string(c.red) + "," + std::to_string(c.green) +
                             "," + std::to_string(c.blue) + "," + std::to_string(c.alpha / 255.0) + "); }";
    // A provider whose rule fails to parse is not attached, and the native background set above
    // remains.
    if (g->gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr)) {
        g->gtk_style_context_add_provider(g->gtk_widget_get_style_context(window),
                                          reinterpret_cast<GtkStyleProvider*>(css),
                                          GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    // Drops only this function's reference; the style context holds its own when the provider was
    // added.
    g->g_object_unref(css);
}

}  // namespace

// The order matters: output is silenced before any library code can run, GTK is initialised before
// any widget is made, and the background is painted before the window is shown.
Result<std::unique_ptr<WebViewWindow>> WebViewWindow::create(const WindowSettings& settings) {
    silence_stdout();
    auto gtk = load_gtk();
    if (!gtk) return make_error(gtk.error());
    const GtkApi* g = *gtk;
    // Unlike gtk_init(), which ends the process when there is no display, this reports the
    // failure.
    if (!g->gtk_init_check(nullptr, nullptr)) return make_error("无法连接到显示服务器");

    auto impl = std::make_unique<Impl>();
    impl->gtk = g;
    // post() refuses while this is null, so it is set before any proxy can be handed out.
    impl->loop->gtk = g;
    GtkWidget* w = g->gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (w == nullptr) return make_error("gtk_window_new 失败");
    impl->window = w;
    auto* win = reinterpret_cast<GtkWindow*>(w);
    g->gtk_window_set_title(win, settings.title.c_str());
    g->gtk_window_set_default_size(win, settings.width, settings.height);
    // When just one minimum is given the other stays 0 and does not constrain that side.
    if (settings.min_width > 0 || settings.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = settings.min_width;
        hints.min_height = settings.min_height;
        g->gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    // `impl` is moved into the window object below, but the Impl it points to stays put, so this
    // pointer remains good.
    connect(g, w, "delete-event", on_delete_event, impl.get());
    paint_background(g, w, settings.background);
    g->gtk_widget_show_all(w);
    // make_unique cannot reach the private constructor, hence the plain new.
    return std::unique_ptr<WebViewWindow>(new WebViewWindow(std::move(impl)));
}

// Everything the page can trigger is set up before the address is loaded: settings, message
// channel, scripts, then policy and download handlers. Moving the load earlier could let the first
// page run without them.
Result<void> WebViewWindow::attach_web_view(WebViewSettings settings) {
    Impl& s = *impl_;
    auto webkit = load_webkit();
    if (!webkit) return make_error(webkit.error());
    const WebKitApi* wk = *webkit;
    s.webkit = wk;
    // Stored before any signal is connected, because the handlers read their callbacks from here.
    s.web = std::move(settings);

    WebKitUserContentManager* content = wk->webkit_user_content_manager_new();
    if (content == nullptr) return make_error("webkit_user_content_manager_new 失败");
    // The part after "::" limits the handler to the channel named "ipc". It must match the name
    // registered below and the one the shim looks up. Connecting before registering leaves no gap
    // in which a message could be missed.
    connect(s.gtk, content, "script-message-received::ipc", on_script_message, &s);
    if (!wk->webkit_user_content_manager_register_script_message_handler(content, "ipc"))
        return make_error("无法注册 ipc 消息通道");
    std::vector<std::string> scripts{kIpcShim};
    scripts.insert(scripts.end(), s.web.init_scripts.begin(), s.web.init_scripts.end());
    // Scripts run in the order they are added, which is what puts the shim ahead of init_scripts.
    // The two null lists passed for each script mean no address is singled out or excluded.
    for (const std::string& source : scripts) {
        WebKitUserScript* script =
            wk->webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        if (script == nullptr) return make_error("webkit_user_script_new 失败");
        wk->webkit_user_content_manager_add_script(content, script);
        // The content manager keeps its own reference, so the local one is released.
        wk->webkit_user_script_unref(script);
    }

    // The content manager, like the view, lives as long as the process.
    GtkWidget* view = wk->webkit_web_view_new_with_user_content_manager(content);
    if (view == nullptr) return make_error("webkit_web_view_new 失败");
    s.view = view;
    auto* web_view = reinterpret_cast<WebKitWebView*>(view);
    const Colour& c = s.web.background;
    GdkRGBA background{c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0};
    wk->webkit_web_view_set_background_color(web_view, &background);
    connect(s.gtk, view, "decide-policy", on_decide_policy, &s);
    connect(s.gtk, view, "create", on_create, &s);
    // Downloads are announced by the context, not by the view, so this signal is connected there.
    if (WebKitWebContext* context = wk->webkit_web_view_get_context(web_view))
        connect(s.gtk, context, "download-started", on_download_started, &s);

    s.gtk->gtk_container_add(reinterpret_cast<GtkContainer*>(s.window), view);
    s.gtk->gtk_widget_show_all(s.window);
    wk->webkit_web_view_load_uri(web_view, s.web.url.c_str());
    return {};
}

EventProxy WebViewWindow::proxy() const { return EventProxy(impl_->loop); }

// The handler is looked up at delivery, so a replacement also receives events that were posted
// earlier and are still queued. It is read without a lock, so set it on the main thread.
void WebViewWindow::set_user_event_handler(std::function<void(std::uint32_t)> handler) {
    impl_->loop->on_user_event = std::move(handler);
}

// An empty handler brings back the default, where closing the window ends the loop.
void WebViewWindow::set_close_handler(std::function<void()> handler) { impl_->on_close = std::move(handler); }

int WebViewWindow::run() {
    impl_->gtk->gtk_main();
    return impl_->exit_code;
}

// The code is stored first because run() reads it once the loop has ended. gtk_main_quit() only
// asks the innermost running loop to stop, so the current callback still finishes, and it has to
// be called while the loop runs.
void WebViewWindow::quit(int code) {
    impl_->exit_code = code;
    impl_->gtk->gtk_main_quit();
}

// Minimising and restoring are requests to the window manager, so the window's state may change
// only after the call has returned.
void WebViewWindow::minimize() { impl_->gtk->gtk_window_iconify(reinterpret_cast<GtkWindow*>(impl_->window)); }

void WebViewWindow::restore() { impl_->gtk->gtk_window_deiconify(reinterpret_cast<GtkWindow*>(impl_->window)); }

void WebViewWindow::focus() {
    const GtkApi* g = impl_->gtk;
    auto* win = reinterpret_cast<GtkWindow*>(impl_->window);
    // A window just un-minimised still reads as minimised until the window
    // manager answers; presenting it then is what the caller wants anyway.
    if (g->gtk_widget_get_visible(impl_->window) && !g->gtk_window_is_active(win)) g->gtk_window_present(win);
}

}  // namespace tovik::platform

#endif
