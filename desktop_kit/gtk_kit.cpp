/*
 * Runs the desktop kit on GTK 3, WebKitGTK and AppIndicator. try_create_gtk_kit connects to the
 * display and builds the kit, which then creates windows, trays and dialogs on request. Signal
 * handlers turn what the user and the pages do into calls on the base Kit, keyed by window label
 * or tray id. A page message is stored as a pending reply, passed to the base class and answered
 * later through finish_page_reply. Work posted for the main thread wakes the GTK loop through an
 * idle source. Handlers hold plain pointers to their objects, so they have to be disconnected
 * before those objects die.
 */
#include "desktop_kit/gtk_kit.hpp"

#include <cmath>
#include <map>
#include <set>

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include "desktop_kit/display_loss.hpp"
#include "desktop_kit/log.hpp"
#include "desktop_kit/main_queue.hpp"
#include "desktop_kit/origin.hpp"

namespace desktop_kit {
namespace {

// Declared ahead because the window class keeps a reference to the kit, whose full definition
// follows it.
class GtkKit;

// Shared error text for requests that reach a window object after its GTK window was destroyed.
std::string gone_text(const std::string& label) { return "window \"" + label + "\" is closed"; }

// Both sides must lie between 1 and 100000, so 0.5 x 600 is refused and 800 x 600 passes. The
// upper bound also keeps the rounded value in `pixels` well within an int.
bool valid_size(Size size) {
    return std::isfinite(size.width) && std::isfinite(size.height) && size.width >= 1 && size.height >= 1 &&
           size.width <= 100000 && size.height <= 100000;
}

// Rounds to the nearest whole pixel, halves away from zero: 799.5 becomes 800 and 799.4 becomes
// 799. Callers check the size with `valid_size` first. No scale factor is applied, since GTK 3
// takes window sizes in logical pixels and scales them itself.
int pixels(double logical) { return static_cast<int>(std::lround(logical)); }

// One window with its web view. Lives on the main thread; owned by the kit.
class GtkNativeWindow final : public NativeWindow {
public:
    GtkNativeWindow(GtkKit& kit, std::string label) : kit_(kit), label_(std::move(label)) {}
    ~GtkNativeWindow() override;

    // Does the GTK work that the constructor leaves out, so that a failure can be returned. Call
    // it once, before the other methods; an object whose build failed can still be destroyed.
    Result<void> build(const WindowSpec& spec, WebKitWebContext* context, const std::vector<std::string>& scripts);

    Result<void> show() override;
    Result<void> unminimize() override;
    Result<void> focus() override;
    Result<void> set_title(const std::string& title) override;
    Result<void> set_inner_size(Size size) override;
    Result<void> set_min_inner_size(Size size) override;
    void close() override;
    std::optional<std::string> url() const override;
    void deliver_event(std::string_view event, const std::string& payload_json) override;

private:
    void disconnect();
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self);

    GtkKit& kit_;
    std::string label_;
    GtkWidget* window_ = nullptr;  // null once destroyed
    // Borrowed: the GTK window owns the view as its child, so this is cleared together with
    // `window_`.
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;  // our reference
};

// The back-end proper. It owns what the windows share (the web context), the dialogs on screen and
// the page calls waiting for an answer, and it opens protected methods of the base class to the
// signal handlers of windows and trays.
class GtkKit final : public Kit {
public:
    explicit GtkKit(KitOptions options);
    ~GtkKit() override;
    std::string_view backend_name() const override { return "gtk"; }

    // Entry points for the native windows' signal handlers.
    void window_close_requested(const std::string& label) { native_close_requested(label); }
    void window_destroyed(const std::string& label) { native_window_destroyed(label); }
    bool allow_navigation(const std::string& label, std::string_view url) { return navigation_allowed(label, url); }
    void committed(const std::string& label) { page_committed(label); }
    void page_message(const std::string& label, JSCValue* value, WebKitScriptMessageReply* reply);
    void tray_item_clicked(const std::string& tray_id, const std::string& item_id) {
        tray_item_activated(tray_id, item_id);
    }

protected:
    Result<std::unique_ptr<NativeWindow>> create_native_window(const WindowSpec& spec) override;
    void finish_page_reply(std::uint64_t reply_id, const Result<Json>& outcome) override;
    void show_message_box(const MessageBoxSpec& spec, DialogReply<int> reply) override;
    void show_folder_chooser(DialogReply<std::optional<std::string>> reply) override;
    Result<std::unique_ptr<NativeTray>> create_native_tray(const TraySpec& spec) override;
    Result<void> set_clipboard_text(const std::string& text) override;
    void run_native_loop() override;
    void quit_native_loop() override;

private:
    // Holds one counted reference to each object, released when the call is answered or the kit is
    // destroyed. The context is kept because the answer's JavaScript value has to be created in
    // it.
    struct PendingReply {
        WebKitScriptMessageReply* reply;
        JSCContext* context;
    };

