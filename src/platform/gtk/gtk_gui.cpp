#include "platform/gtk/gtk_gui.h"

#include <gtk/gtk.h>
#include <stdlib.h>
#include <sys/auxv.h>

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "platform/user_dirs.h"

namespace ombrel::platform {
namespace {

// The sizes the window's layout is drawn for: fonts are given as the height of
// a text line in pixels, and the face is asked for by name with a fallback.
constexpr const char* kFontFamily = "Segoe UI,Sans";

PangoAttrList* FontAttributes(int line_height, bool bold, const TextColour* colour) {
  PangoAttrList* attrs = pango_attr_list_new();
  pango_attr_list_insert(attrs, pango_attr_family_new(kFontFamily));
  // A line is about four thirds of the em size.
  pango_attr_list_insert(attrs, pango_attr_size_new_absolute(line_height * PANGO_SCALE * 3 / 4));
  pango_attr_list_insert(attrs,
                         pango_attr_weight_new(bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL));
  if (colour)
    pango_attr_list_insert(attrs, pango_attr_foreground_new(colour->red * 257, colour->green * 257,
                                                            colour->blue * 257));
  return attrs;
}

void SetFont(GtkWidget* label, int line_height, bool bold = false,
             const TextColour* colour = nullptr) {
  PangoAttrList* attrs = FontAttributes(line_height, bold, colour);
  gtk_label_set_attributes(GTK_LABEL(label), attrs);
  pango_attr_list_unref(attrs);
}

// A line of text centred across the whole width, its top at y.
GtkWidget* PutCentredLine(GtkWidget* fixed, int width, int y, const std::string& text,
                          int line_height, bool bold = false) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_widget_set_size_request(label, width, -1);
  gtk_label_set_xalign(GTK_LABEL(label), 0.5f);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  SetFont(label, line_height, bold);
  gtk_fixed_put(GTK_FIXED(fixed), label, 0, y);
  return label;
}

GtkWidget* PutButton(GtkWidget* fixed, const std::string& text, int x, int y, int width,
                     int height) {
  GtkWidget* button = gtk_button_new_with_label(text.c_str());
  gtk_widget_set_size_request(button, width, height);
  if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(button)); child && GTK_IS_LABEL(child))
    SetFont(child, 16);
  // The theme's padding would push the label past the button's width.
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "button { padding: 0 2px; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(button), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_fixed_put(GTK_FIXED(fixed), button, x, y);
  return button;
}

// A window of fixed size, centred on the screen, with centred lines from
// `top` down; the first line stands apart from those below it. *fixed is
// the area the caller puts its buttons on.
GtkWidget* NewLinesWindow(const std::string& title, int width, int height, int top,
                          const std::vector<DialogContent::Line>& lines, GtkWidget** fixed) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  *fixed = gtk_fixed_new();
  gtk_widget_set_size_request(*fixed, width, height);
  gtk_container_add(GTK_CONTAINER(window), *fixed);
  int y = top;
  for (size_t i = 0; i < lines.size(); ++i) {
    PutCentredLine(*fixed, width, y, lines[i].text, 14, lines[i].bold);
    y += i == 0 ? 30 : 20;
  }
  return window;
}

// The logo at its drawn size; nullptr when the bytes are not an image.
GdkPixbuf* DecodeLogo(std::string_view png, int width, int height) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* scaled = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader))
      scaled = gdk_pixbuf_scale_simple(image, width, height, GDK_INTERP_HYPER);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return scaled;
}

// Everything the main window's callbacks reach. Shared with callbacks queued
// from other threads, which may run after the window has gone.
struct MainWindowState {
  GtkWidget* window = nullptr;
  GtkWidget* dialog = nullptr;
  GtkWidget* update_question = nullptr;
  GtkWidget* status_box = nullptr;
  GtkWidget* status_label = nullptr;
  bool status_link = false;
  bool closing = false;
  MainWindowEvents events;
};

