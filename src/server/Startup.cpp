// The proxy's start-up path: command line, directories, port, server.
// See Startup.hpp for the invariants.
#include "server/Startup.hpp"

#include "KoL/Console.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/Settings.hpp"
#include "KoL/Util.hpp"
#include "KoL/ValueNotation.hpp"
#include "server/BotMode.hpp"
#include "server/GlobalRecord.hpp"
#include "server/Handlers.hpp"
#include "server/PageProcessing.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace Server {

namespace {

bool starts_with_ignoring_case(const std::string& text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// The logs tree holds the player's pages, chat and form tokens: owner-only, like the base
// directory.
void create_startup_directories() {
  namespace fs = std::filesystem;
  for (const char* directory : startup_directories) {
    const bool private_tree = std::string_view(directory).substr(0, 4) == "logs";
    if (fs::create_directories(directory) && private_tree) fs::permissions(directory, fs::perms::owner_all);
  }
}

} // namespace

bool is_bot_mode(const std::vector<std::string>& args) {
  return args.size() == 2 && args[0] == "--runbotscript";
}

int parse_port_setting(const std::optional<std::string>& value) {
  if (!value) return default_port;
  const auto number = KoL::read_e<int64_t>(*value);
  if (number < 1 || number > 65535) {
    throw KoL::QuillaneException::internal("QUILLANE_PORT " + KoL::to_notation(std::string_view(*value)) +
                                           " is not a port number from 1 to 65535");
  }
  return static_cast<int>(number);
}

PortSource port_from_environment() {
  const auto value = KoL::get_env_setting("QUILLANE_PORT");
  return [value] { return parse_port_setting(value); };
}

void check_server_setting(const std::optional<std::string>& value) {
  if (value && starts_with_ignoring_case(*value, "https:")) {
    throw KoL::QuillaneException::internal(
        "QUILLANE_SERVER " + KoL::to_notation(std::string_view(*value)) +
        " is an https: address; game connections are plain HTTP, use an http: address");
  }
}

void runQuillane() {
  // Steps 1-2: the required files, then the directories (or the two warnings).
  if (std::filesystem::exists("scripts/process-page.lua")) {
    KoL::console_line("INFO: Starting...");
    create_startup_directories();
  } else {
    KoL::console_line("WARNING: Trying to start without required files in the \"scripts\" directory.");
    KoL::console_line("         Did you unzip the files correctly?");
    // The text logs are opened in logs/info, which nothing else would create here: without
    // it the proxy could not start at all in an empty resources folder.
    std::filesystem::create_directories(info_log_directory);
  }
  check_server_setting(KoL::get_env_setting("QUILLANE_SERVER"));
  KoL::check_game_main_address(KoL::setting_value(KoL::game_main_address_setting));
  // Steps 3-4: the port (parsed where it is first used) and the server.
  run_server(handle_request, handle_chat, port_from_environment());
}

void report_runquillane_exception(const std::exception_ptr& failure) {
  KoL::console_line("DEBUG: runQuillane exception: " + KoL::exception_text(failure));
}

void run_quillane_guarded() {
  try {
    runQuillane();
  } catch (...) {
    report_runquillane_exception(std::current_exception());
  }
}

int quillane_main(const std::vector<std::string>& args) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (is_bot_mode(args)) {
    // No guard here: a failed set-up or login leaves as the process's failure report.
    run_bot_mode(args[1], program_script_host());
    KoL::console_line("INFO: Done! (main finished)");
    return 0;
  }
  run_quillane_guarded();
  KoL::console_line("INFO: Done! (main finished)");
  return 0;
}

void finish_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

} // namespace Server
