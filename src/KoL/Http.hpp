// The game-server client above the wire: single requests and the login, the page request
// function, and the api.php status load. One include for the callers of all three.
#pragma once

#include "KoL/ApiStatus.hpp"
#include "KoL/Login.hpp"
#include "KoL/PageRequest.hpp"
