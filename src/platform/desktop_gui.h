#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::platform {

// The desktop's window system, as the shell needs it: one small main window,
// the already-running dialog, the questions of web sites and of updates, and
// message boxes. What they say and what their buttons do is the shell's;
// where things sit and how they are drawn is the backend's. Every call except
// the ones marked "from any thread" belongs to the thread that opened the
// connection.

struct TextColour {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
};

struct MainWindowContent {
  std::string title;
  // PNG bytes of the 250 x 50 logo; a logo that cannot be decoded is left out.
  std::string_view logo_png;
  std::string keep_open_text;
  std::string close_button;
  std::string check_button;
  // Small grey line below the buttons; empty shows nothing.
  std::string second_line;
  // The list of web sites the user decided about, with a button per site
  // that takes the decision back; an empty heading shows no list.
  std::string sites_heading;
  std::string no_sites_text;
  std::string remove_button;
};

// One line of the main window's list of web sites.
struct SiteRow {
  std::string origin;
  std::string decision;  // as the window words it
  bool operator==(const SiteRow&) const = default;
};

struct StatusLine {
  std::string text;
  TextColour colour;
  // Shows the hand cursor over the line and reports clicks on it.
  bool link = false;
};

// Called on the window's thread.
struct MainWindowEvents {
  // The close button (and a close request of the window manager); the window
  // closes after it returns.
  std::function<void()> close_clicked;
  std::function<void()> check_clicked;
  // A click on the status line while it is a link.
  std::function<void()> link_clicked;
  // The remove button of a site's line.
  std::function<void(const std::string& origin)> remove_site_clicked;
  // About once a second while the window is open.
  std::function<void()> tick;
};

struct DialogContent {
  std::string title;
  // Centred lines, top to bottom.
  struct Line {
    std::string text;
    bool bold = false;
  };
  std::vector<Line> lines;
  std::string close_button;
};

// Whether to install a newer version of the program, asked of the user.
struct UpdateQuestion {
  std::string title;
  std::vector<DialogContent::Line> lines;  // centred, top to bottom
  std::string install_button;
  std::string decline_button;
};

// A web site's request to run tests, put to the user in a window of its own.
struct SiteQuestion {
  std::string title;
  // Centred lines, top to bottom.
  std::vector<DialogContent::Line> lines;
  // A choice the user may tick; not ticked at first.
  std::string local_network_choice;
  std::string allow_button;
  std::string deny_button;
};

struct SiteAnswer {
  bool allow = false;
  bool local_network = false;
};

class DesktopGui {
 public:
  virtual ~DesktopGui() = default;

  // Shows the main window and returns once it has been closed.
  virtual void RunMainWindow(const MainWindowContent& content, MainWindowEvents events) = 0;
  // Replaces the main window's status line; from any thread.
  virtual void PostStatusLine(StatusLine line) = 0;
  // Closes the main window (without calling close_clicked) and the dialog,
  // whichever is open or opens later; from any thread.
  virtual void CloseWindows() = 0;

  // Shows the dialog and returns once the user has closed it.
  virtual void RunDialog(const DialogContent& content) = 0;
  // A modal information box over the main window.
  virtual void ShowInformation(const std::string& caption, const std::string& text) = 0;
  // Opens a web address in the user's browser.
  virtual void OpenUri(const std::string& uri) = 0;
  // Shows the question in a window of its own and returns at once; from any
  // thread. `answered` runs once on the window's thread: true for the
  // install button only, false for the other button, a close request, or
  // when the windows close before the user answered. A desktop that cannot
  // ask answers false at once.
  virtual void AskUpdateConfirmation(UpdateQuestion question,
                                     std::function<void(bool install)> answered) {
    (void)question;
    answered(false);
  }

  // Replaces the main window's list of web sites; from any thread.
  virtual void PostSiteList(std::vector<SiteRow> rows) = 0;
  // Shows the question beside the main window and returns its number; from
  // any thread. answered runs later on the window's thread, once: with the
  // user's answer, or nullopt when the question's window was closed without
  // one.
  virtual int AskSiteQuestion(SiteQuestion question,
                              std::function<void(std::optional<SiteAnswer>)> answered) = 0;
  // Closes a question that nobody waits for any more, without calling its
  // answered; from any thread.
  virtual void WithdrawSiteQuestion(int id) = 0;
};

// Connects to the display. nullptr when this build has no window system or no
// display can be opened; *why_not then says which, as a log line.
std::unique_ptr<DesktopGui> OpenDesktopGui(std::string* why_not);

}  // namespace ombrel::platform
