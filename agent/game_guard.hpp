// The game guard: asked before every write into the saves folder, it refuses
// while Diablo II: Resurrected seems to be running. Called on the watch loop's
// thread; holds no lock while the game test runs.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "status_board.hpp"

namespace vaultmere {

// Given the saves folder and the reference time: whether the game seems to be
// running, and why (one line).
using GameTest = std::function<std::pair<bool, std::string>(const std::string&,
                                                            std::chrono::system_clock::time_point)>;

class GameGuard {
 public:
  // Both must outlive the guard.
  GameGuard(const GameTest& test, StatusBoard& board) : test_(test), board_(board) {}

  // True when writing into `saves_dir` may go ahead. A refusal is logged
  // every time ("Refusing to write: REASON. Close Diablo II: Resurrected and
  // try again.") and shown as "Game open — write refused"; it registers no
  // error, so the next report replaces it.
  [[nodiscard]] bool allowsWrite(const std::string& saves_dir,
                                 std::chrono::system_clock::time_point reference) const;

 private:
  const GameTest& test_;
  StatusBoard& board_;
};

}  // namespace vaultmere
