// What --open does: a file for this user alone, in a folder of its own,
// that sends the browser on to the page's address with its one-time code,
// and the desktop's browser started on that file, so that the code appears
// on no command line.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tq37serve {

// A new folder that only this user can enter; std::runtime_error when none
// can be made.
std::filesystem::path PrivateFolder();
// The page at path that sends the browser on to url. False when it cannot
// be written.
bool WriteOpenFile(const std::filesystem::path& path, const std::string& url);
// Starts the desktop's browser on the file, where there is one; why it did
// not, for the person.
std::optional<std::string> OpenBrowser(const std::filesystem::path& file);
// The folder and what it holds; nothing for an empty path.
void RemoveFolder(const std::filesystem::path& folder);

}  // namespace tq37serve
