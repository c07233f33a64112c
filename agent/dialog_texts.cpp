/*
 * Builds dialog questions by pasting outside text into fixed wording, and maps the title of the
 * button pressed in the conflict dialog back to a choice.
 */
#include "dialog_texts.hpp"

#include "text.hpp"

namespace vaultmere {

std::string conflictMessage(std::string_view filename) {
  // Passing npos as the bound lets a file name of any length through whole; only its form is
  // changed, as displayText changes it.
  return "\"" + displayText(filename, std::string::npos) +
         "\" changed on this machine and on the server since the last sync.\n\n"
         "Keep local: upload your copy and make it the current save.\n"
         "Use server: back your copy up to the server, then download the server's copy.\n"
         "Skip: do nothing for now.\n\n"
         "Make sure Diablo II: Resurrected is fully closed before choosing Use server.";
}

std::string updateMessage(std::string_view version) {
  // The version strings here are pasted as given, unlike the file name above.
  return "A new version of Vaultmere Agent (" + std::string(version) +
         ") is available.\n\nVaultmere will download it, replace this copy, and restart. Update "
         "now?";
}

std::string updateFoundMessage(std::string_view latest, std::string_view running) {
  return "Version " + std::string(latest) + " is available (you have " + std::string(running) +
         "). Update now?";
}

ConflictChoice conflictChoiceFor(const std::optional<std::string>& button) {
  // Comparing an empty optional with a string_view is false, so no answer falls through to
  // ConflictSkip.
  if (button == kButtonKeepLocal) return ConflictKeepLocal;
  if (button == kButtonUseServer) return ConflictUseServer;
  return ConflictSkip;
}

}  // namespace vaultmere
