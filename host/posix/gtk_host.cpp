// The GTK 3 host. Only the GTK main thread (the thread that created the host)
// touches GTK; other threads reach it through PostToGuiThread, which puts an
// idle source on GLib's default context (safe from any thread).
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <map>
#include <string>

#include "host/gui.h"
#include "host/mutex.h"

namespace host {
namespace {

class GtkHost;
GtkHost* g_host = nullptr;  // the one GTK host; GTK main thread only

std::string WithoutCarriageReturns(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != '\r') out += c;
  }
  return out;
}

// GLib hands a posted routine over under locks of its own, which
// ThreadSanitizer cannot see (GLib is not built with it): the routine built
// on the posting thread would look raced on the GTK thread. Both sides take
// this lock, which makes the order visible. Never destroyed: an engine
// thread may still post while the process exits.
Mutex& HandOverLock() {
  static Mutex* const lock = new Mutex;
  return *lock;
}

gboolean RunPosted(gpointer data) {
  auto* routine = static_cast<std::function<void()>*>(data);
  { MutexLock guard(HandOverLock()); }
  (*routine)();
  return G_SOURCE_REMOVE;
}

void DeletePosted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// The button of a message box, in the language of the updater's texts
// (GTK's own "OK" follows the locale, which is not theirs).
constexpr const char* kOkButton = "确定";
// Room a window manager's caption bar takes beside the caption: its buttons
// and margins (openbox, metacity and xfwm draw three buttons of about 20 px).
constexpr int kCaptionBarRoom = 120;
constexpr int kMessageBoxMinimumWidth = 240;

// One message dialog without parent and without modality, so that neither
// window of the updater is disabled while it is open. It is wide enough
// for its caption to stand whole in the caption bar (the box would
// otherwise be as narrow as a short text, and the caption cut to "升… 序").
GtkWidget* NewMessageDialog(const std::string& text, const std::string& caption) {
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_OTHER,
                             GTK_BUTTONS_NONE, "%s", WithoutCarriageReturns(text).c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), kOkButton, GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
  gtk_window_set_modal(GTK_WINDOW(dialog), FALSE);
  // Caption bars use a bold face of about the default size.
  PangoLayout* layout = gtk_widget_create_pango_layout(dialog, caption.c_str());
  PangoAttrList* bold = pango_attr_list_new();
  pango_attr_list_insert(bold, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
  pango_layout_set_attributes(layout, bold);
  pango_attr_list_unref(bold);
  int caption_width = 0;
  pango_layout_get_pixel_size(layout, &caption_width, nullptr);
  g_object_unref(layout);
  gtk_widget_set_size_request(
      dialog, std::max(kMessageBoxMinimumWidth, caption_width + kCaptionBarRoom), -1);
  return dialog;
}

class GtkHost final : public GuiHost {
 public:
  GtkHost() { g_host = this; }
  ~GtkHost() override {
    for (auto& [window, widget] : windows_) gtk_widget_destroy(widget);
    g_host = nullptr;
  }

