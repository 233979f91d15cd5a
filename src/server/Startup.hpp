// The program's entry after the process wrapper: line-buffered standard output, the
// command line, and the proxy's start-up (directories, port, server). Bot mode is chosen
// by exactly "--runbotscript" and a path.
//
// Invariants:
// - Every failure of the proxy's start-up or run is reported as
//   "DEBUG: runQuillane exception: " + text and still ends with
//   "INFO: Done! (main finished)" and exit status 0.
// - The process ends through `finish_process`: standard output flushed, then std::_Exit,
//   so no static destructor runs under the threads still alive.
// - An "https:" game server address is refused before the server starts (game connections
//   are plain HTTP), and so is a game main address that is not an http: URL; a port
//   outside 1..65535 is refused where the port is first used.
#pragma once

#include "server/QuillaneServer.hpp"

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace Server {

inline constexpr int default_port = 18481;

// Created at proxy start, relative to the working directory, in this order.
inline constexpr std::array<const char*, 9> startup_directories = {
    "cache",        "cache/data",  "cache/files", "logs",
    "logs/chat",    "logs/scripts", "logs/info",  "logs/parsed",
    "scripts/custom-autoload"};

// True for exactly two arguments, "--runbotscript" and a path.
bool is_bot_mode(const std::vector<std::string>& args);

// The port from the QUILLANE_PORT value: absent -> 18481; otherwise an integer in the
// program's value notation (one trailing line feed allowed) from 1 to 65535. Throws
// InternalError otherwise.
int parse_port_setting(const std::optional<std::string>& value);
// QUILLANE_PORT read and parsed when the port is first used.
PortSource port_from_environment();

// Throws InternalError for a QUILLANE_SERVER value that starts with "https:".
void check_server_setting(const std::optional<std::string>& value);

// Start-up of the proxy: required files check, directories, port, run_server. Without
// scripts/process-page.lua it prints the two warnings and creates only logs/info, where
// the text logs are opened.
void runQuillane();
// runQuillane with its failure reported.
void run_quillane_guarded();
// "DEBUG: runQuillane exception: " + the failure's display text.
void report_runquillane_exception(const std::exception_ptr& failure);

// The entry action: returns the exit status once "INFO: Done! (main finished)" has been
// printed. A failure of bot mode (set-up, credentials, login) is raised to the process
// wrapper, which prints it and ends with status 1.
int quillane_main(const std::vector<std::string>& args);

// Flushes standard output and ends the process with `status` at once.
[[noreturn]] void finish_process(int status);

} // namespace Server
