/*
 * Hosts the program on GTK. Posted tasks become GLib idle callbacks, and a modal dialog shows
 * errors. GtkWindowHost owns a WebKit context, one main window with its web view, and a tray
 * indicator with two menu items. Pages load only from the custom UI scheme, served from embedded
 * assets with a content security policy header. Script messages from the page go through the
 * CommandRouter and are answered as {ok} or {error} JSON. Page loads, close requests and tray
 * clicks go to rules_ when it is set, and events reach the page as scripts run on the main loop.
 * The constructor creates the context that create_main_window later uses.
 */
#include "desktop/platform/linux/gtk_host.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <map>

#include "desktop/core/ui_assets.hpp"

#ifndef MNEMIX_VERSION
#define MNEMIX_VERSION "0.0.0"
#endif

namespace mnemix::desktop {
namespace {

using Task = std::function<void()>;

// Returning G_SOURCE_REMOVE makes each task run once; GLib then calls free_task to delete the heap
// copy.
gboolean run_task(gpointer data) {
  (*static_cast<Task*>(data))();
  return G_SOURCE_REMOVE;
}
void free_task(gpointer data) {
  delete static_cast<Task*>(data);
}

// The task is moved to the heap because GLib keeps only a pointer. GLib lets g_idle_add_full be
// called from other threads, and the task runs on the thread that runs the default main context.
void on_idle(Task task) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new Task(std::move(task)), free_task);
}

}  // namespace

struct GtkWindowHost::Impl {
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::map<std::string, GtkWidget*> items;
  std::string csp;
  std::string label = kMainWindow;

  static void serve(WebKitURISchemeRequest* request, gpointer data);
  static gboolean message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                          gpointer data);
  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer);
  static void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);
};

void GtkMainLoop::post(std::function<void()> task) {
  on_idle(std::move(task));
}

void GtkMainLoop::request_exit() {
  post([this] {
    // Only the first exit request acts; later ones still increment the count and return, and all
    // of them run as posted tasks on the main loop.
    if (++exits_ != 1) return;
    run_exit_handler();
    // A quit callback, when set, takes the place of gtk_main_quit.
    if (quit)
      quit();
    else
      gtk_main_quit();
  });
}

bool GtkMainLoop::run_exit_handler() {
  // Returns true only on the first call, so on_exit runs at most once, whether reached through
  // request_exit or called directly.
  if (exit_handled_) return false;
  exit_handled_ = true;
  if (on_exit) on_exit();
  return true;
}

namespace {
std::function<void()>& display_lost_handler() {
  // Xlib's error hook is a plain function pointer without user data, so the single process-wide
  // handler lives in this static.
  static std::function<void()> handler;
  return handler;
}
// Xlib calls this on the thread whose call found the connection gone, which is the main thread: only it
// talks to the display. Xlib ends the process if it returns.
int display_io_error(Display*) {
  // Runs the handler and then leaves through _exit(1), which skips atexit handlers and static
  // destructors, so the handler is the only cleanup that happens.
  if (auto& handler = display_lost_handler()) handler();
  ::_exit(1);
}
}  // namespace

void on_display_lost(std::function<void()> handler) {
  GdkDisplay* display = gdk_display_get_default();
  // Only X11 displays get the hook; on any other display nothing is installed and the handler is
  // discarded.
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  display_lost_handler() = std::move(handler);
  XSetIOErrorHandler(display_io_error);
}

void GtkMessageBox::show(const std::string& title, const std::string& text) {
  // The text goes in as the argument of "%s", so percent signs in it are not read as format
  // directives.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK,
                                             "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  // gtk_dialog_run blocks in a nested loop until the user presses OK.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

std::string event_script(const std::string& name, const Json& payload) {
  // Both go in as JSON string literals: nothing the payload holds can become script text.
  return "window.__mnemixEmit && window.__mnemixEmit(" + dump_json(Json(name)) + ", " +
         dump_json(Json(dump_json(payload))) + ");";
}

GtkWindowHost::GtkWindowHost(CommandRouter& router, GtkHostOptions options)
    : router_(router), options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  // The policy is computed once from the two ports and added to every response that serve sends.
  impl_->csp = content_security_policy(options_.engine_port, options_.mcp_port);
  // The context exists from the start, so an automation session that asks for it at once finds it.
  impl_->context = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kUiScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kUiScheme);
  // this is the user data, so serve reaches options_ and impl_->csp through it.
  webkit_web_context_register_uri_scheme(impl_->context, kUiScheme, Impl::serve, this, nullptr);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(impl_->context, TRUE);
    g_signal_connect(impl_->context, "automation-started", G_CALLBACK(Impl::automation_started), this);
  }
}