    static void serve_asset(WebKitURISchemeRequest* request, gpointer assets);

    // A dialog's answer, owned by its "response" handler: freed with the dialog, which fails an
    // unanswered reply.
    template <class T>
    struct OpenDialog {
        DialogReply<T> reply;
    };
    template <class T>
    static void free_open_dialog(gpointer data, GClosure*) {
        // Runs when the "response" handler is removed, at the latest when the dialog is destroyed.
        // GLib needs a plain function here, so there is one instance per answer type.
        delete static_cast<OpenDialog<T>*>(data);
    }
    static void on_message_response(GtkDialog* dialog, gint response, gpointer data);
    static void on_folder_response(GtkDialog* dialog, gint response, gpointer data);
    static void on_dialog_destroyed(GtkWidget* dialog, gpointer kit);
    void present_dialog(GtkWidget* dialog);
    // Destroys the dialogs still open, which wakes their askers with an error.
    void close_dialogs();

    // Shared by all windows, so the asset scheme is registered once. This is our own reference.
    WebKitWebContext* context_ = nullptr;
    // Dialogs presented and not yet destroyed. The pointers are not counted references: the
    // "destroy" handler takes each one out before it goes stale.
    std::set<GtkWidget*> dialogs_;
    // Page calls not yet answered, keyed by the id from `next_reply_id`.
    std::map<std::uint64_t, PendingReply> replies_;
};

// ---- GtkNativeWindow ----------------------------------------------------------------------------------

GtkNativeWindow::~GtkNativeWindow() {
    // Handlers are disconnected before the window is destroyed, so this path does not enter
    // `on_destroy` and reports nothing to the kit. After a user's close, or a build that failed
    // early, `window_` is already null and only `content_` may be left.
    if (window_) {
        GtkWidget* window = window_;
        disconnect();
        window_ = nullptr;
        view_ = nullptr;
        gtk_widget_destroy(window);
    }
    // The content manager can outlive the window because we hold our own reference. Disconnecting
    // again is harmless when `disconnect` already ran: no handler matches any more.
    if (content_) {
        g_signal_handlers_disconnect_by_data(content_, this);
        g_object_unref(content_);
    }
}

// Removes the handlers that carry this object as their data. It reads the member pointers, so call
// it before they are cleared.
void GtkNativeWindow::disconnect() {
    if (window_) g_signal_handlers_disconnect_by_data(window_, this);
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    if (content_) g_signal_handlers_disconnect_by_data(content_, this);
}

Result<void> GtkNativeWindow::build(const WindowSpec& spec, WebKitWebContext* context,
                                    const std::vector<std::string>& scripts) {
    // Checked before anything is created, so a refused size leaves every pointer null for the
    // destructor.
    if (!valid_size(spec.inner_size) || (spec.min_inner_size && !valid_size(*spec.min_inner_size))) {
        return support::unexpected("invalid size for window \"" + spec.label + "\"");
    }
    std::string channel(page_bridge_channel);

    content_ = webkit_user_content_manager_new();
    for (const auto& source : scripts) {
        // Top frame and document start: the scripts run before the page's own scripts and are not
        // injected into embedded frames. The content manager keeps its own reference, so ours is
        // dropped right after adding.
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content_, script);
        webkit_user_script_unref(script);
    }
    // The part after "::" is a signal detail: the handler gets only messages posted on this
    // channel. It is connected before the channel is registered, so no message can arrive while
    // nobody listens.
    std::string signal = "script-message-with-reply-received::" + channel;
    g_signal_connect(content_, signal.c_str(), G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, channel.c_str(), nullptr);

