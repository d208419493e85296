#include "platform/desktop_gui.h"

#ifdef OMBREL_HAVE_GTK
#include "platform/gtk/gtk_gui.h"
#endif

namespace ombrel::platform {

std::unique_ptr<DesktopGui> OpenDesktopGui(std::string* why_not) {
#ifdef OMBREL_HAVE_GTK
  return OpenGtkGui(why_not);
#else
  if (why_not) *why_not = "This build has no window, running without one\n";
  return nullptr;
#endif
}

}  // namespace ombrel::platform