class GtkGui final : public DesktopGui {
 public:
  GtkGui() : state_(std::make_shared<MainWindowState>()) {}

  void RunMainWindow(const MainWindowContent& content, MainWindowEvents events) override;
  void PostStatusLine(StatusLine line) override;
  void CloseWindows() override;
  void RunDialog(const DialogContent& content) override;
  void ShowInformation(const std::string& caption, const std::string& text) override;
  void OpenUri(const std::string& uri) override;
  void AskUpdateConfirmation(UpdateQuestion question,
                             std::function<void(bool install)> answered) override;

 private:
  std::shared_ptr<MainWindowState> state_;
  // A close asked for before the window existed.
  std::atomic<bool> close_requested_{false};
};

void ApplyCursor(MainWindowState* s) {
  if (!s->status_box) return;
  GdkWindow* w = gtk_widget_get_window(s->status_box);
  if (!w) return;
  GdkCursor* cursor =
      s->status_link ? gdk_cursor_new_from_name(gdk_window_get_display(w), "pointer") : nullptr;
  gdk_window_set_cursor(w, cursor);
  if (cursor) g_object_unref(cursor);
}

void ApplyStatusLine(MainWindowState* s, const StatusLine& line) {
  if (!s->status_label) return;
  gtk_label_set_text(GTK_LABEL(s->status_label), line.text.c_str());
  SetFont(s->status_label, 13, false, &line.colour);
  s->status_link = line.link;
  ApplyCursor(s);
}

void DestroyMainWindow(MainWindowState* s) {
  if (s->window) gtk_widget_destroy(s->window);
}

// A call carried from another thread to the window's thread.
template <typename Fn>
void RunOnWindowThread(Fn fn) {
  auto task = std::make_unique<Fn>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Fn*>(data))();
        return G_SOURCE_REMOVE;
      },
      task.release(), [](gpointer data) { std::unique_ptr<Fn>(static_cast<Fn*>(data)); });
}