    // The context and the content manager can be set only while the view is being constructed,
    // hence g_object_new with properties.
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content_, nullptr));
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "script-dialog", G_CALLBACK(on_script_dialog), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), pixels(spec.inner_size.width), pixels(spec.inner_size.height));
    // Cannot fail here: the size was checked above and `window_` is already set, which this call
    // requires.
    if (spec.min_inner_size) (void)set_min_inner_size(*spec.min_inner_size);
    // The container takes over the view's floating reference; from here the view lives and dies
    // with the window.
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

    gtk_widget_show_all(window_);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    // Loading comes last, so that the very first navigation already passes the policy and load
    // handlers and finds the user scripts in place.
    webkit_web_view_load_uri(view_, app_url(spec.page).c_str());
    return {};
}

Result<void> GtkNativeWindow::show() {
    if (!window_) return support::unexpected(gone_text(label_));
    gtk_widget_show_all(window_);
    return {};
}

Result<void> GtkNativeWindow::unminimize() {
    if (!window_) return support::unexpected(gone_text(label_));
    gtk_window_deiconify(GTK_WINDOW(window_));
    return {};
}

// Asks the window manager to raise the window and give it the keyboard. Success means that the
// request was made, not that the window manager granted it.
Result<void> GtkNativeWindow::focus() {
    if (!window_) return support::unexpected(gone_text(label_));
    gtk_window_present(GTK_WINDOW(window_));
    return {};
}

Result<void> GtkNativeWindow::set_title(const std::string& title) {
    if (!window_) return support::unexpected(gone_text(label_));
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    return {};
}

// Sets the size of the content area, without the window manager's decorations. The checks come
// first because `pixels` relies on a valid size.
Result<void> GtkNativeWindow::set_inner_size(Size size) {
    if (!window_) return support::unexpected(gone_text(label_));
    if (!valid_size(size)) return support::unexpected("invalid size for window \"" + label_ + "\"");
    gtk_window_resize(GTK_WINDOW(window_), pixels(size.width), pixels(size.height));
    return {};
}

Result<void> GtkNativeWindow::set_min_inner_size(Size size) {
    if (!window_) return support::unexpected(gone_text(label_));
    if (!valid_size(size)) return support::unexpected("invalid size for window \"" + label_ + "\"");
    // The mask GDK_HINT_MIN_SIZE makes GTK read just the two minimum fields, so the zeros in the
    // rest of the structure set no other limit.
    GdkGeometry geometry{};
    geometry.min_width = pixels(size.width);
    geometry.min_height = pixels(size.height);
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    return {};
}

void GtkNativeWindow::close() {
    // The same path as the close button: delete-event, then destruction.
    if (window_) gtk_window_close(GTK_WINDOW(window_));
}

// Empty once the window is destroyed, and also while the view has no address yet.
std::optional<std::string> GtkNativeWindow::url() const {
    if (!view_) return std::nullopt;
    const char* uri = webkit_web_view_get_uri(view_);
    if (!uri) return std::nullopt;
    return std::string(uri);
}

// Runs a call in the page and ignores its result. For event `saved` with payload `{"n":1}` the
// script is `window.tolvane&&window.tolvane.__deliver("saved",{"n":1});`. The first test makes it
// a no-op in a page without the bridge object. `payload_json` goes in as it is, so it must already
// be valid JSON.
void GtkNativeWindow::deliver_event(std::string_view event, const std::string& payload_json) {
    if (!view_) return;
    // Dumping the name as JSON gives a quoted, escaped JavaScript string. With ASCII output,
    // characters such as U+2028 are escaped too, and invalid UTF-8 is replaced instead of
    // throwing.
    std::string name = Json(std::string(event)).dump(-1, ' ', true, Json::error_handler_t::replace);
    std::string script = "window.tolvane&&window.tolvane.__deliver(" + name + "," + payload_json + ");";
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

// Tells the kit while the window still exists. Returning FALSE lets GTK's default handling destroy
// the window, which then leads to `on_destroy`; the handler offers no way to veto the close.
gboolean GtkNativeWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* window = static_cast<GtkNativeWindow*>(self);
    window->kit_.window_close_requested(window->label_);
    return FALSE;  // go on closing
}

