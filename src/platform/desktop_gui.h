#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::platform {

// The desktop's window system, as the shell needs it: one small main window,
// the already-running dialog and message boxes. What they say and what their
// buttons do is the shell's; where things sit and how they are drawn is the
// backend's. Every call except PostStatusLine, CloseWindows and
// AskUpdateConfirmation belongs to the thread that opened the connection.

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
  // Small grey line at the bottom; empty shows nothing.
  std::string second_line;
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
};

// Connects to the display. nullptr when this build has no window system or no
// display can be opened; *why_not then says which, as a log line.
std::unique_ptr<DesktopGui> OpenDesktopGui(std::string* why_not);

}  // namespace ombrel::platform
