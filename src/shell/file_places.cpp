#include "shell/file_places.h"

#include "platform/process.h"
#include "platform/user_dirs.h"

namespace ombrel::shell {

FilePlaces ChooseFilePlaces(const std::string& exe_dir, bool exe_dir_writable,
                            const std::string& state_home, const std::string& config_home) {
  // Without a home folder there is nowhere better than beside the executable;
  // writes there then fail and lose only what they carried.
  auto pick = [&](const std::string& xdg_home) {
    return (exe_dir_writable || xdg_home.empty()) ? exe_dir : xdg_home + "/ombrel";
  };
  return FilePlaces{pick(state_home), pick(config_home)};
}

FilePlaces ResolveFilePlaces() {
  const std::string exe_dir = platform::ExecutableDir();
  FilePlaces places = ChooseFilePlaces(exe_dir, platform::IsWritableDirectory(exe_dir),
                                       platform::XdgStateHome(), platform::XdgConfigHome());
  if (places.log_dir != exe_dir) platform::MakeDirectories(places.log_dir);
  if (places.config_dir != exe_dir) platform::MakeDirectories(places.config_dir);
  return places;
}

std::string FindDhcpHelper(const std::string& exe_dir,
                           const std::function<bool(const std::string&)>& is_executable) {
  const std::string name = "ombrel-dhcp-helper";
  std::string parent = exe_dir.substr(0, exe_dir.find_last_of('/'));
  for (const std::string& path : {exe_dir + "/" + name, parent + "/lib/ombrel/" + name}) {
    if (is_executable(path)) return path;
  }
  return {};
}

}  // namespace ombrel::shell