void GtkGui::RunMainWindow(const MainWindowContent& content, MainWindowEvents events) {
  MainWindowState* s = state_.get();
  s->events = std::move(events);
  constexpr int kWidth = 400;
  constexpr int kHeight = 232;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  s->window = window;
  gtk_window_set_title(GTK_WINDOW(window), content.title.c_str());
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  // No close box: the way out is the close button, which stops the agent.
  gtk_window_set_deletable(GTK_WINDOW(window), FALSE);
  gtk_window_move(GTK_WINDOW(window), 100, 100);

  GtkWidget* fixed = gtk_fixed_new();
  gtk_widget_set_size_request(fixed, kWidth, kHeight);
  gtk_container_add(GTK_CONTAINER(window), fixed);

  if (GdkPixbuf* logo = DecodeLogo(content.logo_png, 250, 50)) {
    gtk_fixed_put(GTK_FIXED(fixed), gtk_image_new_from_pixbuf(logo), 75, 20);
    g_object_unref(logo);
  }
  PutCentredLine(fixed, kWidth, 113, content.keep_open_text, 14);

  // The status line sits in a box as wide as its text, so only the text
  // itself is the link.
  GtkWidget* status_row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_size_request(status_row, kWidth, -1);
  s->status_box = gtk_event_box_new();
  gtk_widget_set_halign(s->status_box, GTK_ALIGN_CENTER);
  gtk_widget_add_events(s->status_box, GDK_BUTTON_PRESS_MASK);
  s->status_label = gtk_label_new("");
  gtk_container_add(GTK_CONTAINER(s->status_box), s->status_label);
  gtk_box_set_center_widget(GTK_BOX(status_row), s->status_box);
  gtk_fixed_put(GTK_FIXED(fixed), status_row, 0, 148);
  g_signal_connect(s->status_box, "realize", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     ApplyCursor(static_cast<MainWindowState*>(data));
                   }),
                   s);
  g_signal_connect(s->status_box, "button-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer data) -> gboolean {
                     auto* st = static_cast<MainWindowState*>(data);
                     if (event->type != GDK_BUTTON_PRESS || event->button != 1 || !st->status_link)
                       return FALSE;
                     if (st->events.link_clicked) st->events.link_clicked();
                     return TRUE;
                   }),
                   s);

  GtkWidget* close = PutButton(fixed, content.close_button, 70, 170, 100, 30);
  GtkWidget* check = PutButton(fixed, content.check_button, 180, 170, 150, 30);
  g_signal_connect(close, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                     auto* st = static_cast<MainWindowState*>(data);
                     if (st->closing) return;
                     st->closing = true;
                     if (st->events.close_clicked) st->events.close_clicked();
                     DestroyMainWindow(st);
                   }),
                   s);
  g_signal_connect(check, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                     auto* st = static_cast<MainWindowState*>(data);
                     if (st->events.check_clicked) st->events.check_clicked();
                   }),
                   s);

  if (!content.second_line.empty()) {
    GtkWidget* second = PutCentredLine(fixed, kWidth, 210, content.second_line, 12);
    gtk_style_context_add_class(gtk_widget_get_style_context(second), "dim-label");
  }

  // A close request from the window manager (there is no close box, but a
  // keyboard shortcut still asks) ends the program the same way as the button.
  g_signal_connect(window, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* st = static_cast<MainWindowState*>(data);
                     if (!st->closing) {
                       st->closing = true;
                       if (st->events.close_clicked) st->events.close_clicked();
                     }
                     DestroyMainWindow(st);
                     return TRUE;
                   }),
                   s);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* st = static_cast<MainWindowState*>(data);
                     // A question of a program that is ending goes unanswered.
                     if (st->update_question) gtk_widget_destroy(st->update_question);
                     st->window = nullptr;
                     st->status_box = nullptr;
                     st->status_label = nullptr;
                     gtk_main_quit();
                   }),
                   s);

  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  if (close_requested_.load()) DestroyMainWindow(s);
  if (s->window) gtk_main();
  s->events = {};
}

void GtkGui::PostStatusLine(StatusLine line) {
  RunOnWindowThread(
      [state = state_, line = std::move(line)] { ApplyStatusLine(state.get(), line); });
}

void GtkGui::CloseWindows() {
  close_requested_.store(true);
  RunOnWindowThread([state = state_] {
    state->closing = true;
    DestroyMainWindow(state.get());
    if (state->dialog) gtk_widget_destroy(state->dialog);
  });
}

void GtkGui::RunDialog(const DialogContent& content) {
  constexpr int kWidth = 450;
  constexpr int kHeight = 190;
  GtkWidget* fixed = nullptr;
  GtkWidget* dialog = NewLinesWindow(content.title, kWidth, kHeight, 25, content.lines, &fixed);
  GtkWidget* close = PutButton(fixed, content.close_button, 175, 145, 100, 30);
  g_signal_connect_swapped(close, "clicked", G_CALLBACK(gtk_widget_destroy), dialog);
  g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<MainWindowState*>(data)->dialog = nullptr;
                     gtk_main_quit();
                   }),
                   state_.get());
  state_->dialog = dialog;

  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
  if (close_requested_.load()) gtk_widget_destroy(dialog);
  if (state_->dialog) gtk_main();
}

void GtkGui::ShowInformation(const std::string& caption, const std::string& text) {
  GtkWindow* parent = state_->window ? GTK_WINDOW(state_->window) : nullptr;
  GtkWidget* box = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                          GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), caption.c_str());
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
}

// One update question on screen and its one answer.
struct UpdateQuestionState {
  std::shared_ptr<MainWindowState> main;
  GtkWidget* window = nullptr;
  std::function<void(bool)> answered;
  bool done = false;

  void Answer(bool install) {
    if (done) return;
    done = true;
    if (answered) answered(install);
  }
};