// Reached when GTK destroys the window, for instance after the close button. The handlers go
// first, since `disconnect` needs the pointers; these are then cleared so that the destructor does
// not destroy the window a second time.
void GtkNativeWindow::on_destroy(GtkWidget*, gpointer self) {
    auto* window = static_cast<GtkNativeWindow*>(self);
    window->disconnect();
    window->window_ = nullptr;
    window->view_ = nullptr;
    // The kit may free this object while handling the report; use nothing of it afterwards.
    GtkKit& kit = window->kit_;
    // A copy, because `label_` may be freed with this object while the kit is still using the name
    // it was given.
    std::string label = window->label_;
    kit.window_destroyed(label);
}

gboolean GtkNativeWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                           WebKitPolicyDecisionType type, gpointer self) {
    // Response decisions are left to WebKit's default. The test must come first: the cast below is
    // valid only for the two navigation types.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* window = static_cast<GtkNativeWindow*>(self);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // Pages open no windows of their own; the host opens every window.
        log(LogLevel::Info, "new window for " + std::string(uri ? uri : "") + " refused in window \"" +
                                window->label_ + "\"");
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // TRUE means the decision was made here, and `ignore` drops the navigation. FALSE hands an
    // allowed one back to WebKit, which carries it out. A missing address reaches the guard as an
    // empty string.
    if (!window->kit_.allow_navigation(window->label_, uri ? uri : "")) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// Commit is the moment the new page replaces the old one, so the kit hears of it then. The
// started, redirected and finished events are passed over.
void GtkNativeWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* window = static_cast<GtkNativeWindow*>(self);
    window->kit_.committed(window->label_);
}

gboolean GtkNativeWindow::on_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer) {
    // Pages show their messages in their own elements; alert, confirm and prompt show nothing.
    return TRUE;
}

// Logged only: the window stays open and nothing is reloaded. The number is the value of WebKit's
// termination reason enum.
void GtkNativeWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                                gpointer self) {
    auto* window = static_cast<GtkNativeWindow*>(self);
    log(LogLevel::Error, "the web process of window \"" + window->label_ + "\" ended (reason " +
                             std::to_string(static_cast<int>(reason)) + ")");
}

gboolean GtkNativeWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                     gpointer self) {
    auto* window = static_cast<GtkNativeWindow*>(self);
    window->kit_.page_message(window->label_, value, reply);
    return TRUE;  // answered, now or later
}


// ---- GtkNativeTray ------------------------------------------------------------------------------------

// A status icon through AppIndicator (StatusNotifierItem over D-Bus; the library falls back to a
// GtkStatusIcon where no watcher runs). The icon is handed over as a PNG file in a private folder, since
// the indicator takes icons by name.
class GtkNativeTray final : public NativeTray {
public:
    GtkNativeTray(GtkKit& kit, std::string id) : kit_(kit), id_(std::move(id)) {}
    ~GtkNativeTray() override;

    Result<void> build(const TraySpec& spec, const std::string& program_name);
    Result<void> set_menu(const Menu& menu) override;
    bool menu_open() const override { return menu_shown_; }

private:
    // Data of one menu item's handler, freed when that handler is removed. The tray pointer is
    // borrowed, which works because the tray destroys its menu in its own destructor.
    struct ItemData {
        GtkNativeTray* tray;
        std::string id;
    };
    GtkWidget* build_menu(const Menu& menu);
    void release_menu();
    static void on_item_activate(GtkMenuItem* item, gpointer data);
    static void on_menu_show(GtkWidget*, gpointer self) { static_cast<GtkNativeTray*>(self)->menu_shown_ = true; }
    static void on_menu_hide(GtkWidget*, gpointer self) { static_cast<GtkNativeTray*>(self)->menu_shown_ = false; }

    GtkKit& kit_;
    std::string id_;
    AppIndicator* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;  // our reference
    // Both paths are stored as soon as they are known, so the destructor also cleans up after a
    // build that failed halfway.
    std::string icon_dir_;
    std::string icon_file_;
    // Follows the "show" and "hide" signals of the current top-level menu.
    bool menu_shown_ = false;
    // True while `on_item_activate` sets a check item back, so that the activation this causes is
    // not taken for a second click.
    bool reverting_ = false;
};

// The indicator is hidden and released before its menu is destroyed. The icon file goes before the
// folder, because g_rmdir removes only an empty one. Each step is skipped if the build never got
// that far.
GtkNativeTray::~GtkNativeTray() {
    if (indicator_) {
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(indicator_);
    }
    release_menu();
    if (!icon_file_.empty()) g_remove(icon_file_.c_str());
    if (!icon_dir_.empty()) g_rmdir(icon_dir_.c_str());
}