  void ShowMessage(const std::string& text, const std::string& caption) override {
    if (OnGuiThread()) {
      GtkWidget* dialog = NewMessageDialog(text, caption);
      gtk_dialog_run(GTK_DIALOG(dialog));
      gtk_widget_destroy(dialog);
      return;
    }
    auto closed = std::make_shared<std::promise<void>>();
    std::future<void> answer = closed->get_future();
    PostToGuiThread([text, caption, closed] {
      GtkWidget* dialog = NewMessageDialog(text, caption);
      auto* keep = new std::shared_ptr<std::promise<void>>(closed);
      g_signal_connect_data(
          dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
            auto* promise = static_cast<std::shared_ptr<std::promise<void>>*>(data);
            gtk_widget_destroy(GTK_WIDGET(d));
            (*promise)->set_value();
          }),
          keep,
          +[](gpointer data, GClosure*) {
            delete static_cast<std::shared_ptr<std::promise<void>>*>(data);
          },
          G_CONNECT_DEFAULT);
      gtk_widget_show_all(dialog);
    });
    answer.wait();
  }

  void PostToGuiThread(std::function<void()> routine) override {
    auto* posted = new std::function<void()>(std::move(routine));
    MutexLock guard(HandOverLock());
    g_idle_add_full(G_PRIORITY_DEFAULT, RunPosted, posted, DeletePosted);
  }

 protected:
  void CreateNative(Window& window) override {
    const WindowDesign& design = window.design();
    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(widget), design.caption.c_str());
    gtk_window_set_default_size(GTK_WINDOW(widget), design.place.width, design.place.height);
    gtk_window_move(GTK_WINDOW(widget), design.place.left, design.place.top);
    gtk_window_set_resizable(GTK_WINDOW(widget), FALSE);
    GtkWidget* fixed = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(widget), fixed);

    for (std::size_t i = 0; i < design.labels.size(); ++i) {
      const LabelDesign& label = design.labels[i];
      GtkWidget* text = gtk_label_new(WithoutCarriageReturns(label.text).c_str());
      labels_[window.labels()[i].get()] = text;
      gtk_widget_set_size_request(text, label.place.width, label.place.height);
      gtk_label_set_xalign(GTK_LABEL(text), 0.0f);
      gtk_label_set_yalign(GTK_LABEL(text), 0.0f);
      if (label.place.height < 2 * label.font_height) {
        // One line at the designed width, whatever the text (the progress
        // line changes every second): a longer one ends with "…". The
        // fixed layout gives a child its natural width, which is a label's
        // whole text: capped here, so the window keeps its designed size.
        gtk_label_set_single_line_mode(GTK_LABEL(text), TRUE);
        gtk_label_set_ellipsize(GTK_LABEL(text), PANGO_ELLIPSIZE_END);
        gtk_label_set_max_width_chars(GTK_LABEL(text), 1);
      } else {
        gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
      }
      PangoAttrList* attributes = pango_attr_list_new();
      pango_attr_list_insert(attributes,
                             pango_attr_size_new_absolute(label.font_height * PANGO_SCALE));
      pango_attr_list_insert(attributes, pango_attr_weight_new(PANGO_WEIGHT_NORMAL));
      if (label.charset == Charset::GB2312) {
        pango_attr_list_insert(attributes,
                               pango_attr_language_new(pango_language_from_string("zh-cn")));
      }
      gtk_label_set_attributes(GTK_LABEL(text), attributes);
      pango_attr_list_unref(attributes);
      gtk_fixed_put(GTK_FIXED(fixed), text, label.place.left, label.place.top);
    }
    for (std::size_t i = 0; i < design.bars.size(); ++i) {
      const ProgressBarDesign& bar = design.bars[i];
      GtkWidget* progress = gtk_progress_bar_new();
      gtk_widget_set_size_request(progress, bar.place.width, bar.place.height);
      gtk_fixed_put(GTK_FIXED(fixed), progress, bar.place.left, bar.place.top);
      bars_[window.bars()[i].get()] = progress;
    }

    g_signal_connect(widget, "delete-event", G_CALLBACK(OnDelete), &window);
    g_signal_connect(widget, "configure-event", G_CALLBACK(OnConfigure), &window);
    windows_[&window] = widget;
    gtk_widget_show_all(widget);
  }

  void DestroyNative(Window& window) override {
    for (auto& bar : window.bars()) bars_.erase(bar.get());
    for (auto& label : window.labels()) labels_.erase(label.get());
    auto it = windows_.find(&window);
    if (it == windows_.end()) return;
    GtkWidget* widget = it->second;
    windows_.erase(it);
    gtk_widget_destroy(widget);
  }

  void SetNativeTimer(Timer& timer, std::int32_t period) override {
    if (auto it = timers_.find(&timer); it != timers_.end()) {
      g_source_remove(it->second);
      timers_.erase(it);
    }
    if (period > 0) timers_[&timer] = g_timeout_add(static_cast<guint>(period), OnTimer, &timer);
  }

  void ShowNativePosition(ProgressBar& bar, std::int32_t clamped) override {
    if (auto it = bars_.find(&bar); it != bars_.end()) {
      gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(it->second), clamped / 100.0);
    }
  }

  void ShowNativeText(Label& label, const std::string& text) override {
    if (auto it = labels_.find(&label); it != labels_.end()) {
      gtk_label_set_text(GTK_LABEL(it->second), WithoutCarriageReturns(text).c_str());
    }
  }

  void RunNativeLoop() override { gtk_main(); }
  void QuitNativeLoop() override { gtk_main_quit(); }

 private:
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
    // The host destroys the window itself (or keeps it while held).
    if (g_host) g_host->UserClose(*static_cast<Window*>(data));
    return TRUE;
  }

  // The designed size is the outer size, frame included. The frame a window
  // manager adds is known only once the window is managed; from then on the
  // inner size is the designed one less the frame (without a window manager
  // there is no frame, and the inner size is the designed one).
  static gboolean OnConfigure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
    const Place& place = static_cast<Window*>(data)->design().place;
    GdkWindow* native = gtk_widget_get_window(widget);
    if (!native) return FALSE;
    GdkRectangle frame{};
    gdk_window_get_frame_extents(native, &frame);
    const int inner_width = gdk_window_get_width(native);
    const int inner_height = gdk_window_get_height(native);
    const int width = place.width - (frame.width - inner_width);
    const int height = place.height - (frame.height - inner_height);
    if (width > 0 && height > 0 && (width != inner_width || height != inner_height)) {
      gtk_widget_set_size_request(widget, width, height);
      gtk_window_resize(GTK_WINDOW(widget), width, height);
    }
    return FALSE;
  }

  static gboolean OnTimer(gpointer data) {
    auto* timer = static_cast<Timer*>(data);
    // A stopped or restarted timer's old source may still be dispatched once.
    GSource* current = g_main_current_source();
    if (!g_host || !current) return G_SOURCE_REMOVE;
    auto it = g_host->timers_.find(timer);
    if (it == g_host->timers_.end() || it->second != g_source_get_id(current)) {
      return G_SOURCE_REMOVE;
    }
    g_host->FireTimer(*timer);
    return G_SOURCE_CONTINUE;
  }

  std::map<Window*, GtkWidget*> windows_;
  std::map<ProgressBar*, GtkWidget*> bars_;
  std::map<Label*, GtkWidget*> labels_;
  std::map<Timer*, guint> timers_;
};

}  // namespace

std::unique_ptr<GuiHost> CreateGtkHost() {
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return std::make_unique<GtkHost>();
}

std::unique_ptr<GuiHost> CreateGuiHost() {
  const char* forced = std::getenv("SELVORA_HOST");
  std::string choice = forced ? forced : "";
  if (choice == "console") return CreateConsoleHost();
  std::unique_ptr<GuiHost> gtk = CreateGtkHost();
  if (gtk) return gtk;
  if (choice == "gtk") FatalError("SELVORA_HOST=gtk, but no display can be opened");
  return CreateConsoleHost();
}

}  // namespace host
