// Where the game keeps its saves on a Linux machine: the
// "Saved Games/Diablo II Resurrected" folder inside a Wine prefix, made by
// Steam's Proton (in every Steam library), Lutris, Heroic, Bottles or plain
// Wine. The search is pure over a folder listing, so that a test can hand it
// any tree; `systemFolderListing` reads the real one. Nothing here keeps
// state; safe on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vaultmere {

// What the search learns of a folder it may suggest.
struct FolderStamp {
  // The newest modification time of the folder and of the entries directly in it.
  std::int64_t changed_ns = 0;
  // The folder's path with every link resolved: two ways to one folder are one.
  std::string real_path;
};

// What the search reads of the file system.
struct FolderListing {
  // The names of the folders directly in `dir` (links followed), sorted;
  // empty when there is no such folder or it cannot be read.
  std::function<std::vector<std::string>(const std::string& dir)> subfolders;
  // The text of a small regular file; nullopt when it cannot be read.
  std::function<std::optional<std::string>(const std::string& path)> readText;
  // The folder's stamp; nullopt when `path` is not a folder.
  std::function<std::optional<FolderStamp>(const std::string& path)> stamp;
};

// The library folders a Steam libraryfolders.vdf names (each "path" value,
// and the numbered values of the older layout), in file order.
std::vector<std::string> steamLibraryFolders(std::string_view vdf);

// The game's saves folders in the usual Wine prefixes under `home`, most
// recently changed first (then by path), each folder once.
std::vector<std::string> findWineSavesDirs(const std::string& home, const FolderListing& fs);

// The real file system.
const FolderListing& systemFolderListing();

}  // namespace vaultmere