// The handlers are removed before the menu is destroyed, so `on_menu_hide` may not run;
// `menu_shown_` is therefore reset by hand, or a menu replaced while open would count as open for
// good.
void GtkNativeTray::release_menu() {
    if (!menu_) return;
    g_signal_handlers_disconnect_by_data(menu_, this);
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
    menu_ = nullptr;
    menu_shown_ = false;
}

// Writes the icon to a fresh temporary folder, creates the indicator that looks it up there, then
// attaches the menu and turns the indicator on. It returns early on failure and leaves the cleanup
// to the destructor.
Result<void> GtkNativeTray::build(const TraySpec& spec, const std::string& program_name) {
    const RgbaImage& icon = spec.icon;
    GError* error = nullptr;
    char* dir = g_dir_make_tmp("tolvane-tray-XXXXXX", &error);
    if (!dir) {
        std::string text = error ? error->message : "cannot create a folder for the tray icon";
        if (error) g_error_free(error);
        return support::unexpected(std::move(text));
    }
    icon_dir_ = dir;
    g_free(dir);
    std::string icon_name = "tray-" + id_;
    // Turns the id into a plain file name: "a/b" gives "tray-a-b". The loop works on bytes, so a
    // two-byte UTF-8 letter becomes two hyphens.
    for (char& c : icon_name) {
        if (!g_ascii_isalnum(c) && c != '-') c = '-';
    }
    icon_file_ = icon_dir_ + "/" + icon_name + ".png";

    // The pixbuf reads 8-bit RGBA rows without padding: a 32 pixel wide icon has rows of 32 * 4 =
    // 128 bytes.
    GBytes* bytes = g_bytes_new(icon.pixels.data(), icon.pixels.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    gboolean saved = gdk_pixbuf_save(pixbuf, icon_file_.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
    if (!saved) {
        std::string text = std::string("cannot write the tray icon: ") + (error ? error->message : "unknown error");
        if (error) g_error_free(error);
        return support::unexpected(std::move(text));
    }

    // Uses the id unchanged, unlike the icon name: program "notes" with tray "main" gives
    // "notes-main", and without a program name it is "tolvane-main". The icon is passed without
    // ".png", as a name to look up in `icon_dir_`.
    std::string indicator_id = (program_name.empty() ? std::string("tolvane") : program_name) + "-" + id_;
    indicator_ = app_indicator_new_with_path(indicator_id.c_str(), icon_name.c_str(),
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir_.c_str());
    if (!indicator_) return support::unexpected(std::string("the tray icon cannot be created"));
    if (!spec.tooltip.empty()) app_indicator_set_title(indicator_, spec.tooltip.c_str());
    // The menu is attached before the status becomes active, so the icon does not appear without
    // one.
    auto menu = set_menu(spec.menu);
    if (!menu) return menu;
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
}

// Builds the widgets in entry order and calls itself for submenus. The menu is returned with a
// floating reference: a parent item takes over that of a submenu, and `set_menu` that of the top
// level.
GtkWidget* GtkNativeTray::build_menu(const Menu& menu) {
    GtkWidget* shell = gtk_menu_new();
    for (const MenuEntry& entry : menu) {
        GtkWidget* item = nullptr;
        switch (entry.kind) {
        case MenuEntryKind::Separator:
            item = gtk_separator_menu_item_new();
            break;
        case MenuEntryKind::Submenu:
            item = gtk_menu_item_new_with_label(entry.text.c_str());
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_menu(entry.entries));
            break;
        case MenuEntryKind::Check:
            item = gtk_check_menu_item_new_with_label(entry.text.c_str());
            // Before the handler is connected: setting the state activates the item.
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
            break;
        case MenuEntryKind::Item:
            item = gtk_menu_item_new_with_label(entry.text.c_str());
            break;
        }
        gtk_widget_set_sensitive(item, entry.enabled);
        // Only plain and check items report clicks. Opening a submenu also activates its item, but
        // that is no choice by the user and gets no handler.
        if (entry.kind == MenuEntryKind::Item || entry.kind == MenuEntryKind::Check) {
            g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate), new ItemData{this, entry.id},
                                  [](gpointer data, GClosure*) { delete static_cast<ItemData*>(data); },
                                  GConnectFlags{});
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(shell), item);
    }
    gtk_widget_show_all(shell);
    return shell;
}

