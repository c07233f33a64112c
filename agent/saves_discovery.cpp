#include "saves_discovery.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <utility>

#include "files.hpp"
#include "os.hpp"
#include "text.hpp"

namespace vaultmere {
namespace {

constexpr std::string_view kSavesRelative = "Saved Games/Diablo II Resurrected";

// Where Steam keeps itself: the native install, the old link to it, and the
// Flatpak.
constexpr std::string_view kSteamRoots[] = {
    ".local/share/Steam",
    ".steam/steam",
    ".steam/root",
    ".var/app/com.valvesoftware.Steam/.local/share/Steam",
};

// Folders whose subfolders are each one Wine prefix (a "drive_c" inside).
constexpr std::string_view kPrefixParents[] = {
    "Games",                                                 // Lutris
    "Games/Heroic/Prefixes",                                 // Heroic
    "Games/Heroic/Prefixes/default",                         // Heroic, one folder per game
    ".local/share/bottles/bottles",                          // Bottles
    ".var/app/com.usebottles.bottles/data/bottles/bottles",  // Bottles as a Flatpak
};

// A prefix's saves folders, one per Windows user in it.
void addPrefix(const std::string& prefix, const FolderListing& fs,
               std::vector<std::string>& candidates) {
  const std::string users = joinPath(prefix, "drive_c/users");
  for (const std::string& user : fs.subfolders(users)) {
    candidates.push_back(joinPath(joinPath(users, user), kSavesRelative));
  }
}

std::vector<std::string> steamLibraries(const std::string& home, const FolderListing& fs) {
  std::vector<std::string> libraries;
  auto add = [&](const std::string& path) {
    if (std::find(libraries.begin(), libraries.end(), path) == libraries.end()) {
      libraries.push_back(path);
    }
  };
  for (std::string_view root : kSteamRoots) {
    const std::string steam = joinPath(home, root);
    add(steam);
    for (const char* vdf : {"steamapps/libraryfolders.vdf", "config/libraryfolders.vdf"}) {
      if (auto text = fs.readText(joinPath(steam, vdf))) {
        for (std::string& library : steamLibraryFolders(*text)) add(cleanPath(library));
      }
    }
  }
  return libraries;
}

// A quoted token's text with its escapes undone: Steam writes Windows paths
// with doubled backslashes.
std::string unescapeVdf(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      ++i;
      switch (s[i]) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        default:
          out += s[i];
      }
    } else {
      out += s[i];
    }
  }
  return out;
}

struct VdfToken {
  enum Kind { text, open, close } kind;
  std::string value;
};

std::vector<VdfToken> vdfTokens(std::string_view s) {
  std::vector<VdfToken> tokens;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '{' || c == '}') {
      tokens.push_back({c == '{' ? VdfToken::open : VdfToken::close, {}});
      ++i;
    } else if (c == '/' && s.substr(i).starts_with("//")) {
      i = s.find('\n', i);
      if (i == std::string_view::npos) break;
    } else if (c == '"') {
      std::size_t end = i + 1;
      while (end < s.size() && s[end] != '"') end += s[end] == '\\' ? 2 : 1;
      if (end >= s.size()) break;  // an open quote: the rest is not read
      tokens.push_back({VdfToken::text, unescapeVdf(s.substr(i + 1, end - i - 1))});
      i = end + 1;
    } else if (std::string_view(" \t\r\n").find(c) != std::string_view::npos) {
      ++i;
    } else {
      std::size_t end = s.find_first_of(" \t\r\n{}\"", i);
      if (end == std::string_view::npos) end = s.size();
      tokens.push_back({VdfToken::text, std::string(s.substr(i, end - i))});
      i = end;
    }
  }
  return tokens;
}

}  // namespace