GtkWindowHost::~GtkWindowHost() {
  // Destroying the window also destroys the web view it contains, so view_ is not released
  // separately.
  if (window_) gtk_widget_destroy(window_);
  if (impl_->indicator) g_object_unref(impl_->indicator);
  if (impl_->content) g_object_unref(impl_->content);
  if (impl_->context) g_object_unref(impl_->context);
}

void GtkWindowHost::Impl::serve(WebKitURISchemeRequest* request, gpointer data) {
  auto* host = static_cast<GtkWindowHost*>(data);
  // A URI that yields no asset name falls through to the 404 branch.
  std::optional<std::string> name = asset_name_from_uri(webkit_uri_scheme_request_get_uri(request));
  std::string body, type = "text/plain";
  int status = 200;
  // The runtime config is generated on each request from the engine port and is never taken from
  // the embedded assets.
  if (name && *name == kRuntimeConfig) {
    body = runtime_config_json(host->options_.engine_port);
    type = "application/json";
  } else if (const EmbeddedAsset* asset = name ? find_asset(*name) : nullptr) {
    body = std::string(asset->bytes);
    type = content_type_for(*name);
  } else {
    status = 404;
    body = "not found";
  }
  // g_bytes_new copies the data, so the local body may be destroyed while WebKit is still reading
  // the stream.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  // Only 200 and 404 are produced above, so these two reason phrases cover every case.
  webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", host->impl_->csp.c_str());
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean GtkWindowHost::Impl::message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer data) {
  auto* host = static_cast<GtkWindowHost*>(data);
  // The page value becomes JSON text; when it is null or does not parse, message stays null and is
  // answered as malformed.
  char* text = jsc_value_to_json(value, 0);
  Json message;
  try {
    message = text ? parse_json(text) : Json();
  } catch (const std::exception&) {
  }
  g_free(text);
  JSCContext* js = jsc_value_get_context(value);
  // Both references are taken because the router may answer after this handler returns; respond
  // releases them once it has replied.
  g_object_ref(js);
  webkit_script_message_reply_ref(reply);
  // Called exactly once, on the main thread.
  auto respond = [js, reply](const Json& answer) {
    std::string json = dump_json(answer, {.compact = true});
    JSCValue* result = jsc_value_new_from_json(js, json.c_str());
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  };
  if (!message.is_object()) {
    respond(Json{{"error", "malformed message"}});
  } else if (message.contains("initialLink")) {
    // The initial link is handed out once: any later request gets null.
    Json link = host->initial_link_ ? Json(*host->initial_link_) : Json(nullptr);
    host->initial_link_.reset();
    respond(Json{{"ok", link}});
  } else if (!message.contains("command") || !message["command"].is_string()) {
    respond(Json{{"error", "malformed message: command must be a string"}});
  } else {
    // Missing args default to an empty object.
    Json args = message.contains("args") ? message["args"] : Json::object();
    // The window label lets the router know which window sent the command.
    host->router_.invoke(message["command"].get<std::string>(), std::move(args), host->impl_->label,
                         [respond](CommandResult r) {
                           respond(r.ok ? Json{{"ok", r.value}} : Json{{"error", r.error}});
                         });
  }
  // TRUE tells WebKit that a reply will be given, possibly later, through respond.
  return TRUE;
}

void GtkWindowHost::Impl::load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* host = static_cast<GtkWindowHost*>(data);
  if (!host->rules_) return;
  // A started load reports the page as not ready and a finished load reports it as ready; other
  // load events are ignored.
  if (event == WEBKIT_LOAD_STARTED) host->rules_->on_page_load(kMainWindow, false);
  if (event == WEBKIT_LOAD_FINISHED) host->rules_->on_page_load(kMainWindow, true);
}

gboolean GtkWindowHost::Impl::delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* host = static_cast<GtkWindowHost*>(data);
  // TRUE stops GTK from destroying the window, so the rules decide what a close does; without
  // rules the window closes.
  return host->rules_ && host->rules_->on_close_requested(kMainWindow) ? TRUE : FALSE;
}