// Replaces the whole menu; there is no update in place. The new menu is handed to the indicator
// before the old one is released, so the indicator is not left with a destroyed menu.
Result<void> GtkNativeTray::set_menu(const Menu& menu) {
    if (!indicator_) return support::unexpected("tray \"" + id_ + "\" has no icon");
    GtkWidget* built = build_menu(menu);
    // Turns the floating reference into our own, so that `menu_` stays valid whatever the
    // indicator does with its reference.
    g_object_ref_sink(built);
    g_signal_connect(built, "show", G_CALLBACK(on_menu_show), this);
    g_signal_connect(built, "hide", G_CALLBACK(on_menu_hide), this);
    app_indicator_set_menu(indicator_, GTK_MENU(built));
    release_menu();
    menu_ = built;
    return {};
}

// GTK has already flipped a check item when this runs. For an item built as checked, a click makes
// it unchecked; setting it back to checked activates it again, and that nested call returns at the
// `reverting_` test. The click is thus reported once and the mark stays as built.
void GtkNativeTray::on_item_activate(GtkMenuItem* item, gpointer data) {
    auto* item_data = static_cast<ItemData*>(data);
    GtkNativeTray* tray = item_data->tray;
    if (tray->reverting_) return;
    if (GTK_IS_CHECK_MENU_ITEM(item)) {
        // The menu shows the state as built until it is replaced; a click only reports.
        tray->reverting_ = true;
        auto* check = GTK_CHECK_MENU_ITEM(item);
        gtk_check_menu_item_set_active(check, !gtk_check_menu_item_get_active(check));
        tray->reverting_ = false;
    }
    // After this signal: the handler may replace the menu that holds this item.
    GtkKit* kit = &tray->kit_;
    // The ids are copied into the task, since `item_data` and the tray may be gone by the time it
    // runs.
    kit->post_to_main([kit, tray_id = tray->id_, item_id = item_data->id] { kit->tray_item_clicked(tray_id, item_id); });
}

// ---- GtkKit -------------------------------------------------------------------------------------------

void drain(gpointer queue) {
    // The locked pointer also keeps the queue alive for as long as `run_pending` is working
    // through its tasks.
    if (auto alive = static_cast<std::weak_ptr<MainQueue>*>(queue)->lock()) alive->run_pending();
}

GtkKit::GtkKit(KitOptions options) : Kit(std::move(options)) {
    // Wake the GTK loop whenever work arrives for the main thread; the idle source holds only a weak
    // reference, so a late wake after the kit is gone does nothing.
    std::weak_ptr<MainQueue> weak = main_queue();
    main_queue()->set_wake([weak] {
        // g_idle_add_full may be called from any thread, and the source then runs in the main
        // loop. Default priority puts the tasks ahead of redrawing, which the usual idle priority
        // would not. Each wake adds a source that runs once, with its own heap copy of the weak
        // pointer, freed along with the source.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer queue) -> gboolean {
                drain(queue);
                return G_SOURCE_REMOVE;
            },
            new std::weak_ptr<MainQueue>(weak),
            [](gpointer queue) { delete static_cast<std::weak_ptr<MainQueue>*>(queue); });
    });

    context_ = webkit_web_context_new();
    std::string scheme(app_scheme);
    // The scheme handler keeps its own copy of the table (views into static data), independent of the
    // kit's lifetime.
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), serve_asset, new AssetTable(assets()),
                                           [](gpointer table) { delete static_cast<AssetTable*>(table); });
    // Makes WebKit treat pages of this scheme like https ones rather than plain http ones, for
    // instance when it judges mixed content.
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context_),
                                                          scheme.c_str());

    // `Kit::options()` is needed because the parameter of the same name hides it and has been
    // moved from. The icon is used only if its size fits its data: 32 x 32 needs 32 * 32 * 4 =
    // 4096 bytes. Otherwise it is skipped without an error.
    if (const auto& icon = Kit::options().default_window_icon;
        icon && icon->width > 0 && icon->height > 0 &&
        icon->pixels.size() == static_cast<std::size_t>(icon->width) * icon->height * 4) {
        GBytes* bytes = g_bytes_new(icon->pixels.data(), icon->pixels.size());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                      static_cast<int>(icon->width), static_cast<int>(icon->height),
                                                      static_cast<int>(icon->width * 4));
        // Applies to windows that set no icon of their own. GTK keeps its own reference, so ours
        // can go.
        gtk_window_set_default_icon(pixbuf);
        g_object_unref(pixbuf);
        g_bytes_unref(bytes);
    }
}

