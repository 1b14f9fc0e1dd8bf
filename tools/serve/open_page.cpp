#include "open_page.h"

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "session.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace tq37serve {

// A new folder that only this user can enter, for the file that --open hands
// the browser.
std::filesystem::path PrivateFolder() {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
#ifdef _WIN32
  // The user's own temporary folder, which other users cannot read.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::filesystem::path folder = base / ("tq37-serve-" + RandomHex(8));
    if (std::filesystem::create_directory(folder)) return folder;
  }
  throw std::runtime_error("cannot make a folder in " + base.string());
#else
  std::string pattern = (base / "tq37-serve-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a folder in " + base.string() + ": " +
                             std::strerror(errno));
  }
  return pattern;
#endif
}

// A page that sends the browser on to url: the browser is started on this
// file, so the code in url appears on no command line. Only this user can
// read it.
bool WriteOpenFile(const std::filesystem::path& path, const std::string& url) {
  const std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"refresh\" content=\"0;url=" +
      url +
      "\">\n"
      "<title>tq37 console</title></head>\n<body><p><a href=\"" +
      url + "\">Open the tq37 console</a></p></body></html>\n";
#ifdef _WIN32
  std::ofstream out(path, std::ios::binary);
  out << page;
  return static_cast<bool>(out.flush());
#else
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size());
  return close(fd) == 0 && written;
#endif
}

// Starts the desktop's browser on the file, where there is one.
std::optional<std::string> OpenBrowser(const std::filesystem::path& file) {
#ifdef _WIN32
  const auto code = reinterpret_cast<intptr_t>(
      ShellExecuteA(nullptr, "open", file.string().c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (code <= 32) return "no browser could be started; open the address";
  return std::nullopt;
#else
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
    return "no desktop here (DISPLAY is not set); open the address yourself";
  }
  // The file's path goes as one argument, never through a shell.
  char program[] = "xdg-open";
  std::string argument = file.string();
  char* argv[] = {program, argument.data(), nullptr};
  // The launcher gets standard input, output and error, and no other file
  // of this process.
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addclosefrom_np(&files, 3);
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, program, &files, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) {
    return "xdg-open could not be started; open the address yourself";
  }
  std::thread([child] { waitpid(child, nullptr, 0); }).detach();
  return std::nullopt;
#endif
}

void RemoveFolder(const std::filesystem::path& folder) {
  if (folder.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace tq37serve