std::vector<std::string> steamLibraryFolders(std::string_view vdf) {
  const std::vector<VdfToken> tokens = vdfTokens(vdf);
  std::vector<std::string> folders;
  int depth = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].kind == VdfToken::open) {
      ++depth;
    } else if (tokens[i].kind == VdfToken::close) {
      --depth;
    } else if (i + 1 < tokens.size() && tokens[i + 1].kind == VdfToken::text) {
      // A key and its value.
      const std::string& key = tokens[i].value;
      const bool numbered =
          depth == 1 && !key.empty() &&
          std::all_of(key.begin(), key.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
      if ((depth >= 1 && equalFoldAscii(key, "path")) || numbered) {
        folders.push_back(tokens[i + 1].value);
      }
      ++i;
    }
  }
  return folders;
}

std::vector<std::string> findWineSavesDirs(const std::string& home, const FolderListing& fs) {
  std::vector<std::string> candidates;
  // Proton gives every game, Steam's own or added, a prefix of its own under
  // the library that holds it, always for the user "steamuser".
  for (const std::string& library : steamLibraries(home, fs)) {
    const std::string compat = joinPath(library, "steamapps/compatdata");
    for (const std::string& app : fs.subfolders(compat)) {
      candidates.push_back(joinPath(joinPath(compat, app),
                                    "pfx/drive_c/users/steamuser/" + std::string(kSavesRelative)));
    }
  }
  for (std::string_view parent : kPrefixParents) {
    const std::string dir = joinPath(home, parent);
    for (const std::string& prefix : fs.subfolders(dir)) {
      addPrefix(joinPath(dir, prefix), fs, candidates);
      // Heroic's Proton prefixes hold the Wine prefix in "pfx".
      addPrefix(joinPath(joinPath(dir, prefix), "pfx"), fs, candidates);
    }
  }
  addPrefix(joinPath(home, ".wine"), fs, candidates);

  struct Found {
    std::string path;
    std::int64_t changed_ns;
  };
  std::vector<Found> found;
  std::set<std::string> seen;
  for (std::string& path : candidates) {
    auto stamp = fs.stamp(path);
    if (!stamp || !seen.insert(stamp->real_path).second) continue;
    found.push_back({std::move(path), stamp->changed_ns});
  }
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.changed_ns != b.changed_ns) return a.changed_ns > b.changed_ns;
    return a.path < b.path;
  });
  std::vector<std::string> out;
  out.reserve(found.size());
  for (Found& f : found) out.push_back(std::move(f.path));
  return out;
}

const FolderListing& systemFolderListing() {
  // A libraryfolders.vdf lists every installed app of each library: a few
  // hundred kilobytes at the most.
  constexpr std::uint64_t kMaxTextSize = 4 << 20;
  static const FolderListing listing = {
      .subfolders =
          [](const std::string& dir) {
            std::vector<std::string> out;
            auto folder = Folder::open(dir);
            if (!folder) return out;
            auto names = folder->names();
            if (!names) return out;
            for (std::string& name : *names) {
              auto info = fileStatusAt(folder->fd(), name);
              if (info && info->type == FileType::directory) out.push_back(std::move(name));
            }
            return out;
          },
      .readText = [](const std::string& path) -> std::optional<std::string> {
        auto text = readFile(path, kMaxTextSize);
        if (!text) return std::nullopt;
        return std::move(*text);
      },
      .stamp = [](const std::string& path) -> std::optional<FolderStamp> {
        auto self = fileStatusAt(AT_FDCWD, path);
        if (!self || self->type != FileType::directory) return std::nullopt;
        FolderStamp stamp{.changed_ns = self->mtime_ns, .real_path = path};
        if (char* real = ::realpath(path.c_str(), nullptr); real != nullptr) {
          stamp.real_path = real;
          std::free(real);
        }
        // A save rewritten in place leaves the folder's own time as it
        // was: the files in it tell when the game last wrote there.
        if (auto folder = Folder::open(path)) {
          if (auto names = folder->names()) {
            for (const std::string& name : *names) {
              auto info = fileStatusAt(folder->fd(), name);
              if (info) stamp.changed_ns = std::max(stamp.changed_ns, info->mtime_ns);
            }
          }
        }
        return stamp;
      },
  };
  return listing;
}

}  // namespace vaultmere
