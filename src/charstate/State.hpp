// The character state of a server session, in one include: the state tables, their key
// and the read of a value (StateTables.hpp), loading and storing them through the state
// database (StateDatabase.hpp), the copy kept in the game account (AccountCopy.hpp, its
// fetch and merge, its store), and writing state variables (StateWriting.hpp).
#pragma once

#include "charstate/AccountCopy.hpp"
#include "charstate/AccountCopyFetch.hpp"
#include "charstate/AccountCopyStore.hpp"
#include "charstate/StateDatabase.hpp"
#include "charstate/StateTables.hpp"
#include "charstate/StateWriting.hpp"