// `shutdown` runs first, while this class's overrides and members still exist. Dialogs come next,
// because their "destroy" handler erases from `dialogs_`.
GtkKit::~GtkKit() {
    shutdown();
    close_dialogs();
    for (auto& [id, pending] : replies_) {
        // Rejects the page's promise, so that a call still waiting does not hang unanswered.
        webkit_script_message_reply_return_error_message(pending.reply, "the application is closing");
        webkit_script_message_reply_unref(pending.reply);
        g_object_unref(pending.context);
    }
    replies_.clear();
    g_object_unref(context_);
}

void GtkKit::serve_asset(WebKitURISchemeRequest* request, gpointer table) {
    const auto& assets = *static_cast<const AssetTable*>(table);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto origin = url_origin(uri ? uri : "");
    const Asset* asset = nullptr;
    // Pages exist under one host only; the same scheme with another host, or an address that does
    // not parse, ends in "no such page".
    if (origin && origin->host == app_host) {
        const char* path = webkit_uri_scheme_request_get_path(request);
        asset = assets.resolve(path ? path : "");
    }
    if (!asset) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // Embedded bytes are static: the stream reads them in place.
    GInputStream* stream = g_memory_input_stream_new_from_data(asset->bytes.data(),
                                                               static_cast<gssize>(asset->bytes.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
    std::string content_type(asset->content_type);
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    // WebKit takes the references it needs, so our own to the response and the stream are dropped
    // afterwards.
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

Result<std::unique_ptr<NativeWindow>> GtkKit::create_native_window(const WindowSpec& spec) {
    auto window = std::make_unique<GtkNativeWindow>(*this, spec.label);
    auto built = window->build(spec, context_, options().page_scripts);
    // Returning here destroys the half-built window, whose destructor copes with pointers that
    // were never set.
    if (!built) return support::unexpected(std::move(built).error());
    return std::unique_ptr<NativeWindow>(std::move(window));
}

void GtkKit::page_message(const std::string& label, JSCValue* value, WebKitScriptMessageReply* reply) {
    // WebKit's arguments are sure to live only during the signal, so references are taken. The
    // entry is stored before `receive_page_message` because the answer may come from within that
    // call, and `finish_page_reply` would otherwise find nothing.
    std::uint64_t id = next_reply_id();
    replies_.emplace(id, PendingReply{webkit_script_message_reply_ref(reply),
                                      JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))});
    // A message that is not a string goes on as empty text instead of being dropped here, so the
    // base class still sees the call and its id.
    std::string text;
    if (jsc_value_is_string(value)) {
        char* chars = jsc_value_to_string(value);
        text = chars ? chars : "";
        g_free(chars);
    }
    receive_page_message(label, text, id);
}

void GtkKit::finish_page_reply(std::uint64_t reply_id, const Result<Json>& outcome) {
    // An unknown id, such as a second answer to the same call, is ignored.
    auto it = replies_.find(reply_id);
    if (it == replies_.end()) return;
    PendingReply pending = it->second;
    replies_.erase(it);
    // Success and failure both travel as an encoded string in a normal return value; the promise
    // is not rejected for a failed command.
    std::string text = encode_page_outcome(outcome);
    JSCValue* value = jsc_value_new_string(pending.context, text.c_str());
    webkit_script_message_reply_return_value(pending.reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(pending.reply);
    g_object_unref(pending.context);
}

// Expects the "response" handler to be connected already, since the user can answer as soon as the
// dialog is on screen.
void GtkKit::present_dialog(GtkWidget* dialog) {
    dialogs_.insert(dialog);
    g_signal_connect(dialog, "destroy", G_CALLBACK(on_dialog_destroyed), this);
    // No parent window: the application lives in the tray, so the box must not hide behind others.
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
}

void GtkKit::on_dialog_destroyed(GtkWidget* dialog, gpointer kit) { static_cast<GtkKit*>(kit)->dialogs_.erase(dialog); }

void GtkKit::close_dialogs() {
    // Works on a copy: each destroy runs `on_dialog_destroyed`, which erases from `dialogs_` and
    // would invalidate the loop's iterator.
    auto dialogs = dialogs_;
    for (GtkWidget* dialog : dialogs) gtk_widget_destroy(dialog);
    dialogs_.clear();
}

void GtkKit::show_message_box(const MessageBoxSpec& spec, DialogReply<int> reply) {
    bool yes_no = spec.buttons == MessageButtons::YesNo;
    // "%s": the message is shown as given, never read as a format or as markup.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL,
                                               spec.icon == MessageIcon::Error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_QUESTION,
                                               yes_no ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s", spec.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
    gint default_response = GTK_RESPONSE_OK;
    // Any default other than `message_box_yes` selects No, so Enter confirms only when the caller
    // asked for it.
    if (yes_no) default_response = spec.default_button == message_box_yes ? GTK_RESPONSE_YES : GTK_RESPONSE_NO;
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), default_response);
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_message_response), new OpenDialog<int>{std::move(reply)},
                          &GtkKit::free_open_dialog<int>, GConnectFlags{});
    present_dialog(dialog);
}