// The view shows only the program's own pages: the bridge hands out the engine's token, so a page from
// anywhere else (a dropped file or link, a navigation the page did not mean) must never load in it.
gboolean GtkWindowHost::Impl::decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                            WebKitPolicyDecisionType type, gpointer) {
  // Requests for new windows are always refused.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Other decision types, such as responses, keep WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // FALSE lets WebKit carry on with the navigation as usual.
  if (uri && is_ui_page(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void GtkWindowHost::Impl::automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                             gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Mnemix");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // Automation sessions are given the existing view instead of new ones; before create_main_window
  // that view is null.
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                     return static_cast<GtkWindowHost*>(d)->view_;
                   }),
                   data);
}

void GtkWindowHost::create_tray() {
  // The indicator's icon comes from options_.icon_path.
  impl_->indicator = app_indicator_new("com.quorvane.mnemix", options_.icon_path.c_str(),
                                       APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(impl_->indicator, "Mnemix");
  impl_->menu = gtk_menu_new();
  for (auto [id, text] : {std::pair{"open", "Open Mnemix"}, std::pair{"quit", "Quit Mnemix"}}) {
    GtkWidget* item = gtk_menu_item_new_with_label(text);
    // The id is stored on the item and freed with it, so one handler can serve both items by
    // reading it back.
    g_object_set_data_full(G_OBJECT(item), "mnemix-id", g_strdup(id), g_free);
    // The unary + turns the captureless lambda into a plain function pointer, which G_CALLBACK
    // requires.
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer d) {
                       auto* host = static_cast<GtkWindowHost*>(d);
                       const char* id =
                           static_cast<const char*>(g_object_get_data(G_OBJECT(item), "mnemix-id"));
                       if (host->rules_ && id) host->rules_->on_tray_menu(id);
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(impl_->menu), item);
    // Items are kept so that activate_tray_item can trigger the same handler a click would.
    impl_->items[id] = item;
  }
  gtk_widget_show_all(impl_->menu);
  app_indicator_set_menu(impl_->indicator, GTK_MENU(impl_->menu));
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
}

void GtkWindowHost::activate_tray_item(const std::string& id) {
  // An unknown id is ignored.
  if (auto it = impl_->items.find(id); it != impl_->items.end())
    gtk_menu_item_activate(GTK_MENU_ITEM(it->second));
}

bool GtkWindowHost::create_main_window() {
  impl_->content = webkit_user_content_manager_new();
  // The handler is registered in the default script world (nullptr), and its replies are routed to
  // Impl::message below.
  webkit_user_content_manager_register_script_message_handler_with_reply(impl_->content, "mnemix", nullptr);
  g_signal_connect(impl_->content, "script-message-with-reply-received::mnemix", G_CALLBACK(Impl::message),
                   this);

  // The view shares the context made in the constructor, so it uses the UI scheme and the
  // automation settings set there.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context,
                                       "user-content-manager", impl_->content, "is-controlled-by-automation",
                                       options_.automation ? TRUE : FALSE, nullptr));
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // Both objects are created before this one check.
  if (!view_ || !window_) return false;
  gtk_window_set_title(GTK_WINDOW(window_), "Mnemix");
  gtk_window_set_default_size(GTK_WINDOW(window_), 1200, 800);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(Impl::delete_event), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(Impl::load_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(Impl::decide_policy), this);
  // The signals are connected before the load starts, so the rules see its start and finish.
  webkit_web_view_load_uri(view_, kUiStartPage);
  return true;
}

bool GtkWindowHost::show_window(const std::string& label) {
  // Only the main window is known; any other label, or a window not yet created, returns false.
  if (label != kMainWindow || !window_) return false;
  gtk_widget_show(window_);
  // Deiconifying and then presenting brings back a minimized window and raises it.
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_window_present(GTK_WINDOW(window_));
  return true;
}

void GtkWindowHost::hide_window(const std::string& label) {
  if (label == kMainWindow && window_) gtk_widget_hide(window_);
}

void GtkWindowHost::emit(const std::string& name, const Json& payload) {
  // The script is built on the calling thread; running it is posted to the main loop, and it is
  // dropped when no view exists yet.
  std::string script = event_script(name, payload);
  on_idle([this, script] {
    if (view_)
      webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
  });
}

}  // namespace mnemix::desktop