void ShowUpdateQuestion(const std::shared_ptr<MainWindowState>& main, const UpdateQuestion& q,
                        std::function<void(bool)> answered) {
  // Asked once at a time, and only while the program's window is there to
  // say whose question it is.
  if (!main->window || main->closing || main->update_question) {
    answered(false);
    return;
  }
  GtkWidget* fixed = nullptr;
  GtkWidget* window = NewLinesWindow(q.title, 450, 160, 20, q.lines, &fixed);
  gtk_window_set_transient_for(GTK_WINDOW(window), GTK_WINDOW(main->window));
  GtkWidget* decline = PutButton(fixed, q.decline_button, 115, 110, 100, 30);
  GtkWidget* install = PutButton(fixed, q.install_button, 235, 110, 100, 30);

  auto* state = new UpdateQuestionState{main, window, std::move(answered)};
  g_object_set_data_full(G_OBJECT(window), "ombrel-update-question", state,
                         [](gpointer data) { delete static_cast<UpdateQuestionState*>(data); });
  g_signal_connect(install, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                     auto* st = static_cast<UpdateQuestionState*>(data);
                     st->Answer(true);
                     gtk_widget_destroy(st->window);
                   }),
                   state);
  g_signal_connect(decline, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                     auto* st = static_cast<UpdateQuestionState*>(data);
                     st->Answer(false);
                     gtk_widget_destroy(st->window);
                   }),
                   state);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* st = static_cast<UpdateQuestionState*>(data);
                     st->Answer(false);
                     st->main->update_question = nullptr;
                   }),
                   state);
  main->update_question = window;
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
}

void GtkGui::AskUpdateConfirmation(UpdateQuestion question,
                                   std::function<void(bool install)> answered) {
  RunOnWindowThread(
      [state = state_, question = std::move(question), answered = std::move(answered)]() mutable {
        ShowUpdateQuestion(state, question, std::move(answered));
      });
}

void GtkGui::OpenUri(const std::string& uri) {
  GtkWindow* parent = state_->window ? GTK_WINDOW(state_->window) : nullptr;
  GError* error = nullptr;
  if (!gtk_show_uri_on_window(parent, uri.c_str(), GDK_CURRENT_TIME, &error) && error)
    g_error_free(error);
}

// Installed with file capabilities, the program must not load code the user
// names: the system already drops the loader's variables, and these are the
// toolkit's own ways to load modules from a path.
void DropModulePathsWhenPrivileged() {
  if (getauxval(AT_SECURE) == 0) return;
  for (const char* name :
       {"GTK_MODULES", "GTK3_MODULES", "GTK_PATH", "GTK_EXE_PREFIX", "GTK_DATA_PREFIX",
        "GTK_IM_MODULE", "GTK_IM_MODULE_FILE", "GDK_PIXBUF_MODULE_FILE", "GDK_PIXBUF_MODULEDIR",
        "GIO_EXTRA_MODULES", "GIO_MODULE_DIR", "GTK_DEBUG", "GSETTINGS_BACKEND"})
    unsetenv(name);
}

}  // namespace

std::unique_ptr<DesktopGui> OpenGtkGui(std::string* why_not) {
  const std::string x11 = GetEnv("DISPLAY");
  const std::string wayland = GetEnv("WAYLAND_DISPLAY");
  if (x11.empty() && wayland.empty()) {
    if (why_not) *why_not = "No display, running without a window\n";
    return nullptr;
  }
  // Numbers in messages and reports are written with a decimal point whatever
  // the user's language; GTK must not switch the process's locale.
  gtk_disable_setlocale();
  DropModulePathsWhenPrivileged();
  if (!gtk_init_check(nullptr, nullptr)) {
    if (why_not) *why_not = "The display cannot be opened, running without a window\n";
    return nullptr;
  }
  return std::make_unique<GtkGui>();
}

}  // namespace ombrel::platform
