// What a save is, from its name and its bytes: the kind the extension says,
// the format check of each kind, and the base name its map files share. Pure
// functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"

namespace vaultmere {

enum class SaveKind { none, character, stash };

// The part from the last "." of the name, in any letter case: ".d2s" is a
// character, ".d2i" a shared stash, anything else not a save.
[[nodiscard]] SaveKind saveKind(std::string_view name);

// The character-save header check: magic word and length word.
[[nodiscard]] bool validCharacter(std::string_view bytes);
// The shared-stash format check: a chain of sections ending at the end.
[[nodiscard]] bool validStash(std::string_view bytes);

// The format check for the kind the name says: "not a complete character
// save" for a character, "not a complete shared stash" for anything else.
[[nodiscard]] Status checkComplete(std::string_view name, std::string_view bytes);

// The part of a file name before its extension ("Hero.d2s" -> "Hero").
[[nodiscard]] std::string sidecarBase(const std::string& name);

// A character's header, as far as the first bytes of a file can say: magic
// word, and a length word equal to `size`. Needs at least
// `kCharacterHeaderSize` bytes.
inline constexpr std::size_t kCharacterHeaderSize = 12;
[[nodiscard]] bool characterHeaderFits(std::string_view head, std::uint64_t size);

}  // namespace vaultmere
