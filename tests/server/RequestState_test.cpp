// Request state loading against the game-server double when the character's state database
// cannot be read: the status loads, the state does not, and the request goes on unreadable
// with one console line naming the state failure (and none for the status).
#include "server/RequestState.hpp"

#include "KoL/Console.hpp"
#include "KoL/PageRequest.hpp"
#include "server/PageProcessing.hpp"

#include "server/RequestRoadKit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace {

using namespace roadtest;

size_t lines_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

TEST(RequestState, UnreadableStateDatabaseLeavesTheRequestUnreadableWithoutAStatusLine) {
  testsupport::FakeGame game;
  RoadKit kit(game);
  // A folder stands where the character's state database should be: it cannot be opened.
  // (A file that is not a database is set aside and replaced: see the database owners.)
  const fs::path state_dir = fs::path(std::getenv("QUILLANE_DIRECTORY")) / "state";
  fs::create_directories(state_dir / "character-Testplayer.state.sqlite3");

  const KoL::ProcessingRefStuff processing{Server::fetch_page_unprocessed, KoL::httpreq, Server::await_api_status};
  KoL::ConsoleCapture console;
  const KoL::RefType loaded = Server::load_request_state_with(kit.ref, processing);
  const std::vector<std::string> lines = console.lines();

  EXPECT_FALSE(loaded.state_valid);
  EXPECT_EQ(Server::read_state_if_valid(loaded), std::nullopt);
  EXPECT_EQ(lines_starting(lines, "statusfunc exception: "), 0u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines_starting(lines, "loadstate exception: "), 1u) << ::testing::PrintToString(lines);
  // The status itself was loaded: a page may still be served with it.
  EXPECT_TRUE(loaded.otherstuff.sessiondata.cached_apistatus->get().has_value());
}

} // namespace
