#pragma once

#include <memory>
#include <string>

#include "platform/desktop_gui.h"

namespace ombrel::platform {

// The GTK 3 backend of DesktopGui (X11 or Wayland, whichever GDK finds).
std::unique_ptr<DesktopGui> OpenGtkGui(std::string* why_not);

}  // namespace ombrel::platform
