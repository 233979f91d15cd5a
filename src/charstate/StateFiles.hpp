// State files: small files in the "state" directory that each hold one map from texts to
// texts in the value notation, followed by one line feed (the chat-state files
// "chat-" + character name + ".state").
//
// Invariants: only plain file names are accepted (no "/", no NUL, not "", "." or ".."),
// checked before any file is touched; a write replaces the whole file by one rename, so a
// reader sees the complete old or the complete new map.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace CharState {

using StateFileMap = std::map<std::string, std::string>;

// The map held in the state file `name`. A missing file prints
// "State file " + name + " does not already exist." and gives the empty map. A file that
// does not hold exactly one map (optionally followed by one line feed) raises
// InternalError; any other read failure raises std::system_error.
StateFileMap read_state_file(const std::string& name);

// Writes the map and a line feed to the state file `name` through a temporary file.
void write_state_file(const std::string& name, const StateFileMap& map);

// Read, change and write back the state file `name` as one step: cycles on the same name
// from different threads run one after the other, so none loses another's update. When
// the read or `change` fails, nothing is written.
void modify_state_file(const std::string& name, const std::function<void(StateFileMap&)>& change);

} // namespace CharState