// OK counts as yes. Everything else counts as no, including closing the box with its window
// button, even when OK was the only button.
void GtkKit::on_message_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* open = static_cast<OpenDialog<int>*>(data);
    bool yes = response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK;
    // The answer must come before the destroy, which removes the handler and frees `open`.
    open->reply.answer(yes ? message_box_yes : message_box_no);
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

Result<void> GtkKit::set_clipboard_text(const std::string& text) {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard) return support::unexpected(std::string("no clipboard on this display"));
    // GTK copies the text, so the caller's string need not outlive the call.
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    // Hands the text to a clipboard manager, when one runs, so that it outlives the program.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    return {};
}

void GtkKit::show_folder_chooser(DialogReply<std::optional<std::string>> reply) {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                    "_Cancel", GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT,
                                                    nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    using Folder = std::optional<std::string>;
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_folder_response), new OpenDialog<Folder>{std::move(reply)},
                          &GtkKit::free_open_dialog<Folder>, GConnectFlags{});
    present_dialog(dialog);
}

// Cancelling or closing the dialog answers with no folder, which is a valid answer and not an
// error. The same happens if the selection has no local path, since GTK then returns null.
void GtkKit::on_folder_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* open = static_cast<OpenDialog<std::optional<std::string>>*>(data);
    std::optional<std::string> folder;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            folder = std::string(name);
            g_free(name);
        }
    }
    open->reply.answer(std::move(folder));
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

Result<std::unique_ptr<NativeTray>> GtkKit::create_native_tray(const TraySpec& spec) {
    auto tray = std::make_unique<GtkNativeTray>(*this, spec.id);
    auto built = tray->build(spec, options().program_name);
    // The failed tray is destroyed on return, which also removes its temporary icon folder and
    // file.
    if (!built) return support::unexpected(std::move(built).error());
    return std::unique_ptr<NativeTray>(std::move(tray));
}

void GtkKit::run_native_loop() {
    // If exit was requested before the loop started, `quit_native_loop` had no loop to end, and
    // entering gtk_main now would block with nothing left to stop it.
    if (!exited()) gtk_main();
    // The loop is over: nobody will answer the dialogs still open.
    close_dialogs();
}

void GtkKit::quit_native_loop() {
    // gtk_main_quit is valid only inside a running loop, so at level 0 the request is skipped.
    if (gtk_main_level() > 0) gtk_main_quit();
}

}  // namespace

// Returns null when no display can be opened. `options` is moved from only on success, so after a
// null result the caller can still use it for another back-end.
std::unique_ptr<Kit> try_create_gtk_kit(KitOptions& options) {
    // Set before GTK starts, because GTK derives the window class from it. A program name that is
    // already set is kept.
    if (!options.program_name.empty() && !g_get_prgname()) g_set_prgname(options.program_name.c_str());
    {
        DisplaySetupGuard guard;
        // Unlike gtk_init, this reports failure instead of ending the program.
        if (!gtk_init_check(nullptr, nullptr)) return nullptr;
    }
    end_when_display_lost();
    const char* display = gdk_display_get_name(gdk_display_get_default());
    log(LogLevel::Info, std::string("using the GTK desktop back-end on display ") + (display ? display : "?"));
    return std::make_unique<GtkKit>(std::move(options));
}

}  // namespace desktop_kit
